/*
 * Supplies the file operations for paths on the machine's own disk, gathered into one
 * FileSystemKind record of function pointers. Opening makes a NativeFileState and gives it to the
 * handle; reading, writing, seeking and length calls then go through that state until close takes
 * it back and destroys it. Handles whose handleKind is 1 keep their position and length in the
 * handle itself, and read or write hooks, when set, take the bytes instead of the state. The path
 * queries need no handle and work from the path alone.
 */
#include "pixmill/foundation/vfs/NativeKind.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativePlace.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace VirtualFileSystem {

namespace {

// ---- Handle operations --------------------------------------------------------------

int32_t NativeInitialize(const wchar_t*, const wchar_t*, StringDict*) { return 1; }

// Only the low 16 bits are kept, so 0x12345 is stored as 0x2345. A null handle is ignored and
// still gives 0.
int32_t NativeSetByteOrder(PiffHandle* handle, int32_t value)
{
    if (handle)
        handle->byteOrder = static_cast<uint16_t>(value);
    return 0;
}

// Declared ahead because NativeOpen uses it to place append modes at the end.
int32_t NativeSeek(PiffHandle* handle, int64_t offset, int32_t origin);

int32_t NativeOpen(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!handle)
        return static_cast<int32_t>(kErrParameterBad);
    // The guard is there because the allocation inside can throw, while callers of this function
    // pointer expect a code.
    return static_cast<int32_t>(Util::GuardErrorCode([&]() -> ErrorCode {
        // Until release() below, the unique_ptr owns the state, so a failed open frees it and
        // leaves the handle untouched.
        auto state = std::make_unique<NativeFileState>();
        const ErrorCode code = state->open(path, mode);
        if (code != kErrNone)
            return code;
        // From here the handle owns the state through a raw pointer, and NativeClose must run to
        // free it.
        handle->nativeState = state.release();
        handle->handleKind = 0;
        // Append is only a starting position: the seek goes to the logical end once, and a later
        // seek can move writes elsewhere in the file.
        if (mode && mode[0] == L'a') {
            handle->pushedBack = -1;
            NativeSeek(handle, 0, 2);
        }
        return kErrNone;
    }));
}

int32_t NativeClose(PiffHandle* handle)
{
    // Ownership comes back from the handle here, so the state is destroyed on return even when its
    // close reports a failure.
    std::unique_ptr<NativeFileState> state(nativeFileState(handle));
    if (!state)
        return 0;
    // Cleared before closing so that the handle does not keep a pointer to a state about to be
    // destroyed.
    handle->nativeState = nullptr;
    return static_cast<int32_t>(state->close());
}

// n = size x count, or 0 when either is 0 or the product does not fit.
size_t RequestBytes(size_t itemSize, size_t count)
{
    // Dividing first avoids an overflowing product. With a 64-bit size_t, items of 8 bytes allow
    // at most 2^61 - 1 of them; a count of 2^61 gives 0.
    if (itemSize == 0 || count == 0 || count > std::numeric_limits<size_t>::max() / itemSize)
        return 0;
    return itemSize * count;
}

// Returns whole items, not bytes. With 10 bytes left, asking for 5 items of 4 bytes reads all 10
// and returns 2; the position has still moved by 10.
size_t NativeRead(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    const size_t n = RequestBytes(itemSize, count);
    if (n == 0 || !handle || !buffer)
        return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The hook is called once for each byte and reports nothing back, so the full count is
    // returned.
    if (handle->readHook) {
        for (size_t i = 0; i < n; ++i)
            handle->readHook(handle, bytes + i);
        return count;
    }
    NativeFileState* state = nativeFileState(handle);
    return state ? state->read(buffer, n) / itemSize : 0;
}

// Counts whole items as NativeRead does, so a result below count means the write stopped early. A
// file opened with "r" takes nothing and gives 0.
size_t NativeWrite(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    const size_t n = RequestBytes(itemSize, count);
    if (n == 0 || !handle || !buffer)
        return 0;
    if (handle->writeHook) {
        // The hook's signature takes a mutable byte; it only receives it.
        auto* bytes = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer));
        for (size_t i = 0; i < n; ++i)
            handle->writeHook(handle, bytes + i);
        return count;
    }
    NativeFileState* state = nativeFileState(handle);
    return state ? state->write(buffer, n) / itemSize : 0;
}

// The result is 0 in every case, so callers learn the new place from NativeTell. For a file state,
// origin 0 counts from the start, 1 from the position and 2 from the logical length; other origins
// change nothing. Moving back past the start stops at 0: position 10 with offset -20 and origin 1
// gives 0.
int32_t NativeSeek(PiffHandle* handle, int64_t offset, int32_t origin)
{
    if (!handle)
        return 0;
    if (handle->handleKind == 1) {
        handle->position = offset;
        return 0;
    }
    if (NativeFileState* state = nativeFileState(handle))
        state->seek(offset, origin);
    return 0;
}

int64_t NativeTell(PiffHandle* handle)
{
    if (!handle)
        return 0;
    // Masking off the sign bit keeps the result from being negative; a stored -1 comes out as 2^63
    // - 1.
    if (handle->handleKind == 1)
        return handle->position & std::numeric_limits<int64_t>::max();
    NativeFileState* state = nativeFileState(handle);
    return state ? static_cast<int64_t>(state->position()) : 0;
}

int64_t NativeLength(PiffHandle* handle)
{
    if (!handle)
        return 0;
    if (handle->handleKind == 1)
        return handle->length;
    // This is the logical length, which starts at 0 for "w" even while the old file is still in
    // place on disk.
    NativeFileState* state = handle->handleKind == 0 ? nativeFileState(handle) : nullptr;
    return state ? static_cast<int64_t>(state->length()) : 0;
}

int32_t NativeSetLength(PiffHandle* handle, int64_t length)
{
    if (!handle)
        return static_cast<int32_t>(kErrParameterBad);
    if (handle->handleKind == 1) {
        handle->length = length;
        return 0;
    }
    NativeFileState* state = nativeFileState(handle);
    if (!state)
        return static_cast<int32_t>(kErrParameterBad);
    // Checked before the cast, which would turn -1 into 2^64 - 1. A read-only file answers with
    // the same code it gives for any other length.
    if (length < 0)
        return static_cast<int32_t>(state->modeCode() == 1 ? kErrReadOnlyFileSystem : kErrParameterBad);
    return static_cast<int32_t>(state->setLength(static_cast<uint64_t>(length)));
}

// ---- Native-file loan ---------------------------------------------------------------

bool PathExists(const wchar_t* path)
{
    struct stat record;
    return path && CuStat(path, &record) == 0;
}

// No file is copied: the loan is the path itself, duplicated on the host heap. The caller owns
// that text until it hands it to NativeReleaseNativeFile.
int32_t NativeAcquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!nativePath || modeCode(mode) == 0)
        return static_cast<int32_t>(kErrParameterBad);
    // Only "r" and "r+" need an existing file; the other modes may name one that the borrower will
    // make.
    if (mode && mode[0] == L'r' && !PathExists(path))
        return static_cast<int32_t>(kErrFileNotFound);
    *nativePath = HostHeapWcsDup(path);
    return *nativePath ? 0 : static_cast<int32_t>(kErrInsufficientMemory);
}

// Any changes were made to the real file, so there is nothing to copy back and only the path text
// is freed.
int32_t NativeReleaseNativeFile(wchar_t* nativePath, const wchar_t*, const wchar_t*, StringDict*)
{
    HostHeapFree(nativePath);
    return 0;
}

// ---- Path queries -------------------------------------------------------------------

int32_t NativeExists(const wchar_t* path, StringDict*) { return PathExists(path) ? 1 : 0; }

// AT_FDCWD makes a relative path resolve against the process's current folder; an absolute path
// ignores it.
NativePlace PlaceOf(const wchar_t* path) { return NativePlace{AT_FDCWD, CuNativePath(path)}; }

// A rename never replaces what is at the new path.
int32_t NativeRename(const wchar_t* oldPath, const wchar_t* newPath, StringDict*)
{
    if (!oldPath || !newPath)
        return -1;
    return PlaceRename(PlaceOf(oldPath), PlaceOf(newPath));
}

// Files only (a symbolic link is removed as itself); folders go through removeDir.
int32_t NativeRemove(const wchar_t* path, StringDict*) { return path ? PlaceRemove(PlaceOf(path)) : -1; }

// Times are handed on as their low 32 bits, widened without sign.
int64_t NativeGetModDate(const wchar_t* path, StringDict*)
{
    struct stat record;
    if (!path || CuStat(path, &record) != 0)
        return 0;
    // A time one second before 1970 is -1 and comes out as 4294967295. The 0 returned above for a
    // failed lookup is also a valid time, so it cannot prove that the file is missing.
    return static_cast<int64_t>(static_cast<uint32_t>(record.st_mtime));
}

int64_t NativeGetAccDate(const wchar_t* path, StringDict*)
{
    struct stat record;
    if (!path || CuStat(path, &record) != 0)
        return 0;
    return static_cast<int64_t>(static_cast<uint32_t>(record.st_atime));
}

// A link counts as itself, at the start as below it.
int64_t NativeGetSize(const wchar_t* path, StringDict*) { return path ? PlaceSize(PlaceOf(path)) : -1; }

int32_t NativeIsDirectory(const wchar_t* path, StringDict*)
{
    struct stat record;
    return path && CuStat(path, &record) == 0 && S_ISDIR(record.st_mode) ? 1 : 0;
}

// Not the opposite of NativeIsDirectory: for a FIFO or a device both give 0, as they do for a
// missing path.
int32_t NativeIsFile(const wchar_t* path, StringDict*)
{
    struct stat record;
    return path && CuStat(path, &record) == 0 && S_ISREG(record.st_mode) ? 1 : 0;
}

int32_t NativeMakeParentDirs(const wchar_t* filePath, StringDict*) { return CuMakeParentDirectories(filePath); }

// The properties matter here only for the mode of the folders; NativeMakeParentDirs takes none
// into account.
int32_t NativeMakeDirs(const wchar_t* dirPath, StringDict* props)
{
    return CuMakeDirectories(dirPath, folderModeFor(props));
}

// The contents go through folder handles, so a folder swapped for a link while the
// removal runs is removed as a link and never entered.
int32_t NativeRemoveDir(const wchar_t* path, int32_t recursive, StringDict*)
{
    if (!path || !*path)
        return static_cast<int32_t>(kErrFileNotFound);
    return PlaceRemoveDir(PlaceOf(path), recursive != 0);
}

int32_t NativeWalk(const wchar_t* path, FileSysWalkCallback callback, void* context, StringDict*)
{
    // The place walk leaves temporary files of saves out of the listing.
    if (!path || !*path)
        return 0;
    return PlaceWalk(PlaceOf(path), path, callback, context);
}

// This kind keeps no cached copies, so there is nothing to drop and the call succeeds.
int32_t NativeClearCached(const wchar_t*, StringDict*) { return 0; }

int32_t NativeGetPathPart(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra)
{
    return static_cast<int32_t>(Util::GuardErrorCode([&] { return getPathPartDefault(part, out, path, extra); }));
}

FileSystemKind MakeBuiltInNative()
{
    // Zeroed first so that a member not assigned below is null or 0 rather than garbage.
    FileSystemKind kind = {};
    kind.size = FILE_SYSTEM_KIND_SIZE;
    kind.version = FILE_SYSTEM_KIND_VERSION;
    kind.name = L"BuiltInNative";
    kind.altName = nullptr;
    kind.initialize = NativeInitialize;
    kind.open = NativeOpen;
    kind.setByteOrder = NativeSetByteOrder;
    kind.close = NativeClose;
    kind.read = NativeRead;
    kind.write = NativeWrite;
    kind.seek = NativeSeek;
    kind.tell = NativeTell;
    kind.length = NativeLength;
    kind.setLength = NativeSetLength;
    kind.acquireNativeFile = NativeAcquireNativeFile;
    kind.releaseNativeFile = NativeReleaseNativeFile;
    kind.exists = NativeExists;
    kind.rename = NativeRename;
    kind.remove = NativeRemove;
    kind.getModDate = NativeGetModDate;
    kind.getAccDate = NativeGetAccDate;
    kind.getSize = NativeGetSize;
    kind.isDirectory = NativeIsDirectory;
    kind.isFile = NativeIsFile;
    kind.makeParentDirs = NativeMakeParentDirs;
    kind.makeDirs = NativeMakeDirs;
    kind.removeDir = NativeRemoveDir;
    kind.walk = NativeWalk;
    kind.clearCached = NativeClearCached;
    kind.getPathPart = NativeGetPathPart;
    return kind;
}

} // namespace

// The record is built on the first call, and later calls return the same address, so the pointer
// may be kept and compared. It is shared and not const: a change made through it reaches every
// user.
FileSystemKind* builtInNativeKind()
{
    static FileSystemKind record = MakeBuiltInNative();
    return &record;
}

} // namespace VirtualFileSystem
