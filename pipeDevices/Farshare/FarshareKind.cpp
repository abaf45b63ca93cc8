/*
 * Answers the engine's path operations for URLs by working on a cached copy. An operation builds a
 * RemoteFile, takes its lock, fetches when reading, and then asks the Piff suite or VirtualNative
 * about the local data file. Opened handles and loaned native paths keep their record and its lock
 * until they are given back, when the upload runs before the lock goes; the other operations hold
 * the lock for one call. Exceptions are turned into return values at this boundary. RegisterKind
 * must have set the VirtualNative pointer before the operations can run.
 */
#include "pipeDevices/Farshare/FarshareKind.h"

#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/RemoteFile.h"
#include "sdk/glue/HostCalls.h"

#include <map>
#include <mutex>

namespace farshare {

namespace {

// Set before the kind is registered; the operations use it without a null check.
FileSystemKind* g_virtualNative = nullptr;
// Handed to the engine by address, hence static storage.
FileSystemKind g_kind;

// The records of loaned native files, by the text handed out (released with it).
std::mutex g_loansLock;
// The key is the pointer itself, not the characters, so two loans of one path are two entries. The
// shared pointer keeps the record alive between the acquire and the release.
std::map<const wchar_t*, RemoteFilePtr> g_loans; // guarded by g_loansLock

constexpr int32_t kOtherError = 69;

// Every failure inside an operation becomes its answer here: the device's own codes
// plus the table's class base, other exceptions 69; the message is logged.
int32_t CurrentFailureCode() noexcept
{
    // The bare throw raises the exception being handled again to sort it by type, so this may be
    // called only from inside a catch block; elsewhere it would end the process.
    try {
        throw;
    } catch (const PipeException& failure) {
        oxsdk::LogErrorf(L"%ls", failure.GetMessageText());
        return static_cast<int32_t>(oxsdk::ErrorClassBase(kFarshareErrorTable)) + failure.code();
    } catch (const Util::BaseException& failure) {
        oxsdk::LogErrorf(L"%ls", failure.GetMessageText());
    } catch (...) {
        oxsdk::LogErrorf(L"Farshare: unexpected failure");
    }
    return kOtherError;
}

// For operations whose answer is a value, not an error code: the failure is logged, its code
// dropped, and the caller gets the given fallback.
template <class T, class Body>
T Guard(T failed, Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        CurrentFailureCode();
        return failed;
    }
}

// For operations that answer with an error code: zero is success, and an exception comes back as
// its code.
template <class Body>
int32_t GuardCode(Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        return CurrentFailureCode();
    }
}

bool DataExists(RemoteFile& file)
{
    return oxsdk::CallForValue(&OxSDK_PiffSuite::Exists, 0, file.dataPath().c_str()) != 0;
}

// A reader's hold: an entry without a copy is to be downloaded, so when no one else holds
// it, it is taken alone at once rather than shared and then traded (the fetch shares it
// afterwards); otherwise shared, waiting as the settings say.
bool AcquireForReading(RemoteFile& file)
{
    if (!DataExists(file) && file.acquireLock(false, LockMode::Exclusive, true))
        return true;
    return file.acquireLock(false, LockMode::Shared);
}

// Holds the record's lock for one operation.
class LockScope {
public:
    LockScope(RemoteFile& file, const wchar_t* timeoutMessage, LockMode mode = LockMode::Shared) : m_file(file)
    {
        // A throw here means the destructor doesn't run, so a lock that was not obtained is not
        // released.
        if (!file.acquireLock(false, mode))
            throw PipeException(kLockTimedOut, L"%ls", timeoutMessage);
    }
    // The hold of a query that fetches first.
    struct Reading {};
    LockScope(RemoteFile& file, const wchar_t* timeoutMessage, Reading) : m_file(file)
    {
        if (!AcquireForReading(file))
            throw PipeException(kLockTimedOut, L"%ls", timeoutMessage);
    }
    ~LockScope()
    {
        // A destructor must not let an exception out, as that would end the process; a failed
        // release is only logged.
        try {
            m_file.releaseLock();
        } catch (...) {
            CurrentFailureCode();
        }
    }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    RemoteFile& m_file;
};

constexpr const wchar_t* kOpenTimeout = L"Farshare_PiffOpen: Timed out waiting for lock";
constexpr const wchar_t* kTimeout = L"Farshare: Timed out waiting for lock";

// Read modes fetch into the cache and then share the entry; others make the folders above
// the data file.
void Prepare(RemoteFile& file, StringDict* props)
{
    // The caller must hold the lock already. The fetch comes first because the hold may be
    // exclusive; sharing it afterwards lets other readers in while this one goes on using the
    // copy.
    if (file.reading()) {
        file.fetch(props);
        file.shareLock();
    } else
        oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, file.dataPath().c_str());
}

int32_t FsInitialize(const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    // A record that can't be built counts like a disabled one: both answer 0.
    return Guard<int32_t>(0, [&] { return RemoteFile(path, mode, props).disabled() ? 0 : 1; });
}

int32_t FsOpen(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    if (!handle)
        return static_cast<int32_t>(kErrParameterBad);
    // Cleared before anything can fail, so a handle whose open failed carries no record.
    handle->kindPrivate = nullptr;
    return GuardCode([&]() -> int32_t {
        auto file = std::make_shared<RemoteFile>(path, mode, props);
        if (file->disabled())
            return static_cast<int32_t>(kErrUndefinedFileSystem);
        // Writers take the entry alone from the start, as they are going to change the data file.
        if (!(file->reading() ? AcquireForReading(*file) : file->acquireLock(false, LockMode::Exclusive)))
            throw PipeException(kLockTimedOut, L"%ls", kOpenTimeout);
        try {
            Prepare(*file, props);
            // VirtualNative fills in the handle for the cache file, which is why later reads and
            // writes on it need no code here.
            if (g_virtualNative->open(handle, file->dataPath().c_str(), mode, nullptr) != 0)
                throw PipeException(kInternalIo, L"Farshare_PiffOpen: Couldn't open local file");
        } catch (...) {
            // LockScope doesn't fit here, since after a successful open the lock must outlive this
            // call. Only the failure path gives it back; otherwise FsClose does.
            file->releaseLock();
            throw;
        }
        oxsdk::LogInfof(L"Farshare: Opened '%ls'", file->dataPath().c_str());
        // The handle has room for a plain pointer only, so the shared pointer itself is put on the
        // heap; FsClose deletes it.
        handle->kindPrivate = new RemoteFilePtr(std::move(file));
        return 0;
    });
}

int32_t FsClose(PiffHandle* handle)
{
    if (!handle)
        return static_cast<int32_t>(kErrParameterBad);
    // Ownership is taken over first, so the record is freed on every way out, and the handle no
    // longer points to it.
    std::unique_ptr<RemoteFilePtr> held(static_cast<RemoteFilePtr*>(handle->kindPrivate));
    handle->kindPrivate = nullptr;
    return GuardCode([&]() -> int32_t {
        RemoteFilePtr file = held ? *held : nullptr;
        int32_t code = 0;
        try {
            // The local file is closed before the upload so that what was written is complete on
            // the local side. When the close fails, the upload is skipped.
            if (g_virtualNative->close(handle) != 0)
                throw PipeException(kInternalIo, L"Farshare_PiffClose: Couldn't close local file");
            if (file)
                file->upload();
        } catch (...) {
            code = CurrentFailureCode();
        }
        // Released after the upload and also after a failure: until then no one else may change
        // the copy being sent, and a lock left behind would keep others waiting.
        if (file)
            file->releaseLock();
        return code;
    });
}

int32_t FsAcquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode, StringDict* props)
{
    if (!nativePath)
        return static_cast<int32_t>(kErrParameterBad);
    return GuardCode([&]() -> int32_t {
        auto file = std::make_shared<RemoteFile>(path, mode, props);
        if (file->disabled())
            return static_cast<int32_t>(kErrUndefinedFileSystem);
        if (!(file->reading() ? AcquireForReading(*file) : file->acquireLock(false, LockMode::Exclusive)))
            throw PipeException(kLockTimedOut, L"%ls", kOpenTimeout);
        try {
            Prepare(*file, props);
            // There is no open here to show that the copy is missing, so a reader's file is
            // checked before its path is handed out. A writer's file need not exist yet.
            if (file->reading() && !DataExists(*file))
                throw PipeException(kInternalIo, L"Farshare_PiffOpen: Couldn't open local file");
            wchar_t* text = oxsdk::HostStrDup(file->dataNativePath().c_str());
            if (!text)
                return static_cast<int32_t>(kErrInsufficientMemory);
            {
                // Entered before the caller gets the pointer, so that a release can find the
                // record.
                std::lock_guard guard(g_loansLock);
                g_loans[text] = file;
            }
            *nativePath = text;
        } catch (...) {
            file->releaseLock();
            throw;
        }
        oxsdk::LogInfof(L"Farshare: Forced To Disk '%ls'", file->dataPath().c_str());
        return 0;
    });
}

int32_t FsReleaseNativeFile(wchar_t* nativePath, const wchar_t*, const wchar_t*, StringDict*)
{
    // The record is moved out of the map under the mutex, but uploaded after it is dropped, so a
    // slow transfer doesn't hold up other loans.
    RemoteFilePtr file;
    {
        std::lock_guard guard(g_loansLock);
        auto found = g_loans.find(nativePath);
        if (found != g_loans.end()) {
            file = found->second;
            g_loans.erase(found);
        }
    }
    // Freed only once its entry is gone: a freed address can be given out again, and the new loan
    // would then share a key with the old one.
    oxsdk::FreeHostMemory(nativePath);
    // A path that is not on loan is just freed, with nothing to upload or unlock.
    if (!file)
        return 0;
    return GuardCode([&]() -> int32_t {
        int32_t code = 0;
        try {
            file->upload();
        } catch (...) {
            code = CurrentFailureCode();
        }
        file->releaseLock();
        return code;
    });
}

// Whether the fetch raised nothing and the data file is there.
int32_t FsExists(const wchar_t* path, StringDict* props)
{
    return Guard<int32_t>(0, [&]() -> int32_t {
        RemoteFile file(path, nullptr, props);
        if (file.disabled())
            return 0;
        LockScope lock(file, kTimeout, LockScope::Reading{});
        file.fetch(props);
        file.shareLock();
        // Asked while the lock is still held, so the answer is about the entry just fetched.
        return DataExists(file) ? 1 : 0;
    });
}

// A fact of the fetched copy (its dates, its size); failed when nothing could be fetched.
template <class Query>
int64_t FetchedFact(const wchar_t* path, StringDict* props, Query query, int64_t failed)
{
    // The fallback serves three cases: an exception, a disabled record and a suite call that can't
    // be made.
    return Guard<int64_t>(failed, [&]() -> int64_t {
        RemoteFile file(path, nullptr, props);
        if (file.disabled())
            return failed;
        LockScope lock(file, kTimeout, LockScope::Reading{});
        file.fetch(props);
        file.shareLock();
        return oxsdk::CallForValue(query, failed, file.dataPath().c_str());
    });
}

template <class Date>
int64_t FetchedDate(const wchar_t* path, StringDict* props, Date date)
{
    return FetchedFact(path, props, date, 0);
}

// The size of the copy in the cache (the virtual-native lookup would stat the URL).
int64_t FsGetSize(const wchar_t* path, StringDict* props)
{
    // Failure is -1 because 0 is a valid size, that of an empty file.
    return FetchedFact(path, props, &OxSDK_PiffSuite::GetSize, -1);
}

int64_t FsGetModDate(const wchar_t* path, StringDict* props)
{
    return FetchedDate(path, props, &OxSDK_PiffSuite::GetModDate);
}

int64_t FsGetAccDate(const wchar_t* path, StringDict* props)
{
    return FetchedDate(path, props, &OxSDK_PiffSuite::GetAccDate);
}

int32_t FsIsDirectory(const wchar_t*, StringDict*) { return 0; }
// Reports success without doing anything; the folders that matter are those of the cache, and
// Prepare makes them when a file is opened for writing.
int32_t FsMakeParentDirs(const wchar_t*, StringDict*) { return 0; }

int32_t FsClearCached(const wchar_t* path, StringDict* props)
{
    return Guard<int32_t>(-1, [&]() -> int32_t {
        RemoteFile file(path, nullptr, props);
        if (file.disabled())
            return static_cast<int32_t>(kErrUndefinedFileSystem);
        // Exclusive, so the copy isn't removed while another holder of the lock is using it.
        LockScope lock(file, kTimeout, LockMode::Exclusive);
        if (DataExists(file)) {
            oxsdk::LogInfof(L"Farshare: File cleared from cache");
            oxsdk::CallForCode(&OxSDK_PiffSuite::Remove, file.dataPath().c_str());
            // The tag goes with its data. isCacheFresh looks for the data file first, so a tag
            // left alone doesn't make an entry count as cached.
            oxsdk::CallForCode(&OxSDK_PiffSuite::Remove, file.tagPath().c_str());
        } else {
            oxsdk::LogInfof(L"Farshare: File not in cache");
        }
        return 0;
    });
}

// Parts of a URL path; a query is kept for 6, 7 and 8 and dropped for the others.
bool PathPart(int32_t part, const std::wstring& path, const wchar_t* extra, std::wstring& out)
{
    const size_t slash = path.rfind(L'/');
    const size_t dot = path.rfind(L'.');
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    switch (part) {
    case 0:
        out = path;
        return true;
    case 1:
        out = dot == std::wstring::npos ? path : path.substr(0, dot);
        return true;
    case 2:
        // A dot counts only after the last slash: "/a.b/c" has no extension, "/a.b/c.txt" has
        // ".txt".
        out = dot != std::wstring::npos && (slash == std::wstring::npos || slash < dot) ? path.substr(dot) : L"";
        return true;
    case 3:
        out = name;
        return true;
    case 4:
        // Without a dot, rfind gives npos and the whole name is kept.
        out = name.substr(0, name.rfind(L'.'));
        return true;
    case 5:
    case 8:
        if (slash == std::wstring::npos)
            out = L".";
        else if (slash == 0 || path[slash - 1] == L':')
            out = path.substr(0, slash + 1);
        else
            out = path.substr(0, slash);
        return true;
    case 6:
        out = path + (extra ? extra : L"");
        return true;
    case 7:
        out = path;
        // Joins with one slash, whether or not the path ends in one; part 6 appends the text
        // directly.
        if (!out.empty() && out.back() != L'/')
            out += L'/';
        out += extra ? extra : L"";
        return true;
    default:
        return false;
    }
}

int32_t FsGetPathPart(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra)
{
    if (!out || !path)
        return static_cast<int32_t>(kErrParameterBad);
    return GuardCode([&]() -> int32_t {
        const std::wstring whole = path;
        const size_t question = whole.find(L'?');
        const bool hasQuery = question != std::wstring::npos;
        // Part 8 differs from part 5 only in keeping the query, so without one it is refused.
        if (part == 8 && !hasQuery)
            return static_cast<int32_t>(kErrFileFunctionNotSupported);
        std::wstring result;
        if (!PathPart(part, whole.substr(0, question), extra, result))
            return static_cast<int32_t>(kErrFileFunctionNotSupported);
        if (hasQuery && (part == 6 || part == 7 || part == 8))
            result += whole.substr(question);
        *out = oxsdk::HostStrDup(result.c_str());
        return *out ? 0 : static_cast<int32_t>(kErrInsufficientMemory);
    });
}

// Never downloads: the cached copy's native path, or an empty text.
const wchar_t* FsGetNativePath(const wchar_t* path, wchar_t** toFree, StringDict* props)
{
    if (!toFree)
        return nullptr;
    std::wstring native = Guard<std::wstring>(L"", [&]() -> std::wstring {
        RemoteFile file(path, L"r", props);
        if (file.disabled())
            return L"";
        // A shared hold is enough, as nothing is fetched or changed here.
        LockScope lock(file, kOpenTimeout);
        return DataExists(file) ? file.dataNativePath() : std::wstring();
    });
    *toFree = oxsdk::HostStrDup(native.c_str());
    // The same pointer goes out both ways, and the caller frees it through toFree; it is null when
    // the copy couldn't be allocated.
    return *toFree;
}

int32_t FsPrepareMount(const wchar_t* specifier, StringDict* props, const wchar_t* extra)
{
    // VirtualNative's answer is kept, with the flag's bits added.
    return g_virtualNative->prepareMount(specifier, props, extra) | FILE_SYSTEM_MOUNT_KEEP_PROPERTIES;
}

} // namespace

void RegisterKind()
{
    const auto* fileSys = oxsdk::SuiteRecord<OxSDK_FileSysSuite>();
    if (!fileSys)
        return;
    FileSystemKind* virtualNative = fileSys->FindKind(L"VirtualNative");
    if (!virtualNative)
        return;
    g_virtualNative = virtualNative;
    // The whole record is copied first, so an operation not replaced below stays VirtualNative's.
    // The replacements must follow this line or they would be overwritten.
    g_kind = *virtualNative;
    g_kind.size = FILE_SYSTEM_KIND_SIZE;
    g_kind.version = FILE_SYSTEM_KIND_VERSION;
    g_kind.name = L"Farshare";
    g_kind.altName = L"farshare";
    g_kind.initialize = FsInitialize;
    g_kind.open = FsOpen;
    g_kind.close = FsClose;
    g_kind.acquireNativeFile = FsAcquireNativeFile;
    g_kind.releaseNativeFile = FsReleaseNativeFile;
    g_kind.exists = FsExists;
    g_kind.getModDate = FsGetModDate;
    g_kind.getAccDate = FsGetAccDate;
    g_kind.getSize = FsGetSize;
    g_kind.isDirectory = FsIsDirectory;
    // As no URL is reported as a directory, being a file and existing are the same question.
    g_kind.isFile = FsExists;
    g_kind.makeParentDirs = FsMakeParentDirs;
    g_kind.clearCached = FsClearCached;
    g_kind.getPathPart = FsGetPathPart;
    g_kind.getNativePath = FsGetNativePath;
    g_kind.prepareMount = FsPrepareMount;
    // Registered last, when the record is complete and the engine may start calling it.
    fileSys->RegisterKind(&g_kind);
    // The engine's cache store of this device's files (its mode and folder are the Cache
    // kind's defaults); it stays after unload, like any mount of the engine's own kinds.
    const auto* util = oxsdk::SuiteRecord<OxSDK_UtilSuite>();
    if (util && fileSys->header.version >= 3) {
        StringDict* empty = util->NewDictionary(1);
        fileSys->Mount(L"Cache", L"_FarshareCache_", empty, nullptr);
        util->FreeDictionary(empty);
    }
}

void RemoveKind() { oxsdk::CallVoid(&OxSDK_FileSysSuite::RemoveKind, L"Farshare"); }

} // namespace farshare
