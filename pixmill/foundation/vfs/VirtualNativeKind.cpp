#include "pixmill/foundation/vfs/VirtualNativeKind.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/vfs/NativeKind.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <memory>
#include <string>
#include <vector>

namespace VirtualFileSystem {

namespace {

// A virtual path whose dot segments climb above its mount's root.
struct IllegalPath {};

FileSystemKind& Native() { return *builtInNativeKind(); }

std::wstring NativeOf(const wchar_t* path)
{
    const wchar_t* text = path ? path : L"";
    const wchar_t* rest = CuSkipSpecifier(text);
    if (rest) {
        try {
            normaliseMountPath(rest, false);
        } catch (const Util::BaseException&) {
            throw IllegalPath();
        }
    }
    std::wstring native;
    if (!resolveNativePath(text, native))
        throw PiffUndefinedFSException();
    return native;
}

// The failures of the kind's own making; other exceptions of ours are logged.
bool KindFailureCode(ErrorCode* code) noexcept
{
    try {
        throw;
    } catch (const PiffUndefinedFSException&) {
        *code = kErrUndefinedFileSystem;
    } catch (const PiffNotWriteableException&) {
        *code = kErrReadOnlyFileSystem;
    } catch (const IllegalPath&) {
        *code = kErrDotDotInPath;
    } catch (...) {
        return false;
    }
    return true;
}

// Operations answer the code; queries answer a neutral value for every failure.
constexpr Util::EdgePolicy kKindEdge{KindFailureCode, kErrUnknownException, true};

int32_t VnInitialize(const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    return Native().initialize(path, mode, props);
}

int32_t VnOpen(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] { return Native().open(handle, NativeOf(path).c_str(), mode, props); });
}

int32_t VnAcquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        return Native().acquireNativeFile(nativePath, NativeOf(path).c_str(), mode, props);
    });
}

// The loaned text is the caller's to give back even when its path no longer resolves.
int32_t VnReleaseNativeFile(wchar_t* nativePath, const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        std::unique_ptr<wchar_t, void (*)(void*)> loaned(nativePath, HostHeapFree);
        const std::wstring native = NativeOf(path);
        return Native().releaseNativeFile(loaned.release(), native.c_str(), mode, props);
    });
}

int32_t VnExists(const wchar_t* path, StringDict* props)
{
    return Util::GuardValue<int32_t>(kKindEdge, 0, [&] { return Native().exists(NativeOf(path).c_str(), props); });
}

int32_t VnRename(const wchar_t* oldPath, const wchar_t* newPath, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        const std::wstring from = NativeOf(oldPath);
        const std::wstring to = NativeOf(newPath);
        return Native().rename(from.c_str(), to.c_str(), props);
    });
}

int32_t VnRemove(const wchar_t* path, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] { return Native().remove(NativeOf(path).c_str(), props); });
}

int64_t VnGetModDate(const wchar_t* path, StringDict* props)
{
    return Util::GuardValue<int64_t>(kKindEdge, 0, [&] { return Native().getModDate(NativeOf(path).c_str(), props); });
}

int64_t VnGetAccDate(const wchar_t* path, StringDict* props)
{
    return Util::GuardValue<int64_t>(kKindEdge, 0, [&] { return Native().getAccDate(NativeOf(path).c_str(), props); });
}

int64_t VnGetSize(const wchar_t* path, StringDict* props)
{
    return Util::GuardValue<int64_t>(kKindEdge, -1, [&] { return Native().getSize(NativeOf(path).c_str(), props); });
}

int32_t VnIsDirectory(const wchar_t* path, StringDict* props)
{
    return Util::GuardValue<int32_t>(kKindEdge, 0, [&] { return Native().isDirectory(NativeOf(path).c_str(), props); });
}

int32_t VnIsFile(const wchar_t* path, StringDict* props)
{
    return Util::GuardValue<int32_t>(kKindEdge, 0, [&] { return Native().isFile(NativeOf(path).c_str(), props); });
}

int32_t VnMakeParentDirs(const wchar_t* filePath, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] { return Native().makeParentDirs(NativeOf(filePath).c_str(), props); });
}

int32_t VnMakeDirs(const wchar_t* dirPath, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] { return Native().makeDirs(NativeOf(dirPath).c_str(), props); });
}

int32_t VnRemoveDir(const wchar_t* path, int32_t recursive, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        return Native().removeDir(NativeOf(path).c_str(), recursive, props);
    });
}

// ---- Walk translation ------------------------------------------------------------------

struct WalkTranslation {
    FileSysWalkCallback callback;
    void* context;
    std::wstring specifier;
    std::wstring root;   // normalised native folder the walk runs in; empty when none
};

std::wstring SpecifierOf(const wchar_t* path)
{
    const wchar_t* rest = CuSkipSpecifier(path);
    return rest ? std::wstring(path, rest - 1) : std::wstring();
}

// The mount's native root is the resolution of "specifier:". A walk below a path that
// only a later folder (or the mirror) holds runs in that folder, so its entries are
// named relative to the folder that holds the walk's path.
std::wstring WalkRoot(const std::wstring& specifier, const std::wstring& walkPath)
{
    std::vector<std::wstring> roots;
    std::wstring resolved;
    try {
        if (resolveNativePath((specifier + L':').c_str(), resolved))
            roots.push_back(normaliseMountPath(resolved.c_str(), true));
    } catch (const Util::BaseException& failure) {
        Log::Error(L"%ls", failure.GetMessageText());
    }
    for (std::wstring& root : nativeMountRoots(specifier.c_str()))
        roots.push_back(std::move(root));
    const std::wstring walked = normaliseMountPath(walkPath.c_str(), true);
    std::wstring rest;
    for (const std::wstring& root : roots) {
        if (nativePathUnder(walked, root, rest))
            return root;
    }
    return roots.empty() ? std::wstring() : roots.front();
}

int32_t TranslateEntry(int32_t kind, const wchar_t* path, void* context) noexcept
{
    auto* walk = static_cast<WalkTranslation*>(context);
    if (!walk->callback || walk->root.empty())
        return CuWalkStop;
    return Util::GuardValue<int32_t>(CuWalkStop, [&]() -> int32_t {
        const std::wstring entry = normaliseMountPath(path, true);
        std::wstring rest;
        if (!nativePathUnder(entry, walk->root, rest))
            return CuWalkStop;
        const std::wstring virtualPath = walk->specifier + L":/" + rest;
        return walk->callback(kind, virtualPath.c_str(), walk->context);
    });
}

int32_t VnWalk(const wchar_t* path, FileSysWalkCallback callback, void* context, StringDict*)
{
    return Util::GuardErrorCode(kKindEdge, [&]() -> int32_t {
        const std::wstring native = NativeOf(path);
        WalkTranslation walk{callback, context, SpecifierOf(path), std::wstring()};
        walk.root = WalkRoot(walk.specifier, native);
        return CuWalkDirectory(native.c_str(), TranslateEntry, &walk);
    });
}

int32_t VnClearCached(const wchar_t* path, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] { return Native().clearCached(NativeOf(path).c_str(), props); });
}

const wchar_t* VnGetNativePath(const wchar_t* path, wchar_t** toFree, StringDict*)
{
    return Util::GuardValue<const wchar_t*>(kKindEdge, nullptr, [&]() -> const wchar_t* {
        if (!toFree)
            return nullptr;
        *toFree = HostHeapWcsDup(NativeOf(path).c_str());
        return *toFree;
    });
}

// The folders come from the extra text, else from the properties "path" and
// "mirrorpath". The mount keeps no copy of the properties (result 0); its flags are
// read from them by the mount itself.
int32_t VnPrepareMount(const wchar_t* specifier, StringDict* props, const wchar_t* extra)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        Util::MutexLock lock(nativeMountMutex());
        NativeMount& record = getNativeMount(specifier);
        record.clear();
        if (extra && *extra) {
            record.addFolders(extra);
        } else if (props) {
            record.addFolders(StringDictGet(props, L"path", nullptr));
            record.mirrorPath = StringDictGet(props, L"mirrorpath", L"");
        }
        return 0;
    });
}

FileSystemKind MakeVirtualNative()
{
    FileSystemKind kind = *builtInNativeKind();
    kind.name = L"VirtualNative";
    kind.altName = L"virtual";
    kind.initialize = VnInitialize;
    kind.open = VnOpen;
    kind.acquireNativeFile = VnAcquireNativeFile;
    kind.releaseNativeFile = VnReleaseNativeFile;
    kind.exists = VnExists;
    kind.rename = VnRename;
    kind.remove = VnRemove;
    kind.getModDate = VnGetModDate;
    kind.getAccDate = VnGetAccDate;
    kind.getSize = VnGetSize;
    kind.isDirectory = VnIsDirectory;
    kind.isFile = VnIsFile;
    kind.makeParentDirs = VnMakeParentDirs;
    kind.makeDirs = VnMakeDirs;
    kind.removeDir = VnRemoveDir;
    kind.walk = VnWalk;
    kind.clearCached = VnClearCached;
    kind.getPathPart = builtInNativeKind()->getPathPart;
    kind.getNativePath = VnGetNativePath;
    kind.prepareMount = VnPrepareMount;
    return kind;
}

} // namespace

FileSystemKind* virtualNativeKind()
{
    static FileSystemKind record = MakeVirtualNative();
    return &record;
}

} // namespace VirtualFileSystem
