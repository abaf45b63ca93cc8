// Each stub is one suite call behind the module's suite cache and version gate; nothing
// is logged, converted or checked beyond that.
#include "sdk/glue/HostCalls.h"

#include "sdk/glue/TempNames.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cwchar>

#include <sys/syscall.h>
#include <unistd.h>

namespace oxsdk {

namespace {

// Holds only the address given to SetParamTables, so the tables must stay alive as long as
// commands or formats may be declared. While it is null, both declare functions answer 13.
std::atomic<const ParamTables*> g_paramTables{nullptr};
std::atomic<int> g_tempCounter{0};

// The table at index, or null when the device has none there.
const ParamTableEntry* TableAt(const ParamTableEntry* const* tables, size_t count, uint16_t index)
{
    // Valid indexes run from 0 to count - 1: a count of 3 accepts 0, 1 and 2. An entry inside the
    // range may itself be null, so callers can't tell it from an index out of range.
    return tables && index < count ? tables[index] : nullptr;
}

int Declare(PipeContext* context, const ParamTableEntry* table)
{
    // Tested before the suite is looked up, so a missing table answers 13 even when the suite is
    // missing too.
    if (!table)
        return static_cast<int>(kErrParameterBad);
    // The context is read only once the suite is known to be there.
    auto declare = SuiteFunction(&OxSDK_PipeCmdSuite::DeclareParams);
    if (!declare)
        return static_cast<int>(kErrInterfaceNotAvailable);
    // A null context is passed on as a null parameter set instead of being dereferenced.
    return declare(context ? context->params : nullptr, table);
}

// Variadic arguments can't be forwarded as they are, so each public log function opens its own
// va_list, passes it here with its level, and closes it again before returning.
void LogAt(int level, const wchar_t* format, va_list args) { CallVoid(&OxSDK_UtilSuite::LogV, level, format, args); }

} // namespace

void SetParamTables(const ParamTables* tables) { g_paramTables.store(tables); }

int DeclareCommandParams(uint16_t subIndex, PipeContext* context)
{
    // Loaded once, so that the pointer array and its count come from the same ParamTables even if
    // another thread sets new ones meanwhile.
    const ParamTables* tables = g_paramTables.load();
    return Declare(context, tables ? TableAt(tables->commands, tables->commandCount, subIndex) : nullptr);
}

int DeclareFormatParams(uint16_t subIndex, PipeContext* context, bool reading)
{
    const ParamTables* tables = g_paramTables.load();
    // Also keeps a null tables pointer from being dereferenced in the lookups below.
    if (!tables || subIndex >= tables->formatCount)
        return static_cast<int>(kErrParameterBad);
    const ParamTableEntry* readingTable = TableAt(tables->formatReading, tables->formatCount, subIndex);
    const ParamTableEntry* writingTable = TableAt(tables->formatWriting, tables->formatCount, subIndex);
    // The reading table has to exist for this answer. An index with neither table goes on to
    // Declare and gets 13, so an unknown format isn't taken for one that only reads.
    if (!reading && !writingTable && readingTable)
        return static_cast<int>(kErrNone);
    return Declare(context, reading ? readingTable : writingTable);
}

int OpenVirtualFile(PiffHandle** out, const wchar_t* path, const wchar_t* mode)
{
    return CallForCode(&OxSDK_PiffSuite::Open, out, path, mode);
}

size_t WriteVirtualFile(const void* bytes, size_t count, PiffHandle* handle)
{
    // With an item size of 1 the item count equals the byte count, so a full write of 500 bytes
    // answers 500.
    return CallForValue(&OxSDK_PiffSuite::Write, static_cast<size_t>(kErrInterfaceNotAvailable), bytes, size_t{1},
                        count, handle);
}

int DeleteVirtualFile(const wchar_t* path) { return CallForCode(&OxSDK_PiffSuite::Remove, path); }

int OpenNativeFileForWrite(PiffHandle** out, const wchar_t* nativePath)
{
    return CallForCode(&OxSDK_PiffSuite::OpenNative, out, nativePath, L"w");
}

const wchar_t* GetPropertyString(const wchar_t* key)
{
    return CallForValue(&OxSDK_PropertiesSuite::GetString, nullptr, static_cast<OxSDK_PropertyTable*>(nullptr), key);
}

int ExecutePipeCommand(PipeObj** object, const wchar_t* commandLine)
{
    return CallForCode(&OxSDK_PipeSuite::Execute, object, commandLine);
}

int DisposePipeObject(PipeObj** object) { return CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, object); }

int SetContextError(PipeContext* context, int code, const wchar_t* message)
{
    // The slot is fetched once for both forms of the call below, with and without a message.
    auto setError = SuiteFunction(&OxSDK_PipeContextSuite::SetError);
    if (!setError)
        return static_cast<int>(kErrInterfaceNotAvailable);
    // The message is stored as it is: a percent sign in it is never read as a conversion.
    return message ? setError(context, code, L"%ls", message) : setError(context, code, nullptr);
}

int ReturnContextString(PipeContext* context, const wchar_t* text)
{
    return CallForCode(&OxSDK_PipeContextSuite::ReturnString, context, text);
}

int AppendTrackFrame(Track* track, PipeObj* frame)
{
    return CallForCode(&OxSDK_TrackSuite::AddFrame, track, frame, -1, -1);
}

void LogDebugf(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(kOxLogDebug, format, args);
    va_end(args);
}

void LogInfof(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(kOxLogInfo, format, args);
    va_end(args);
}

void LogStatusf(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(kOxLogStatus, format, args);
    va_end(args);
}

void LogWarningf(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(kOxLogWarning, format, args);
    va_end(args);
}

void LogErrorf(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(kOxLogError, format, args);
    va_end(args);
}

void LogSeveref(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(kOxLogSevere, format, args);
    va_end(args);
}

wchar_t* HostStrDup(const wchar_t* text) { return CallForValue(&OxSDK_UtilSuite::StrDup, nullptr, text); }

void FreeHostMemory(void* block)
{
    // Null is dropped before any suite lookup, so the destructor of an empty HostMemory makes no
    // host call.
    if (block)
        CallVoid(&OxSDK_UtilSuite::Free, block);
}

std::wstring MakeTempName(const wchar_t* suffix)
{
    // fetch_add answers the value before the addition, hence the + 1. Being atomic, it gives two
    // threads in here at once different numbers.
    const int number = g_tempCounter.fetch_add(1) + 1;
    // The kernel's thread id, taken by a direct system call.
    const auto thread = static_cast<unsigned>(syscall(SYS_gettid));
    std::string owner = TempOwnerPart();
    // Leaves the underscore as the only separator in the owner part, matching the rest of the
    // name.
    std::replace(owner.begin(), owner.end(), '-', '_');
    const std::string letters = RandomNamePart(kTempNameRandomLetters);
    // In a wide format, %ls takes the wide prefix and %s the narrow owner and letters, which are
    // converted on the way. The suffix is appended after the buffer instead of through it, so its
    // length doesn't count against the 128 characters.
    wchar_t head[128];
    swprintf(head, sizeof head / sizeof head[0], L"%ls/T%d_%u_%s_%s", L"temp:", number, thread, owner.c_str(),
             letters.c_str());
    return std::wstring(head) + (suffix ? suffix : L"");
}

bool RunStopping()
{
    // Looked up once the engine answers: the runner registers the hook before any device
    // loads, and the record lives as long as the engine library. Waits ask often.
    static const RunStopHook kNone{};
    // Null means not looked up yet, &kNone means the engine answered but had no such hook, and any
    // other value is the hook itself. Without kNone, a process with no hook would repeat the
    // search on every call.
    static std::atomic<const RunStopHook*> known{nullptr};
    const RunStopHook* hook = known.load();
    if (!hook) {
        const auto* suite = SuiteRecord<OxSDK_PixmillSuite>();
        // Nothing is stored here, so a call made before the engine answers doesn't fix the result:
        // the next call looks again.
        if (!suite || !suite->FindHook)
            return false;
        HookRecord* record = suite->FindHook(L"RunStop");
        // The cast relies on the record registered under this name having the layout of
        // RunStopHook.
        hook = record ? reinterpret_cast<const RunStopHook*>(record) : &kNone;
        // No lock is taken: threads that arrive together each do the lookup and store what they
        // found.
        known.store(hook);
    }
    // Only the hook's address is cached. Its function is called every time, so a stop that comes
    // after the first lookup is still seen.
    return hook->stopping && hook->stopping() != 0;
}

} // namespace oxsdk
