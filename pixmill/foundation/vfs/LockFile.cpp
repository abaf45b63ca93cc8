/*
 * Uses the mere existence of a file as a lock between processes: creation fails when the file is
 * there, and unlinking releases it. Deletion maps the virtual path to a native one and compares
 * its resolved folder with the resolved mount root before it unlinks. Creation takes a native path
 * and makes no such comparison, so its caller has to do that first.
 */
#include "pixmill/foundation/vfs/LockFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The resolved form of the deepest folder of path that exists, or "".
std::string ExistingRealFolder(std::string path)
{
    // For /a/b/x.lck this tries /a/b, then /a, then /, so missing folders are passed over and the
    // last name itself is not resolved.
    for (;;) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return std::string();
        path.resize(slash == 0 ? 1 : slash);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) {
            char resolved[PATH_MAX];
            return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
        }
        if (path == "/")
            return std::string();
    }
}

} // namespace

bool CuNativePathStaysInMount(const wchar_t* qualifiedPath, const wchar_t* nativePath)
{
    const wchar_t* text = qualifiedPath ? qualifiedPath : L"";
    const wchar_t* rest = CuSkipSpecifier(text);
    if (!rest || !nativePath)
        return false;
    // For cache:/a/b this gives cache:/, since rest points just behind the colon.
    std::wstring rootPath = std::wstring(text, rest - text) + L"/";
    std::wstring rootNative;
    if (!VirtualFileSystem::getNativePath(rootPath.c_str(), rootNative, L"write") || rootNative.empty())
        return false;
    char resolved[PATH_MAX];
    if (!::realpath(CuNativePath(rootNative).c_str(), resolved))
        return false;
    std::string root(resolved);
    std::string folder = ExistingRealFolder(CuNativePath(nativePath));
    // The added slash keeps /var/cache2 from passing as a folder below /var/cache; a root of /
    // already ends in one.
    return !folder.empty() && (folder == root || folder.rfind(root == "/" ? root : root + "/", 0) == 0);
}

bool CuCreateLockFile(const wchar_t* nativePath)
{
    const wchar_t* shown = nativePath ? nativePath : L"";
    CuMakeParentDirectories(shown);
    std::string native = CuNativePath(shown);
    // O_EXCL makes the test and the creation one step, so of two processes only one gets the lock.
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int error = errno;
        if (error == EEXIST || error == EACCES || error == ELOOP)
            return false;
        throw Util::BaseException(L"Failed to create lock file \"%ls\". Error is %d", shown, error);
    }
    ::close(fd);
    // The lock is the file, not the descriptor, so it outlasts the close.
    return true;
}

void CuDeleteLockFile(const wchar_t* storedPath)
{
    std::wstring lockPath = std::wstring(storedPath ? storedPath : L"") + L".lck";
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(lockPath.c_str(), L"write", false, qualified);
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(qualified.c_str(), native, L"write") || native.empty() ||
        !CuNativePathStaysInMount(qualified.c_str(), native.c_str()))
        return;
    if (::unlink(CuNativePath(native).c_str()) != 0 && errno != ENOENT) {
        int error = errno;
        throw Util::BaseException(L"Failed to delete lock file \"%ls\" because %d\n.", native.c_str(), error);
    }
}
