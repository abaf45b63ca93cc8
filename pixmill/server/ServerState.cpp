/*
 * Holds the request server's shared state and turns the priority settings into the list that sets
 * the worker count. Single values are atomics; the connection counter, the status map and the
 * priority list each have their own lock. Worker records are shared pointers, so a record taken
 * from the map outlives its removal, and each record guards its own contents with a second lock.
 * The priority list is built on first use and then served from memory until it is reset.
 */
#include "pixmill/server/ServerState.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/server/workers/WorkerPoolHooks.h"

#include <sched.h>

#include <atomic>
#include <climits>
#include <cwchar>
#include <map>

namespace {

// Each atomic stands alone: readers that load several of them get no common moment in time.
std::atomic<bool> gStopping{false};
std::atomic<uint32_t> gSessionId{0};
std::atomic<uint16_t> gListenPort{0};
std::atomic<int32_t> gRequestCount{0};
std::atomic<int32_t> gErrorCount{0};
std::atomic<int32_t> gGenerationCount{0};
std::atomic<const WorkerPoolHooks*> gWorkerPool{nullptr};

struct ConnectionCounter {
    Util::PlainMutex lock;
    uint32_t next GUARDED_BY(lock) = 1;
};

struct StatusMap {
    Util::PlainMutex lock;
    std::map<uint32_t, std::shared_ptr<ThreadStatus>> records GUARDED_BY(lock);
};

// The built flag is separate from the list because an empty list is a valid result, which "none"
// produces.
struct PriorityList {
    Util::PlainMutex lock;
    bool built GUARDED_BY(lock) = false;
    std::vector<int32_t> list GUARDED_BY(lock);
};

// These live for the process: server threads may still touch them during static teardown.
ConnectionCounter& Counter()
{
    static auto* counter = new ConnectionCounter;
    return *counter;
}

StatusMap& Statuses()
{
    static auto* map = new StatusMap;
    return *map;
}

PriorityList& Priorities()
{
    static auto* list = new PriorityList;
    return *list;
}

int32_t ActiveProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, not those installed; a failed query counts as
    // one.
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

// wcstol base 0 over the whole item; false when anything is left over.
bool WholeNumber(const std::wstring& item, long& value)
{
    // Without this check an empty item would pass as 0, since wcstol would stop at the terminator
    // at once.
    if (item.empty())
        return false;
    wchar_t* end = nullptr;
    value = std::wcstol(item.c_str(), &end, 0);
    return end && *end == L'\0';
}

} // namespace

// The acquire load pairs with the release stores below, so a thread that sees the flag also sees
// what was written before it was set.
bool ServerStopping() { return gStopping.load(std::memory_order_acquire); }
void SetServerStopping() { gStopping.store(true, std::memory_order_release); }
void ClearServerStopping() { gStopping.store(false, std::memory_order_release); }

uint32_t ServerSessionId() { return gSessionId.load(); }
void SetServerSessionId(uint32_t id) { gSessionId.store(id); }

void AddRequestCount(int32_t amount) { gRequestCount.fetch_add(amount); }
void AddErrorCount(int32_t amount) { gErrorCount.fetch_add(amount); }
void AddGenerationCount(int32_t amount) { gGenerationCount.fetch_add(amount); }
int32_t RequestCount() { return gRequestCount.load(); }
int32_t ErrorCount() { return gErrorCount.load(); }
int32_t GenerationCount() { return gGenerationCount.load(); }

void ResetServerCounters()
{
    gRequestCount.store(0);
    gErrorCount.store(0);
    gGenerationCount.store(0);
}

uint16_t ServerListenPort() { return gListenPort.load(); }
void SetServerListenPort(uint16_t port) { gListenPort.store(port); }

std::wstring ServerSelfAddress()
{
    const wchar_t* text = Props::GetString(nullptr, L"local.MediaSocketBindAddress");
    const std::string address = text ? CuWideToUtf8String(text) : std::string();
    if (!address.empty() && address != "0.0.0.0" && Util::Socket::IsDottedQuad(address.c_str()))
        return CuUtf8ToWideString(address);
    return L"127.0.0.1";
}

uint32_t NextConnectionNumber()
{
    ConnectionCounter& counter = Counter();
    Util::PlainLock hold(counter.lock);
    const uint32_t number = counter.next;
    // Counting goes on from 0 to 1 after the wrap, so numbers can repeat in a very long run.
    counter.next = number >= static_cast<uint32_t>(INT32_MAX) ? 0 : number + 1;
    return number;
}

ThreadStatus::ThreadStatus(uint32_t pid, uint32_t threadPriority) : processId(pid), priority(threadPriority)
{
    Util::PlainLock hold(m_lock);
    m_state.processId = pid;
    m_state.priority = threadPriority;
    m_state.created = time(nullptr);
}

void ThreadStatus::SetStatus(const wchar_t* text)
{
    Util::PlainLock hold(m_lock);
    m_state.updated = time(nullptr);
    m_state.status = text ? text : L"";
}

// A non-zero start time is what marks the worker as busy in ThreadAvailBlob; SetIdle clears it
// again but keeps the executed count.
void ThreadStatus::SetExecuting(const wchar_t* client)
{
    Util::PlainLock hold(m_lock);
    ++m_state.executed;
    m_state.started = m_state.updated = time(nullptr);
    m_state.status = L"Executing";
    m_state.client = client ? client : L"";
}

void ThreadStatus::SetIdle()
{
    Util::PlainLock hold(m_lock);
    m_state.updated = time(nullptr);
    m_state.started = 0;
    m_state.status.clear();
    m_state.client.clear();
}

ThreadStatus::Snapshot ThreadStatus::Copy() const
{
    Util::PlainLock hold(m_lock);
    return m_state;
}

void AddThreadStatus(std::shared_ptr<ThreadStatus> record)
{
    StatusMap& map = Statuses();
    Util::PlainLock hold(map.lock);
    const uint32_t pid = record->processId;
    // A record already held under this process id is replaced; threads still holding the old one
    // keep it alive.
    map.records[pid] = std::move(record);
}

void RemoveThreadStatus(uint32_t processId)
{
    StatusMap& map = Statuses();
    Util::PlainLock hold(map.lock);
    map.records.erase(processId);
}

std::shared_ptr<ThreadStatus> FindThreadStatus(uint32_t processId)
{
    StatusMap& map = Statuses();
    Util::PlainLock hold(map.lock);
    auto found = map.records.find(processId);
    return found == map.records.end() ? nullptr : found->second;
}

std::vector<ThreadStatus::Snapshot> SnapshotThreadStatus()
{
    StatusMap& map = Statuses();
    Util::PlainLock hold(map.lock);
    std::vector<ThreadStatus::Snapshot> copies;
    copies.reserve(map.records.size());
    // Takes each record's lock while holding the map's. The record methods never take the map
    // lock, so this order cannot deadlock; keep it that way.
    for (const auto& [pid, record] : map.records)
        copies.push_back(record->Copy());
    return copies;
}

// Empty text gives one 0 and maxThreads ones: 3 threads yield {0,1,1,1}, that is 4 workcells and 3
// worker processes. Otherwise the text is a comma list in which "[n]" ends the parse on machines
// with fewer than n processors. "1,1,[4],1,[8],1" on 4 processors gives {1,1,1,0}.
std::vector<int32_t> ParseExecutionThreadPriorities(const wchar_t* text, int32_t maxThreads, int32_t cpus)
{
    std::vector<int32_t> list;
    const std::wstring value = text ? text : L"";
    if (value.empty()) {
        list.push_back(0);
        for (int32_t i = 0; i < maxThreads; ++i)
            list.push_back(1);
        return list;
    }
    size_t at = 0;
    bool automaticZero = true;
    // A leading "+" turns off the 0 that is otherwise appended when the list has none.
    if (value[0] == L'+') {
        automaticZero = false;
        at = 1;
    }
    // Runs once more when at equals the size, which yields a harmless empty item after a trailing
    // comma; the last item moves at past the size and ends the loop.
    while (at <= value.size()) {
        size_t comma = value.find(L',', at);
        if (comma == std::wstring::npos)
            comma = value.size();
        const std::wstring item = value.substr(at, comma - at);
        at = comma + 1;
        long number = 0;
        if (item.size() > 2 && item.front() == L'[' && item.back() == L']' &&
            WholeNumber(item.substr(1, item.size() - 2), number)) {
            if (cpus < number)
                break;
        } else if (WholeNumber(item, number)) {
            // Priorities are held to 0..7: 9 becomes 7 and -2 becomes 0, which then also counts as
            // the list's zero. Items that are not whole numbers are skipped.
            list.push_back(static_cast<int32_t>(number < 0 ? 0 : number > 7 ? 7 : number));
        }
    }
    bool hasZero = false;
    for (int32_t priority : list)
        hasZero = hasZero || priority == 0;
    if (automaticZero && !hasZero)
        list.push_back(0);
    return list;
}

std::vector<int32_t> GetExecutionThreadPriorities()
{
    PriorityList& state = Priorities();
    // Held through the build, so threads arriving together get one build and the same list; later
    // property changes go unseen until a reset.
    Util::PlainLock hold(state.lock);
    if (!state.built) {
        const wchar_t* text = Props::GetString(nullptr, L"local.ExecutionThreadPriorities");
        if (text && CuCompareNoCase(text, L"none") == 0) {
            Log::Severe(L"ExecutionThreadPriorities set to none!");
            state.list.clear();
        } else {
            const wchar_t* threads = Props::GetString(nullptr, L"local.MaxExecutionThreads");
            const long count = threads && *threads ? std::wcstol(threads, nullptr, 0) : 1;
            // Bounds the list a bad setting could ask for: 10000 becomes 4096 and a negative count
            // 0, which leaves just the single 0 entry.
            const int32_t clamped = count < 0 ? 0 : count > 4096 ? 4096 : static_cast<int32_t>(count);
            state.list = ParseExecutionThreadPriorities(text, clamped, ActiveProcessors());
        }
        state.built = true;
    }
    return state.list;
}

int32_t GetWorkcellCount() { return static_cast<int32_t>(GetExecutionThreadPriorities().size()); }
// With an empty list this is -1, not 0, so callers must not use it as an unsigned size.
int32_t GetWorkerProcessCount() { return GetWorkcellCount() - 1; }

void ResetExecutionThreadPriorities()
{
    PriorityList& state = Priorities();
    Util::PlainLock hold(state.lock);
    state.built = false;
    state.list.clear();
}

// Stores the pointer only: the hooks must stay alive while set, and readers get null when none
// are.
void SetWorkerPoolHooks(const WorkerPoolHooks* hooks) { gWorkerPool.store(hooks); }
const WorkerPoolHooks* GetWorkerPoolHooks() { return gWorkerPool.load(); }
