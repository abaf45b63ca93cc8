/*
 * Runs one request as a script on the calling thread and turns each failure into an error on the
 * response. RunRequestScript goes through RunInContext, which takes a script context, points its
 * print handler at the response, starts the engine and interprets a short generated source. Engine
 * errors are recorded there; whatever else is thrown is caught one level up. The debug hook and
 * print callback are shared by the whole process and read once per run, so a change does not reach
 * a run that has already read them.
 */
#include "pixmill/server/requests/RequestScript.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/script/Response.h"
#include "pixmill/server/requests/DependencyTracking.h"
#include "pixmill/server/requests/VRL.h"

#include <atomic>
#include <memory>

namespace {

std::atomic<ScriptDebugHook> gDebugHook{nullptr};
std::atomic<ScriptPrintCallback> gPrintCallback{nullptr};

// Every error report becomes the response's error, so the last one reported stands.
void ReportToResponse(const wchar_t* report, void* response)
{
    static_cast<Response*>(response)->SetError(L"%ls", report ? report : L"");
}

// The prefix must end its own line, because the #include is appended straight after it.
std::wstring RequestSource(const wchar_t* prefix)
{
    std::wstring source = L"_VL_InitContext();\n";
    if (prefix)
        source += prefix;
    source += L"#include \"sys:/executeScript.dct\"\n";
    return source;
}

// An error already on the response stands; the exception's text is used only when nothing was
// reported before it.
void RecordRunError(Response& response, const wchar_t* message)
{
    if (response.type != ResponseTypeError)
        response.SetError(L"%ls", message);
}

void RunInContext(const ScriptRequestView& request, const Util::VRL* requestUrl, Response& response,
                  const wchar_t* prefix)
{
    try {
        const ScriptDebugHook debugHook = gDebugHook.load();
        const std::unique_ptr<ScriptContext> run = TakeScriptContext(&request, &response, requestUrl, !debugHook);
        ScriptContext& context = *run;
        context.flags |= ScriptContext::kWrapsUserScript;
        if (DependencyTrackingOn())
            TrackDependencies(context);
        context.printHandlers.push_back({ReportToResponse, &response});
        const wchar_t* script = requestUrl ? requestUrl->GetPart(L"script") : nullptr;
        // The inner handler records a run's error while the context still exists. The outer one
        // covers taking and destroying the context, and since the first error stands, a failed
        // teardown cannot hide why the run failed.
        try {
            InitScriptEngine(context, debugHook, gPrintCallback.load());
            context.Interpret(RequestSource(prefix), script ? script : L"");
            context.TerminateLink();
        } catch (const Util::BaseException& e) {
            RecordRunError(response, e.GetMessageText());
        }
    } catch (const Util::BaseException& e) {
        RecordRunError(response, e.GetMessageText()); // destroying the context failed
    }
}

} // namespace

void RunRequestScript(const ScriptRequestView& request, const Util::VRL* requestUrl, Response& response,
                      const wchar_t* prefix)
{
    try {
        RunInContext(request, requestUrl, response, prefix);
    } catch (...) {
        // Anything but the engine's own errors (memory ran out ...): still an answer.
        Util::GuardValue<int>(0, [&] {
            // Setting the text may throw again, for example when memory is short, so it happens
            // inside the guard. It comes before the log line, which reads the text back from the
            // response.
            response.SetError(L"%ls", CuGetErrorText(kErrUnknownException));
            Log::Error(L"CallDuctus Failed: %ls", response.errorText.c_str());
            return 0;
        });
    }
}

void PrepareNextRequestScript()
{
    // In the order the run's source first uses them: the prelude's function and the
    // classes of req and resp, the worker's Batch, the system script's File.
    PrepareNextScriptEngine({L"_VL_InitContext", L"HttpRequest", L"HttpResponse", L"Batch", L"File"});
}

void SetProcessDebugHook(ScriptDebugHook hook) { gDebugHook.store(hook); }
void SetProcessPrintCallback(ScriptPrintCallback callback) { gPrintCallback.store(callback); }
