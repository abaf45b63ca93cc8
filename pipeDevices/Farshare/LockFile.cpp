// The lock of a cache entry: an empty file made with exclusive creation in
// <temp>/FarshareLocks[/<session>], counted per record. Exclusion between threads and
// processes rests on the creation alone.
#include "pipeDevices/Farshare/CacheNames.h"
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/RemoteFile.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <chrono>
#include <cwctype>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace farshare {

namespace {

// A session id names one folder; anything that could name another is left out.
bool SafeSession(const std::wstring& id)
{
    if (id.empty() || id == L"." || id == L".." || id.size() > 128)
        return false;
    for (wchar_t c : id)
        if (!(std::iswalnum(c) || c == L'-' || c == L'_' || c == L'.'))
            return false;
    return true;
}

bool MakeFolders(const std::string& filePath)
{
    for (size_t slash = filePath.find('/', 1); slash != std::string::npos; slash = filePath.find('/', slash + 1)) {
        const std::string folder = filePath.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// true: made; false: held by someone (EEXIST, EACCES).
bool CreateLockFile(const std::string& path)
{
    if (!MakeFolders(path) && !MakeFolders(path))
        throw Util::BaseException(L"Failed to create lock file \"%ls\". Error is %d", oxsdk::FromUtf8(path).c_str(),
                                  errno);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST || errno == EACCES)
        return false;
    throw Util::BaseException(L"Failed to create lock file \"%ls\". Error is %d", oxsdk::FromUtf8(path).c_str(), errno);
}

void DeleteLockFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Util::BaseException(L"Failed to delete lock file \"%ls\" because %d\n.", oxsdk::FromUtf8(path).c_str(),
                                  errno);
}

// The lock files this process holds. A thread that holds one (an open file) and asks
// again through another record (a query on the same URL) counts up instead of waiting
// for itself; other threads wait like other processes.
struct HeldLock {
    std::thread::id owner;
    int holds = 0;
};
std::mutex g_heldLock;
std::map<std::string, HeldLock> g_held; // guarded by g_heldLock

bool JoinOwnHold(const std::string& path)
{
    std::lock_guard guard(g_heldLock);
    auto found = g_held.find(path);
    if (found == g_held.end() || found->second.owner != std::this_thread::get_id())
        return false;
    ++found->second.holds;
    return true;
}

void NoteHold(const std::string& path)
{
    std::lock_guard guard(g_heldLock);
    g_held[path] = HeldLock{std::this_thread::get_id(), 1};
}

// Whether the last hold of the process went and the file is to be deleted.
bool DropHold(const std::string& path)
{
    std::lock_guard guard(g_heldLock);
    auto found = g_held.find(path);
    if (found == g_held.end())
        return true;
    if (--found->second.holds > 0)
        return false;
    g_held.erase(found);
    return true;
}

} // namespace

const std::string& RemoteFile::lockPath()
{
    if (!m_lockPath.empty())
        return m_lockPath;
    oxsdk::HostMemory temp(
        oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, static_cast<wchar_t*>(nullptr), L"temp:"));
    if (!temp || !*temp.as<wchar_t>())
        throw PipeException(kInternalIo, L"Farshare: No native folder for temp:");
    std::wstring path = temp.as<wchar_t>();
    while (path.size() > 1 && path.back() == L'/')
        path.pop_back();
    path += L"/FarshareLocks";
    const wchar_t* session = oxsdk::GetPropertyString(L"local.SessionId");
    if (session && SafeSession(session))
        path += std::wstring(L"/") + session;
    path += HashedName(cacheKey(), L'_') + L".lock";
    m_lockPath = oxsdk::ToUtf8(path);
    return m_lockPath;
}

bool RemoteFile::acquireLock(bool force)
{
    if (!m_locking && !force)
        return true;
    if (m_lockCount > 0) {
        ++m_lockCount;
        return true;
    }
    const std::string& path = lockPath();
    if (JoinOwnHold(path)) {
        m_lockCount = 1;
        return true;
    }
    for (int32_t attempt = 0; attempt < m_maxLockTries; ++attempt) {
        if (CreateLockFile(path)) {
            NoteHold(path);
            m_lockCount = 1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_lockTryDelay));
    }
    if (!m_breakLock)
        return false;
    DeleteLockFile(path);
    if (!CreateLockFile(path))
        return false;
    oxsdk::LogWarningf(L"Had to break lock '%ls'", oxsdk::FromUtf8(path).c_str());
    NoteHold(path);
    m_lockCount = 1;
    return true;
}

void RemoteFile::releaseLock()
{
    if (m_lockCount <= 0)
        return;
    if (--m_lockCount == 0 && DropHold(lockPath()))
        DeleteLockFile(lockPath());
}

} // namespace farshare
