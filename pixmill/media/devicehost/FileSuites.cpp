// The file suites "Piff", "FileSys" and "Cache": the virtual file system as plug-ins see
// it. Each slot is a thin edge over a file-system operation; what lives here is the
// handle's one-byte push-back, the direct native open and the cache-handler list. Every
// slot meets the plug-in through the edge helpers: a thrown integer is the result,
// anything else 48, and slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringList.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/vfs/CacheKind.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <atomic>
#include <cwchar>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Vfs = VirtualFileSystem;
using Util::GuardErrorCode;
using Util::GuardValue;

// An open handle the slot can act on; a handle without a kind never came from an open.
PiffHandle& RequireOpen(PiffHandle* handle)
{
    // The throw travels to the slot's GuardErrorCode, which makes it the returned code, so this
    // may be called only inside such a guard.
    if (!handle || !handle->kind)
        throw kErrParameterBad;
    return *handle;
}

// The quiet counterpart of RequireOpen, for slots that answer a bad handle with 0 or -1 instead of
// an error code.
bool IsOpen(const PiffHandle* handle) { return handle && handle->kind; }

// Any negative value means nothing is waiting, so a pushed-back zero byte still counts as pending.
bool Pending(const PiffHandle& handle) { return handle.pushedBack >= 0; }

// Item sizes the structured readers and writers know; a size_t is never narrowed into range.
bool StructuredItemSize(size_t itemSize) { return itemSize >= 1 && itemSize <= 4; }

// ---- Piff -----------------------------------------------------------------------------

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
        // The division tests the product without forming it: with a 64-bit size_t, 4-byte items
        // and a count of 2^62 would wrap to 0, but the limit is 2^62 - 1, so the call is refused.
        // With both factors nonzero the product is at least 1, and the subtraction further down
        // cannot wrap either.
        if (!buffer || !IsOpen(handle) || itemSize == 0 || count == 0 ||
            count > std::numeric_limits<size_t>::max() / itemSize)
            return 0;
        if (!Pending(*handle))
            return handle->kind->read(buffer, itemSize, count, handle);
        auto* bytes = static_cast<uint8_t*>(buffer);
        bytes[0] = static_cast<uint8_t>(handle->pushedBack);
        // Cleared before the kind is called, so the byte is delivered once even if that read comes
        // up short or throws.
        handle->pushedBack = -1;
        // The rest is read as single bytes because the pushed-back byte shifts the item
        // boundaries. For 3 items of 4 bytes, 11 more bytes are asked for; if 8 arrive, got is 9
        // and the answer is 9 / 4 = 2 items. The ninth byte is in the buffer but not counted.
        size_t got = 1 + handle->kind->read(bytes + 1, 1, itemSize * count - 1, handle);
        return got / itemSize;
    });
}

size_t PiffWrite(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> size_t {
        if (!buffer || !IsOpen(handle))
            return 0;
        // The pending byte belongs to the reading done before this write; if it were kept, the
        // next read would return it ahead of the data at the new position.
        handle->pushedBack = -1;
        return handle->kind->write(buffer, itemSize, count, handle);
    });
}

int PiffSeek(PiffHandle* handle, int64_t offset, int origin)
{
    return GuardErrorCode([&] {
        PiffHandle& h = RequireOpen(handle);
        // A pushed-back byte is tied to the old position, so it is dropped before the move, and
        // stays dropped if the seek fails.
        h.pushedBack = -1;
        return static_cast<int>(h.kind->seek(&h, offset, origin));
    });
}

int64_t PiffTell(PiffHandle* handle)
{
    return GuardValue<int64_t>(0, [&]() -> int64_t {
        if (!IsOpen(handle))
            return 0;
        int64_t position = handle->kind->tell(handle);
        // The kind has already moved past the byte that was pushed back. After ten bytes read from
        // the start and one pushed back, the kind tells 10 and the caller is told 9, the offset of
        // the byte it gets next.
        return Pending(*handle) ? position - 1 : position;
    });
}

int64_t PiffGetLength(PiffHandle* handle)
{
    // A handle that is not open answers 0, which a caller cannot tell from an empty file.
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
    // A throw is answered with 0, so a zero here may stand for a failure; the access date and the
    // size behave the same way.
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
            // Copied out before the field is reset; the file itself is not touched on this path.
            int value = handle->pushedBack;
            handle->pushedBack = -1;
            return value;
        }
        uint8_t byte = 0;
        // The byte widens to an int from 0 to 255, so a 0xFF in the file comes back as 255 and
        // stays distinct from the -1 that means end or failure.
        return handle->kind->read(&byte, 1, 1, handle) == 1 ? byte : -1;
    });
}

// One body serves both byte orders: the LE slot passes false for swap and the BE slot true, which
// takes the host to be little-endian.
size_t ReadItems(void* buffer, size_t itemSize, size_t count, PiffHandle* handle, bool swap)
{
    return GuardErrorCode([&]() -> size_t {
        if (!IsOpen(handle) || !StructuredItemSize(itemSize))
            return 0;
        // The cast is exact because the size was already checked to be 1 to 4. Without that check
        // a size of 2^32 + 2 would narrow to 2 and pass for a valid one.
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
        // The sense turns round here: the file system reports success as kErrNone, the slot as 1.
        // The particular error code is lost, and the caller sees only 0.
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
        // Dropped for the same reason as in PiffWrite: the byte was read before the position this
        // write leaves behind.
        handle->pushedBack = -1;
        auto value = static_cast<uint8_t>(byte);
        // Only the low eight bits are written, so 0x141 writes 0x41. Success is 0, not the byte
        // written as with the C library's fputc.
        return handle->kind->write(&value, 1, 1, handle) == 1 ? 0 : -1;
    });
}

size_t PiffWriteItemsLE(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    return GuardErrorCode([&]() -> size_t {
        if (!buffer || !IsOpen(handle))
            return 0;
        // Sizes 1 to 4 take the structured writer; any other size falls through to the plain byte
        // write below.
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
        // There is no plain-byte path for wider items as in the LE slot, because their bytes would
        // have to be reversed; such sizes write nothing and answer 0.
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
        // Tested here, so the walk never starts without a callback. Both returns are cast to int
        // because the lambda's result type is deduced and must be the same on each path.
        if (!callback)
            return static_cast<int>(kErrParameterBad);
        return static_cast<int>(Vfs::walk(virtualFolder, callback, context));
    });
}

int PiffNoteRead(const wchar_t* virtualPath)
{
    return GuardErrorCode([&] {
        // Reports an access without opening anything. The hook record itself is followed untested,
        // so getThreadAccessHook must return one; only its callback may be null.
        const Vfs::FileAccessHook* hook = Vfs::getThreadAccessHook();
        if (hook->callback)
            hook->callback(virtualPath, 1, hook->context);
        return 0;
    });
}

void PiffSetUserData(PiffHandle* handle, void* value)
{
    GuardValue(0, [&] {
        // The pointer is only stored, so what it points to stays the caller's to manage. The
        // handle needs no kind for this, unlike in the slots that do I/O.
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
        // The mode is checked before anything is allocated, and a mode whose code is 0 is refused.
        // Since the out pointer was cleared first, each failure from here on leaves the caller
        // with null.
        if (!nativePath || Vfs::modeCode(mode) == 0)
            return kErrParameterBad;
        // Frees the block alone and does not close the kind, so it suffices by itself only until
        // the open succeeds. The lambda captures nothing, and from C++20 on such a type can be
        // default-constructed, which is why the unique_ptr gets no deleter argument.
        auto discard = [](PiffHandle* unopened) { HostHeapFree(unopened); };
        std::unique_ptr<PiffHandle, decltype(discard)> handle(
            static_cast<PiffHandle*>(HostHeapCalloc(sizeof(PiffHandle))));
        if (!handle)
            return kErrInsufficientMemory;
        // Runs before the native kind is asked for, so this slot does not depend on an earlier
        // call having set the registry up.
        Vfs::initRegistry();
        handle->kind = Vfs::builtInNativeKind();
        // The zeroed block would otherwise read as a pending byte of value 0, and the first read
        // would return a byte that is not in the file.
        handle->pushedBack = -1;
        // On failure the unique_ptr frees the block; the kind is not closed, because it never
        // opened.
        int code = handle->kind->open(handle.get(), nativePath, mode, nullptr);
        if (code != 0)
            return code;
        handle->path = HostHeapWcsDup(nativePath);
        if (!handle->path) {
            // The kind is open by now, so it must be closed explicitly before the block is freed
            // on return.
            handle->kind->close(handle.get());
            return kErrInsufficientMemory;
        }
        handle->handleKind = 0;
        // The last field is set before ownership passes to the caller, so a handle is seen only
        // when complete.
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
        // The low 16 bits are kept and read as signed: 65 stays 65 and 255 stays 255, while -1 and
        // 0xFFFF both become -1. The file position does not move; PiffTell makes up the
        // difference.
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

// ---- FileSys --------------------------------------------------------------------------

void FileSysRegisterKind(FileSystemKind* kind)
{
    // This slot returns nothing, so a failure stays hidden from the plug-in. The zeros only give
    // GuardValue a result to work with; the other void slots do the same.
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
    // The vector holds pointers, so when it grows only the pointers move; the lists already handed
    // out keep their addresses.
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
        // Fetched before the lock is taken, so the lock covers only the published lists and not
        // the work of the file system.
        if (!Vfs::nativeMountFolders(specifier, folders))
            return nullptr;
        MountPathLists& lists = PublishedMountPaths();
        Util::PlainLock guard(lists.lock);
        auto& published = lists.bySpecifier[specifier];
        // Only the newest list is compared. Folders A, A, B, A over four calls give lists 1, 1, 2,
        // 3: the repeat reuses the first list, but the return to A publishes a third. Memory
        // therefore grows with changes, not with calls.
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
    GuardValue(0, [&] {
        Vfs::mountNative(specifier, nativeFolders, writable, executable);
        return 0;
    });
}

int FileSysIsMounted(const wchar_t* specifier)
{
    return GuardErrorCode([&] {
        // Set up first, so the answer does not depend on whether another call has already
        // initialised the registry.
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
    GuardValue(0, [&] {
        // The proper name is tried first, so it wins when the same text is also another kind's
        // alternate name.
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

// ---- Cache ----------------------------------------------------------------------------

struct CacheHandlers {
    Util::PlainMutex lock;
    std::vector<CacheHandlerRecord*> listed GUARDED_BY(lock); // registration order; records belong to their owners
};

CacheHandlers& Handlers()
{
    // Never deleted, so the list remains usable while other static objects are being destroyed at
    // exit.
    static auto* handlers = new CacheHandlers;
    return *handlers;
}

bool SameName(const CacheHandlerRecord* a, const CacheHandlerRecord* b)
{
    // Both names must be non-null: registering refuses a record without one, and unregistering
    // returns before it searches.
    return CuCompareNoCase(a->name, b->name) == 0;
}

// Keeps at most one record for each name. Only the pointer is stored, so the owner must keep the
// record alive while it is listed.
int CacheRegisterHandler(CacheHandlerRecord* handler)
{
    return GuardErrorCode([&]() -> int {
        // The size comes before the name, because a record that is too short may end before that
        // field. A null record gets the same code.
        if (!handler || handler->size < CACHE_HANDLER_RECORD_MIN_SIZE)
            return kErrStructureTooSmall;
        if (!handler->name)
            return kErrParameterBad;
        CacheHandlers& handlers = Handlers();
        Util::PlainLock guard(handlers.lock);
        // A reference to the list's own pointer, so a replacement takes over the old record's
        // place in the order.
        for (CacheHandlerRecord*& listed : handlers.listed) {
            if (!SameName(listed, handler))
                continue;
            // An equal or newer version takes over. With version 2 listed, registering 1 changes
            // nothing, while 2 or 3 replaces the entry; the caller gets kErrNone in each case and
            // is not told which happened.
            if (listed->version <= handler->version)
                listed = handler;
            return kErrNone;
        }
        handlers.listed.push_back(handler);
        return kErrNone;
    });
}

int CacheUnregisterHandler(CacheHandlerRecord* handler)
{
    return GuardErrorCode([&] {
        if (!handler || !handler->name)
            return 0;
        CacheHandlers& handlers = Handlers();
        Util::PlainLock guard(handlers.lock);
        for (auto it = handlers.listed.begin(); it != handlers.listed.end(); ++it) {
            // Matched by name and not by address, so any record with that name removes the entry.
            // Names are unique in the list, so one removal is enough, and the loop must stop there
            // because erase invalidates the iterator.
            if (SameName(*it, handler)) {
                handlers.listed.erase(it);
                break;
            }
        }
        return 0;
    });
}

// The request server's result-cache functions, handed over at its init.
std::atomic<const ResultCacheFunctions*> resultCache{nullptr};

template <class Pick>
wchar_t* AskResultCache(const wchar_t* text, Pick pick)
{
    return GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        // Loaded once, so the null test and the pick see the same table even if another thread
        // replaces it meanwhile. With no table, no function in it or no text, the answer is null.
        const ResultCacheFunctions* functions = resultCache.load();
        auto function = functions ? pick(*functions) : nullptr;
        return function && text ? function(text) : nullptr;
    });
}

// This slot and the two below differ only in the table member they pick; all the checks are in
// AskResultCache.
wchar_t* CacheGetTagPath(const wchar_t* requestUrl)
{
    return AskResultCache(requestUrl, [](const ResultCacheFunctions& f) { return f.getTagPath; });
}

wchar_t* CacheGetMediaPath(const wchar_t* requestUrl)
{
    return AskResultCache(requestUrl, [](const ResultCacheFunctions& f) { return f.getMediaPath; });
}

wchar_t* CacheReadTag(const wchar_t* tagPath)
{
    return AskResultCache(tagPath, [](const ResultCacheFunctions& f) { return f.readTag; });
}

// clang-format off
const OxSDK_CacheSuite kCacheSuite = {
    {2, {0, 0, 0}, L"Cache"},
    CacheRegisterHandler,
    CacheUnregisterHandler,
    CacheGetTagPath,
    CacheGetMediaPath,
    CacheReadTag,
};
// clang-format on

} // namespace

// The tables have static storage, so these references stay valid for the life of the process. They
// are filled by position, so the entries must keep the order of the suite's struct.
const OxSDK_PiffSuite& PiffSuite() { return kPiffSuite; }
const OxSDK_FileSysSuite& FileSysSuite() { return kFileSysSuite; }
const OxSDK_CacheSuite& CacheSuite() { return kCacheSuite; }

// Only the pointer is kept, so the table must outlive its use. Passing null makes the three lookup
// slots answer null again.
void SetResultCacheFunctions(const ResultCacheFunctions* functions) { resultCache.store(functions); }

std::vector<const CacheHandlerRecord*> CacheHandlerList()
{
    CacheHandlers& handlers = Handlers();
    Util::PlainLock guard(handlers.lock);
    // A copy made under the lock, so callers can walk it while handlers come and go. The records
    // are not copied and still belong to their owners, and the lock no longer covers them after
    // the return.
    return {handlers.listed.begin(), handlers.listed.end()};
}
