// The suite "FileSys": file-system kinds, mounts and cache modes. Every slot meets the
// plug-in through the edge helpers: a thrown integer is the result, anything else 48, and
// slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringList.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/vfs/CacheKind.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/formats/LateDevices.h"

#include <cwchar>
#include <map>
#include <memory>

#include <string>
#include <vector>

namespace {

namespace Vfs = VirtualFileSystem;
using Util::GuardErrorCode;
using Util::GuardValue;

// What a device registers, for the recording host: a name its runner may look up before
// the device loads.
void NoteKind(const FileSystemKind* kind)
{
    if (!kind || !kind->name)
        return;
    NoteDeviceName(std::wstring(L"k:") + kind->name, Vfs::findKind(kind->name) != nullptr);
    if (kind->altName && *kind->altName)
        NoteDeviceName(std::wstring(L"k:") + kind->altName, Vfs::findKindByAltName(kind->altName) != nullptr);
}

void NoteMount(const wchar_t* specifier)
{
    if (!specifier || !*specifier)
        NoteDeviceEffect(L"a mount");
    else
        NoteDeviceName(std::wstring(L"m:") + specifier, static_cast<bool>(Vfs::findMount(specifier)));
}

void FileSysRegisterKind(FileSystemKind* kind)
{
    if (DeviceHostRecording())
        NoteKind(kind);
    GuardValue(0, [&] {
        Vfs::registerKind(kind);
        return 0;
    });
}

FileSystemKind* FileSysFindKind(const wchar_t* kindName)
{
    return GuardValue<FileSystemKind*>(nullptr, [&] { return kindName ? Vfs::findKind(kindName) : nullptr; });
}

void FileSysRemoveKind(const wchar_t* kindName)
{
    GuardValue(0, [&] {
        Vfs::removeKind(kindName);
        return 0;
    });
}

// Plug-ins read the list without a lock, so a list once handed out never changes: a
// specifier whose folders changed gets a new list, and the old ones stay readable.
struct MountPathLists {
    Util::PlainMutex lock;
    std::map<std::wstring, std::vector<std::unique_ptr<StringList>>> bySpecifier GUARDED_BY(lock);
};

MountPathLists& PublishedMountPaths()
{
    static auto* lists = new MountPathLists; // plug-ins may hold a list until the process ends
    return *lists;
}

const StringList* FileSysGetMountPaths(const wchar_t* specifier)
{
    return GuardValue<const StringList*>(nullptr, [&]() -> const StringList* {
        std::vector<std::wstring> folders;
        if (!Vfs::nativeMountFolders(specifier, folders))
            return nullptr;
        MountPathLists& lists = PublishedMountPaths();
        Util::PlainLock guard(lists.lock);
        auto& published = lists.bySpecifier[specifier];
        if (published.empty() || published.back()->texts != folders)
            published.push_back(std::make_unique<StringList>(StringList{std::move(folders)}));
        return published.back().get();
    });
}

wchar_t* FileSysQualifyPath(const wchar_t* path, const wchar_t* defaultSpecifier, bool stripSpecifier)
{
    return GuardValue<wchar_t*>(nullptr, [&] { return Vfs::qualifyPathDup(path, defaultSpecifier, stripSpecifier); });
}

void FileSysMountNative(const wchar_t* specifier, const wchar_t* nativeFolders, bool writable, bool executable)
{
    if (DeviceHostRecording())
        NoteMount(specifier);
    GuardValue(0, [&] {
        Vfs::mountNative(specifier, nativeFolders, writable, executable);
        return 0;
    });
}

int FileSysIsMounted(const wchar_t* specifier)
{
    return GuardErrorCode([&] {
        Vfs::initRegistry();
        return Vfs::findMount(specifier) ? 1 : 0;
    });
}

FileSystemCacheMode* FileSysFindCacheMode(const wchar_t* name)
{
    return GuardValue<FileSystemCacheMode*>(nullptr, [&] { return Vfs::findCacheMode(name); });
}

void FileSysRegisterCacheMode(FileSystemCacheMode* mode)
{
    NoteDeviceEffect(L"a cache mode");
    GuardValue(0, [&] {
        Vfs::registerCacheMode(mode);
        return 0;
    });
}

void FileSysRemoveCacheMode(const wchar_t* name)
{
    GuardValue(0, [&] {
        Vfs::removeCacheMode(name);
        return 0;
    });
}

// A kind by name, else by alternate name. The remote kind "farshare" is optional: a
// configuration may name it on a machine without its device, so its absence is quiet.
void FileSysMount(const wchar_t* kindName, const wchar_t* specifier, StringDict* properties, const wchar_t* extra)
{
    if (DeviceHostRecording())
        NoteMount(specifier);
    GuardValue(0, [&] {
        FileSystemKind* kind = kindName ? Vfs::findKind(kindName) : nullptr;
        if (!kind && kindName)
            kind = Vfs::findKindByAltName(kindName);
        if (kind)
            Vfs::mount(kind, specifier, properties, extra);
        else if (!kindName || std::wcscmp(kindName, L"farshare") != 0)
            Log::Error(L"No file system implementation found matching %ls", kindName ? kindName : L"");
        return 0;
    });
}

// clang-format off
const OxSDK_FileSysSuite kFileSysSuite = {
    {3, {0, 0, 0}, L"FileSys"},
    FileSysRegisterKind,
    FileSysFindKind,
    FileSysRemoveKind,
    FileSysGetMountPaths,
    FileSysQualifyPath,
    FileSysMountNative,
    OxSDK_FileSysGetMountPath,
    FileSysIsMounted,
    FileSysFindCacheMode,
    FileSysRegisterCacheMode,
    FileSysRemoveCacheMode,
    FileSysMount,
};
// clang-format on

} // namespace

const OxSDK_FileSysSuite& FileSysSuite() { return kFileSysSuite; }
