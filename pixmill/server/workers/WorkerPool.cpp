/*
 * Starts worker processes, accepts their connections and runs queued requests on them. A started
 * worker connects back and proves itself in a handshake; a detached handler thread then owns that
 * connection, pops requests of the worker's priority and dispatches them one at a time, while a
 * second connection carries status and timer reports. When a handler thread ends, the restart rule
 * may start a replacement before the thread gives up its hold on the request queue. Process ids,
 * launch tokens and timers go through ProcessMonitor, and the thread count lets shutdown wait for
 * handlers before the remaining workers are killed. InitWorkerPool must run before the server can
 * reach any of this through its commands and hooks.
 */
#include "pixmill/server/workers/WorkerPool.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/ProcessPriority.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/net/PersistentSocketClient.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTransfer.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/script/Response.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/batches/BatchManager.h"
#include "pixmill/server/requests/QueueElem.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestQueue.h"
#include "pixmill/server/workers/ProcessMonitor.h"
#include "pixmill/server/workers/ThreadRequestContext.h"
#include "pixmill/server/workers/WorkerLaunch.h"
#include "pixmill/server/workers/WorkerPoolHooks.h"
#include "pixmill/server/workers/WorkerProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

// An empty pop is also when an idle worker is checked, so this bounds how long the death of an
// idle worker can go unnoticed.
constexpr int kPopWaitMs = 5000;
constexpr int kStopPollMs = 1250;
constexpr int kStopWaitMs = 5000;
constexpr int kReplacementWaitMs = 30000;
constexpr int kSlaveWatchMs = 1000;

// Set on a handler thread that serves a slave host's worker: its process id names a
// process on another host, never one to signal here.
thread_local bool tServingSlave = false;

// ---- Settings -------------------------------------------------------------------------

std::wstring Setting(const wchar_t* key)
{
    const wchar_t* value = Props::GetString(nullptr, key);
    return value ? value : L"";
}

// A number in any C form (0x, leading 0); the default when missing or empty.
long SettingNumber(const wchar_t* key, long defaultValue)
{
    const std::wstring text = Setting(key);
    return text.empty() ? defaultValue : CuTextToLong32(text.c_str());
}

// A missing, zero or negative setting gives 0. Without the test, -1 would become a limit of
// 4294967295 seconds.
uint32_t MaximumExecutionTime()
{
    const long seconds = SettingNumber(L"global.MaximumExecutionTime", 0);
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 0u;
}

bool MapPriorities()
{
    const std::wstring text = Setting(L"local.WorkcellMapPriorities");
    // Mapping is on by default. Once the setting has text, only "true" in any letter case keeps it
    // on, so "1" or "yes" turns it off.
    return text.empty() || CuCompareNoCase(text.c_str(), L"true") == 0;
}

// A smaller element priority means a more favoured process: 0 gives "high", 1 to 4 "normal", 5 and
// 6 "low", and 7 upwards "lowest". A request of priority 5 therefore runs at "low".
const wchar_t* OsPriorityName(int32_t elementPriority)
{
    if (elementPriority <= 0)
        return L"high";
    if (elementPriority <= 4)
        return L"normal";
    if (elementPriority <= 6)
        return L"low";
    return L"lowest";
}

// ---- The pool's threads ---------------------------------------------------------------

struct PoolThreads {
    // Guards the count and pairs with the condition variable; the count changes under it, so a
    // waiter cannot miss the last thread's end between its test and its wait.
    Util::PlainMutex lock;
    std::condition_variable ended;
    int running GUARDED_BY(lock) = 0;
};

PoolThreads& Threads()
{
    static PoolThreads* threads = new PoolThreads; // lives for the process, past static teardown
    return *threads;
}

// Counts a pool thread for WaitForWorkerThreads while it runs.
class PoolThreadScope {
public:
    PoolThreadScope()
    {
        Util::PlainLock hold(Threads().lock);
        ++Threads().running;
    }
    ~PoolThreadScope()
    {
        Util::PlainLock hold(Threads().lock);
        --Threads().running;
        Threads().ended.notify_all();
    }
};

// ---- Messages -------------------------------------------------------------------------

std::wstring Text(const Util::MessageSink& message, const wchar_t* name, const wchar_t* missing = L"")
{
    const Util::MessageEntry* entry = message.GetEntry(name);
    return entry ? entry->GetText() : std::wstring(missing);
}

// The default applies only when the entry is absent. An entry that is present but empty still goes
// through the conversion, unlike an empty setting in SettingNumber.
long Number(const Util::MessageSink& message, const wchar_t* name, long missing)
{
    const Util::MessageEntry* entry = message.GetEntry(name);
    return entry ? CuTextToLong32(entry->GetText().c_str()) : missing;
}

// ---- A worker's identity --------------------------------------------------------------

struct WorkerIdentity {
    // As the peer stated it. For a local worker the launch token confirms it; for a slave it
    // belongs to another host and must not reach ProcessMonitor.
    uint32_t pid = 0;
    int32_t priority = 5;
    // Whether the handshake carried a priority at all. The default of 5 is enough to serve with,
    // but Restarts refuses to start a replacement on a guess.
    bool priorityRead = false;
    bool noRestart = false;
    bool slave = false; // presented the slave secret: never signalled, not restarted here
};

// With no secret configured no peer can pass as a slave, whatever it presents.
bool IsSlaveSecret(const std::wstring& presented)
{
    const std::wstring secret = SlaveWorkerSecret();
    return !secret.empty() && TokensEqual(presented, secret);
}

// ---- Serving one worker ---------------------------------------------------------------

class HandlerThread {
public:
    // The connection is borrowed: MediaHandlerThread owns it and must keep it open until Run has
    // returned. The identity is copied.
    HandlerThread(Util::BufferedSocket& connection, const WorkerIdentity& worker)
        : m_connection(connection), m_worker(worker)
    {
    }
    // Leaves the request queue held (holdsQueue) for the restart rule to release.
    void Run(bool& holdsQueue);

private:
    bool WorkerAlive();
    void SetOsPriority(const QueueElem& element);
    void Serve(std::unique_ptr<QueueElem> element);
    void StopWorker();

    Util::BufferedSocket& m_connection;
    WorkerIdentity m_worker;
    // In seconds, read once when Run starts, so a changed setting reaches handler threads started
    // later and not this one.
    uint32_t m_limit = 0;
    // Ends the loop in Run and skips StopWorker, since a lost worker can neither read a stop
    // message nor be waited for usefully.
    bool m_died = false;
};

// A slave's process cannot be looked up on this host, so a closed connection is the one sign of
// its end. A local worker is judged by its process, even if its socket still looks open.
bool HandlerThread::WorkerAlive()
{
    if (m_worker.slave)
        return !m_connection.GetSocket().PeerHasClosed();
    return ProcessMonitor::Instance().IsRunning(m_worker.pid);
}

void HandlerThread::SetOsPriority(const QueueElem& element)
{
    const int32_t priority = element.GetPriority();
    // A slave's pid would name some unrelated process here, so its OS priority is left alone even
    // when mapping is on.
    if (m_worker.slave || !MapPriorities()) {
        Log::Debug(L"JP: (%u)Processing job with priority %d on thread with priority %d", element.GetSequenceNumber(),
                   priority, m_worker.priority);
        return;
    }
    const wchar_t* name = OsPriorityName(priority);
    Log::Debug(L"JP: (%u)Processing job with priority %d on thread with priority %d using OS priority %ls",
               element.GetSequenceNumber(), priority, m_worker.priority, name);
    // A refusal or an exception is only logged: the request still runs, at whatever OS priority
    // the worker has.
    try {
        // Listing the worker's threads in /proc and setting each is most of a trivial
        // request's dispatch; a worker already at the priority is left as it is.
        if (CuProcessHasOSPriority(static_cast<int>(m_worker.pid), name))
            return;
        if (!CuSetProcessOSPriority(static_cast<int>(m_worker.pid), name))
            Log::Warning(L"PP: The system refused OS priority %ls for process %u", name, m_worker.pid);
    } catch (const Util::BaseException& error) {
        Log::Warning(L"PP: OS priority %ls for process %u: %ls", name, m_worker.pid, error.GetMessageText());
    }
}

// Takes ownership of the element and gives it one of four ends: back to the request queue when the
// worker is already dead, finished with its response, on to the lock queue when unfinished, or
// destroyed after an exception or at server stop.
void HandlerThread::Serve(std::unique_ptr<QueueElem> element)
{
    // A worker that ended since the last request would fail this one without running it:
    // the element goes back to the queue for another worker, this thread ends and the
    // worker is replaced.
    if (!WorkerAlive()) {
        Log::Debug(L"PP: Process %ld DIED", static_cast<long>(m_worker.pid));
        m_died = true;
        RequestQueue::Push(std::move(element));
        return;
    }
    SetOsPriority(*element);
    // The shared pointer keeps the record valid through the whole request, even if another thread
    // removes it from the list meanwhile.
    std::shared_ptr<ThreadStatus> status = FindThreadStatus(m_worker.pid);
    if (status) {
        const Request* request = element->GetRequest();
        // The client name is shown only when the request has a URL; otherwise the record is marked
        // as executing with no client.
        status->SetExecuting(request && request->requestUrl ? request->requestUrl->GetParam(L"client") : nullptr);
    }
    // Armed before the request is sent, so time the worker spends on it counts from the start.
    if (!m_worker.slave)
        ProcessMonitor::Instance().SetTimer(m_worker.pid, true, m_limit);
    WorkerDispatchInfo info;
    info.workerConnection = &m_connection;
    info.workerProcessId = m_worker.pid;
    try {
        element->Process(&info);
    } catch (const Util::BaseException& error) {
        Log::Severe(L"%ls", error.GetMessageText());
        element.reset(); // answers a waiting client with the cancel text
    }
    // Reached after the catch as well, so a request that failed leaves no timer running against a
    // worker that is idle again.
    if (!m_worker.slave)
        ProcessMonitor::Instance().ClearTimer(m_worker.pid);
    if (status)
        status->SetIdle();
    // Empty here means that Process threw and the element was already destroyed; the worker is
    // kept for the next request.
    if (!element)
        return;
    if (element->IsFinished()) {
        // DispatchToWorker cannot reach this object, so it reports a lost worker through the
        // response type. Setting the flag here ends the loop and leads to the replacement.
        m_died = element->GetResponse().type == ResponseTypeWorkerLost;
        return;
    }
    if (ServerStopping())
        return;
    Log::Debug(L"JQ: (%lu)Pushing job onto lock queue", static_cast<unsigned long>(element->GetSequenceNumber()));
    LockQueue::Push(std::move(element));
}

// Asks the worker to end, gives it time and then kills it. A stop message that cannot be sent is
// logged and the waiting goes on, so a local worker with a broken connection is still brought
// down.
void HandlerThread::StopWorker()
{
    Log::Debug(L"PP: Sending quit message to process %ld", static_cast<long>(m_worker.pid));
    try {
        Util::MessageSource stop(&m_connection, kMsgStop);
        stop.End();
    } catch (const Util::BaseException& error) {
        Log::Error(L"Failed to send exit message to process %ld: %ls", static_cast<long>(m_worker.pid),
                   error.GetMessageText());
    }
    if (m_worker.slave)
        return; // its own host ends it; the connection closes when this thread ends
    Log::Debug(L"PP: Waiting for death of process %ld", static_cast<long>(m_worker.pid));
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    // Counts the waits, not the clock: with 5000 and 1250 there are at most four, at 0, 1250, 2500
    // and 3750, and the loop ends earlier once the process is gone.
    for (int waited = 0; waited < kStopWaitMs && monitor.IsRunning(m_worker.pid); waited += kStopPollMs)
        monitor.WaitForExit(m_worker.pid, kStopPollMs);
    if (monitor.Kill(m_worker.pid))
        Log::Debug(L"PP: Force killed process %ld", static_cast<long>(m_worker.pid));
}

// Serves requests until the server stops or the worker is lost, then takes the worker down and
// clears its records. The queue hold is left in place on purpose, because RestartRule must keep it
// while a replacement comes up.
void HandlerThread::Run(bool& holdsQueue)
{
    tServingSlave = m_worker.slave;
    RequestQueue::RegisterPriority(m_worker.priority);
    // Set only after the registration returned: if that throws, the caller must not release a hold
    // that was never taken.
    holdsQueue = true;
    // This record is what WaitForReplacement looks for, so it must follow the registration above.
    // The old thread then lets go of the queue only when this thread already holds it.
    AddThreadStatus(std::make_shared<ThreadStatus>(m_worker.pid, static_cast<uint32_t>(m_worker.priority)));
    Log::Debug(L"PP: Started handler thread for process %ld", static_cast<long>(m_worker.pid));
    m_limit = MaximumExecutionTime();
    while (!ServerStopping() && !m_died) {
        std::unique_ptr<QueueElem> element = RequestQueue::Pop(m_worker.priority, kPopWaitMs);
        // Tested again because the pop may have waited for seconds, and no new request should be
        // started once the server is stopping.
        if (ServerStopping())
            break; // a popped element answers its client as it goes
        if (!element) {
            if (!WorkerAlive()) {
                Log::Debug(L"PP: Process %ld DIED", static_cast<long>(m_worker.pid));
                m_died = true;
            }
            continue;
        }
        Serve(std::move(element));
    }
    if (!m_died)
        StopWorker();
    // Must come before the process is reaped below: after that the system may reuse the pid, and
    // the record removed could belong to a new worker.
    RemoveThreadStatus(m_worker.pid);
    if (!m_worker.slave)
        ProcessMonitor::Instance().Remove(m_worker.pid); // kills what is left of its group and reaps it
    // Closes the connection to the system monitor if this thread opened one for a report.
    SetThreadRequestContext(nullptr);
    Log::Debug(L"PP: Exiting handler thread for process %ld", static_cast<long>(m_worker.pid));
}

// Until the replacement serves (its handler thread registered), it has ended, the server
// stops or the wait runs out.
void WaitForReplacement(uint32_t pid)
{
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplacementWaitMs);
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    while (!ServerStopping() && std::chrono::steady_clock::now() < until && !FindThreadStatus(pid) &&
           monitor.IsRunning(pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A server stop, the worker's own no-restart wish and a slave identity each rule out a
// replacement. A slave's replacement is the task of the host that started it.
bool Restarts(const WorkerIdentity& worker)
{
    if (!worker.priorityRead) {
        Log::Severe(L"Failed to get thread priority from child. Restart is not possible");
        return false;
    }
    return !ServerStopping() && !worker.noRestart && !worker.slave;
}

// The ended handler thread keeps holding the request queue until its replacement serves:
// with the last worker of its priority restarting, the requests it would take wait for
// the replacement rather than going to workers of other priorities (and, where the server
// does not hold the queue, the queue would go away and refuse them).
void RestartRule(const WorkerIdentity& worker, bool holdsQueue)
{
    if (Restarts(worker)) {
        const uint32_t pid = StartWorkerProcess(worker.priority, nullptr);
        // A pid of 0 means that no process was started; waiting would gain nothing, so the queue
        // is released at once.
        if (pid != 0 && holdsQueue)
            WaitForReplacement(pid);
    }
    // Balances the registration made in Run, and is skipped when Run failed before taking it.
    if (holdsQueue)
        RequestQueue::Release(worker.priority);
}

void MediaHandlerThread(std::unique_ptr<Util::BufferedSocket> connection, WorkerIdentity worker)
{
    // Declared first and so destroyed last: the thread counts as running until RestartRule is
    // done, and WaitForWorkerThreads does not return while a replacement is still being started,
    // unless its time runs out.
    PoolThreadScope counted;
    bool holdsQueue = false;
    try {
        HandlerThread handler(*connection, worker);
        handler.Run(holdsQueue);
    } catch (...) {
        // An exception leaving a thread's function would end the whole server through
        // std::terminate. After this catch the restart rule still runs, so the queue hold is
        // released.
        Log::Severe(L"Caught unhandled exception!");
    }
    // Closed before the restart rule, which may wait up to 30 seconds; a slave's worker should see
    // its connection end without that delay.
    connection.reset();
    RestartRule(worker, holdsQueue);
}

// ---- Status reports -------------------------------------------------------------------

void ReportJobStatus(const Util::MessageSink& message, uint32_t pid)
{
    const long batchId = Number(message, L"batchid", 0);
    // A missing entry and an empty one differ for the thread record, which gets null or empty
    // text; the batch job gets empty text in both cases.
    const Util::MessageEntry* status = message.GetEntry(L"status");
    const std::wstring text = status ? status->GetText() : std::wstring();
    // A pid of 0 leaves the thread records alone, but text for a batch job is still passed on
    // below.
    if (pid != 0) {
        if (std::shared_ptr<ThreadStatus> record = FindThreadStatus(pid))
            record->SetStatus(status ? text.c_str() : nullptr);
    }
    if (batchId != 0)
        RequireBatchManager().SetJobText(static_cast<uint32_t>(batchId),
                                         static_cast<uint32_t>(Number(message, L"jobid", 0)), text);
}

// Reports of a local worker name its own pid: a pid in the message that differs is not
// believed. A slave worker's pid is taken as sent.
uint32_t ReportedPid(const Util::MessageSink& message, uint32_t authenticatedPid)
{
    const uint32_t sent = static_cast<uint32_t>(Number(message, L"pid", 0));
    // With an authenticated pid of 812, a report that says 900 yields 0 and one that says 812
    // yields 812. An authenticated pid of 0 marks a slave connection, where 900 is returned as
    // sent.
    return authenticatedPid != 0 && sent != authenticatedPid ? 0u : sent;
}

void WorkerStatusThread(std::unique_ptr<Util::BufferedSocket> connection, uint32_t pid)
{
    PoolThreadScope counted;
    try {
        for (;;) {
            // Constructing the sink reads the next message, so the thread rests here between
            // reports and leaves by the exception thrown when the connection ends.
            Util::MessageSink message(connection.get(), nullptr);
            const std::wstring& name = message.GetName();
            if (name == kMsgJobStatus) {
                ReportJobStatus(message, ReportedPid(message, pid));
            } else if (name == kMsgScriptTimer) {
                const uint32_t reported = ReportedPid(message, pid);
                // The second test keeps slave reports out: their pids mean nothing to this host's
                // monitor.
                if (reported != 0 && pid != 0)
                    ProcessMonitor::Instance().SetTimer(reported, Number(message, L"reset", 0) != 0,
                                                        static_cast<uint32_t>(Number(message, L"exectime", 0)));
            } else {
                Log::Severe(L"Unknown handler status command");
                return;
            }
        }
    } catch (const Util::BaseException& error) {
        // This text marks the ordinary end of the connection and is not worth a log entry. The
        // comparison is on the exact wording, so it has to change together with the text thrown by
        // the stream code.
        if (std::wcscmp(error.GetMessageText(), L"Could not read from stream") != 0)
            Log::Severe(L"remoteHandlerStatusThread exiting - exception: %ls", error.GetMessageText());
    } catch (...) {
        Log::Severe(L"Caught unhandled exception - remoteHandlerStatusThread exiting!");
    }
}

// ---- The handshake --------------------------------------------------------------------

// Whether the peer is a worker this server may serve: a local worker's launch token for
// its own process id, or the slave secret.
bool Authenticate(const Util::MessageSink& init, WorkerIdentity& worker)
{
    const std::wstring token = Text(init, kKeyWorkerToken);
    // The local token is tried first, with the use Request; the status connection of the same
    // worker claims the same token with the use Status. Without a pid there is nothing to match a
    // launch token against, and only the slave secret can succeed.
    if (worker.pid != 0 && ProcessMonitor::Instance().ClaimToken(token, worker.pid, ProcessMonitor::TokenUse::Request))
        return true;
    if (IsSlaveSecret(token)) {
        worker.slave = true;
        return true;
    }
    return false;
}

// Sends the worker its parent's process id and, when it asked for them, the server's properties.
void AnswerHandshake(Util::BufferedSocket& connection, bool withProperties)
{
    Util::MessageSource answer(&connection, kMsgInitExecutor);
    if (withProperties) {
        Util::MemStream properties(Util::MemStream::ModeReadWrite, 0);
        const int failed = Props::SerializeTo(&properties);
        if (failed != 0) {
            Log::Severe(L"Failed to serialize props (%ld)", static_cast<long>(failed));
            // The message is completed even on failure, so the peer does not wait for the rest of
            // it. The exception then makes WorkerHandshake fail and the connection close.
            answer.End();
            throw Util::BaseException(L"Failed to serialize props (%ld)", static_cast<long>(failed));
        }
        answer.AddBlobParam(kKeyProperties, properties.GetData(), static_cast<size_t>(properties.GetSize()));
    }
    // Always sent: a worker without its parent's id would take the parent for dead.
    answer.AddTextParam(kKeyParentProcessId, std::to_wstring(static_cast<unsigned long>(getpid())).c_str());
    answer.End();
}

// ---- A slave host's own workers -------------------------------------------------------

// On a slave host the workers serve another server, which never signals them; this host
// started them, so it replaces one that ends and kills the rest when it stops.
struct SlaveWorkers {
    Util::PlainMutex lock;
    // Holds what is needed to start the same worker again, since nothing else here remembers the
    // priority and host of a process that has ended.
    std::map<uint32_t, std::pair<int32_t, std::wstring>> running GUARDED_BY(lock); // pid -> priority, host
    // True while the single watcher thread runs; it is tested and set under the lock, so two
    // launches at once cannot start two watchers.
    bool watching GUARDED_BY(lock) = false;
};

SlaveWorkers& Slaves()
{
    static SlaveWorkers* slaves = new SlaveWorkers; // lives for the process, past static teardown
    return *slaves;
}

void WatchSlaveWorkers()
{
    PoolThreadScope counted;
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    while (!ServerStopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlaveWatchMs));
        // Ended workers are collected under the lock and restarted after it is released, because
        // StartWorkerProcess calls WatchSlaveWorker, which takes the same lock.
        std::vector<std::pair<int32_t, std::wstring>> ended;
        {
            Util::PlainLock hold(Slaves().lock);
            for (auto at = Slaves().running.begin(); at != Slaves().running.end();) {
                if (monitor.IsRunning(at->first)) {
                    ++at;
                    continue;
                }
                Log::Debug(L"PP: Process %ld DIED", static_cast<long>(at->first));
                monitor.Remove(at->first);
                ended.push_back(at->second);
                // erase returns the next entry, so the loop must not advance the iterator on this
                // path.
                at = Slaves().running.erase(at);
            }
        }
        for (const auto& [priority, host] : ended) {
            // Tested for each worker, so a stop that arrives between two launches prevents the
            // second.
            if (!ServerStopping())
                StartWorkerProcess(priority, host.c_str());
        }
    }
    Util::PlainLock hold(Slaves().lock);
    Slaves().watching = false;
}

void WatchSlaveWorker(uint32_t pid, int32_t priority, const std::wstring& host)
{
    Util::PlainLock hold(Slaves().lock);
    // Overwrites an entry left under a reused pid. The watcher sees the new entry on its next
    // pass, about a second later at most while no launch delays it.
    Slaves().running[pid] = {priority, host};
    if (Slaves().watching)
        return;
    Slaves().watching = true;
    std::thread(WatchSlaveWorkers).detach();
}

} // namespace

// ---- Starting a worker ----------------------------------------------------------------

// The listener's one address when it has one; otherwise local.RenderhostHostIP, then the
// loopback address.
std::wstring WorkerTargetHost()
{
    const std::wstring self = ServerSelfAddress();
    if (self != L"127.0.0.1")
        return self;
    const std::wstring configured = Setting(L"local.RenderhostHostIP");
    // At this point self is the loopback address, so it doubles as the last fallback.
    return configured.empty() ? self : configured;
}

std::wstring SlaveWorkerSecret() { return Setting(L"global.SlaveWorkerSecret"); }

// Lets a caller fail early with an exception; StartWorkerProcess itself only logs the missing
// secret and returns 0.
void RequireSlaveWorkerSecret()
{
    if (SlaveWorkerSecret().empty())
        throw Util::BaseException(L"Slave workers need global.SlaveWorkerSecret, the secret the master expects");
}

namespace {

// Atomic because workers are launched from several threads while the source may be set or cleared.
// Null means no prefix.
std::atomic<const std::string& (*)()> gCommandPrefixSource{nullptr};

} // namespace

void SetWorkerCommandPrefixSource(const std::string& (*source)()) { gCommandPrefixSource.store(source); }

std::vector<std::string> WorkerCommandLine(int32_t priority, const std::wstring& host)
{
    // The port really listened on wins over the configured one, since the worker has to connect
    // back to it.
    const long port = ServerListenPort() ? ServerListenPort() : SettingNumber(L"local.MediaSocketPort", 9877);
    std::wstring logFile = Setting(L"paths.LogFilePath");
    if (logFile.empty())
        logFile = L"../../logs/process.log";
    CountedPtr<Log::Logger> logger = Log::GetGlobalLogger();
    const int32_t level = logger ? logger->GetMask() : 0;
    // Loaded once, so the null test and the call below use the same pointer even if it is replaced
    // in between.
    const auto prefixSource = gCommandPrefixSource.load();
    std::vector<std::string> line = SplitCommandPrefix(prefixSource ? prefixSource() : std::string());
    line.push_back(WorkerProgramPath());
    for (const std::string& word :
         {std::string("-H"), CuWideToUtf8String(host), std::string("-P"), std::to_string(port), std::string("-p"),
          std::to_string(priority), std::string("-l"), CuWideToUtf8String(logFile), std::string("-L"),
          std::to_string(level)})
        line.push_back(word);
    return line;
}

// Returns the new process id, or 0 after logging why nothing was started. A non-empty host makes
// it a slave worker, which connects to that host, presents the shared secret and is watched here;
// otherwise it gets a fresh launch token and connects to this server.
uint32_t StartWorkerProcess(int32_t priority, const wchar_t* host)
{
    const std::wstring target = host && *host ? std::wstring(host) : WorkerTargetHost();
    const std::vector<std::string> line = WorkerCommandLine(priority, target);
    // The joined line is for the log only; the process is started from the separate words. The
    // token is not among them, so it does not reach the log.
    std::string shown;
    for (const std::string& word : line)
        shown += (shown.empty() ? "" : " ") + word;
    Log::Debug(L"PP: Launching process with command %ls", CuUtf8ToWideString(shown).c_str());
    const bool slave = host && *host;
    const std::string token = slave ? CuWideToUtf8String(SlaveWorkerSecret()) : MakeWorkerToken();
    // A generated token has 64 characters, so an empty one can only be the slave secret that is
    // not configured.
    if (token.empty()) {
        Log::Severe(L"PP: global.SlaveWorkerSecret is not set; no slave worker is started");
        return 0;
    }
    int error = 0;
    std::shared_ptr<WorkerHandle> worker = WorkerHandle::Spawn(line, {}, error, token);
    if (!worker) {
        Log::Severe(L"PP: Failed to create media handler process (%ld)", static_cast<long>(error));
        return 0;
    }
    // Read now because the handle is moved into the monitor below.
    const uint32_t pid = worker->Pid();
    Log::Debug(L"PP: Launched process %lu", static_cast<unsigned long>(pid));
    // A slave worker's secret is not a launch token: it is never claimed here.
    ProcessMonitor::Instance().Add(std::move(worker), slave ? std::wstring() : CuUtf8ToWideString(token));
    // Done after the monitor has the handle, since the watcher asks the monitor whether this pid
    // still runs.
    if (slave)
        WatchSlaveWorker(pid, priority, host);
    return pid;
}

// ---- Commands -------------------------------------------------------------------------

namespace {

// Reads the peer's "InitExecutor", checks its token and answers it. The handshake has
// a deadline of its own, the read time-out from "MediaHandler" on: a peer that announced
// a worker and then stalls is closed instead of holding a reader thread.
bool WorkerHandshake(DispatchContext& context, WorkerIdentity& worker)
{
    if (ClientSocketControl* socket = ClientControlOf(*context.connection))
        socket->ArmDeadline();
    try {
        Util::MessageSink init(context.connection, nullptr);
        if (init.GetName() != kMsgInitExecutor) {
            Log::Severe(L"Invalid media handler command");
            return false;
        }
        // The fields are read before the token is checked, because the check needs the pid and the
        // refusal is logged with it. Nothing else acts on them until it has passed.
        const bool withProperties = Number(init, kKeyProperties, 0) != 0;
        worker.pid = static_cast<uint32_t>(Number(init, kKeyProcessId, 0));
        worker.priorityRead = init.GetEntry(kKeyPriority) != nullptr;
        worker.priority = static_cast<int32_t>(Number(init, kKeyPriority, 5));
        worker.noRestart = Number(init, kKeyNoRestart, 0) != 0;
        // Comes before any answer, as the answer can carry all of the server's properties.
        if (!Authenticate(init, worker)) {
            Log::Warning(L"PP: Refused a worker handshake without a valid token (process %lu)",
                         static_cast<unsigned long>(worker.pid));
            return false;
        }
        // Caught separately from the outer block so that the log tells a failed answer from a
        // message that could not be read.
        try {
            AnswerHandshake(*context.connection, withProperties);
        } catch (const Util::BaseException& error) {
            Log::Severe(L"Failed to send properties: %ls", error.GetMessageText());
            return false;
        }
    } catch (const Util::BaseException& error) {
        Log::Severe(L"Process failed to initialize %ld: %ls", static_cast<long>(worker.pid), error.GetMessageText());
        return false;
    }
    return true;
}

} // namespace

// Returns 1 on every path; a refused worker is told to the caller through the close flag.
int MediaHandlerCommand(DispatchContext& context)
{
    WorkerIdentity worker;
    if (!WorkerHandshake(context, worker)) {
        // What follows on the connection can no longer be read as messages.
        if (context.closeFlag)
            *context.closeFlag = true;
        return 1;
    }
    // Moves the socket out of the reader's hands, so from here the handler thread alone reads it
    // and closes it.
    std::unique_ptr<Util::BufferedSocket> connection = context.TakeConnection();
    if (!connection)
        return 1;
    std::thread(MediaHandlerThread, std::move(connection), worker).detach();
    return 1;
}

int MediaHandlerStatusCommand(DispatchContext& context)
{
    const std::wstring token = Text(*context.message, kKeyWorkerToken);
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    // This command has no handshake and states no pid to check, so the pid is looked up from the
    // token in the message itself.
    const uint32_t pid = token.empty() ? 0u : monitor.PidOfToken(token);
    const bool local = pid != 0 && monitor.ClaimToken(token, pid, ProcessMonitor::TokenUse::Status);
    if (!local && !IsSlaveSecret(token)) {
        Log::Warning(L"PP: Refused a worker status connection without a valid token");
        return 1;
    }
    std::unique_ptr<Util::BufferedSocket> connection = context.TakeConnection();
    if (!connection)
        return 1;
    // A slave is passed on as 0, which makes the thread take its pids as sent and ignore its timer
    // reports.
    std::thread(WorkerStatusThread, std::move(connection), local ? pid : 0u).detach();
    return 1;
}

// ---- One request on a worker ----------------------------------------------------------

namespace {

void SendGetRequest(const Request& request, const WorkerDispatchInfo& info)
{
    Util::MemStream blob(Util::MemStream::ModeReadWrite, 0);
    // The request is serialised before the message is begun, so a failure here leaves no
    // half-written message on the worker's connection.
    WriteRequestBlob(blob, request);
    Util::MessageSource message(info.workerConnection, kMsgGetRequest);
    message.AddTextParam(kKeyReqId, std::to_wstring(info.sequenceNumber).c_str());
    if (info.batchId != 0) {
        message.AddTextParam(kKeyBatchIdParam, std::to_wstring(info.batchId).c_str());
        message.AddTextParam(kKeyBatchTemp, info.hasBatchTempFolder ? info.batchTempFolder.c_str() : L"");
    }
    // Asks for the response's bytes only when a client waits for them; ForwardToClient throws if
    // they are then missing.
    if (info.clientConnection)
        message.AddTextParam(kKeySerializeResp, L"1");
    message.AddBlobParam(kKeyRequest, blob.GetData(), static_cast<size_t>(blob.GetSize()));
    message.End();
}

void ForwardToClient(const Util::MessageSink& reply, const WorkerDispatchInfo& info)
{
    const Util::MessageEntry* blob = reply.GetEntry(kKeyResponse);
    // Thrown into DispatchToWorker, where a reply without the promised bytes counts as a lost
    // worker.
    if (!blob || blob->IsText())
        throw Util::BaseException(L"Client response was missing from child's reply");
    Util::MemStream bytes(blob->GetData(), static_cast<size_t>(blob->GetSize()));
    Response forwarded(bytes);
    // A client that has gone away is only logged. If this exception escaped, DispatchToWorker
    // would kill a healthy worker for it.
    try {
        SendReply(info.sequenceNumber, forwarded, *info.clientConnection);
    } catch (const Util::BaseException& error) {
        Log::Error(L"PP: (%lu) Unable to respond to client: %ls", static_cast<unsigned long>(info.sequenceNumber),
                   error.GetMessageText());
    }
}

// Turns a broken exchange into an error response. The worker is killed even if it still runs,
// because after a failed read or write the two sides may no longer agree on where the next message
// starts.
void WorkerLost(Response& response, const WorkerDispatchInfo& info, const wchar_t* why)
{
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    if (!tServingSlave)
        monitor.Kill(info.workerProcessId);
    Log::Error(L"PP: (%lu) Child Died!: %ls", static_cast<unsigned long>(info.sequenceNumber), why);
    // The monitor may know why the process ended, and that text is preferred over the general one.
    // It knows nothing of a slave's process, so it is not asked.
    std::wstring reason = tServingSlave ? std::wstring() : monitor.Reason(info.workerProcessId);
    if (reason.empty())
        reason = L"Child process terminated prematurely";
    // Passed as an argument and not as the format, so a percent sign in the reason stays plain
    // text.
    response.SetError(L"%ls", reason.c_str());
    response.type = ResponseTypeWorkerLost;
}

} // namespace

// Sends one request and blocks until its reply is read. The response type tells the caller the
// outcome: handled, failed with an error from a worker that stays usable, or worker lost. A
// BaseException from any step counts as the last.
void DispatchToWorker(Request& request, Response& response, WorkerDispatchInfo& info)
{
    Log::Debug(L"PP: (%lu)Dispatching request to (%lu)", static_cast<unsigned long>(info.sequenceNumber),
               static_cast<unsigned long>(info.workerProcessId));
    try {
        SendGetRequest(request, info);
        Util::MessageSink reply(info.workerConnection, nullptr);
        if (reply.GetName() != kMsgReply)
            throw Util::BaseException(L"Invalid child response command %ls", reply.GetName().c_str());
        if (info.clientConnection)
            ForwardToClient(reply, info);
        if (const Util::MessageEntry* error = reply.GetEntry(kKeyResponseError)) {
            response.SetError(L"%ls", error->GetText().c_str());
            response.type = ResponseTypeWorkerError;
        } else {
            response.type = ResponseTypeProcessHandled;
        }
    } catch (const Util::BaseException& error) {
        WorkerLost(response, info, error.GetMessageText());
    }
    Log::Debug(L"PP: (%lu)Dispatch finished with response type (%ld)", static_cast<unsigned long>(info.sequenceNumber),
               static_cast<long>(response.type));
}

// ---- The pool's life ------------------------------------------------------------------

namespace {

void MonitorPass(uint64_t workingSetLimit)
{
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    // Set before the check so that this pass already applies the current limit.
    monitor.SetMaximumWorkingSet(workingSetLimit);
    monitor.Check();
    // Requests wait for a worker to serve them, but not past their time limit when none does.
    RequestQueue::RefuseUnserved(MaximumExecutionTime());
}

// Every handler thread stops its worker; what still runs afterwards (a worker that never
// connected, a slave host's workers) is killed with its group and reaped.
void StopWorkers(int32_t waitMs)
{
    // Handler threads get their chance first, because they send the stop message and reap their
    // own workers. Killing before this wait would cut short workers that are ending in good order.
    WaitForWorkerThreads(waitMs);
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    for (uint32_t pid : monitor.Pids())
        monitor.Remove(pid);
}

// Static storage, because SetWorkerPoolHooks is given its address.
const WorkerPoolHooks kHooks{StartWorkerProcess, MonitorPass, StopWorkers};

} // namespace

void WaitForWorkerThreads(int32_t waitMs)
{
    PoolThreads& threads = Threads();
    // Fixed once, so neither an early wake-up nor each thread that ends extends the total wait. On
    // time-out the function returns with threads still running and does not say so.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    Util::PlainLock hold(threads.lock);
    while (threads.running > 0) {
        if (!hold.WaitUntil(threads.ended, until))
            return;
    }
}

void InitWorkerPool()
{
    RegisterCommand(kMsgMediaHandler, MediaHandlerCommand);
    RegisterCommand(kMsgMediaHandlerStatus, MediaHandlerStatusCommand);
    SetWorkerPoolHooks(&kHooks);
    SetWorkerDispatch(DispatchToWorker);
}

// Takes back the dispatch function and the hooks; the two commands stay registered.
void StopWorkerPool()
{
    SetWorkerDispatch(nullptr);
    SetWorkerPoolHooks(nullptr);
}
