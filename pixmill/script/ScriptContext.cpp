#include "pixmill/script/ScriptContext.h"

#include "pixmill/media/formats/LateDevices.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/script/ScriptErrorPrinter.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/ScriptSources.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// New-context settings and interpret modes handed to the engine as they are.
constexpr unsigned kNewContextSettings = 0x7B;
constexpr unsigned kInterpretDebug = jseInterpretDebug; // asks the hook before every statement
constexpr unsigned kInterpretPlain = jseInterpretPlain | jseInterpretDebug;

// Context ids: one counter for the process, its first value (process id << 32) + 1.
struct ContextIds {
    Util::PlainMutex lock;
    uint64_t next GUARDED_BY(lock) = (static_cast<uint64_t>(::getpid()) << 32) + 1;
};

ContextIds& contextIds()
{
    static auto* ids = new ContextIds; // lives until the process ends
    return *ids;
}
// Made when the library loads, so the first id carries the process's own id.
[[maybe_unused]] ContextIds& gIdsAtLoad = contextIds();

uint64_t NextContextId()
{
    ContextIds& ids = contextIds();
    Util::PlainLock guard(ids.lock);
    return ids.next++; // wraps to 0 after the largest value
}

std::atomic<ScriptTimer::StatusWriter> gStatusWriter{nullptr};

// When the continue query must next be asked: at once for a debug hook, when the
// limit runs out for a time limit, never otherwise.
double QueryDue(const ScriptContext& context)
{
    if (context.debugHook)
        return 0;
    if (context.timeoutSeconds == 0)
        return -1;
    double left = context.timeoutSeconds - ScriptElapsedSeconds(context);
    return left > 0 ? left : 0;
}

// Also hands the limit to the work below the script layer on this thread (decoders, lock
// waits), so it ends there too instead of only at the next script statement.
void ScheduleContinueQuery(const ScriptContext& context)
{
    if (context.link)
        jseSetContinueQueryDue(context.link, QueryDue(context));
    Util::SetWorkDeadline(context.timeoutSeconds == 0
                              ? Util::kNoWorkDeadline
                              : context.startClock + std::chrono::seconds(context.timeoutSeconds));
}

void RestartClock(ScriptContext& context)
{
    context.startTime = ::time(nullptr);
    context.startClock = std::chrono::steady_clock::now();
}

void ReportTimeout(jseContext cx, const ScriptContext& context)
{
    ReportFatalScriptError(cx, L"Ductus timeout after %d seconds", static_cast<int>(context.timeoutSeconds));
}

void AddLibrary(jseContext link, ScriptContext* context, const ScriptLibraryDescriptor* library)
{
    int code = library->add(link, context);
    if (code != 0)
        throw Util::BaseException(L"Cannot load Ductus object libraries: %ls",
                                  CuGetErrorText(static_cast<ErrorCode>(code)));
}

// The names of the libraries of devices not loaded yet; never freed, a link's globals
// point at them.
const std::wstring* LateLibraryName(const std::wstring& name)
{
    static Util::PlainMutex lock;
    static auto* names = new std::set<std::wstring>();
    Util::PlainLock guard(lock);
    return &*names->insert(name).first;
}

// A global of a pending device's library, looked up first: the device loads and its
// library joins this run (once, whichever of its globals came first). A device that
// declines leaves the name unknown, as it is when such a device loads at start.
jsebool DefineLateLibrary(jseContext link, const wchar_t* global, void* data)
{
    return Util::GuardValue<jsebool>(0, [&]() -> jsebool {
        const std::wstring& name = *static_cast<const std::wstring*>(data);
        const std::wstring added = L"_deviceLibrary_" + name;
        if (jseGetSharedData(link, added.c_str()))
            return 1;
        LoadDevicesForGlobal(global);
        for (const ScriptLibraryDescriptor* library : RegisteredScriptLibraries()) {
            if (name == library->name) {
                jseSetSharedData(link, added.c_str(), const_cast<std::wstring*>(&name), nullptr);
                AddLibrary(link, ScriptContextOf(link), library);
                break;
            }
        }
        return 1;
    });
}

// Every library in name order; those of devices that wait for their first use stand as
// globals defined on their first lookup, in the same place.
void AddLibraries(ScriptContext& context)
{
    std::vector<PendingScriptLibrary> late = PendingScriptLibraries();
    std::sort(late.begin(), late.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    auto next = late.begin();
    auto addLateUpTo = [&](const wchar_t* name) {
        for (; next != late.end() && (!name || next->name < name); ++next) {
            const std::wstring* stable = LateLibraryName(next->name);
            for (const std::wstring& global : next->globals) {
                if (!jseAddLazyGlobal(context.link, global.c_str(), DefineLateLibrary,
                                      const_cast<std::wstring*>(stable)))
                    throw Util::BaseException(L"Cannot load Ductus object libraries: %ls", jseGetLastApiError());
            }
        }
    };
    for (const ScriptLibraryDescriptor* library : RegisteredScriptLibraries()) {
        addLateUpTo(library->name);
        AddLibrary(context.link, &context, library);
    }
    addLateUpTo(nullptr);
}

// The steady clock read coarsely (its epoch, a resolution of a scheduler tick): reading it
// exactly costs as much as a fifth of a hooked statement on a virtual machine. Summed over
// many hook calls the ticks still measure the hooks' time, and a limit is seconds.
std::chrono::steady_clock::time_point CoarseNow()
{
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0)
        return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

// The time the hook takes (a debugger host waiting for its user) is not the script's: the
// run's clock moves on by it. An evaluation the hook asks for gets the time that is left.
// Asked before every statement, so the clock is read only when the run has a limit.
jsebool AskDebugHook(jseContext cx, ScriptContext& context)
{
    if (context.timeoutSeconds == 0)
        return context.debugHook(cx);
    const auto asked = CoarseNow();
    const double elapsed = std::chrono::duration<double>(asked - context.startClock).count();
    if (ScriptTimeLimitPassed(context.timeoutSeconds, elapsed)) {
        ReportTimeout(cx, context);
        return 0;
    }
    jseSetEvaluationTimeLimit(cx, std::max(0.001, context.timeoutSeconds - elapsed));
    const jsebool go = context.debugHook(cx);
    context.startClock += CoarseNow() - asked;
    Util::SetWorkDeadline(context.startClock + std::chrono::seconds(context.timeoutSeconds));
    return go;
}

} // namespace

// ---- The context ----------------------------------------------------------------------

ScriptContext::ScriptContext() : timeoutSeconds(ReadScriptTimeLimit()), contextId(NextContextId()) {}

ScriptContext::ScriptContext(const ScriptRequestView* runRequest, Response* runResponse, const Util::VRL* url)
    : ScriptContext()
{
    request = runRequest;
    response = runResponse;
    requestUrl = url;
}

ScriptContext::~ScriptContext() { TerminateLink(); }

void ScriptContext::TerminateLink()
{
    if (!link)
        return;
    if (flags & kEndsWithProcess)
        jseLeaveToProcessEnd();
    jseTerminateExternalLink(link);
    jseTerminateEngine();
    link = nullptr;
}

void ScriptContext::Interpret(const std::wstring& sourceText, const std::wstring& name)
{
    if (flags & kTrackDependencies) {
        readFiles.clear();
        VirtualFileSystem::FileAccessHook* hook = VirtualFileSystem::getThreadAccessHook();
        hook->context = this;
        hook->callback = ScriptFileAccessHook;
    }
    sourceName = name;
    const Util::WorkDeadlineScope enclosingDeadline; // a run inside another gives its limit back
    RestartClock(*this);
    ScheduleContinueQuery(*this);
    const unsigned mode =
        (debugHook ? kInterpretDebug : kInterpretPlain) | ((flags & kWrapsUserScript) ? jseInterpretHostCode : 0u);
    jseInterpret(link, nullptr, sourceText.c_str(), nullptr, kNewContextSettings, mode, nullptr, nullptr);
    VirtualFileSystem::clearThreadAccessHook();
}

ScriptContext* ScriptContextOf(jseContext cx) { return static_cast<ScriptContext*>(jseGetLinkData(cx)); }

uint32_t ReadScriptTimeLimit()
{
    const wchar_t* text = Props::GetString(nullptr, L"global.MaximumExecutionTime");
    if (!text || !*text)
        return 0;
    // Read as a 32-bit long is: a larger value saturates; a negative one is no limit.
    long long value = std::wcstoll(text, nullptr, 0);
    if (value < 0)
        return 0;
    return static_cast<uint32_t>(std::min<long long>(value, INT32_MAX));
}

// ---- Binding ----------------------------------------------------------------------------

namespace {

constexpr const wchar_t* kGlobalObjectName = L"Global";

// The link with the error printer, file finder, source loader and continue query, then
// every registered library in name order.
void BindLink(ScriptContext& context)
{
    jseInitializeEngine();
    jseExternalLinkParameters parameters{};
    parameters.printError = ScriptErrorPrinter;
    parameters.findFile = ScriptFileFinder;
    parameters.loadSource = ScriptSourceLoader;
    parameters.stampSource = ScriptSourceStamp;
    parameters.mayIContinue = ScriptTimeoutCallback;
    context.link = jseInitializeExternalLink(&context, &parameters, kGlobalObjectName);
    if (!context.link)
        throw Util::BaseException(L"Failed jseInitializeExternalLink(): %ls", jseGetLastApiError());
    if (!LoadLibrary_All(context.link))
        throw Util::BaseException(L"Cannot load internal Ductus libraries");
    AddLibraries(context);
    const wchar_t* apiError = jseGetLastApiError();
    if (apiError && *apiError)
        throw Util::BaseException(L"Failed to initialize Ductus interpreter");
}

// A context bound between runs, with the libraries and commands it was bound with: one
// registered since is missing from it, and it is then given up.
struct PreparedContext {
    std::unique_ptr<ScriptContext> context;
    uint64_t libraries = 0;
    uint64_t commands = 0;
};
thread_local PreparedContext tPrepared;
// Whether tPrepared was touched yet. It is first touched once this thread's engine exists:
// a thread's objects end in the reverse order of their first use, and a prepared link must
// end before the engine that holds it (a worker died at exit otherwise).
thread_local bool tPreparedInUse = false;

} // namespace

void PrepareNextScriptEngine(std::initializer_list<const wchar_t*> membersAhead)
{
    if (tPreparedInUse && tPrepared.context)
        return;
    jsePrepareNextLink(kGlobalObjectName);
    tPreparedInUse = true;
    try {
        PreparedContext prepared{std::make_unique<ScriptContext>(), ScriptLibraryGeneration(), PipeCommandGeneration()};
        BindLink(*prepared.context);
        // Defining a library member runs nothing of a script: the realm is still one that
        // no script has seen.
        for (const wchar_t* name : membersAhead) {
            if (jseVariable member =
                    jseMemberInternal(prepared.context->link, nullptr, name, jseTypeUndefined, jseDontCreateMember))
                jseDestroyVariable(prepared.context->link, member);
        }
        tPrepared = std::move(prepared);
    } catch (...) {
        // Nothing is prepared: the run binds a context of its own and reports what fails.
    }
}

std::unique_ptr<ScriptContext> TakeScriptContext(const ScriptRequestView* request, Response* response,
                                                 const Util::VRL* requestUrl, bool mayBePrepared)
{
    PreparedContext prepared = tPreparedInUse ? std::exchange(tPrepared, PreparedContext{}) : PreparedContext{};
    if (!mayBePrepared || !prepared.context || prepared.libraries != ScriptLibraryGeneration() ||
        prepared.commands != PipeCommandGeneration())
        return std::make_unique<ScriptContext>(request, response, requestUrl);
    ScriptContext& context = *prepared.context;
    context.request = request;
    context.response = response;
    context.requestUrl = requestUrl;
    context.timeoutSeconds = ReadScriptTimeLimit(); // the properties may have changed since
    return std::move(prepared.context);
}

void InitScriptEngine(ScriptContext& context, ScriptDebugHook debugHook, ScriptPrintCallback printCallback)
{
    context.debugHook = debugHook;
    context.printCallback = printCallback;
    if (!context.link)
        BindLink(context);
}

// ---- Time limit ---------------------------------------------------------------------------

bool ScriptTimeLimitPassed(uint32_t timeoutSeconds, double elapsedSeconds)
{
    return timeoutSeconds != 0 && elapsedSeconds > static_cast<double>(timeoutSeconds);
}

double ScriptElapsedSeconds(const ScriptContext& context)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - context.startClock).count();
}

bool ScriptCheckTimeLimit(jseContext cx, ScriptContext& context)
{
    if (!ScriptTimeLimitPassed(context.timeoutSeconds, ScriptElapsedSeconds(context)))
        return false;
    ReportTimeout(cx, context);
    return true;
}

jsebool ScriptTimeoutCallback(jseContext cx)
{
    return Util::GuardValue<jsebool>(1, [&]() -> jsebool {
        ScriptContext* context = ScriptContextOf(cx);
        if (!context)
            return 1;
        if (context->debugHook)
            return AskDebugHook(cx, *context); // checks the limit itself
        if (ScriptCheckTimeLimit(cx, *context))
            return 0;
        return 1;
    });
}

void ScriptTimer::SetStatusWriter(StatusWriter writer) { gStatusWriter.store(writer); }

void ScriptTimer::Update(ScriptContext& context, bool reset, uint32_t seconds)
{
    if (reset)
        RestartClock(context);
    context.timeoutSeconds = seconds;
    ScheduleContinueQuery(context);
    StatusWriter writer = gStatusWriter.load();
    if (!writer)
        return;
    Log::Debug(L"%ls script timer. timeout=%u seconds", reset ? L"Resetting" : L"Updating", seconds);
    writer(reset, seconds);
}

// ---- File-access hook -------------------------------------------------------------------

void ScriptFileAccessHook(const wchar_t* path, int32_t modeCode, void* context)
{
    if (!path || !context)
        return;
    auto* run = static_cast<ScriptContext*>(context);
    const ScriptFileHook& hook = (modeCode == 1 || modeCode == 2) ? run->readHook : run->writeHook;
    if (!hook.function)
        return;
    Util::GuardValue<int>(0, [&] {
        try {
            hook.function(path, run, hook.hookData);
        } catch (const Util::BaseException& e) {
            Log::Error(L"%ls", e.GetMessageText());
        }
        return 0;
    });
}
