/*
 * Implements the functions of the script's System object: facts about the machine, fonts, further
 * scripts, paths, the run's time limit and sleeping. AddSystemLibrary creates one
 * SystemLibraryData per link, holding the run's ScriptContext and the timer start; the functions
 * reach it through jseLibraryData, and the System object owns it. Bad input is signalled by
 * throwing Util::BaseException inside ScriptFunctionBody. The request server's services and the
 * text suite are looked up at each call, because either may be absent.
 */
#include "pixmill/script/objects/System.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/ProcessPriority.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/CuGetLocalIPAddresses.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptRequestServices.h"
#include "pixmill/script/objects/ObjectData.h"
#include "pixmill/script/objects/SystemFacts.h"
#include "sdk/OxSDK_TextSuite.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <memory>
#include <thread>

// Builds a short script that includes the file and, when a function name is given, calls that
// function. Path lib.js, name run and arguments 1, 2 give an include line for lib.js followed by
// the line run(1, 2); and nothing else. The arguments are inserted as script source, so a string
// argument has to bring its own quotes.
std::wstring LoadScriptSource(const std::wstring& path, const std::wstring& functionName,
                              const std::wstring& argumentsText)
{
    // The path is written inside a directive's quotes; it must not end them or the line.
    if (path.find_first_of(L"\"\r\n") != std::wstring::npos)
        throw Util::BaseException(L"Illegal path: %ls", path.c_str());
    // The line break ends the directive; without it the call added below would become part of the
    // include line.
    std::wstring source = L"#include \"" + path + L"\"\n";
    if (functionName.empty())
        return source;
    // Compares against ASCII ranges, so the result does not depend on the process's locale.
    auto identifierStart = [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c == L'$';
    };
    // Digits are accepted from the second character on: a1 passes and 1a fails. A dot is in
    // neither set, so a.b fails too, and only a plain name can be called, not a member of an
    // object.
    for (size_t i = 0; i < functionName.size(); ++i) {
        const wchar_t c = functionName[i];
        if (!identifierStart(c) && !(i > 0 && c >= L'0' && c <= L'9'))
            throw Util::BaseException(L"Illegal function name '%ls'.", functionName.c_str());
    }
    return source + functionName + L"(" + argumentsText + L");\n";
}

namespace {

// ---- Values and library data --------------------------------------------------------

// An argument that was given and holds something.
bool Given(jseContext cx, unsigned argc, jseVariable* argv, unsigned index)
{
    // Tested first, because argv has no entry to read at or beyond argc.
    if (index >= argc)
        return false;
    const jseDataType type = jseGetType(cx, argv[index]);
    return type != jseTypeUndefined && type != jseTypeNull;
}

// The cast relies on AddSystemLibrary, which registers the table with a SystemLibraryData as its
// library data.
SystemLibraryData* DataOf(jseContext cx) { return static_cast<SystemLibraryData*>(jseLibraryData(cx)); }

// The run's context, or the script error of a System object without its data.
ScriptContext* ContextOrReport(jseContext cx)
{
    // A caller that gets null here has its script error reported already and only needs to return.
    SystemLibraryData* data = DataOf(cx);
    if (!data || !data->context)
        ReportScriptError(cx, L"System object data not found");
    return data ? data->context : nullptr;
}

// ---- Memory, timers, identity ----------------------------------------------------------

jseVariable GetFreeMemory(jseContext cx, unsigned, jseVariable*)
{
    // Script numbers are doubles, so a byte count is exact up to 2^53, about 9 petabytes.
    return ScriptNumber(cx, static_cast<double>(SystemFacts::FreeMemoryBytes()));
}

jseVariable GetTotalMemory(jseContext cx, unsigned, jseVariable*)
{
    return ScriptNumber(cx, static_cast<double>(SystemFacts::TotalMemoryBytes()));
}

jseVariable GetTimerElapsed(jseContext cx, unsigned, jseVariable*)
{
    // Reading does not restart the timer. The subtraction is done in unsigned 64-bit milliseconds
    // before the conversion: a start of 5000 and a tick count of 7500 give 2500.
    SystemLibraryData* data = DataOf(cx);
    const uint64_t start = data ? data->timerStart : 0;
    return ScriptNumber(cx, static_cast<double>(SystemFacts::TickCountMilliseconds() - start));
}

jseVariable StartTimer(jseContext cx, unsigned, jseVariable*)
{
    // The start is kept in the run's own data, so a run has one timer and a second call replaces
    // the first start.
    if (SystemLibraryData* data = DataOf(cx))
        data->timerStart = SystemFacts::TickCountMilliseconds();
    return ScriptBoolean(cx, true);
}

jseVariable GetContextId(jseContext cx, unsigned, jseVariable*)
{
    ScriptContext* context = ContextOrReport(cx);
    return context ? ScriptNumber(cx, static_cast<double>(context->contextId)) : nullptr;
}

jseVariable GetOSName(jseContext cx, unsigned, jseVariable*) { return ScriptString(cx, L"Linux"); }

jseVariable GetCPUName(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] { return ScriptString(cx, SystemFacts::CpuName()); });
}

jseVariable GetHostName(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] { return ScriptString(cx, SystemFacts::HostName()); });
}

jseVariable GetIPAddrs(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] {
        std::wstring joined;
        // The comma goes in front of each address but the first: a and b give a,b and no address
        // gives an empty string.
        for (const std::wstring& address : CuGetLocalIPAddresses())
            joined += (joined.empty() ? L"" : L",") + address;
        return ScriptString(cx, joined);
    });
}

jseVariable GetNumberOfActiveCpus(jseContext cx, unsigned, jseVariable*)
{
    return ScriptNumber(cx, SystemFacts::ActiveCpuCount());
}

jseVariable GetVFSInfo(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] {
        std::wstring text;
        VirtualFileSystem::describeMounts(text);
        return ScriptString(cx, text);
    });
}

// The worker pool and the result cache belong to the request server.
template <int32_t (*ScriptRequestServices::*Count)()>
jseVariable RequestServerCount(jseContext cx, unsigned, jseVariable*)
{
    // Count names a function pointer field of the service table at compile time, so one body
    // serves both getNumberOfWorkcells and getNumberOfWorkerProcesses. The table and the field are
    // tested apart, since a server may register a table with that field left null.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const ScriptRequestServices* services = GetScriptRequestServices();
        if (!services || !(services->*Count))
            return ReportMissingRequestService(cx);
        return ScriptNumber(cx, (services->*Count)());
    });
}

jseVariable GetCacheFileName(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ScriptContext* context = ContextOrReport(cx);
        // A run without a request URL has no cache file; that is no error, and the script simply
        // gets no value.
        if (!context || !context->requestUrl)
            return nullptr;
        const ScriptRequestServices* services = GetScriptRequestServices();
        if (!services || !services->cacheKey)
            return ReportMissingRequestService(cx);
        const std::wstring key = services->cacheKey(*context->requestUrl);
        // A key of abc gives abc-0000. An empty key gives no value, so the script never sees a
        // bare suffix.
        return key.empty() ? nullptr : ScriptString(cx, key + L"-0000");
    });
}

jseVariable SetTtl(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const std::wstring date = ScriptText(cx, argv[1]);
        // Text starting with 0 is refused when it parses to zero, such as 0, 00 or 0.0, while 0.5
        // passes. Text with another first character is not parsed here and goes on to the service
        // as it stands. The check comes before the service lookup, so a bad date gives the same
        // error with or without a request server.
        if (date.empty() || (date[0] == L'0' && std::wcstod(date.c_str(), nullptr) == 0.0))
            throw Util::BaseException(L"Bad date '%ls' for TTL.", date.c_str());
        const ScriptRequestServices* services = GetScriptRequestServices();
        if (!services || !services->sendTimeToLive)
            return ReportMissingRequestService(cx);
        services->sendTimeToLive(ScriptText(cx, argv[0]), date);
        return nullptr;
    });
}

// ---- Fonts through the text suite ----------------------------------------------------

const OxSDK_TextSuite* TextSuite(int16_t minimumVersion)
{
    // A suite older than minimumVersion counts as absent. The version is read through the common
    // header before the cast, so the full struct is used only when the suite is new enough.
    // Callers ask for 2 before using FontExists or ChooseFont, and for 0 before ListFonts or
    // GetFontName.
    const SuiteHeader* suite = Util::FindSuiteThroughHook(OXSDK_TEXT_SUITE_NAME);
    return suite && suite->version >= minimumVersion ? reinterpret_cast<const OxSDK_TextSuite*>(suite) : nullptr;
}

jseVariable FontExists(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&] {
        const std::wstring name = ScriptText(cx, argv[0]);
        if (const OxSDK_TextSuite* suite = TextSuite(2))
            return ScriptBoolean(cx, suite->FontExists(name.c_str()) != 0);
        // Without a version 2 suite the name is treated as a file path with the default specifier
        // fonts, and the answer is whether that file exists.
        std::wstring path;
        VirtualFileSystem::qualifyPath(name.c_str(), L"fonts", false, path);
        return ScriptBoolean(cx, VirtualFileSystem::exists(path.c_str()));
    });
}

// Travels through ListFonts as its untyped data pointer; count is the next free index of the
// array.
struct FontListRecord {
    long count = 0;
    jseContext cx = nullptr;
    jseVariable array = nullptr;
};

// Called by the text device for each font.
void StoreFontName(const wchar_t* name, const wchar_t* fullName, void* data)
{
    // The text device is the caller, so errors are stopped here instead of unwinding through it.
    // The callback returns void, so the resulting code is dropped and the listing goes on.
    Util::GuardErrorCode([&] {
        auto* record = static_cast<FontListRecord*>(data);
        // A font lacking either name is skipped before count moves on, so the array has no gaps.
        // Only name is stored; fullName just has to be present.
        if (!fullName || !name)
            return kErrNone;
        jseVariable slot = jseIndexMemberEx(record->cx, record->array, record->count++, jseTypeString, 0);
        jsePutString(record->cx, slot, name);
        // Destroys the handle to the element; the element itself stays in the array.
        jseDestroyVariable(record->cx, slot);
        return kErrNone;
    });
}

jseVariable GetFontList(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        FontListRecord record;
        record.cx = cx;
        if (!NewEmptyArray(cx, &record.array))
            return nullptr;
        // Without a suite the script gets an empty array, not an error.
        if (const OxSDK_TextSuite* suite = TextSuite(0))
            suite->ListFonts(StoreFontName, &record);
        return record.array;
    });
}

jseVariable ChooseFont(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // Does nothing when the suite is absent or older than version 2.
        if (const OxSDK_TextSuite* suite = TextSuite(2))
            suite->ChooseFont();
        return nullptr;
    });
}

jseVariable GetFontName(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const OxSDK_TextSuite* suite = TextSuite(0);
        if (!suite)
            return nullptr;
        const std::wstring name = ScriptText(cx, argv[0]);
        wchar_t* text = suite->GetFontName(name.c_str());
        if (!text)
            return nullptr;
        // The text belongs to the suite and must go back through its FreeFontName, so it is copied
        // before that call.
        const std::wstring copy = text;
        suite->FreeFontName(text);
        return ScriptString(cx, copy);
    });
}

// ---- Further scripts and functions ---------------------------------------------------

jseVariable LoadScript(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ScriptContext* context = ContextOrReport(cx);
        const std::wstring path = ScriptPathText(cx, argv[0]);
        // A missing context has been reported already; an empty path ends the call with no error
        // of its own.
        if (!context || path.empty())
            return nullptr;
        // Null and undefined count as left out, so loadScript(path, null) only includes the file.
        // Arguments without a function name have no effect, since LoadScriptSource returns before
        // using them.
        const std::wstring name = Given(cx, argc, argv, 1) ? ScriptText(cx, argv[1]) : std::wstring();
        const std::wstring arguments = Given(cx, argc, argv, 2) ? ScriptText(cx, argv[2]) : std::wstring();
        const std::wstring source = LoadScriptSource(path, name, arguments);
        jseVariable result = nullptr;
        if (jseInterpret(cx, nullptr, source.c_str(), nullptr, 0, 0, nullptr, &result))
            return result;
        // The inner report was printed where it happened; the caller still fails with it.
        context->passedOnReport = context->lastErrorText;
        // The text goes in as an argument, not as the format, so a percent sign in an error
        // message is printed as it is.
        ReportScriptError(cx, L"%ls", context->lastErrorText.c_str());
        return nullptr;
    });
}

// Pushes the elements in index order and stops at the first index without a member: an array
// holding only 0, 1 and 3 passes two arguments. Looking up with jseDontCreateMember matters,
// because a lookup that created members would never find the end.
jseStack ArgumentStack(jseContext cx, jseVariable list)
{
    jseStack stack = jseCreateStack(cx);
    for (long i = 0;; ++i) {
        jseVariable item = jseIndexMemberEx(cx, list, i, jseTypeUndefined, jseDontCreateMember);
        if (!item)
            break;
        jsePush(cx, stack, item, 1);
    }
    return stack;
}

jseVariable CallUserFunction(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (!ContextOrReport(cx))
            return nullptr;
        const std::wstring name = ScriptText(cx, argv[0]);
        // Finds the function by its name at run time. The checks below run from missing, to not
        // callable, to built in, so each failure gets its own message, and library functions
        // cannot be reached this way.
        jseVariable function = jseFindVariable(cx, name.c_str(), 0);
        if (!function)
            throw Util::BaseException(L"Could not find function '%ls'.", name.c_str());
        if (!jseIsFunction(cx, function))
            throw Util::BaseException(L"'%ls' is not a function.", name.c_str());
        if (jseIsLibraryFunction(cx, function))
            throw Util::BaseException(L"Illegal call to internal function '%ls'.", name.c_str());
        // Null means a call without arguments, and an object such as [1, 2] supplies them.
        // Undefined is refused like any other type.
        const jseDataType type = jseGetType(cx, argv[1]);
        if (type != jseTypeNull && type != jseTypeObject)
            throw Util::BaseException(L"Argument 2 to callUserFunction() must be null or array.");
        jseStack stack = type == jseTypeObject ? ArgumentStack(cx, argv[1]) : jseCreateStack(cx);
        jseVariable result = nullptr;
        // A failure's exception stays pending and goes on to the calling script.
        const bool called = jseCallFunctionEx(cx, function, stack, &result, nullptr, 0) != 0;
        // Destroyed on both outcomes, before result is looked at; result is used only when the
        // call succeeded.
        jseDestroyStack(cx, stack);
        return called ? result : nullptr;
    });
}

// ---- Files and paths -----------------------------------------------------------------

jseVariable WriteCacheTag(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const std::wstring path = ScriptPathText(cx, argv[0]);
        // The line is complete before the file is opened, because mode wb empties an existing file
        // and a failed conversion should not cost its contents. The text abc becomes 1 abc and a
        // line break, in UTF-8, so line.size() below counts bytes, not characters.
        const std::string line = CuWideToUtf8String(WStringFormatted(L"%d %ls\n", 1, ScriptText(cx, argv[1]).c_str()));
        PiffHandle* handle = nullptr;
        ErrorCode code = VirtualFileSystem::open(&handle, path.c_str(), L"wb");
        if (code == kErrNone) {
            const bool written =
                VirtualFileSystem::writeItems(line.data(), 1, line.size(), handle, false) == line.size();
            // The file is closed after a short write as well, so the handle is not leaked. An
            // error from close wins; a short write becomes kErrDiskFull only if close reported
            // nothing. A failed open skips all this and reaches the throw with its own code.
            code = VirtualFileSystem::close(handle);
            if (code == kErrNone && !written)
                code = kErrDiskFull;
        }
        if (code != kErrNone)
            throw Util::BaseException(L"Could not write cache tag %ls: %ls", path.c_str(), CuGetErrorText(code));
        return nullptr;
    });
}

jseVariable GetNativePath(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&] {
        const std::wstring path = ScriptPathText(cx, argv[0]);
        std::wstring native;
        // An empty result counts as a failure too, so the script never receives an empty path as
        // if it were native.
        if (!VirtualFileSystem::getNativePath(path.c_str(), native, L"read") || native.empty())
            throw Util::BaseException(L"'%ls' is not a native filesystem path.", path.c_str());
        return ScriptString(cx, native);
    });
}

jseVariable DumpAddressSpace(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The dump works on narrow strings, so the writable folders and the target path are both
        // converted to UTF-8.
        std::vector<std::string> folders;
        for (const std::wstring& folder : VirtualFileSystem::writableNativeFolders())
            folders.push_back(CuWideToUtf8String(folder));
        SystemFacts::DumpAddressSpace(CuWideToUtf8String(ScriptPathText(cx, argv[0])), folders);
        return nullptr;
    });
}

// ---- Time-out and the thread ---------------------------------------------------------

// The time-out functions do nothing without the run's data.
template <class Change>
jseVariable ChangeTimeout(jseContext cx, Change&& change)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        SystemLibraryData* data = DataOf(cx);
        // A missing context is passed over in silence here, unlike in ContextOrReport, so a script
        // can call these functions in any run.
        if (data && data->context)
            change(*data->context);
        return nullptr;
    });
}

jseVariable ResetScriptTimer(jseContext cx, unsigned, jseVariable*)
{
    // Hands the current limit back to the timer, so its length stays the same, and leaves the
    // stack of saved limits alone.
    return ChangeTimeout(cx,
                         [](ScriptContext& context) { ScriptTimer::Update(context, true, context.timeoutSeconds); });
}

jseVariable PushScriptTimeout(jseContext cx, unsigned, jseVariable* argv)
{
    const uint32_t seconds = jseGetUint32Datum(cx, argv[0], nullptr);
    // Capturing seconds by reference is sound because ChangeTimeout runs the lambda before it
    // returns.
    return ChangeTimeout(cx, [&](ScriptContext& context) {
        // The current limit is saved before the timer gets the new one. With a limit of 30, a push
        // of 120 stacks 30 and asks for 120, and the matching pop asks for 30 again.
        context.timeoutStack.push(context.timeoutSeconds);
        ScriptTimer::Update(context, false, seconds);
    });
}

jseVariable PopScriptTimeout(jseContext cx, unsigned, jseVariable*)
{
    return ChangeTimeout(cx, [](ScriptContext& context) {
        // Starts from the current limit, so a pop without a matching push keeps it instead of
        // reading an empty stack; the timer is still updated.
        uint32_t seconds = context.timeoutSeconds;
        if (!context.timeoutStack.empty()) {
            seconds = context.timeoutStack.top();
            context.timeoutStack.pop();
        }
        ScriptTimer::Update(context, true, seconds);
    });
}

// Sleeps in slices so that the run's time limit, which keeps running meanwhile, still ends
// a long sleep (threadSleep(-1) asks for 136 years) with its time-out error, and a stop of
// the run (the runner's stop signal) ends it at once.
jseVariable ThreadSleep(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // Bounds how late a stop or a time-out is noticed. With 250 ms left the sleeps are 100,
        // 100 and 50 ms.
        constexpr std::chrono::milliseconds kSlice{100};
        // The steady clock keeps the end fixed when the system time is changed. The longest
        // request, 4294967295 seconds, is about 4.3e18 nanoseconds and still fits a signed 64-bit
        // count, which reaches about 9.2e18.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(jseGetUint32Datum(cx, argv[0], nullptr));
        ScriptContext* context = ScriptContextOf(cx);
        // The clock is read anew on each turn, because a sleep may last longer than asked. Zero
        // seconds runs no turn at all.
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            // Checked before each slice, so a run already stopped or out of time does not sleep
            // again. Without a context only a stop request can end the wait early.
            if (jseStopRequested(cx) || (context && ScriptCheckTimeLimit(cx, *context)))
                break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
        }
        return nullptr;
    });
}

// ---- Process and diagnostics ----------------------------------------------------------

jseVariable WorkcellOSPriority(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&] {
        // Read before any change, so the script gets the previous label and can pass it back later
        // to restore the priority.
        const wchar_t* before = SystemFacts::ProcessPriorityLabel();
        if (argc > 0) {
            // The type is tested first because ScriptText would hand over text for other values
            // too; a number gets this error instead of being taken as a label.
            if (jseGetType(cx, argv[0]) != jseTypeString)
                throw Util::BaseException(
                    L"workcellOSPriority() param (if present) must a process priority label (string).");
            const std::wstring label = ScriptText(cx, argv[0]);
            // A refusal is only logged: the script goes on and still receives the earlier label.
            if (!CuSetProcessOSPriority(0, label.c_str()))
                Log::Warning(L"The system refused to raise the process priority to %ls", label.c_str());
        }
        return ScriptString(cx, before);
    });
}

jseVariable GetVideoAdapters(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] {
        jseVariable result = jseCreateVariable(cx, jseTypeObject);
        const std::vector<SystemFacts::VideoAdapter> adapters = SystemFacts::VideoAdapters();
        for (size_t i = 0; i < adapters.size(); ++i) {
            const SystemFacts::VideoAdapter& adapter = adapters[i];
            if (adapter.totalVRam == 0)
                continue; // an adapter without its own memory leaves its index out
            // The index is the adapter's place in the full list. If adapter 0 has no memory of its
            // own and adapter 1 has, the result holds only member 1, so a script has to walk the
            // members and not count up from 0.
            jseVariable entry = jseIndexMemberEx(cx, result, static_cast<long>(i), jseTypeObject, 0);
            jsePutString(cx, jseMemberInternal(cx, entry, L"name", jseTypeString, 0), adapter.name.c_str());
            jsePutString(cx, jseMemberInternal(cx, entry, L"version", jseTypeString, 0), adapter.version.c_str());
            jsePutNumber(cx, jseMemberInternal(cx, entry, L"totalVRam", jseTypeNumber, 0),
                         static_cast<double>(adapter.totalVRam));
        }
        return result;
    });
}

jseVariable Debug(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // Case does not matter, so DivZero is accepted like divzero. An accepted operation returns
        // no value; any other text throws.
        const std::wstring operation = ScriptText(cx, argv[0]);
        // Neither operation provokes its fault: a server never crashes on purpose.
        if (CuCompareNoCase(operation.c_str(), L"divzero") != 0 && CuCompareNoCase(operation.c_str(), L"nullref") != 0)
            throw Util::BaseException(L"Illegal debug op '%ls'", operation.c_str());
        return nullptr;
    });
}

// ---- The library ---------------------------------------------------------------------

// clang-format off
const jseFunctionDescription kSystemTable[] = {
    ScriptFunctionRow(L"getCacheFileName",           GetCacheFileName,      0, -1),
    ScriptFunctionRow(L"fontExists",                 FontExists,            1, -1),
    ScriptFunctionRow(L"getFontList",                GetFontList,           0, -1),
    ScriptFunctionRow(L"chooseFont",                 ChooseFont,            0, -1),
    ScriptFunctionRow(L"getFontName",                GetFontName,           1, -1),
    ScriptFunctionRow(L"getFreeMemory",              GetFreeMemory,         0, -1),
    ScriptFunctionRow(L"getTotalMemory",             GetTotalMemory,        0, -1),
    ScriptFunctionRow(L"getTimerElapsed",            GetTimerElapsed,       0, -1),
    ScriptFunctionRow(L"startTimer",                 StartTimer,            0, -1),
    ScriptFunctionRow(L"getContextId",               GetContextId,          0, -1),
    ScriptFunctionRow(L"loadScript",                 LoadScript,            1, -1),
    ScriptFunctionRow(L"callUserFunction",           CallUserFunction,      2, -1),
    ScriptFunctionRow(L"writeCacheTag",              WriteCacheTag,         2, -1),
    ScriptFunctionRow(L"setTtl",                     SetTtl,                2, -1),
    ScriptFunctionRow(L"getNativePath",              GetNativePath,         1, -1),
    ScriptFunctionRow(L"resetScriptTimer",           ResetScriptTimer,      0, -1),
    ScriptFunctionRow(L"pushScriptTimeout",          PushScriptTimeout,     1, -1),
    ScriptFunctionRow(L"popScriptTimeout",           PopScriptTimeout,      0, -1),
    ScriptFunctionRow(L"getOSName",                  GetOSName,             0, 0),
    ScriptFunctionRow(L"getCPUName",                 GetCPUName,            0, 0),
    ScriptFunctionRow(L"getVFSInfo",                 GetVFSInfo,            0, 0),
    ScriptFunctionRow(L"threadSleep",                ThreadSleep,           1, 1),
    ScriptFunctionRow(L"debug",                      Debug,                 1, 1),
    ScriptFunctionRow(L"getNumberOfWorkcells",       RequestServerCount<&ScriptRequestServices::workcellCount>, 0, 0),
    ScriptFunctionRow(L"getNumberOfWorkerProcesses", RequestServerCount<&ScriptRequestServices::workerProcessCount>, 0, 0),
    ScriptFunctionRow(L"getNumberOfActiveCpus",      GetNumberOfActiveCpus, 0, 0),
    ScriptFunctionRow(L"getVideoAdapters",           GetVideoAdapters,      0, 0),
    ScriptFunctionRow(L"dumpAddressSpace",           DumpAddressSpace,      1, 1),
    ScriptFunctionRow(L"workcellOSPriority",         WorkcellOSPriority,    0, 1),
    ScriptFunctionRow(L"getHostName",                GetHostName,           0, 0),
    ScriptFunctionRow(L"getIPAddrs",                 GetIPAddrs,            0, 0),
    kScriptTableEnd,
};
// clang-format on

void FinalizeSystem(jseContext cx, jseVariable object) { ObjectData::Release<SystemLibraryData>(cx, object); }

// Only the finaliser slot is filled. It takes the record back through ObjectData, and the returned
// unique_ptr, which nobody keeps, frees it at once.
const jseObjectCallbacks kSystemCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeSystem, nullptr, {}};

// The engine layer keeps no per-link library records, so the System object carries its
// own: a permanent, read-only global, whose finaliser runs when the link ends, after
// the last call of its functions.
int AddSystemLibrary(jseContext link, ScriptContext* context)
{
    auto data = std::make_unique<SystemLibraryData>();
    data->context = context;
    // The table gets a plain pointer while the unique_ptr still owns the record, so a failure here
    // or in the lookup below frees it on return.
    const int code = AddScriptTable(link, L"System", kSystemTable, data.get());
    if (code != 0)
        return code;
    // The object must already exist from AddScriptTable; jseDontCreateMember turns a missing one
    // into an error instead of an empty new member.
    jseVariable system = jseMemberInternal(link, nullptr, L"System", jseTypeUndefined, jseDontCreateMember);
    if (!system)
        return kErrParameterBad;
    // Ownership passes to the object here, so data must not be used after this line; the functions
    // go on reaching the record through the library pointer.
    ObjectData::Attach(link, system, std::move(data), &kSystemCallbacks);
    // Were a script able to overwrite or delete System, the object could be finalised and the
    // record freed while its functions still point to it.
    jseSetAttributes(link, system, jseReadOnly | jseDontEnum | jseDontDelete);
    jseDestroyVariable(link, system);
    return 0;
}

} // namespace

const ScriptLibraryDescriptor kSystemLibrary = {24, 1, 0, L"System", AddSystemLibrary};
