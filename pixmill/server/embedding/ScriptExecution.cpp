// The embedding interface's engine start and request runs: each statement of a run asks
// the host's callback whether the script may go on.
#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/server/InProcessRequest.h"
#include "pixmill/server/ProcessStart.h"
#include "pixmill/server/embedding/EmbeddingMemory.h"
#include "pixmill/server/embedding/HostPause.h"
#include "pixmill/server/requests/RequestScript.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>

namespace {

constexpr uint16_t kFailed = 0xffff;
constexpr int kScriptRunnerKind = 2; // devices register their formats and commands for it
const wchar_t kPreludeSource[] = L"no filename";
const wchar_t kStoppedByHost[] = L"The debugger stopped the script";

// The host answered 0 during the run on this thread.
thread_local bool tStoppedByHost = false;

// Plain atomics: the host sets its callback before a run, not during one, and the hook
// reads it before every statement.
std::atomic<HostDebugFunction> gHostFunction{nullptr};
std::atomic<void*> gHostData{nullptr};

struct StartState {
    std::mutex lock;
    bool started = false; // guarded by lock
};

StartState& Start()
{
    static auto* state = new StartState; // lives until the process ends
    return *state;
}

// The process's debug hook: hands each statement of a script's own sources to the host.
jsebool ExecuteVRLDebugCallback(jseContext cx)
{
    const HostDebugFunction function = gHostFunction.load(std::memory_order_acquire);
    if (!function)
        return 1;
    unsigned line = 0;
    const wchar_t* source = jseLocateSource(cx, &line);
    if (!source || std::wcscmp(source, kPreludeSource) == 0)
        return 1;
    // What the host asks during the pause may rewrite the engine's text, so the host reads a
    // copy; it is valid during the call only, so it lives on the stack unless it is long.
    wchar_t local[256];
    std::unique_ptr<wchar_t[]> longer;
    const size_t length = std::wcslen(source);
    wchar_t* copy = local;
    if (length >= std::size(local)) {
        longer = std::make_unique<wchar_t[]>(length + 1);
        copy = longer.get();
    }
    std::wmemcpy(copy, source, length + 1);
    int32_t answer = 1;
    {
        HostPause pause(cx);
        answer = function(cx, copy, line, gHostData.load(std::memory_order_acquire));
    }
    if (answer == 0)
        tStoppedByHost = true;
    return answer != 0;
}

void HandOut(wchar_t** out, const std::wstring& text)
{
    if (out)
        *out = EmbeddingText(text);
}

} // namespace

uint16_t Initialize(const wchar_t* propertiesPath)
{
    return Util::GuardValue<uint16_t>(kFailed, [&]() -> uint16_t {
        StartState& state = Start();
        std::lock_guard hold(state.lock);
        if (state.started)
            return 0;
        state.started = true;
        if (!DeviceHostApplicationNamed())
            OxSDK_SetApplicationName(L"Renderhost", kScriptRunnerKind);
        try {
            StartEmbedding(propertiesPath);
            return 0;
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Initialize failed with error %ls", e.GetMessageText());
            return kFailed;
        }
    });
}

int32_t SetCallback(HostDebugFunction function, void* data)
{
    gHostData.store(data, std::memory_order_release);
    gHostFunction.store(function, std::memory_order_release);
    return 0;
}

uint16_t ExecuteVRL(const wchar_t* url, wchar_t** resultPath, wchar_t** errorText)
{
    if (resultPath)
        *resultPath = nullptr;
    if (errorText)
        *errorText = nullptr;
    int result = kFailed;
    try {
        if (InsideHostCallback()) {
            HandOut(resultPath, L"");
            HandOut(errorText, L"ExecuteVRL cannot run a request from inside the debug callback");
            return kFailed;
        }
        SetProcessDebugHook(ExecuteVRLDebugCallback);
        Log::Debug(L"Executing %ls", url ? url : L"");
        std::wstring path;
        std::wstring error;
        tStoppedByHost = false;
        result = ExecuteVRLInProcess(url ? url : L"", path, error, false);
        if (tStoppedByHost) { // a stopped script failed, whatever it left behind
            result = kFailed;
            path.clear();
            if (error.empty())
                error = kStoppedByHost;
        }
        HandOut(resultPath, path);
        HandOut(errorText, error);
        return static_cast<uint16_t>(result);
    } catch (...) {
        Log::Severe(L"WOOPS!  I caught a nasty exception!");
        return static_cast<uint16_t>(result);
    }
}
