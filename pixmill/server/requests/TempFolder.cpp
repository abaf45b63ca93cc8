#include "pixmill/server/requests/TempFolder.h"

#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

// False only when the folder is certainly not there: a folder of a native mount whose
// native path names nothing. Most requests never make their folder (it is made by the
// first upload or file written into it), and the full removal (the mount's folder opened,
// the path walked beneath it) was a tenth of the server's time for a trivial request. A
// link on the way that the removal would refuse to pass cannot hide a folder it could
// reach, so a folder the removal would take is always seen here.
bool MayExist(const std::wstring& path)
{
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(path.c_str(), L"write", false, qualified);
    FileSystemKind* kind = nullptr;
    if (VirtualFileSystem::resolve(qualified.c_str(), nullptr, &kind, nullptr, nullptr, nullptr) != kErrNone ||
        kind != VirtualFileSystem::virtualNativeKind())
        return true;
    VirtualFileSystem::NativeTarget target;
    if (!VirtualFileSystem::resolveNativeTarget(qualified.c_str(), target))
        return true;
    struct stat record;
    return ::lstat(CuNativePath(target.native()).c_str(), &record) == 0 || errno != ENOENT;
}

} // namespace

TempFolder::~TempFolder()
{
    if (path.empty() || keep != 0)
        return;
    try {
        if (MayExist(path))
            VirtualFileSystem::removeDir(path.c_str(), true);
    } catch (...) {
        // A destructor reports nothing; the folder stays for the next start's clean-up.
    }
}

int32_t MakeTempFolder(const std::wstring& path) { return VirtualFileSystem::makePrivateDirs(path.c_str()); }
