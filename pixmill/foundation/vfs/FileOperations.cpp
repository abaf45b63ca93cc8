// The path-based operations: qualify, resolve, call the mount kind's slot.
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/vfs/NativeKind.h"
#include "pixmill/foundation/vfs/VfsPathText.h"

#include <memory>

namespace VirtualFileSystem {

namespace {

// One resolved call: the qualified path, its kind and the call properties (freed with
// the record).
struct Call {
    // The qualified text lives here because the kind's slots are handed a pointer into it.
    std::wstring path;
    FileSystemKind* kind = nullptr;
    StringDict* properties = nullptr;
    bool writable = false;

    Call() = default;
    // The destructor frees properties, so a copied record would free the same dictionary twice.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { StringDictFree(properties); }

    // mode is passed to resolution by open and the native-file loan, which refuse a
    // change on a read-only mount.
    ErrorCode Resolve(const wchar_t* given, const wchar_t* defaultSpecifier, const wchar_t* mode = nullptr)
    {
        qualifyPath(given, defaultSpecifier, false, path);
        // Without a mode, a read-only mount still resolves and is only reported through writable,
        // which the caller then has to test.
        return resolve(path.c_str(), mode, &kind, &properties, &writable, nullptr);
    }
};

const wchar_t* Shown(const wchar_t* path) { return path ? path : L""; }

void ReportAccess(const wchar_t* path, int32_t code);

// Changes on a mount that is not writable are refused before the kind runs.
template <class Op>
int32_t Change(const wchar_t* path, int32_t noMount, Op op)
{
    Call call;
    // Each operation picks its own answer for a path without a mount: remove passes
    // kErrNoFileSystem, the folder operations pass kErrUndefinedFileSystem.
    if (call.Resolve(path, L"write") != kErrNone)
        return noMount;
    if (!call.writable)
        return static_cast<int32_t>(kErrReadOnlyFileSystem);
    return op(call);
}

// Unlike Change, this never looks at writable, so these operations also run on read-only mounts. A
// null warning keeps a failed resolution silent.
template <class T, class Op>
T Query(const wchar_t* path, T noMount, const wchar_t* warning, Op op)
{
    Call call;
    if (call.Resolve(path, L"read") != kErrNone) {
        if (warning)
            Log::Warning(warning, Shown(path));
        return noMount;
    }
    return op(call);
}

// Each thread has its own hook, so a callback set on one thread hears nothing of files closed on
// another.
thread_local std::unique_ptr<FileAccessHook> t_accessHook;

void ReportAccess(const wchar_t* path, int32_t code)
{
    FileAccessHook* hook = t_accessHook.get();
    if (hook && hook->callback)
        hook->callback(path, code, hook->context);
}

} // namespace

// ---- Open and close -----------------------------------------------------------------

ErrorCode open(PiffHandle** out, const wchar_t* path, const wchar_t* mode)
{
    // Tested first because the next statement writes through out, which stays null unless the open
    // succeeds.
    if (!out)
        return kErrParameterBad;
    *out = nullptr;
    // A mode that is none of r, r+, w, w+, a, a+ is refused before anything is touched.
    if (modeCode(mode) == 0)
        return kErrParameterBad;
    // Until it is handed out, a handle that did not open is freed with its properties.
    auto discard = [](PiffHandle* unopened) {
        // The path needs no freeing here: a handle is discarded only before its path was set or
        // when copying the path failed.
        StringDictFree(unopened->callProperties);
        HostHeapFree(unopened);
    };
    std::unique_ptr<PiffHandle, decltype(discard)> handle(static_cast<PiffHandle*>(HostHeapCalloc(sizeof(PiffHandle))));
    if (!handle)
        return kErrInsufficientMemory;
    std::wstring qualified;
    qualifyPath(path, defaultSpecifierForMode(mode), false, qualified);
    // Kind and properties go straight into the handle, so from here on the handle owns the
    // properties and discard frees them on every failure.
    ErrorCode code = resolve(qualified.c_str(), mode, &handle->kind, &handle->callProperties, nullptr, nullptr);
    handle->pushedBack = -1;
    if (code == kErrNone)
        code =
            static_cast<ErrorCode>(handle->kind->open(handle.get(), qualified.c_str(), mode, handle->callProperties));
    if (code == kErrNone) {
        // Keeps the path as the caller gave it, not the qualified one; close reports this text to
        // the access hook.
        handle->path = HostHeapWcsDup(Shown(path));
        if (!handle->path) {
            // The kind has already opened the file, and discard frees only the record, so the
            // kind's own state must be closed here.
            handle->kind->close(handle.get());
            code = kErrInsufficientMemory;
        }
    }
    if (code != kErrNone)
        return code;
    handle->handleKind = 0;
    handle->pushedBack = -1;
    // Stored because close has no mode string and must still report how the file was opened.
    handle->modeCode = modeCode(mode);
    *out = handle.release();
    return kErrNone;
}

// The handle is freed even when the kind's close fails, so the caller must not use it or close it
// again after an error.
ErrorCode close(PiffHandle* handle)
{
    if (!handle)
        return kErrNone;
    ErrorCode code = kErrNone;
    // Runs while path, properties and private state are still alive, since the slot gets the whole
    // handle.
    if (handle->kind)
        code = static_cast<ErrorCode>(handle->kind->close(handle));
    // Has to come before the frees, as the hook is given the handle's own path text. A failed
    // close is reported too.
    ReportAccess(handle->path, handle->modeCode);
    StringDictFree(handle->callProperties);
    HostHeapFree(handle->path);
    HostHeapFree(handle);
    return code;
}

// Tells the native state to discard before the normal close, which frees the handle. A kind counts
// as native when its close slot is the native function, whatever its name; handles of other kinds
// are simply closed.
ErrorCode abandon(PiffHandle* handle)
{
    // Device kinds that reuse the native kind's slots keep the same open-file state.
    if (handle && handle->kind && handle->kind->close == builtInNativeKind()->close) {
        if (NativeFileState* state = nativeFileState(handle))
            state->discard();
    }
    return close(handle);
}

// A read at an offset goes past the kind's read slot, the read hook and the pushed-back character,
// so a handle that depends on one of these is refused. With pushedBack at 65, for example, a
// direct read would miss that character.
bool readsAt(PiffHandle* handle)
{
    return handle && handle->handleKind == 0 && handle->kind && handle->kind->read == builtInNativeKind()->read &&
           !handle->readHook && handle->pushedBack < 0 && nativeFileState(handle);
}

size_t readAt(PiffHandle* handle, void* buffer, size_t count, uint64_t offset)
{
    // A handle that fails readsAt also gives 0, so callers should ask readsAt first to tell a
    // refusal from a read that got nothing.
    return readsAt(handle) ? nativeFileState(handle)->readAt(buffer, count, offset) : 0;
}

// ---- Native-file loan ---------------------------------------------------------------

ErrorCode acquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode)
{
    if (modeCode(mode) == 0)
        return kErrParameterBad;
    Call call;
    if (ErrorCode code = call.Resolve(path, defaultSpecifierForMode(mode), mode); code != kErrNone)
        return code == kErrReadOnlyFileSystem ? code : kErrNoFileSystem;
    // The text handed out must come back through releaseNativeFile with the same path and mode.
    // The memory kind finds the loan by that text, frees it, and copies changes back unless the
    // mode is "r".
    return static_cast<ErrorCode>(call.kind->acquireNativeFile(nativePath, call.path.c_str(), mode, call.properties));
}

ErrorCode releaseNativeFile(wchar_t* nativePath, const wchar_t* path, const wchar_t* mode)
{
    Call call;
    // No mode is passed, so a mount that is read-only by now does not by that refuse the return of
    // a loan.
    if (call.Resolve(path, defaultSpecifierForMode(mode)) != kErrNone)
        return kErrNoFileSystem;
    auto code =
        static_cast<ErrorCode>(call.kind->releaseNativeFile(nativePath, call.path.c_str(), mode, call.properties));
    // Acquiring reports nothing, so a loan is reported once, here, and only when the kind took it
    // back.
    if (code == kErrNone)
        ReportAccess(call.path.c_str(), modeCode(mode));
    return code;
}

// ---- Queries ------------------------------------------------------------------------

bool exists(const wchar_t* path)
{
    // Passes no warning, so asking about a path without a mount is silent, unlike isFile and
    // isDirectory.
    return Query(path, false, nullptr, [](Call& c) { return c.kind->exists(c.path.c_str(), c.properties) != 0; });
}

int64_t getModDate(const wchar_t* path)
{
    // A date of 0 also stands for a path without a mount. The memory kind answers its creation
    // time for both dates.
    return Query<int64_t>(path, 0, L"No file system found for getModDate() for %ls",
                          [](Call& c) { return c.kind->getModDate(c.path.c_str(), c.properties); });
}

int64_t getAccDate(const wchar_t* path)
{
    return Query<int64_t>(path, 0, L"No file system found for getAccDate() for %ls",
                          [](Call& c) { return c.kind->getAccDate(c.path.c_str(), c.properties); });
}

int64_t getSize(const wchar_t* path)
{
    // Failure is -1 because 0 is a real size: the memory kind answers 0 for a folder and -1 for a
    // missing path.
    return Query<int64_t>(path, -1, L"No file system found for getSize() for %ls",
                          [](Call& c) { return c.kind->getSize(c.path.c_str(), c.properties); });
}

bool isDirectory(const wchar_t* path)
{
    return Query(path, false, L"No file system found for isDirectory() for %ls",
                 [](Call& c) { return c.kind->isDirectory(c.path.c_str(), c.properties) != 0; });
}

bool isFile(const wchar_t* path)
{
    return Query(path, false, L"No file system found for isFile() for %ls",
                 [](Call& c) { return c.kind->isFile(c.path.c_str(), c.properties) != 0; });
}

// The kind decides how the callback is used. The memory kind calls it with 0 for a file, 1 before
// a folder's contents and 2 after them; answering 0 enters a folder, and answering 2 at an entry
// ends the walk with -2.
int32_t walk(const wchar_t* path, FileSysWalkCallback callback, void* context)
{
    return Query<int32_t>(path, static_cast<int32_t>(kErrUndefinedFileSystem), nullptr,
                          [&](Call& c) { return c.kind->walk(c.path.c_str(), callback, context, c.properties); });
}

int32_t clearCached(const wchar_t* path)
{
    return Query<int32_t>(path, static_cast<int32_t>(kErrUndefinedFileSystem), nullptr,
                          [](Call& c) { return c.kind->clearCached(c.path.c_str(), c.properties); });
}

// ---- Changes --------------------------------------------------------------------------

int32_t rename(const wchar_t* oldPath, const wchar_t* newPath)
{
    Call from;
    if (from.Resolve(oldPath, L"write") != kErrNone)
        return static_cast<int32_t>(kErrNoFileSystem);
    Call to;
    if (ErrorCode code = to.Resolve(newPath, L"write"); code != kErrNone)
        return static_cast<int32_t>(code);
    // Both ends are tested because a rename changes the source folder as well as the target
    // folder.
    if (!from.writable || !to.writable)
        return static_cast<int32_t>(kErrReadOnlyFileSystem);
    // Compares kinds, not mounts: two mounts of one kind pass, and the slot then gets the source's
    // properties only.
    if (from.kind != to.kind)
        return static_cast<int32_t>(kErrRenameAcrossFileSystems);
    return from.kind->rename(from.path.c_str(), to.path.c_str(), from.properties);
}

int32_t remove(const wchar_t* path)
{
    return Change(path, static_cast<int32_t>(kErrNoFileSystem),
                  [](Call& c) { return c.kind->remove(c.path.c_str(), c.properties); });
}

int32_t makeParentDirs(const wchar_t* filePath)
{
    // The last component is taken as a file name: in the memory kind, mem:/a/b/c.txt makes a and
    // b, while makeDirs would make c.txt a folder too.
    return Change(filePath, static_cast<int32_t>(kErrUndefinedFileSystem),
                  [](Call& c) { return c.kind->makeParentDirs(c.path.c_str(), c.properties); });
}

int32_t makeDirs(const wchar_t* dirPath)
{
    return Change(dirPath, static_cast<int32_t>(kErrUndefinedFileSystem),
                  [](Call& c) { return c.kind->makeDirs(c.path.c_str(), c.properties); });
}

int32_t makePrivateDirs(const wchar_t* dirPath)
{
    return Change(dirPath, static_cast<int32_t>(kErrUndefinedFileSystem), [](Call& c) {
        // The call's own dictionary falls back to the mount's, so the mount is unchanged.
        StringDictSet(c.properties, kPrivateFolderKey, L"true");
        return c.kind->makeDirs(c.path.c_str(), c.properties);
    });
}

unsigned folderModeFor(StringDict* props)
{
    // 0700 is for the owner alone; 0777 is also the answer for null properties.
    return props && StringDictGetBool(props, kPrivateFolderKey, 0) ? 0700u : 0777u;
}

int32_t removeDir(const wchar_t* path, bool recursive)
{
    // Without recursive, the memory kind refuses a folder that still has entries.
    return Change(path, static_cast<int32_t>(kErrUndefinedFileSystem),
                  [recursive](Call& c) { return c.kind->removeDir(c.path.c_str(), recursive ? 1 : 0, c.properties); });
}

// ---- Path parts and native paths ----------------------------------------------------

ErrorCode getPathPart(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra)
{
    Call call;
    if (call.Resolve(path, L"read") != kErrNone)
        return kErrUndefinedFileSystem;
    FileSystemKind* kind = call.kind;
    // The size is tested before the slot is read, because a shorter record may end before
    // getPathPart.
    if (kind->size > FILE_SYSTEM_KIND_GETPATHPART_MIN && kind->getPathPart)
        return static_cast<ErrorCode>(kind->getPathPart(part, out, call.path.c_str(), extra));
    return getPathPartDefault(part, out, call.path.c_str(), extra);
}

// The result points into out and lasts only until out changes. Null means no mount or no
// getNativePath slot, while an empty text means the slot answered null, so callers that need a
// path test for both.
const wchar_t* getNativePath(const wchar_t* path, std::wstring& out, const wchar_t* defaultSpecifier, bool* writable,
                             bool* executable)
{
    out.clear();
    std::wstring qualified;
    qualifyPath(path, defaultSpecifier ? defaultSpecifier : L"write", false, qualified);
    FileSystemKind* kind = nullptr;
    StringDict* properties = nullptr;
    if (resolve(qualified.c_str(), nullptr, &kind, &properties, writable, executable) != kErrNone) {
        Log::Warning(L"No file system for native path %ls", Shown(path));
        return nullptr;
    }
    std::unique_ptr<StringDict, void (*)(StringDict*)> guard(properties, StringDictFree);
    // The memory kind leaves this slot null; its files reach native code only through
    // acquireNativeFile.
    if (!kind->getNativePath)
        return nullptr;
    wchar_t* toFree = nullptr;
    const wchar_t* native = kind->getNativePath(qualified.c_str(), &toFree, properties);
    // The answer may point into this block, so it is copied to out before the block is freed on
    // return.
    std::unique_ptr<wchar_t, void (*)(void*)> loaned(toFree, HostHeapFree);
    out.assign(native ? native : L"");
    return out.c_str();
}

const wchar_t* errorTextForPath(ErrorCode code, const wchar_t* path)
{
    // One code covers two causes. When the text itself has no ".." segment, the path must have
    // left its mount through a link.
    if (code == kErrDotDotInPath && !HasDotSegment(path ? path : L""))
        return L"The path leads out of its mount through a link";
    return CuGetErrorText(code);
}

// ---- Access hook ----------------------------------------------------------------------

FileAccessHook* getThreadAccessHook()
{
    // Made on first use for the caller to fill in; the pointer is valid until
    // clearThreadAccessHook or the end of the thread.
    if (!t_accessHook)
        t_accessHook = std::make_unique<FileAccessHook>();
    return t_accessHook.get();
}

void clearThreadAccessHook() { t_accessHook.reset(); }

void reportAccess(const wchar_t* path, const wchar_t* mode)
{
    // Leaves before the path is qualified when nobody listens.
    if (!t_accessHook || !t_accessHook->callback)
        return;
    std::wstring qualified;
    qualifyPath(path, defaultSpecifierForMode(mode), false, qualified);
    ReportAccess(qualified.c_str(), modeCode(mode));
}

} // namespace VirtualFileSystem

extern "C" wchar_t* OxSDK_PiffGetNativePath(const wchar_t* path)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        std::wstring native;
        const wchar_t* text = VirtualFileSystem::getNativePath(path, native, L"write");
        // The local string ends with this call, so the caller gets a host-heap copy that it must
        // free.
        return text ? HostHeapWcsDup(text) : nullptr;
    });
}
