// One run of a Ductus script: the engine link it runs on, its time limit, the handlers
// that receive its error reports, its request and response, flags and file-access hooks.
// A context lives on its runner's stack and belongs to one thread. Runners:
//   ScriptContext context;               // or ScriptContext context(request, response)
//   (set flags, hooks, printHandlers)
//   InitScriptEngine(context, debugHook, printCallback);
//   context.Interpret(text, sourceName);
//   context.TerminateLink();             // the destructor does it when a runner cannot
#pragma once

#include "pixmill/foundation/TextUtil.h"
#include "platform/jse/jse.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <stack>
#include <string>
#include <vector>

class ScriptRequestView;
struct PipeContext;
struct Response;
namespace Util {
class VRL;
}

// Receives every formatted error report of a run.
struct ScriptPrintHandler {
    void (*handler)(const wchar_t* report, void* hookData) = nullptr;
    void* hookData = nullptr;
};

// Called for a file the run read (readHook) or changed (writeHook) while dependencies
// are tracked.
struct ScriptFileHook {
    void (*function)(const wchar_t* path, struct ScriptContext* context, void* hookData) = nullptr;
    void* hookData = nullptr;
};

using ScriptDebugHook = jsebool (*)(jseContext cx);
using ScriptPrintCallback = void (*)(const wchar_t* text);
// Turns a pipe command's return value into a script value (null: no value).
using ScriptReturnTypeHandler = jseVariable (*)(jseContext cx, PipeContext* commandContext);

struct ScriptContext {
    // Flags of a run.
    static constexpr uint32_t kListPipeCalls = 0x1;
    static constexpr uint32_t kNoPipe = 0x2;
    static constexpr uint32_t kPipeErrorsOk = 0x10;
    static constexpr uint32_t kTrackDependencies = 0x20;
    // The process ends after this run: its engine is left to the process's end.
    static constexpr uint32_t kEndsWithProcess = 0x40;
    // The interpreted text is the runner's wrapper around the user's script (the request's
    // system script): a debugger shows only the scripts it loads.
    static constexpr uint32_t kWrapsUserScript = 0x80;

    // A run without request; the limit comes from global.MaximumExecutionTime.
    ScriptContext();
    // A request run; requestUrl is the request's parsed URL (null when none).
    ScriptContext(const ScriptRequestView* request, Response* response, const Util::VRL* requestUrl);
    // Terminates the link when the runner did not.
    ~ScriptContext();
    ScriptContext(const ScriptContext&) = delete;
    ScriptContext& operator=(const ScriptContext&) = delete;

    // Interprets one source text to its end on the calling thread. Errors of the script
    // reach the runner only through printHandlers and lastErrorText.
    void Interpret(const std::wstring& sourceText, const std::wstring& name);
    // Ends the engine link (and the engine's run) and clears link; nothing without one.
    void TerminateLink();

    std::vector<ScriptPrintHandler> printHandlers;
    std::wstring lastErrorText;
    // A report already handed to the print handlers that a nested interpretation
    // (loadScript) raises again in its caller: the caller's report that carries it is
    // not printed a second time.
    std::wstring passedOnReport;
    // The last name looked up on a Media object that it does not have, and where: a call
    // of it fails in the engine, and the error report then names the Media object.
    struct MissingMember {
        std::wstring name;
        std::wstring source;
        unsigned line = 0;
    } lastMediaMiss;
    ScriptDebugHook debugHook = nullptr;
    uint32_t timeoutSeconds = 0; // 0: no limit
    time_t startTime = 0;        // wall-clock seconds; the limit is measured from here
    ScriptPrintCallback printCallback = nullptr;
    jseContext link = nullptr;
    std::wstring sourceName;
    const ScriptRequestView* request = nullptr; // the server's Request, as scripts see it
    Response* response = nullptr;
    const Util::VRL* requestUrl = nullptr;
    std::map<std::wstring, ScriptReturnTypeHandler> returnTypeHandlers;
    uint32_t pipeMethodCount = 0;
    jseFunctionDescription* pipeMethodTable = nullptr; // malloc'ed, as is every row's name
    uint32_t flags = 0;
    std::set<std::wstring> readFiles;
    // "command\nparameter" of every unknown parameter name already warned about in this run.
    std::set<std::wstring, CuNoCaseLess> warnedParameters;
    // Request parameters the script asked for that the request URL lacks, in the order
    // first asked: a command given the null they read names them.
    std::vector<std::wstring> absentRequestParameters;
    ScriptFileHook readHook;
    ScriptFileHook writeHook;
    uint64_t contextId = 0;
    std::stack<uint32_t> timeoutStack;

    // The same moment as startTime on a steady clock: the limit is measured with it, so
    // a change of the wall clock neither ends a run early nor keeps it going.
    std::chrono::steady_clock::time_point startClock{};
};

// Binds the context to the engine: a link with the error printer, file finder, source
// loader and continue query, then every registered library in name order. Throws
// Util::BaseException; context.link may be set even then.
void InitScriptEngine(ScriptContext& context, ScriptDebugHook debugHook, ScriptPrintCallback printCallback);
// Makes the engine's part of this thread's next InitScriptEngine now: a fresh global
// object that no script has seen (and the engine's collection). For a thread that runs
// one script after another and has time between them, as a worker once it has answered.
void PrepareNextScriptEngine();

// The run's context from the engine link (its link data), or null.
ScriptContext* ScriptContextOf(jseContext cx);

// The engine's continue query: false (after the time-out report) once more than the
// limit has passed, else what the debug hook answers, else true.
jsebool ScriptTimeoutCallback(jseContext cx);

// Whether a run with this limit must stop after elapsedSeconds (strictly more than the
// limit; a limit of 0 never stops it).
bool ScriptTimeLimitPassed(uint32_t timeoutSeconds, double elapsedSeconds);
// Seconds since the context's start.
double ScriptElapsedSeconds(const ScriptContext& context);
// For pipe-command methods: raises the time-out as a script error when the run's limit
// has passed; answers whether it did.
bool ScriptCheckTimeLimit(jseContext cx, ScriptContext& context);

// The per-thread file-access hook installed while a run tracks dependencies: modes 1
// and 2 ("r", "r+") go to readHook, every other mode to writeHook.
void ScriptFileAccessHook(const wchar_t* path, int32_t modeCode, void* context);

// The limit a context starts with: global.MaximumExecutionTime read as an integer in
// base 0 (decimal, 0x hexadecimal, leading-zero octal, up to the first character that
// does not fit); missing or empty is 0, a negative value 0, a larger one than a 32-bit
// long holds 2147483647.
uint32_t ReadScriptTimeLimit();

namespace ScriptTimer {

// Writes the "scripttimer" message to the worker's parent; the server layer hands it
// over at its init. Without one (outside a worker) a timer update changes only the run.
using StatusWriter = void (*)(bool reset, uint32_t seconds);
void SetStatusWriter(StatusWriter writer);

// A new limit, optionally restarting the clock; also tells the watchdog when the
// continue query is next due. Throws what the status writer throws.
void Update(ScriptContext& context, bool reset, uint32_t seconds);

} // namespace ScriptTimer
