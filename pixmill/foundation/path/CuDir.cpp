#include "pixmill/foundation/path/CuDir.h"

#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/path/NativePath.h"
#include "sdk/OxSDK_Errors.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <new>
#include <unistd.h>
#include <vector>

struct CuWalkHandle {
    DIR* dir;
};

namespace {

bool IsSeparator(wchar_t ch) { return ch == L'/' || ch == L'\\'; }

bool IsDirectory(const wchar_t* path)
{
    struct stat record;
    return CuStat(path, &record) == 0 && S_ISDIR(record.st_mode);
}

// Entries of unknown type are asked with lstat, so a link to a folder stays a file.
int32_t EntryKind(const std::wstring& path, const dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR ? CuWalkDirectoryEntry : CuWalkFile;
    struct stat record;
    if (::lstat(CuNativePath(path).c_str(), &record) != 0)
        return CuWalkFile;
    return S_ISDIR(record.st_mode) ? CuWalkDirectoryEntry : CuWalkFile;
}

bool IsDotEntry(const char* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// One open folder of a walk and the length of its path inside the working text.
struct WalkFrame {
    CuWalkHandle* handle;
    size_t pathLength;
};

class DirectoryWalk {
public:
    DirectoryWalk(const wchar_t* path, CuWalkCallback callback, void* context)
        : m_path(path), m_callback(callback), m_context(context)
    {
    }
    DirectoryWalk(const DirectoryWalk&) = delete;
    DirectoryWalk& operator=(const DirectoryWalk&) = delete;

    ~DirectoryWalk()
    {
        for (WalkFrame& frame : m_stack)
            CuCloseWalkHandle(frame.handle);
        CuCloseWalkHandle(m_current.handle);
    }

    int16_t Run()
    {
        m_current = {nullptr, m_path.size()};
        for (;;) {
            int32_t kind = CuWalkFile;
            m_path.resize(m_current.pathLength);
            m_current.handle = CuWalkDirectoryStep(m_current.handle, m_path, kind);
            if (m_current.handle) {
                const int32_t answer = m_callback(kind, m_path.c_str(), m_context);
                if (answer == CuWalkStop)
                    return -2;
                if (kind == CuWalkDirectoryEntry && answer != CuWalkNoDescend)
                    Descend();
                continue;
            }
            if (m_stack.empty())
                return 0;
            m_path.resize(m_current.pathLength);
            m_current = m_stack.back();
            m_stack.pop_back();
            if (m_callback(CuWalkDirectoryDone, m_path.c_str(), m_context) == CuWalkStop)
                return 0;
        }
    }

private:
    void Descend()
    {
        m_stack.push_back(m_current);
        m_current = {nullptr, m_path.size()};
    }

    std::wstring m_path;
    CuWalkCallback m_callback;
    void* m_context;
    std::vector<WalkFrame> m_stack;
    WalkFrame m_current{nullptr, 0};
};

} // namespace

int32_t CuMakeDirectory(const wchar_t* path)
{
    if (!path || !*path)
        return -1;
    return ::mkdir(CuNativePath(path).c_str(), 0777) == 0 ? 0 : -1;
}

int32_t CuRemoveDirectory(const wchar_t* path)
{
    if (!path || !*path)
        return kErrParameterBad;
    struct stat record;
    if (CuStat(path, &record) != 0)
        return 2;
    if (!S_ISDIR(record.st_mode))
        return 3;
    return ::rmdir(CuNativePath(path).c_str()) == 0 ? 0 : -1;
}

const wchar_t* CuFindLastSeparator(const wchar_t* path)
{
    if (!path)
        return nullptr;
    const wchar_t* last = nullptr;
    for (const wchar_t* p = path; *p; ++p) {
        if (IsSeparator(*p))
            last = p;
    }
    return last;
}

int32_t CuMakeDirectories(const wchar_t* path)
{
    if (!path || !*path)
        return -1;
    struct stat record;
    if (CuStat(path, &record) == 0)
        return 0;
    if (CuMakeDirectory(path) == 0)
        return 0;
    const wchar_t* separator = CuFindLastSeparator(path);
    if (!separator || separator == path)
        return -1;
    const std::wstring parent(path, separator);
    if (CuMakeDirectories(parent.c_str()) != 0)
        return -1;
    if (CuMakeDirectory(path) == 0)
        return 0;
    // Another process may have made it meanwhile, or the path ends in a separator:
    // either way the folder is there.
    return IsDirectory(path) ? 0 : -1;
}

int32_t CuMakeParentDirectories(const wchar_t* path)
{
    const wchar_t* separator = CuFindLastSeparator(path);
    if (!separator || separator == path)
        return 0;
    const std::wstring parent(path, separator);
    if (CuMakeDirectories(parent.c_str()) == 0)
        return 0;
    return CuMakeDirectories(parent.c_str());
}

CuWalkHandle* CuWalkDirectoryStep(CuWalkHandle* handle, std::wstring& path, int32_t& kind)
{
    if (!handle) {
        DIR* dir = ::opendir(CuNativePath(path).c_str());
        if (!dir)
            return nullptr;
        handle = new (std::nothrow) CuWalkHandle{dir};
        if (!handle) {
            ::closedir(dir);
            return nullptr;
        }
    }
    for (;;) {
        const dirent* entry = ::readdir(handle->dir);
        if (!entry) {
            CuCloseWalkHandle(handle);
            return nullptr;
        }
        if (IsDotEntry(entry->d_name))
            continue;
        if (path.empty() || !IsSeparator(path.back()))
            path += L'/';
        path += CuWidePath(entry->d_name);
        kind = EntryKind(path, entry);
        return handle;
    }
}

void CuCloseWalkHandle(CuWalkHandle* handle)
{
    if (!handle)
        return;
    ::closedir(handle->dir);
    delete handle;
}

int16_t CuWalkDirectory(const wchar_t* path, CuWalkCallback callback, void* context)
{
    if (!path || !*path || !callback)
        return 0;
    try {
        return DirectoryWalk(path, callback, context).Run();
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
