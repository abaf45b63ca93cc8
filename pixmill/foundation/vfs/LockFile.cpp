#include "pixmill/foundation/vfs/LockFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

bool CuCreateLockFile(const wchar_t* nativePath)
{
    const wchar_t* shown = nativePath ? nativePath : L"";
    CuMakeParentDirectories(shown);
    std::string native = CuNativePath(shown);
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int error = errno;
        if (error == EEXIST || error == EACCES || error == ELOOP)
            return false;
        throw Util::BaseException(L"Failed to create lock file \"%ls\". Error is %d", shown, error);
    }
    ::close(fd);
    return true;
}

void CuDeleteLockFile(const wchar_t* storedPath)
{
    std::wstring lockPath = std::wstring(storedPath ? storedPath : L"") + L".lck";
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(lockPath.c_str(), L"write", false, qualified);
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(qualified.c_str(), native, L"write") || native.empty())
        return;
    if (::unlink(CuNativePath(native).c_str()) != 0 && errno != ENOENT) {
        int error = errno;
        throw Util::BaseException(L"Failed to delete lock file \"%ls\" because %d\n.", native.c_str(), error);
    }
}
