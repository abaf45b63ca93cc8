// The cache kind, its stores and modes, and the mode "base".
#include "pixmill/foundation/vfs/CacheKind.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/HashedPath.h"
#include "pixmill/foundation/vfs/LockFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace VirtualFileSystem {

namespace {

// Used when a mount gives no lockRetryDelay, and by TakeLock when the delay it is given is zero or
// negative.
constexpr int32_t kDefaultRetryDelayMs = 5000;
constexpr int32_t kDefaultTimeoutMs = 180000;
constexpr int32_t kHashRadix = 41;

// The settings of one mounted specifier. PrepareMount fills a record before it enters the table
// and replaces it whole on a re-mount, so an operation holding the old pointer goes on with the
// old settings.
struct CacheStore {
    std::wstring storePath; // ends with ':' or '/'
    bool lockOnWrite = false;
    int32_t retryDelayMs = kDefaultRetryDelayMs;
    int32_t timeoutMs = kDefaultTimeoutMs;
    // Points into storePath of the same record, so storePath must not change once this is set.
    // Mode functions get the address of this field.
    void* context = nullptr; // the store path's text once mounted
    FileSystemCacheMode* mode = nullptr;
};

using StorePtr = std::shared_ptr<CacheStore>;

// Mounts and mode changes may come from hot folders and devices while requests run,
// so both tables sit under one mutex; operations hold a store by shared pointer.
struct Tables {
    // The base mode is entered here, so it can be found by name before anything has been
    // registered.
    Tables() { modes.emplace(baseCacheMode()->name, baseCacheMode()); }

    Util::PlainMutex lock;
    std::map<std::wstring, FileSystemCacheMode*> modes GUARDED_BY(lock);
    std::map<std::wstring, StorePtr> stores GUARDED_BY(lock);
};

Tables& TheTables()
{
    // Allocated once and not deleted, so the tables can still be used while other static objects
    // are destroyed at exit.
    static Tables* tables = new Tables();
    return *tables;
}

bool HasText(const wchar_t* text) { return text && *text; }

// "true"/"yes" and "false"/"no" without case, else a number in C notation.
bool FlagValue(const wchar_t* value)
{
    if (CuCompareNoCase(value, L"true") == 0 || CuCompareNoCase(value, L"yes") == 0)
        return true;
    if (CuCompareNoCase(value, L"false") == 0 || CuCompareNoCase(value, L"no") == 0)
        return false;
    // Base 0 reads "0x10" as 16 and "010" as 8. Text that does not start with a number gives 0 and
    // so counts as false.
    return std::wcstol(value, nullptr, 0) != 0;
}

int32_t NumberValue(const wchar_t* value, int32_t fallback)
{
    if (!value)
        return fallback;
    // The fallback is for a missing value; text without a number gives 0. Values outside the
    // 32-bit range are clamped: with a 64-bit long, 3000000000 becomes 2147483647.
    long number = std::wcstol(value, nullptr, 0);
    return static_cast<int32_t>(number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : number);
}

std::wstring HostText(wchar_t* text)
{
    // Takes over the heap text: the copy is made before the free, and null becomes an empty
    // string.
    std::wstring out(text ? text : L"");
    HostHeapFree(text);
    return out;
}

// One cache call: the store of the path's specifier and the stored path.
struct Mapped {
    StorePtr store;
    std::wstring stored;
};

ErrorCode FindStore(const wchar_t* path, StorePtr& out)
{
    const wchar_t* text = path ? path : L"";
    // Points just past the colon, or is null when the path has no specifier. For "thumbs:a/b" it
    // points at "a/b", and rest - 1 - text gives 6, the length of "thumbs".
    const wchar_t* rest = CuSkipSpecifier(text);
    if (!rest) {
        Log::Error(L"Failed to find expected filesystem specifier in %ls", text);
        return kErrParameterBad;
    }
    std::wstring specifier(text, rest - 1 - text);
    {
        Tables& tables = TheTables();
        // Held just for the lookup. The shared pointer copied out keeps the store alive after the
        // lock is gone, even if a re-mount replaces the table entry.
        Util::PlainLock guard(tables.lock);
        auto found = tables.stores.find(specifier);
        if (found != tables.stores.end())
            out = found->second;
    }
    if (!out) {
        Log::Error(L"Failed to find filesystem specified in %ls", rest);
        return kErrUndefinedFileSystem;
    }
    return kErrNone;
}

ErrorCode Map(const wchar_t* path, Mapped& out)
{
    if (ErrorCode code = FindStore(path, out.store); code != kErrNone)
        return code;
    wchar_t* stored = nullptr;
    // The store's mode decides where the path is kept. The call runs without the table lock, on
    // the store that out holds.
    auto code = static_cast<ErrorCode>(out.store->mode->map(&out.store->context, path, &stored));
    out.stored = HostText(stored);
    return code;
}

bool Writes(const wchar_t* mode) { return mode && (mode[0] == L'a' || mode[0] == L'w'); }

// Polls for the stored path's lock file: 0 held, 50 its mount is not writable,
// 63 busy and no waiting asked or the run's time limit reached, 64 waited past the
// time-out.
ErrorCode TakeLock(const std::wstring& stored, int32_t timeoutMs, int32_t retryDelayMs)
{
    // The lock file lies beside the stored file, so that file's folder has to exist before a lock
    // can be made. Open sees to this by making the parent folders first.
    std::wstring lockPath = stored + L".lck";
    std::wstring qualified;
    qualifyPath(lockPath.c_str(), L"write", false, qualified);
    bool writable = false;
    std::wstring native;
    if (!getNativePath(qualified.c_str(), native, L"write", &writable) || native.empty() || !writable)
        return kErrReadOnlyFileSystem;
    // The lock is made by native path: a link in the store's folders must not lead it out.
    if (!CuNativePathStaysInMount(qualified.c_str(), native.c_str()))
        return kErrDotDotInPath;
    // The delay is also the loop's step. With 0 the waited count would stand still and the
    // time-out would not be reached.
    int32_t delay = retryDelayMs > 0 ? retryDelayMs : kDefaultRetryDelayMs;
    // waited adds up the planned delays, not measured time, and the file is tried before each
    // check. With a time-out of 12000 and a delay of 5000 the tries come at 0, 5000, 10000 and
    // 15000, and the last one ends in kErrLockTimeout.
    for (int64_t waited = 0;; waited += delay) {
        if (CuCreateLockFile(native.c_str()))
            return kErrNone;
        // A time-out of 0 means one try and no sleep.
        if (timeoutMs == 0)
            return kErrLockRetry;
        if (waited >= timeoutMs)
            return kErrLockTimeout;
        const Util::WorkClock::time_point deadline = Util::WorkDeadline();
        if (Util::WorkDeadlinePassed())
            return kErrLockRetry;
        auto pause = std::chrono::milliseconds(delay);
        // Shortens the last sleep to what is left of the run's time limit. Rounding up keeps a
        // rest of 0.4 ms from becoming a sleep of 0, which would make the loop spin until the
        // limit.
        if (deadline != Util::kNoWorkDeadline)
            pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - Util::WorkClock::now()));
        std::this_thread::sleep_for(pause);
    }
}

// A lock for a write on a lock-on-write store; a lock left past the time-out is taken over.
ErrorCode LockForWrite(const Mapped& mapped, const wchar_t* path, bool& held)
{
    held = false;
    if (!mapped.store->lockOnWrite)
        return kErrNone;
    ErrorCode code = TakeLock(mapped.stored, mapped.store->timeoutMs, mapped.store->retryDelayMs);
    // The old lock file is left in place and counts as this writer's own: held becomes true, so
    // the normal release deletes it. A store with a time-out of 0 does not get here, because
    // TakeLock answers kErrLockRetry for it.
    if (code == kErrLockTimeout) {
        Log::Warning(L"Broke lock on open for %ls", path);
        code = kErrNone;
    }
    held = code == kErrNone;
    return code;
}

// Deletes the lock file of the stored path it holds.
struct LockFileDelete {
    void operator()(const std::wstring* stored) const { CuDeleteLockFile(stored->c_str()); }
};

// The cache record of an open handle.
struct CacheHandle {
    std::wstring path;
    std::wstring stored;
    int32_t mode;
    PiffHandle* file;
    StorePtr store;
    bool lockHeld;
};

// Null for a null handle and for one already closed. The stream functions below turn that into
// their own failure value, -1 or 0.
CacheHandle* RecordOf(PiffHandle* handle) { return handle ? static_cast<CacheHandle*>(handle->kindPrivate) : nullptr; }

bool IsWriteCode(int32_t code) { return code >= 3 && code <= 6; }

// ---- Kind operations ------------------------------------------------------------------

int32_t PrepareMount(const wchar_t* specifier, StringDict* properties, const wchar_t* extra)
{
    if (!HasText(specifier)) {
        Log::Error(L"An unexpected empty specifier was provided for cache filesystem '%ls'",
                   specifier ? specifier : L"");
        return FILE_SYSTEM_MOUNT_REFUSE;
    }
    const wchar_t* modeName = properties ? StringDictGet(properties, L"cacheMode", nullptr) : nullptr;
    FileSystemCacheMode* mode = nullptr;
    if (HasText(modeName)) {
        // findCacheMode takes the table lock itself, so the lookup has to come before the guard
        // below. An unknown name refuses the mount before the tables are touched.
        mode = findCacheMode(modeName);
        if (!mode) {
            Log::Error(L"An unknown cache mode ('%ls') was specified for cache filesystem '%ls'", modeName, specifier);
            return FILE_SYSTEM_MOUNT_REFUSE;
        }
    }
    Tables& tables = TheTables();
    Util::PlainLock guard(tables.lock);
    // Creates an empty slot for a new specifier. References into a std::map stay valid when other
    // entries change, so slot can be assigned at the end.
    StorePtr& slot = tables.stores[specifier];
    if (!slot) {
        slot = std::make_shared<CacheStore>();
        slot->mode = baseCacheMode();
    }
    // A store in use keeps its settings; the re-mount's settings go into a fresh record.
    auto store = std::make_shared<CacheStore>(*slot);
    // Without a cacheMode property the copied mode stays: the earlier one on a re-mount, base on a
    // first mount.
    if (mode)
        store->mode = mode;
    if (properties) {
        const wchar_t* storePath = StringDictGet(properties, L"storePath", nullptr);
        // With properties, a missing storePath clears the path copied from the earlier mount, and
        // the default is built further down. Without properties or extra, the earlier path stays.
        store->storePath = storePath ? storePath : L"";
        const wchar_t* lock = StringDictGet(properties, L"lockOnWrite", nullptr);
        store->lockOnWrite = lock && FlagValue(lock);
        store->retryDelayMs = NumberValue(StringDictGet(properties, L"lockRetryDelay", nullptr), kDefaultRetryDelayMs);
        store->timeoutMs = NumberValue(StringDictGet(properties, L"lockTimeout", nullptr), kDefaultTimeoutMs);
        // Called with the table lock held, so a mode's configure must not call back into functions
        // that take it, such as findCacheMode.
        if (store->mode->configure && !store->mode->configure(&store->context, properties)) {
            // slot refers to the entry erased here and must not be used afterwards, hence the
            // immediate return.
            tables.stores.erase(specifier);
            return FILE_SYSTEM_MOUNT_REFUSE;
        }
    } else if (extra) {
        store->storePath = extra;
    }
    // Makes the path ready for plain concatenation in BaseMap. For the specifier thumbs an empty
    // path becomes "cache:/PiffCache/thumbs/", "data:/c" becomes "data:/c/", and "data:" stays as
    // it is.
    if (store->storePath.empty())
        store->storePath = std::wstring(L"cache:/PiffCache/") + specifier + L"/";
    else if (store->storePath.back() != L':' && store->storePath.back() != L'/')
        store->storePath.push_back(L'/');
    // Set after the last change to storePath, since appending may move its characters. Moving the
    // shared pointer into the slot leaves the record itself where it is.
    store->context = const_cast<wchar_t*>(store->storePath.c_str());
    slot = std::move(store);
    return 0;
}

void Mounted(const wchar_t* specifier)
{
    // Works on the mount record, not on the CacheStore, so it depends on the specifier already
    // being mounted; otherwise it logs and changes nothing.
    CountedPtr<FileSystemMount> mount = findMount(specifier);
    if (!mount) {
        Log::Info(L"Attempt to set writable for non-existent file system %ls", specifier ? specifier : L"");
        return;
    }
    mount->writable = true;
}

int32_t Initialize(const wchar_t* path, const wchar_t* mode, StringDict*)
{
    Mapped mapped;
    if (Map(path, mapped) != kErrNone)
        return 0;
    FileSystemKind* kind = nullptr;
    StringDict* properties = nullptr;
    std::wstring qualified;
    // The stored path belongs to another file system, so the call is passed on to the kind that
    // resolve finds for it. 0 is the answer for each failure on the way.
    qualifyPath(mapped.stored.c_str(), defaultSpecifierForMode(mode), false, qualified);
    if (resolve(qualified.c_str(), mode, &kind, &properties, nullptr, nullptr) != kErrNone)
        return 0;
    // The dictionary filled in by resolve is freed here on return, after the inner initialize has
    // used it.
    std::unique_ptr<StringDict, void (*)(StringDict*)> guard(properties, StringDictFree);
    return kind->initialize(qualified.c_str(), mode, properties);
}

int32_t Open(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!handle)
        return kErrParameterBad;
    Mapped mapped;
    if (ErrorCode code = Map(path, mapped); code != kErrNone)
        return static_cast<int32_t>(code);
    bool held = false;
    if (Writes(mode)) {
        // Comes before the lock because the lock file goes into the same folder as the stored
        // file.
        if (int32_t code = makeParentDirs(mapped.stored.c_str()); code != 0)
            return code;
        if (ErrorCode code = LockForWrite(mapped, path, held); code != kErrNone)
            return static_cast<int32_t>(code);
    }
    // A failed open deletes the lock: nobody would otherwise, and every later writer would
    // wait out the time-out.
    std::unique_ptr<const std::wstring, LockFileDelete> lock(held ? &mapped.stored : nullptr);
    PiffHandle* file = nullptr;
    if (ErrorCode code = VirtualFileSystem::open(&file, mapped.stored.c_str(), mode); code != kErrNone)
        return static_cast<int32_t>(code);
    // The virtual path is kept beside the stored one because the mode's written call at close
    // needs it.
    handle->kindPrivate = new CacheHandle{path, mapped.stored, modeCode(mode), file, mapped.store, held};
    lock.release(); // the handle's close deletes it now
    return kErrNone;
}

int32_t Close(PiffHandle* handle)
{
    // Takes the record over and frees it on return. Clearing kindPrivate below makes a second
    // close answer -1.
    std::unique_ptr<CacheHandle> record(RecordOf(handle));
    if (!record)
        return -1;
    handle->kindPrivate = nullptr;
    // The order matters: the data file is closed first, then the mode records it, and the lock
    // goes last, so another writer that honours the lock cannot come between data and record. The
    // lock is deleted even when the close fails.
    auto result = static_cast<int32_t>(VirtualFileSystem::close(record->file));
    int32_t written = 0;
    if (result == 0 && IsWriteCode(record->mode))
        written = record->store->mode->written(&record->store->context, record->path.c_str());
    if (record->lockHeld)
        CuDeleteLockFile(record->stored.c_str());
    // An error from closing the file wins over one from recording it. When closing succeeds, a
    // failed record still makes the whole close fail.
    return result != 0 ? result : written;
}

int32_t SetByteOrder(PiffHandle* handle, int32_t value)
{
    CacheHandle* record = RecordOf(handle);
    // This and the stream functions that follow act on the inner file through its own kind; the
    // cache adds nothing of its own between open and close.
    return record ? record->file->kind->setByteOrder(record->file, value) : -1;
}

size_t Read(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    CacheHandle* record = RecordOf(handle);
    return record ? record->file->kind->read(buffer, itemSize, count, record->file) : 0;
}

size_t Write(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    CacheHandle* record = RecordOf(handle);
    return record ? record->file->kind->write(buffer, itemSize, count, record->file) : 0;
}

int32_t Seek(PiffHandle* handle, int64_t offset, int32_t origin)
{
    CacheHandle* record = RecordOf(handle);
    return record ? record->file->kind->seek(record->file, offset, origin) : -1;
}

int64_t Tell(PiffHandle* handle)
{
    CacheHandle* record = RecordOf(handle);
    return record ? record->file->kind->tell(record->file) : -1;
}

int64_t Length(PiffHandle* handle)
{
    CacheHandle* record = RecordOf(handle);
    return record ? record->file->kind->length(record->file) : 0;
}

int32_t SetLength(PiffHandle* handle, int64_t length)
{
    CacheHandle* record = RecordOf(handle);
    return record ? record->file->kind->setLength(record->file, length) : -1;
}

int32_t AcquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    Mapped mapped;
    if (ErrorCode code = Map(path, mapped); code != kErrNone)
        return static_cast<int32_t>(code);
    bool held = false;
    if (Writes(mode))
        if (ErrorCode code = LockForWrite(mapped, path, held); code != kErrNone)
            return static_cast<int32_t>(code);
    ErrorCode code = VirtualFileSystem::acquireNativeFile(nativePath, mapped.stored.c_str(), mode);
    // On success the lock stays behind for ReleaseNativeFile to delete.
    if (code != kErrNone && held)
        CuDeleteLockFile(mapped.stored.c_str());
    return static_cast<int32_t>(code);
}

int32_t ReleaseNativeFile(wchar_t* nativePath, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    Mapped mapped;
    if (ErrorCode code = Map(path, mapped); code != kErrNone)
        return static_cast<int32_t>(code);
    auto code = static_cast<int32_t>(VirtualFileSystem::releaseNativeFile(nativePath, mapped.stored.c_str(), mode));
    // A file written through a native loan is recorded like one written through a handle.
    if (code == 0 && IsWriteCode(modeCode(mode)))
        code = mapped.store->mode->written(&mapped.store->context, path);
    // A native loan has no handle record, so the need to unlock is worked out again from the mode
    // text and the store. The caller has to pass the mode it acquired with: released as "r", a
    // loan taken as "w" would leave its lock file behind.
    if (Writes(mode) && mapped.store->lockOnWrite)
        CuDeleteLockFile(mapped.stored.c_str());
    return code;
}

int32_t Exists(const wchar_t* path, StringDict*)
{
    StorePtr store;
    if (FindStore(path, store) != kErrNone)
        return 0;
    // Asks the mode, not the file system. In base mode a stored file without its tag does not
    // exist here, while IsFile looks for the stored file itself.
    return store->mode->isCached(&store->context, path) ? 1 : 0;
}

int32_t Rename(const wchar_t*, const wchar_t*, StringDict*) { return kErrFileFunctionNotSupported; }

int32_t Remove(const wchar_t* path, StringDict*)
{
    Mapped mapped;
    if (ErrorCode code = Map(path, mapped); code != kErrNone)
        return static_cast<int32_t>(code);
    VirtualFileSystem::remove(mapped.stored.c_str());
    // The mode's answer is the result; the outcome of deleting the stored file is not passed on.
    return mapped.store->mode->removed(&mapped.store->context, path);
}

int32_t ClearCached(const wchar_t* path, StringDict*)
{
    Mapped mapped;
    if (ErrorCode code = Map(path, mapped); code != kErrNone)
        return static_cast<int32_t>(code);
    // Drops the mode's record first, so the path stops counting as cached before its data goes. A
    // stored file that is already missing counts as success.
    mapped.store->mode->removed(&mapped.store->context, path);
    if (VirtualFileSystem::exists(mapped.stored.c_str()))
        return VirtualFileSystem::remove(mapped.stored.c_str());
    return 0;
}

// Turns a query on a plain path into one with the kind's signature, so one body serves the dates
// and the size in MakeRecord. A path that cannot be mapped gives 0.
template <int64_t (*Query)(const wchar_t*)>
int64_t StoredQuery(const wchar_t* path, StringDict*)
{
    Mapped mapped;
    if (Map(path, mapped) != kErrNone)
        return 0;
    return Query(mapped.stored.c_str());
}

int32_t IsFile(const wchar_t* path, StringDict*)
{
    Mapped mapped;
    if (Map(path, mapped) != kErrNone)
        return 0;
    return VirtualFileSystem::exists(mapped.stored.c_str()) ? 1 : 0;
}

int32_t IsDirectory(const wchar_t*, StringDict*) { return 0; }
int32_t NoFolders(const wchar_t*, StringDict*) { return 0; }
int32_t NoFolderRemoval(const wchar_t*, int32_t, StringDict*) { return 0; }
int32_t NoWalk(const wchar_t*, FileSysWalkCallback, void*, StringDict*) { return kErrFileFunctionNotSupported; }

const wchar_t* GetNativePath(const wchar_t* path, wchar_t** toFree, StringDict*)
{
    if (toFree)
        *toFree = nullptr;
    Mapped mapped;
    if (Map(path, mapped) != kErrNone)
        return nullptr;
    std::wstring native;
    if (!getNativePath(mapped.stored.c_str(), native, L"write"))
        return nullptr;
    wchar_t* copy = HostHeapWcsDup(native.c_str());
    // The returned pointer and toFree name the same heap block, so the caller frees it once.
    if (toFree)
        *toFree = copy;
    return copy;
}

int32_t AcquireLock(const wchar_t* path, int32_t timeoutMs, int32_t retryDelayMs)
{
    Mapped mapped;
    if (ErrorCode code = Map(path, mapped); code != kErrNone)
        return static_cast<int32_t>(code);
    // A negative time-out takes the store's value, while 0 is kept and means a single try. With -1
    // and 0 on a store with default settings, the file is tried up to 37 times, from 0 to 180000
    // ms in steps of 5000. Unlike LockForWrite, a time-out is reported and the lock is not taken
    // over.
    return static_cast<int32_t>(TakeLock(mapped.stored, timeoutMs < 0 ? mapped.store->timeoutMs : timeoutMs,
                                         retryDelayMs <= 0 ? mapped.store->retryDelayMs : retryDelayMs));
}

int32_t ReleaseLock(const wchar_t* path)
{
    Mapped mapped;
    ErrorCode code = Map(path, mapped);
    if (code == kErrNone)
        CuDeleteLockFile(mapped.stored.c_str());
    return static_cast<int32_t>(code);
}

FileSystemKind MakeRecord()
{
    FileSystemKind kind{};
    kind.size = FILE_SYSTEM_KIND_SIZE;
    kind.version = FILE_SYSTEM_KIND_VERSION;
    kind.name = L"Cache";
    kind.altName = L"cache";
    kind.initialize = Initialize;
    kind.open = Open;
    kind.setByteOrder = SetByteOrder;
    kind.close = Close;
    kind.read = Read;
    kind.write = Write;
    kind.seek = Seek;
    kind.tell = Tell;
    kind.length = Length;
    kind.setLength = SetLength;
    kind.acquireNativeFile = AcquireNativeFile;
    kind.releaseNativeFile = ReleaseNativeFile;
    kind.exists = Exists;
    kind.rename = Rename;
    kind.remove = Remove;
    kind.getModDate = StoredQuery<VirtualFileSystem::getModDate>;
    kind.getAccDate = StoredQuery<VirtualFileSystem::getAccDate>;
    kind.getSize = StoredQuery<VirtualFileSystem::getSize>;
    kind.isDirectory = IsDirectory;
    kind.isFile = IsFile;
    kind.makeParentDirs = NoFolders;
    kind.makeDirs = NoFolders;
    kind.removeDir = NoFolderRemoval;
    kind.walk = NoWalk;
    kind.clearCached = ClearCached;
    kind.getNativePath = GetNativePath;
    kind.prepareMount = PrepareMount;
    kind.mounted = Mounted;
    kind.acquireLock = AcquireLock;
    kind.releaseLock = ReleaseLock;
    return kind;
}

// ---- The mode "base" --------------------------------------------------------------------

const wchar_t* StorePathOf(void** context) { return static_cast<const wchar_t*>(*context); }

std::wstring TagPath(void** context, const wchar_t* path)
{
    wchar_t* stored = nullptr;
    // Uses base's own mapping, so the tag lies beside the stored file under the same name with
    // ".tag" added.
    baseCacheMode()->map(context, path, &stored);
    return HostText(stored) + L".tag";
}

bool BaseConfigure(void**, StringDict*) { return true; }

int32_t BaseMap(void** context, const wchar_t* path, wchar_t** storedPath)
{
    *storedPath = nullptr;
    const wchar_t* rest = CuSkipSpecifier(path ? path : L"");
    if (!rest) {
        Log::Error(L"Failed to find expected filesystem specifier in %ls", path ? path : L"");
        return kErrUndefinedFileSystem;
    }
    std::wstring hashed(rest);
    CuHashedPath(hashed, kHashRadix);
    *storedPath = HostHeapWcsDup((std::wstring(StorePathOf(context)) + hashed).c_str());
    // The copy on the host heap passes to the caller; HostText frees it in Map and TagPath.
    return *storedPath ? kErrNone : kErrInsufficientMemory;
}

// The tag holds "1" and the virtual path, each ended by a line feed, as plain bytes.
int32_t BaseWritten(void** context, const wchar_t* path)
{
    try {
        std::string text = "1\n" + CuNativePath(path) + "\n";
        PiffHandle* tag = nullptr;
        std::wstring tagPath = TagPath(context, path);
        if (ErrorCode code = VirtualFileSystem::open(&tag, tagPath.c_str(), L"w"); code != kErrNone)
            throw Util::BaseException(L"Failed to open %ls: error %d", tagPath.c_str(), static_cast<int>(code));
        size_t written = tag->kind->write(text.data(), 1, text.size(), tag);
        // Closed before the byte count is checked, so the tag's handle is released after a short
        // write too.
        ErrorCode closed = VirtualFileSystem::close(tag);
        if (written != text.size() || closed != kErrNone)
            throw Util::BaseException(L"Failed to write %ls", tagPath.c_str());
        return 0;
    } catch (const Util::BaseException& failure) {
        // The exception ends here, and the mode function's caller sees just -1, which Close and
        // ReleaseNativeFile pass on as their result.
        Log::Error(L"Failed to write tag file: %ls", failure.GetMessageText());
        return -1;
    }
}

int32_t BaseRemoved(void** context, const wchar_t* path)
{
    return VirtualFileSystem::remove(TagPath(context, path).c_str());
}

bool BaseIsCached(void** context, const wchar_t* path)
{
    return VirtualFileSystem::exists(TagPath(context, path).c_str());
}

} // namespace

FileSystemKind* cacheKind()
{
    // Built on the first call, and the same record is returned each time, so its address can be
    // kept.
    static FileSystemKind kind = MakeRecord();
    return &kind;
}

FileSystemCacheMode* baseCacheMode()
{
    // The values follow the field order of FileSystemCacheMode. The last one, the dispose
    // function, is null, and removeCacheMode tests for that before calling it.
    static FileSystemCacheMode mode{64,      1,           0,           L"base",      BaseConfigure,
                                    BaseMap, BaseWritten, BaseRemoved, BaseIsCached, nullptr};
    return &mode;
}

void registerCacheMode(FileSystemCacheMode* mode)
{
    if (!mode || !HasText(mode->name))
        return;
    Tables& tables = TheTables();
    Util::PlainLock guard(tables.lock);
    // The table keeps the pointer and not a copy, so the mode has to live as long as it is
    // registered. A second mode of the same name replaces the first for later lookups, but stores
    // already mounted keep the one they have.
    tables.modes.insert_or_assign(std::wstring(mode->name), mode);
}

FileSystemCacheMode* findCacheMode(const wchar_t* name)
{
    if (!name)
        return nullptr;
    Tables& tables = TheTables();
    Util::PlainLock guard(tables.lock);
    auto found = tables.modes.find(name);
    return found == tables.modes.end() ? nullptr : found->second;
}

void removeCacheMode(const wchar_t* name)
{
    Tables& tables = TheTables();
    Util::PlainLock guard(tables.lock);
    auto found = name ? tables.modes.find(name) : tables.modes.end();
    if (found == tables.modes.end()) {
        guard.Unlock();
        Log::Warning(L"Remove file system cache for %ls failed: not found.", name ? name : L"");
        return;
    }
    FileSystemCacheMode* mode = found->second;
    std::vector<StorePtr> dropped;
    // Stores that use the mode leave the table together with it, so none can be found that points
    // to a removed mode. They are collected in dropped to stay alive until dispose has had their
    // context.
    std::erase_if(tables.stores, [&](const auto& entry) {
        if (entry.second->mode != mode)
            return false;
        dropped.push_back(entry.second);
        return true;
    });
    tables.modes.erase(found);
    // Released before logging and before dispose, so a dispose function may itself call into the
    // tables.
    guard.Unlock();
    Log::Info(L"Removing file system cache %ls", name);
    for (StorePtr& store : dropped)
        if (mode->dispose)
            mode->dispose(&store->context);
}

} // namespace VirtualFileSystem
