#include "pixmill/server/requests/TempFolder.h"

#include "pixmill/foundation/vfs/VirtualFileSystem.h"

TempFolder::~TempFolder()
{
    if (path.empty() || keep != 0)
        return;
    try {
        VirtualFileSystem::removeDir(path.c_str(), true);
    } catch (...) {
        // A destructor reports nothing; the folder stays for the next start's clean-up.
    }
}

int32_t MakeTempFolder(const std::wstring& path) { return VirtualFileSystem::makePrivateDirs(path.c_str()); }
