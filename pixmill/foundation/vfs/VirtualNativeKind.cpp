#include "pixmill/foundation/vfs/VirtualNativeKind.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeFileState.h"
#include "pixmill/foundation/vfs/NativeKind.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/NativePlace.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace VirtualFileSystem {

namespace {

// A virtual path whose dot segments climb above its mount's root, or whose links
// lead out of it.
struct IllegalPath {};
// A path longer than the kernel can name.
struct NameTooLong {};

FileSystemKind& Native() { return *builtInNativeKind(); }

NativeTarget TargetOf(const wchar_t* path)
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
    NativeTarget target;
    if (!resolveNativeTarget(text, target))
        throw PiffUndefinedFSException();
    return target;
}

std::wstring NativeOf(const wchar_t* path) { return TargetOf(path).native(); }

bool LeadsOut(int error) { return error == EXDEV || error == ELOOP; }

// The mode of a folder made in a mount: 0700 where what is made is this user's alone.
mode_t FolderMode(bool ownerOnly, StringDict* props) { return ownerOnly ? 0700 : folderModeFor(props); }

// A virtual path's place beneath the handle of its mount's folder. Every operation
// runs from that handle, so neither a link nor a swap can take it out of the mount.
class MountPlace {
public:
    // follow: the operation goes through a link at the last component (opening a
    // file); otherwise it acts on the link itself. makeFolder: a missing mount folder
    // is created first (its path is the mount's own, not the caller's).
    MountPlace(const wchar_t* path, bool follow, bool makeFolder = false)
    {
        const NativeTarget target = TargetOf(path);
        m_native = target.native();
        m_ownerOnly = target.ownerOnly;
        const std::string relative = CuNativePath(target.rest.c_str());
        if (relative.size() >= PATH_MAX)
            throw NameTooLong();
        m_root = OpenMountFolder(CuNativePath(target.folder.c_str()));
        if (!m_root && makeFolder && CuMakeDirectories(target.folder.c_str(), FolderMode(m_ownerOnly, nullptr)) == 0)
            m_root = OpenMountFolder(CuNativePath(target.folder.c_str()));
        m_place = NativePlace{m_root ? m_root.get() : -1, relative};
        if (!m_root)
            return;
        std::string leaf;
        m_probe.reset(follow ? PlaceOpen(m_place, O_PATH) : PlaceOpenParent(m_place, leaf));
        if (!m_probe && LeadsOut(errno))
            throw IllegalPath();
        m_followed = follow;
    }

    const NativePlace& place() const { return m_place; }
    const std::wstring& native() const { return m_native; }
    bool ownerOnly() const { return m_ownerOnly; }

    // The record of what a followed place names, through the handle the check opened:
    // the same answer as a PlaceStat made now, without resolving the path again.
    int stat(struct stat& record) const
    {
        if (!m_followed)
            return PlaceStat(m_place, record, true);
        if (!m_probe) {
            errno = ENOENT;
            return -1;
        }
        return ::fstat(m_probe.get(), &record);
    }

private:
    UniqueFd m_root;
    NativePlace m_place{-1, std::string()};
    std::wstring m_native;
    UniqueFd m_probe;
    bool m_followed = false;
    bool m_ownerOnly = false;
};

void LogFailure(const Util::BaseException& failure) { Log::Error(L"%ls", failure.GetMessageText()); }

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
    } catch (const MirrorPathLeadsOut&) {
        *code = kErrDotDotInPath;
    } catch (const MirrorCopyFailed&) {
        *code = kErrCantOpenFile;
    } catch (const NameTooLong&) {
        *code = kErrNameTooLong;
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

int32_t VnOpen(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!handle)
        return static_cast<int32_t>(kErrParameterBad);
    if (modeCode(mode) == 0)
        return static_cast<int32_t>(kErrParameterBad);
    return Util::GuardErrorCode(kKindEdge, [&]() -> int32_t {
        const MountPlace target(path, true);
        auto state = std::make_unique<NativeFileState>();
        const ErrorCode code = state->open(target.place(), mode, target.ownerOnly());
        if (code != kErrNone)
            return static_cast<int32_t>(code);
        handle->nativeState = state.release();
        handle->handleKind = 0;
        if (mode[0] == L'a') {
            handle->pushedBack = -1;
            Native().seek(handle, 0, 2);
        }
        return 0;
    });
}

int32_t VnAcquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!nativePath || modeCode(mode) == 0)
        return static_cast<int32_t>(kErrParameterBad);
    return Util::GuardErrorCode(kKindEdge, [&]() -> int32_t {
        const MountPlace target(path, true);
        struct stat record;
        if (mode[0] == L'r' && target.stat(record) != 0)
            return static_cast<int32_t>(kErrFileNotFound);
        *nativePath = HostHeapWcsDup(target.native().c_str());
        return *nativePath ? 0 : static_cast<int32_t>(kErrInsufficientMemory);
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

// Queries read through a relative link that stays beneath the mount.
template <class T, class Answer>
T StatQuery(const wchar_t* path, T neutral, Answer answer)
{
    return Util::GuardValue<T>(kKindEdge, neutral, [&]() -> T {
        const MountPlace target(path, true);
        struct stat record;
        if (target.stat(record) != 0)
            return neutral;
        return answer(record);
    });
}

int32_t VnExists(const wchar_t* path, StringDict*)
{
    return StatQuery<int32_t>(path, 0, [](const struct stat&) { return 1; });
}

int32_t VnRename(const wchar_t* oldPath, const wchar_t* newPath, StringDict*)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        const MountPlace from(oldPath, false);
        const MountPlace to(newPath, false);
        return PlaceRename(from.place(), to.place());
    });
}

int32_t VnRemove(const wchar_t* path, StringDict*)
{
    return Util::GuardErrorCode(kKindEdge, [&] { return PlaceRemove(MountPlace(path, false).place()); });
}

int64_t VnGetModDate(const wchar_t* path, StringDict*)
{
    return StatQuery<int64_t>(path, 0, [](const struct stat& record) {
        return static_cast<int64_t>(static_cast<uint32_t>(record.st_mtime));
    });
}

int64_t VnGetAccDate(const wchar_t* path, StringDict*)
{
    return StatQuery<int64_t>(path, 0, [](const struct stat& record) {
        return static_cast<int64_t>(static_cast<uint32_t>(record.st_atime));
    });
}

int64_t VnGetSize(const wchar_t* path, StringDict*)
{
    return Util::GuardValue<int64_t>(kKindEdge, -1, [&] { return PlaceSize(MountPlace(path, false).place()); });
}

int32_t VnIsDirectory(const wchar_t* path, StringDict*)
{
    return StatQuery<int32_t>(path, 0, [](const struct stat& record) { return S_ISDIR(record.st_mode) ? 1 : 0; });
}

int32_t VnIsFile(const wchar_t* path, StringDict*)
{
    return StatQuery<int32_t>(path, 0, [](const struct stat& record) { return S_ISREG(record.st_mode) ? 1 : 0; });
}

int32_t VnMakeParentDirs(const wchar_t* filePath, StringDict*)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        const MountPlace target(filePath, false, true);
        const std::string& relative = target.place().path;
        const size_t slash = relative.rfind('/');
        if (slash == std::string::npos)
            return 0;
        return PlaceMakeDirs(NativePlace{target.place().root, relative.substr(0, slash)},
                             FolderMode(target.ownerOnly(), nullptr));
    });
}

int32_t VnMakeDirs(const wchar_t* dirPath, StringDict* props)
{
    return Util::GuardErrorCode(kKindEdge, [&] {
        const MountPlace target(dirPath, false, true);
        return PlaceMakeDirs(target.place(), FolderMode(target.ownerOnly(), props));
    });
}

int32_t VnRemoveDir(const wchar_t* path, int32_t recursive, StringDict*)
{
    return Util::GuardErrorCode(kKindEdge,
                                [&] { return PlaceRemoveDir(MountPlace(path, false).place(), recursive != 0); });
}

// ---- Walk translation ------------------------------------------------------------------

struct WalkTranslation {
    FileSysWalkCallback callback;
    void* context;
    std::wstring specifier;
    std::wstring root; // normalised native folder the walk runs in; empty when none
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
        LogFailure(failure);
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
        const MountPlace target(path, false);
        WalkTranslation walk{callback, context, SpecifierOf(path), std::wstring()};
        walk.root = WalkRoot(walk.specifier, target.native());
        return PlaceWalk(target.place(), target.native(), TranslateEntry, &walk);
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
