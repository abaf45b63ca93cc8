#include "pixmill/server/Server.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/props/DefaultFolders.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/server/ClientConnections.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/ServerThreads.h"
#include "pixmill/server/TempLeftovers.h"
#include "pixmill/server/batches/BatchManager.h"
#include "pixmill/server/hotfolders/HotFolderStart.h"
#include "pixmill/server/requests/ManualResetEvent.h"
#include "pixmill/server/requests/RequestQueue.h"
#include "pixmill/server/workers/ChildGroups.h"
#include "pixmill/server/workers/ProcessMonitor.h"
#include "pixmill/server/workers/WorkerLaunch.h"
#include "pixmill/server/workers/WorkerPool.h"
#include "pixmill/server/workers/WorkerPoolHooks.h"
#include "sdk/glue/PartialFile.h"
#include "sdk/glue/ProgramCgroups.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

constexpr int32_t kQueueDrainMs = 180000;
constexpr int32_t kThreadJoinMs = 10000;

std::atomic<uint64_t> gWorkingSetLimit{0};

// Set by StopServer: the server's sleeping threads wake at once. LaunchServer waits for
// the stop to have released what its threads use before it returns.
ManualResetEvent& StopEvent()
{
    static auto* event = new ManualResetEvent;
    return *event;
}

ManualResetEvent& StoppedEvent()
{
    static auto* event = new ManualResetEvent;
    return *event;
}

long LongSetting(const wchar_t* key, long fallback)
{
    const wchar_t* text = Props::GetString(nullptr, key);
    return text && *text ? std::wcstol(text, nullptr, 0) : fallback;
}

uint16_t ConfiguredPort()
{
    const long port = LongSetting(L"local.MediaSocketPort", 0);
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

std::string BindAddress()
{
    const wchar_t* text = Props::GetString(nullptr, L"local.MediaSocketBindAddress");
    return text ? CuWideToUtf8String(text) : std::string();
}

void StoreSessionId()
{
    const uint32_t session = static_cast<uint32_t>(time(nullptr));
    if (!Props::GetGlobalDictionary())
        throw Util::BaseException(L"No properties dictionary for SetPropertyValue");
    SetServerSessionId(session);
    ForcePropertyValue(L"local.SessionId", std::to_wstring(static_cast<int32_t>(session)).c_str());
}

void StoreWorkingSetLimit()
{
    const wchar_t* text = Props::GetString(nullptr, L"local.MaxChildProcessWorkingSetSize");
    const long long kilobytes = text && *text ? std::wcstoll(text, nullptr, 0) : 0;
    gWorkingSetLimit.store(kilobytes > 0 ? static_cast<uint64_t>(kilobytes) * 1024 : 0);
}

// Unless local.TempPath names a folder, temp: is the per-user folder that runners, tests
// and other servers share: the server takes a folder of its own below it, so emptying
// its temp: at start touches nothing of theirs.
void UseOwnTempFolder(uint16_t port)
{
    const wchar_t* configured = Props::GetString(nullptr, L"paths.TempPath");
    const std::wstring shared = Props::PrivateTempFolder();
    if (!configured || shared != configured)
        return;
    const std::wstring own = shared + L"/renderhost-" + std::to_wstring(port);
    if (::mkdir(CuWideToUtf8String(own).c_str(), 0700) != 0 && errno != EEXIST)
        throw Util::BaseException(L"Could not create temp: folder %ls (%d)", own.c_str(), errno);
    struct stat info;
    if (::lstat(CuWideToUtf8String(own).c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw Util::BaseException(L"Temporary folder %ls is not a folder of this user", own.c_str());
    ::chmod(CuWideToUtf8String(own).c_str(), 0700);
    ForcePropertyValue(L"paths.TempPath", own.c_str());
    VirtualFileSystem::mountNative(L"temp", own.c_str(), true, true);
}

// How long a start waits for the processes of a killed server that still end.
constexpr int kTempOwnersWaitMs = 3000;

// The programs that processes which died left running are ended first (they would write
// into the folder again), then temp: is emptied, once the processes that held it (workers
// of a killed server still ending) are gone. A process that holds it on (a runner sharing a
// configured local.TempPath) keeps all it has there, as does another user or another pid
// namespace; what ended processes left goes all the same.
void EmptyOwnTempFolder()
{
    const std::string temp = NativeTempFolder();
    if (temp.empty())
        return;
    const bool alone = WaitForOtherTempOwners(temp, kTempOwnersWaitMs);
    EndProgramsOfEndedProcesses();
    // At a level the shipped configuration shows: whoever set local.TempPath learns why the
    // folder was not emptied.
    if (!alone)
        Log::Error(L"Temporary folder %ls is in use by another process: only what ended processes left was removed",
                   CuUtf8ToWideString(temp).c_str());
    ClearTempFolder(temp, alone);
    HoldTempOwnership(temp);
}

void ResetTempFolders()
{
    VirtualFileSystem::removeDir(Props::GetString(nullptr, L"local.BatchTempPath"), true);
    VirtualFileSystem::removeDir(Props::GetString(nullptr, L"local.JobTempPath"), true);
    EmptyOwnTempFolder();
    const int32_t status = VirtualFileSystem::makeParentDirs(L"temp:/placeholder");
    if (status != 0)
        Log::Error(L"Could not create temp: folder, status: %d", status);
    // Lock files are placed only below a results folder that exists.
    VirtualFileSystem::makeDirs(L"results:/");
}

void LockQueueThread()
{
    LockQueue::Create();
    while (!ServerStopping()) {
        std::unique_ptr<QueueElem> element = LockQueue::Pop();
        if (!element || ServerStopping())
            break;
        try {
            element->Process(nullptr);
            const unsigned long sequence = element->GetSequenceNumber();
            switch (element->GetState()) {
            case StateWaitLock:
                Log::Debug(L"JQ: (%lu)Pushing job onto lock queue", sequence);
                LockQueue::Push(std::move(element));
                break;
            case StateBrokeLock: {
                ExecutorPipePrivate::ResetMatcher(*element).ApplyToLockQueue();
                Log::Debug(L"JQ: (%lu)Pushing request onto request queue", sequence);
                RequestQueue::Push(std::move(element));
                break;
            }
            case StateFinished:
                ExecutorPipePrivate::FinishMatcher(*element).ApplyToLockQueue();
                element.reset();
                break;
            default:
                Log::Debug(L"JP: Invalid state for request (%d) = %d", static_cast<int>(sequence),
                           static_cast<int>(element->GetState()));
                element.reset();
                break;
            }
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Failed to process lock file queue element because %ls", e.GetMessageText());
        }
        // One element every 100 ms: waiting elements are looked at in turn, not in a spin.
        StopEvent().WaitFor(std::chrono::milliseconds(100));
    }
    LockQueue::Destroy();
}

void InactiveBatchReaper()
{
    RequireBatchManager();
    const long limit = LongSetting(L"global.MaximumBatchInactiveTime", 900);
    while (!ServerStopping()) {
        StopEvent().WaitFor(std::chrono::seconds(limit > 0 ? limit : 900));
        if (ServerStopping())
            break;
        BatchManager* manager = GetBatchManager();
        if (!manager)
            break;
        manager->AbortInactive(static_cast<uint64_t>(limit > 0 ? limit : 900));
    }
}

// Downloads of the remote file system killed with their worker: their partial files in
// the cache that no living process holds (another worker may be downloading now).
void RemovePartialDownloadsOfWorkers()
{
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(L"cache:/Farshare", native, nullptr) || native.empty())
        return;
    for (const std::string& path : oxsdk::RemoveAbandonedPartialFiles(CuWideToUtf8String(native), 2))
        Log::Warning(L"PM: Removed the partial download %ls of an ended worker", CuUtf8ToWideString(path).c_str());
}

// How often the monitor looks at time limits and at the programs of ended workers.
constexpr auto kMonitorTick = std::chrono::milliseconds(250);

// Each tick: the time limits (also while the server stops: a running request is cut at
// its limit then too), the programs of ended workers and what they took in (soffice.bin,
// gpg) killed, every ended child reaped, and the temp: files of workers that ended
// removed once none of their programs runs. Memory and dead workers every
// local.ChildProcessMonitorCheckInterval seconds.
void ProcessMonitorThread()
{
    const wchar_t* text = Props::GetString(nullptr, L"local.ChildProcessMonitorCheckInterval");
    const unsigned long interval = text && *text ? std::wcstoul(text, nullptr, 0) : 30;
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    auto nextPass = std::chrono::steady_clock::now();
    std::vector<uint32_t> ended;
    for (;;) {
        const bool stopping = ServerStopping();
        if (stopping && monitor.Pids().empty())
            break;
        try {
            const auto now = std::chrono::steady_clock::now();
            const WorkerPoolHooks* pool = GetWorkerPoolHooks();
            if (!stopping && now >= nextPass && pool && pool->monitorPass) {
                pool->monitorPass(gWorkingSetLimit.load());
                nextPass = now + std::chrono::seconds(interval > 0 ? interval : 1);
            }
            monitor.CheckTimes();
            std::vector<pid_t> starters;
            if (const int killed = KillAdoptedChildren(UnreapedWorkerPids(), &starters); killed > 0)
                Log::Warning(L"PM: %d program(s) left by ended workers killed", killed);
            for (uint32_t pid : TakeReapedWorkerPids())
                ended.push_back(pid);
            const size_t waiting = ended.size();
            std::erase_if(ended, [&starters](uint32_t pid) {
                if (std::find(starters.begin(), starters.end(), static_cast<pid_t>(pid)) != starters.end())
                    return false; // its programs were running a moment ago: the next tick
                RemoveTempOf(NativeTempFolder(), pid);
                return true;
            });
            if (ended.size() < waiting)
                RemovePartialDownloadsOfWorkers();
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Child process monitor failed because %ls", e.GetMessageText());
        }
        if (stopping)
            std::this_thread::sleep_for(kMonitorTick);
        else
            StopEvent().WaitFor(kMonitorTick);
    }
}

std::unique_ptr<Util::Socket> OpenListener()
{
    const std::string address = BindAddress();
    std::unique_ptr<Util::Socket> listener;
    try {
        listener.reset(
            Util::Socket::Listen(ConfiguredPort(), address.empty() ? nullptr : address.c_str(), Util::TypeBinary));
    } catch (const Util::BaseException& e) {
        // The operator needs to know which port is taken, and whether something else has it.
        const std::wstring inUse = L"Error:" + std::to_wstring(EADDRINUSE) + L" ";
        const bool taken = std::wcsncmp(e.GetMessageText(), inUse.c_str(), inUse.size()) == 0;
        throw Util::BaseException(L"%ls on port %d%ls", e.GetMessageText(), static_cast<int>(ConfiguredPort()),
                                  taken ? L": the port is in use (another server listens there)" : L"");
    }
    const int bound = listener->GetLocalPort();
    SetServerListenPort(bound > 0 ? static_cast<uint16_t>(bound) : ConfiguredPort());
    return listener;
}

// Every request runs through sys:/executeScript.dct: a server whose system scripts are
// missing (a properties copy whose SysPath no longer leads to them) would say it is ready
// and then fail every request, so it does not start.
void RequireSystemScripts()
{
    const wchar_t* script = L"sys:/executeScript.dct";
    std::wstring native;
    struct stat info {};
    if (VirtualFileSystem::getNativePath(script, native, nullptr) &&
        ::stat(CuWideToUtf8String(native).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return;
    throw Util::BaseException(L"System script %ls not found: mount sys: is the folder %ls (local.SysPath)", script,
                              Props::GetString(nullptr, L"paths.SysPath"));
}

bool WorkersStart()
{
    const WorkerPoolHooks* pool = GetWorkerPoolHooks();
    return !GetExecutionThreadPriorities().empty() && pool && pool->startWorker;
}

void StartWorkers(const wchar_t* host)
{
    const std::vector<int32_t> priorities = GetExecutionThreadPriorities();
    if (!priorities.empty() && !WorkersStart()) {
        Log::Severe(L"PP: No worker program is available; requests cannot be served");
        return;
    }
    for (int32_t priority : priorities)
        GetWorkerPoolHooks()->startWorker(priority, host);
}

// Ready for a later launch in the same process (tests): the stop flag and the events
// are cleared only once everything of this launch has stopped.
void ResetAfterStop()
{
    RequestQueue::ReleaseServerHold(); // a hold taken as the stop began
    ResetExecutionThreadPriorities();
    ClearServerStopping();
    StopEvent().Reset();
    StoppedEvent().Reset();
}

// Once the stop has begun, whether it has ended (or had all the time it may take): until
// then the listener answers newcomers that the server is stopping.
std::function<bool()> StopEnded()
{
    return [since = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (!since)
            since = now;
        return StoppedEvent().WaitFor(std::chrono::milliseconds(0)) ||
               now - *since >= std::chrono::milliseconds(kQueueDrainMs + kThreadJoinMs);
    };
}

void CloseListener(std::unique_ptr<Util::Socket>& listener)
{
    // The stop releases the queues' users first; the listener goes last so the port is
    // not taken over while the old threads still answer.
    StoppedEvent().WaitFor(std::chrono::milliseconds(kQueueDrainMs + kThreadJoinMs));
    listener.reset();
    SetServerListenPort(0);
}

} // namespace

int RunServer()
{
    if (ServerStopping()) // stopped before it started (a signal during the engine start)
        return 0;
    StoreSessionId();
    ResetServerCounters();
    StoreWorkingSetLimit();
    RequireSystemScripts();
    // Bound first: a server that cannot listen leaves every folder as it was.
    std::unique_ptr<Util::Socket> listener = OpenListener();
    // Before the workers start: on a host with only the unified hierarchy the server
    // passes its delegated cgroup on to a leaf, so the kernel bounds the programs' cgroups.
    oxsdk::PrepareProgramCgroups();
    UseOwnTempFolder(ServerListenPort());
    ResetTempFolders();
    CreateBatchManager();
    StartServerThread(LockQueueThread);
    StartServerThread(InactiveBatchReaper);
    StartServerThread(ProcessMonitorThread);
    EnableBuiltinCommands(true);
    // A request (or a hot folder's job) that comes before the first worker serves waits
    // for it, as it waits for a busy worker.
    if (WorkersStart())
        RequestQueue::HoldForServer();
    ClientConnections::Start();
    StartHotFolders();
    StartWorkers(nullptr);
    Log::Always(L"Renderhost ready");
    AnnounceServerReady();
    AcceptLoop(*listener, StopEnded());
    Log::Always(L"Renderhost stopped");
    CloseListener(listener);
    ResetAfterStop();
    return 0;
}

int RunSlave(const wchar_t* host)
{
    RequireSlaveWorkerSecret(); // the master serves only workers that present it
    if (ServerStopping())
        return 0;
    RequireSystemScripts();
    std::unique_ptr<Util::Socket> listener = OpenListener();
    oxsdk::PrepareProgramCgroups();
    EnableBuiltinCommands(false);
    ClientConnections::Start();
    StartWorkers(host);
    Log::Always(L"Renderhost slaves ready.");
    AcceptLoop(*listener, StopEnded());
    CloseListener(listener);
    ResetAfterStop();
    return 0;
}

void EndServerChildren()
{
    // Only the server's own process (a child subreaper) ends every child and empties
    // temp:; a test that runs the server in its process keeps its own.
    int subreaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0 || !subreaper)
        return;
    if (!EndEveryChild(1500))
        Log::Severe(L"SC: Programs of the workers still ran after 1.5 seconds");
    // What the workers' programs started and no child link leads to any more (soffice.bin
    // between its launcher's end and its adoption) is in their cgroups: ended before the
    // folder it writes to is emptied.
    EndProgramsOfEndedProcesses();
    // A runner or another instance may share a configured temp:: what it holds stays.
    const std::string temp = NativeTempFolder();
    ClearTempFolder(temp, WaitForOtherTempOwners(temp, 0));
}

void RunStopServer()
{
    Log::Debug(L"SC: Requested server stop... stopping threads.");
    StopHotFolders(); // their watchers use everything below
    SetServerStopping();
    StopEvent().Set();
    const std::wstring self = ServerSelfAddress();
    const uint16_t port = ServerListenPort() ? ServerListenPort() : ConfiguredPort();
    try {
        std::unique_ptr<Util::Socket> wake(
            Util::Socket::Connect(CuWideToUtf8String(self).c_str(), port, Util::TypeText));
    } catch (const Util::BaseException& e) {
        Log::Severe(L"%ls to %ls:%d during shutdown", e.GetMessageText(), self.c_str(), static_cast<int>(port));
    }
    Log::Debug(L"SC: Batch shutdown....");
    if (BatchManager* manager = GetBatchManager()) {
        manager->AbortAll(); // parked jobs answer their clients; running ones end with the workers
    }
    Log::Debug(L"SC: Unblocking queues....");
    RequestQueue::Unblock();
    RequestQueue::ReleaseServerHold(); // what waits is answered now; running requests go on
    LockQueue::Unblock();
    ClientConnections::Stop();
    // Running requests finish within the drain time (or their time limits); queued ones
    // were answered above.
    if (const WorkerPoolHooks* pool = GetWorkerPoolHooks(); pool && pool->stopWorkers)
        pool->stopWorkers(kQueueDrainMs);
    EndServerChildren();
    Log::Debug(L"SC: waiting for queue shutdown....");
    long waited = 0;
    while (!QueuesReleased() && waited <= kQueueDrainMs - 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waited += 100;
    }
    if (!QueuesReleased()) {
        Log::Debug(L"SC: Request Queue failed to stop after %ld milliseconds", waited);
        StoppedEvent().Set();
        return;
    }
    WaitForServerThreads(kThreadJoinMs);
    DestroyBatchManager();
    Log::Debug(L"SC: Server Stopped after %ld milliseconds", waited);
    StoppedEvent().Set();
}
