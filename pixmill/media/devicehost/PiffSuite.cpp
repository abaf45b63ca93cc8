// The suite "Piff": files of the virtual file system as plug-ins open, read and write
// them. Each slot is a thin edge over a file-system operation; what lives here is the
// handle's one-byte push-back and the direct native open. Every slot meets the plug-in
// through the edge helpers: a thrown integer is the result, anything else 48, and slots
// without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <limits>
#include <memory>

namespace {

namespace Vfs = VirtualFileSystem;
using Util::GuardErrorCode;
using Util::GuardValue;

// An open handle the slot can act on; a handle without a kind never came from an open.
PiffHandle& RequireOpen(PiffHandle* handle)
{
    // Throwing instead of returning lets the slots use the reference straight away. The
    // GuardErrorCode around PiffSeek and PiffSetLength turns the thrown code into the slot's
    // result, so a call outside such a guard would let it escape.
    if (!handle || !handle->kind)
        throw kErrParameterBad;
    return *handle;
}

// The quiet counterpart of RequireOpen, for slots that answer a neutral value such as 0 or -1
// instead of an error code.
bool IsOpen(const PiffHandle* handle) { return handle && handle->kind; }

// Zero is a real pending byte, so emptiness is a negative value and not 0.
bool Pending(const PiffHandle& handle) { return handle.pushedBack >= 0; }

// Item sizes the structured readers and writers know; a size_t is never narrowed into range.
bool StructuredItemSize(size_t itemSize) { return itemSize >= 1 && itemSize <= 4; }

int PiffOpen(PiffHandle** out, const wchar_t* virtualPath, const wchar_t* mode)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::open(out, virtualPath, mode)); });
}

int PiffClose(PiffHandle* handle)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::close(handle)); });
}

// A pending byte comes first; the count is of whole items the buffer then holds.
size_t PiffRead(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> size_t {
        // The zero tests come first because the overflow test divides by itemSize. Together they
        // guarantee that itemSize * count below neither wraps nor is 0, so subtracting 1 from it
        // stays in range.
        if (!buffer || !IsOpen(handle) || itemSize == 0 || count == 0 ||
            count > std::numeric_limits<size_t>::max() / itemSize)
            return 0;
        if (!Pending(*handle))
            return handle->kind->read(buffer, itemSize, count, handle);
        // With a byte pending the request is served in bytes and converted back to items at the
        // end. For itemSize 4 and count 2, one byte comes from the handle and 7 are asked of the
        // kind. If all 7 arrive, got is 8 and the answer 2; if 4 arrive, got is 5 and the answer
        // 1, with the fifth byte in the buffer but not counted.
        auto* bytes = static_cast<uint8_t*>(buffer);
        bytes[0] = static_cast<uint8_t>(handle->pushedBack);
        // Cleared before the kind is asked, so the byte is delivered once even when the read that
        // follows yields nothing.
        handle->pushedBack = -1;
        size_t got = 1 + handle->kind->read(bytes + 1, 1, itemSize * count - 1, handle);
        return got / itemSize;
    });
}

size_t PiffWrite(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> size_t {
        if (!buffer || !IsOpen(handle))
            return 0;
        // A byte pushed back before the write must not turn up in a read after it.
        handle->pushedBack = -1;
        return handle->kind->write(buffer, itemSize, count, handle);
    });
}

int PiffSeek(PiffHandle* handle, int64_t offset, int origin)
{
    return GuardErrorCode([&] {
        PiffHandle& h = RequireOpen(handle);
        // The pending byte belongs to the old position. It is dropped before the seek runs, so it
        // is gone even if the seek fails.
        h.pushedBack = -1;
        return static_cast<int>(h.kind->seek(&h, offset, origin));
    });
}

int64_t PiffTell(PiffHandle* handle)
{
    return GuardValue<int64_t>(0, [&]() -> int64_t {
        if (!IsOpen(handle))
            return 0;
        // The kind has already moved past a byte that was read and pushed back, so its position is
        // one too far for the caller. After 10 bytes read and one pushed back, the kind says 10
        // and the slot answers 9.
        int64_t position = handle->kind->tell(handle);
        return Pending(*handle) ? position - 1 : position;
    });
}

int64_t PiffGetLength(PiffHandle* handle)
{
    // A null or unopened handle answers 0, the same as an empty file, so callers can't tell the
    // two apart by the length.
    return GuardValue<int64_t>(0, [&] { return IsOpen(handle) ? handle->kind->length(handle) : int64_t{0}; });
}

int PiffSetLength(PiffHandle* handle, int64_t length)
{
    return GuardErrorCode([&] {
        PiffHandle& h = RequireOpen(handle);
        return static_cast<int>(h.kind->setLength(&h, length));
    });
}

int PiffExists(const wchar_t* virtualPath)
{
    return GuardErrorCode([&] { return Vfs::exists(virtualPath) ? 1 : 0; });
}

int PiffRemove(const wchar_t* virtualPath)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::remove(virtualPath)); });
}

int64_t PiffGetModDate(const wchar_t* virtualPath)
{
    return GuardValue<int64_t>(0, [&] { return Vfs::getModDate(virtualPath); });
}

int64_t PiffGetAccDate(const wchar_t* virtualPath)
{
    return GuardValue<int64_t>(0, [&] { return Vfs::getAccDate(virtualPath); });
}

int64_t PiffGetSize(const wchar_t* virtualPath)
{
    return GuardValue<int64_t>(0, [&] { return Vfs::getSize(virtualPath); });
}

int PiffGetc(PiffHandle* handle)
{
    return GuardErrorCode([&]() -> int {
        if (!IsOpen(handle))
            return -1;
        if (Pending(*handle)) {
            // The value comes back as PiffUngetc stored it, not cut to a byte as in PiffRead: a
            // pushed 300 is 300 here but 44 there.
            int value = handle->pushedBack;
            handle->pushedBack = -1;
            return value;
        }
        // Being unsigned, a byte of 0xFF is returned as 255 and stays distinct from the -1 that
        // reports the end or a failed read.
        uint8_t byte = 0;
        return handle->kind->read(&byte, 1, 1, handle) == 1 ? byte : -1;
    });
}

size_t ReadItems(void* buffer, size_t itemSize, size_t count, PiffHandle* handle, bool swap)
{
    return GuardErrorCode([&]() -> size_t {
        // The size must pass the range test before the cast to int32_t. With a 64-bit size_t,
        // 4294967297 would otherwise narrow to 1 and look valid.
        if (!IsOpen(handle) || !StructuredItemSize(itemSize))
            return 0;
        return Vfs::readItems(buffer, static_cast<int32_t>(itemSize), count, handle, swap, 0);
    });
}

size_t PiffReadItemsLE(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return ReadItems(buffer, itemSize, count, handle, false);
}

size_t PiffReadItemsBE(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return ReadItems(buffer, itemSize, count, handle, true);
}

uint8_t ReadStruct(void* record, const wchar_t* layout, PiffHandle* handle, bool swap)
{
    return GuardErrorCode([&]() -> uint8_t {
        if (!record || !layout || !IsOpen(handle))
            return 0;
        // The caller learns success or failure as 1 or 0; which error readStruct returned is not
        // passed on.
        return Vfs::readStruct(record, layout, handle, swap) == kErrNone ? 1 : 0;
    });
}

uint8_t PiffReadStructLE(void* record, const wchar_t* layout, PiffHandle* handle)
{
    return ReadStruct(record, layout, handle, false);
}

uint8_t PiffReadStructBE(void* record, const wchar_t* layout, PiffHandle* handle)
{
    return ReadStruct(record, layout, handle, true);
}

int PiffPutc(int byte, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> int {
        if (!IsOpen(handle))
            return -1;
        handle->pushedBack = -1;
        // The low 8 bits are written, so 300 goes out as 44. Success is 0, not the byte written as
        // with C's fputc.
        auto value = static_cast<uint8_t>(byte);
        return handle->kind->write(&value, 1, 1, handle) == 1 ? 0 : -1;
    });
}

size_t PiffWriteItemsLE(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> size_t {
        if (!buffer || !IsOpen(handle))
            return 0;
        // Sizes 1 to 4 go through the structured writer; an 8-byte item, for example, takes the
        // raw path below.
        if (StructuredItemSize(itemSize))
            return Vfs::writeItems(buffer, static_cast<int32_t>(itemSize), count, handle, false);
        // Wider items are plain bytes in little-endian order.
        handle->pushedBack = -1;
        return Vfs::write(buffer, itemSize, count, handle);
    });
}

size_t PiffWriteItemsBE(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> size_t {
        // Wider items are refused here, unlike in PiffWriteItemsLE: their bytes would need
        // reversing, so a raw write would store the wrong order.
        if (!IsOpen(handle) || !StructuredItemSize(itemSize))
            return 0;
        return Vfs::writeItems(buffer, static_cast<int32_t>(itemSize), count, handle, true);
    });
}

uint8_t PiffWriteStructBE(const void* record, const wchar_t* layout, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> uint8_t {
        if (!record || !layout || !IsOpen(handle))
            return 0;
        return Vfs::writeStruct(record, layout, handle, true) == kErrNone ? 1 : 0;
    });
}

int PiffMakeParentDirs(const wchar_t* virtualFilePath)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::makeParentDirs(virtualFilePath)); });
}

int PiffMakeDirs(const wchar_t* virtualFolder)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::makeDirs(virtualFolder)); });
}

int PiffWalk(const wchar_t* virtualFolder, FileSysWalkCallback callback, void* context)
{
    return GuardErrorCode([&] {
        // Both returns are cast to int because the lambda names no return type, and its returns
        // must deduce to the same one.
        if (!callback)
            return static_cast<int>(kErrParameterBad);
        return static_cast<int>(Vfs::walk(virtualFolder, callback, context));
    });
}

int PiffNoteRead(const wchar_t* virtualPath)
{
    return GuardErrorCode([&] {
        // No file is opened; the path is merely reported to the hook, if one is set. The record
        // itself is followed unchecked, so getThreadAccessHook has to return one even when its
        // callback is null.
        const Vfs::FileAccessHook* hook = Vfs::getThreadAccessHook();
        if (hook->callback)
            hook->callback(virtualPath, 1, hook->context);
        return 0;
    });
}

void PiffSetUserData(PiffHandle* handle, void* value)
{
    GuardValue(0, [&] {
        // Null is the one thing checked, so a handle without a kind is accepted too. The old value
        // is overwritten and not freed; whoever stored it keeps charge of it.
        if (handle)
            handle->kindPrivate = value;
        return 0;
    });
}

void* PiffGetUserData(PiffHandle* handle)
{
    return GuardValue<void*>(nullptr, [&] { return handle ? handle->kindPrivate : nullptr; });
}

// The built-in native kind opens the operating-system path itself; no mount is involved.
int PiffOpenNative(PiffHandle** out, const wchar_t* nativePath, const wchar_t* mode)
{
    return GuardErrorCode([&]() -> int {
        if (!out)
            return kErrParameterBad;
        *out = nullptr;
        if (!nativePath || Vfs::modeCode(mode) == 0)
            return kErrParameterBad;
        // The deleter frees the memory but closes nothing. That suits each return before the open
        // has succeeded; after it, a failing path must close the file itself. Ownership passes to
        // the caller at release.
        auto discard = [](PiffHandle* unopened) { HostHeapFree(unopened); };
        std::unique_ptr<PiffHandle, decltype(discard)> handle(
            static_cast<PiffHandle*>(HostHeapCalloc(sizeof(PiffHandle))));
        if (!handle)
            return kErrInsufficientMemory;
        // This slot goes round Vfs::open, so it sets up the registry itself before asking for the
        // built-in kind.
        Vfs::initRegistry();
        handle->kind = Vfs::builtInNativeKind();
        // The zeroed allocation would otherwise read as a pending byte 0, and the first read would
        // deliver a byte that is not in the file.
        handle->pushedBack = -1;
        int code = handle->kind->open(handle.get(), nativePath, mode, nullptr);
        if (code != 0)
            return code;
        // The handle keeps its own copy, so the caller's string need not outlive this call.
        handle->path = HostHeapWcsDup(nativePath);
        if (!handle->path) {
            // The file is open by now, and the close must come before the return, while the
            // handle's memory still exists.
            handle->kind->close(handle.get());
            return kErrInsufficientMemory;
        }
        handle->handleKind = 0;
        handle->modeCode = Vfs::modeCode(mode);
        *out = handle.release();
        return kErrNone;
    });
}

int PiffAcquireNativeFile(wchar_t** outNativePath, const wchar_t* virtualPath, const wchar_t* mode)
{
    return GuardErrorCode([&] {
        if (!outNativePath)
            return static_cast<int>(kErrParameterBad);
        return static_cast<int>(Vfs::acquireNativeFile(outNativePath, virtualPath, mode));
    });
}

int PiffReleaseNativeFile(wchar_t* nativePath, const wchar_t* virtualPath, const wchar_t* mode)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::releaseNativeFile(nativePath, virtualPath, mode)); });
}

int PiffRemoveDir(const wchar_t* virtualFolder, bool recursive)
{
    return GuardErrorCode([&] { return static_cast<int>(Vfs::removeDir(virtualFolder, recursive)); });
}

// One level: a second value overwrites the first; -1 (any value whose low 16 bits are
// negative) leaves nothing pending.
int PiffUngetc(int byte, PiffHandle* handle)
{
    return GuardValue(0, [&] {
        // Going through uint16_t keeps the low 16 bits, and int16_t then gives them a sign. 65
        // stays 65, 65601 also becomes 65, and 40000 becomes -25536, which counts as nothing
        // pending.
        if (handle)
            handle->pushedBack = static_cast<int16_t>(static_cast<uint16_t>(byte));
        return 0;
    });
}

// clang-format off
const OxSDK_PiffSuite kPiffSuite = {
    {3, {0, 0, 0}, L"Piff"},
    PiffOpen,
    PiffClose,
    PiffRead,
    PiffWrite,
    PiffSeek,
    PiffTell,
    PiffGetLength,
    PiffSetLength,
    PiffExists,
    PiffRemove,
    PiffGetModDate,
    PiffGetAccDate,
    PiffGetSize,
    PiffGetc,
    PiffReadItemsLE,
    PiffReadStructLE,
    PiffReadItemsBE,
    PiffReadStructBE,
    PiffPutc,
    PiffWriteItemsLE,
    PiffWriteItemsBE,
    PiffWriteStructBE,
    PiffMakeParentDirs,
    PiffMakeDirs,
    PiffWalk,
    PiffNoteRead,
    PiffSetUserData,
    PiffGetUserData,
    OxSDK_PiffGetNativePath,
    PiffOpenNative,
    PiffAcquireNativeFile,
    PiffReleaseNativeFile,
    PiffRemoveDir,
    PiffUngetc,
};
// clang-format on

} // namespace

// The table is filled by position, so its entries must keep the order of the struct's fields.
// Neighbours with the same signature, such as PiffGetModDate and PiffGetAccDate, could be swapped
// without a compile error.
const OxSDK_PiffSuite& PiffSuite() { return kPiffSuite; }
