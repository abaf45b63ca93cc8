// The lock of a cache entry: a kernel lock on an empty file in
// <temp>/FarshareLocks[/<session>], shared by readers of a fresh copy and taken alone to
// download, refresh or upload; counted per record. The kernel releases it with its
// holder's descriptor, so a killed or crashed holder never blocks the next one.
#include "pipeDevices/Farshare/CacheNames.h"
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/RemoteFile.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <fcntl.h>
#include <map>
#include <memory>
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

// The folders are made only when the open finds one missing: they are there for every
// lock but a process's first.
int OpenLockFile(const std::string& path)
{
    constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_RDWR | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (!MakeFolders(path) && !MakeFolders(path))
            throw Util::BaseException(L"Failed to create lock file \"%ls\". Error is %d", oxsdk::FromUtf8(path).c_str(),
                                      errno);
        fd = ::open(path.c_str(), kFlags, 0600);
    }
    if (fd < 0)
        throw Util::BaseException(L"Failed to create lock file \"%ls\". Error is %d", oxsdk::FromUtf8(path).c_str(),
                                  errno);
    return fd;
}

// An open-file-description lock over the whole file: it belongs to the descriptor, so
// threads of one process exclude each other like processes, and the kernel drops it
// when its holder dies.
bool SetLock(int fd, short type)
{
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &region) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Whether the path still names the file the descriptor holds: a releaser or a breaker
// may have removed it between our open and our lock.
bool StillNamed(int fd, const std::string& path)
{
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

// One lock this process holds on an entry: the descriptor and how many records of the
// owning thread share it. A thread that holds one (an open file) and asks again through
// another record (a query on the same URL) counts up instead of waiting for itself;
// other threads wait like other processes.
struct LockHold {
    std::string path;
    std::thread::id owner;
    int fd = -1;
    bool exclusive = false;
    int holds = 0;
};

namespace {

std::mutex g_heldLock;
std::multimap<std::string, std::shared_ptr<LockHold>> g_held; // guarded by g_heldLock

std::shared_ptr<LockHold> JoinOwnHold(const std::string& path)
{
    std::lock_guard guard(g_heldLock);
    const auto [first, last] = g_held.equal_range(path);
    for (auto at = first; at != last; ++at)
        if (at->second->owner == std::this_thread::get_id()) {
            ++at->second->holds;
            return at->second;
        }
    return nullptr;
}

void NoteHold(const std::shared_ptr<LockHold>& hold)
{
    std::lock_guard guard(g_heldLock);
    g_held.emplace(hold->path, hold);
}

// Whether that was the last record sharing the hold (then it is out of the table).
bool DropHold(const std::shared_ptr<LockHold>& hold)
{
    std::lock_guard guard(g_heldLock);
    if (--hold->holds > 0)
        return false;
    const auto [first, last] = g_held.equal_range(hold->path);
    for (auto at = first; at != last; ++at)
        if (at->second == hold) {
            g_held.erase(at);
            break;
        }
    return true;
}

// The file goes only when no one else holds or waits on it: a waiter that locked it
// meanwhile sees it unnamed and opens the new one.
void CloseHold(LockHold& hold)
{
    if (hold.fd < 0)
        return;
    if (SetLock(hold.fd, F_WRLCK) && StillNamed(hold.fd, hold.path) && ::unlink(hold.path.c_str()) != 0 &&
        errno != ENOENT) {
        const int error = errno;
        ::close(hold.fd);
        hold.fd = -1;
        throw Util::BaseException(L"Failed to delete lock file \"%ls\" because %d\n.",
                                  oxsdk::FromUtf8(hold.path).c_str(), error);
    }
    ::close(hold.fd);
    hold.fd = -1;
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

bool RemoteFile::acquireLock(bool force, LockMode mode, bool once)
{
    if (!m_locking && !force)
        return true;
    if (m_lockCount > 0) {
        ++m_lockCount;
        return true;
    }
    const std::string& path = lockPath();
    if (auto joined = JoinOwnHold(path)) {
        m_hold = std::move(joined);
        m_lockCount = 1;
        return true;
    }
    auto hold = std::make_shared<LockHold>();
    hold->path = path;
    hold->owner = std::this_thread::get_id();
    hold->exclusive = mode == LockMode::Exclusive;
    hold->holds = 1;
    const short type = hold->exclusive ? F_WRLCK : F_RDLCK;
    // A held lock is asked again every few milliseconds until the settings' wait is over.
    const auto wait = std::chrono::milliseconds(int64_t{m_lockTryDelay} * m_maxLockTries);
    const auto step = std::chrono::milliseconds(std::clamp<int32_t>(m_lockTryDelay, 1, 50));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (hold->fd < 0)
            hold->fd = OpenLockFile(path);
        if (SetLock(hold->fd, type)) {
            if (StillNamed(hold->fd, path))
                break;
            ::close(hold->fd);
            hold->fd = -1;
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            const int error = errno;
            ::close(hold->fd);
            throw Util::BaseException(L"Failed to lock \"%ls\". Error is %d", oxsdk::FromUtf8(path).c_str(), error);
        }
        if (once) {
            ::close(hold->fd);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(hold->fd);
            hold->fd = -1;
            if (!m_breakLock)
                return false;
            // A live holder past the wait: its file is taken from under it.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw Util::BaseException(L"Failed to delete lock file \"%ls\" because %d\n.",
                                          oxsdk::FromUtf8(path).c_str(), errno);
            hold->fd = OpenLockFile(path);
            if (!SetLock(hold->fd, type) || !StillNamed(hold->fd, path)) {
                ::close(hold->fd);
                return false;
            }
            oxsdk::LogWarningf(L"Had to break lock '%ls'", oxsdk::FromUtf8(path).c_str());
            break;
        }
        std::this_thread::sleep_for(step);
    }
    NoteHold(hold);
    m_hold = std::move(hold);
    m_lockCount = 1;
    return true;
}

bool RemoteFile::holdsSharedAlone() const
{
    std::lock_guard guard(g_heldLock);
    return m_lockCount == 1 && m_hold && !m_hold->exclusive && m_hold->holds == 1;
}

bool RemoteFile::holdsExclusiveAlone() const
{
    std::lock_guard guard(g_heldLock);
    return m_lockCount == 1 && m_hold && m_hold->exclusive && m_hold->holds == 1 && m_hold->fd >= 0;
}

// The kernel turns the exclusive lock into a shared one in one step, so no download or
// removal comes between the fetch and the reads that follow it.
void RemoteFile::shareLock()
{
    if (!holdsExclusiveAlone())
        return;
    if (!SetLock(m_hold->fd, F_RDLCK))
        throw Util::BaseException(L"Failed to share the lock \"%ls\". Error is %d",
                                  oxsdk::FromUtf8(m_hold->path).c_str(), errno);
    std::lock_guard guard(g_heldLock);
    m_hold->exclusive = false;
}

void RemoteFile::releaseLock()
{
    if (m_lockCount <= 0 || --m_lockCount > 0)
        return;
    std::shared_ptr<LockHold> hold = std::move(m_hold);
    if (hold && DropHold(hold))
        CloseHold(*hold);
}

RemoteFile::~RemoteFile()
{
    if (m_lockCount > 0) {
        m_lockCount = 1;
        try {
            releaseLock();
        } catch (...) {
        }
    }
}

} // namespace farshare
