// The host's ready handler and the host's emergency kill of the workers: both exported
// (Exports.h) so that a service manager hears of readiness from the server itself,
// never by guessing from the outside.
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/server/Server.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/workers/ProcessMonitor.h"
#include "pixmill/server/workers/WorkerPool.h"

#include <mutex>
#include <string>

namespace {

// How long a killed worker's handler thread has to answer its client.
constexpr int32_t kAnswerAfterKillMs = 5000;

struct ReadyHandler {
    std::mutex lock;
    RenderhostReadyHandler handler = nullptr;
    void* context = nullptr;
};

ReadyHandler& Ready()
{
    static auto* ready = new ReadyHandler; // lives for the process, past static teardown
    return *ready;
}

std::wstring Setting(const wchar_t* key)
{
    const wchar_t* text = Props::GetString(nullptr, key);
    return text ? text : L"";
}

} // namespace

void SetServerReadyHandler(RenderhostReadyHandler handler, void* context)
{
    ReadyHandler& ready = Ready();
    std::lock_guard hold(ready.lock);
    ready.handler = handler;
    ready.context = context;
}

void AnnounceServerReady()
{
    ReadyHandler& ready = Ready();
    RenderhostReadyHandler handler = nullptr;
    void* context = nullptr;
    {
        std::lock_guard hold(ready.lock);
        handler = ready.handler;
        context = ready.context;
    }
    if (!handler)
        return;
    std::wstring address = Setting(L"local.MediaSocketBindAddress");
    if (address.empty())
        address = L"0.0.0.0";
    std::wstring log = Setting(L"paths.LogFilePath");
    if (!log.empty() && log.back() == L'+') // "+" also copies the log to standard output
        log.pop_back();
    const RenderhostReadyInfo info{address.c_str(), static_cast<int>(ServerListenPort()), GetWorkcellCount(),
                                   log.c_str()};
    handler(&info, context);
}

void KillServerWorkers()
{
    Util::GuardValue<int>(0, [] {
        ProcessMonitor& monitor = ProcessMonitor::Instance();
        for (uint32_t pid : monitor.Pids())
            monitor.Kill(pid, L"Request cancelled: the server is stopping.");
        // Each handler thread answers its client once it sees its worker gone; the host
        // ends the process right after this returns.
        WaitForWorkerThreads(kAnswerAfterKillMs);
        // What the workers' programs started (soffice.bin) is the server's now: it goes too.
        EndServerChildren();
        return 0;
    });
}
