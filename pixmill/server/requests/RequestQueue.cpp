/*
 * Keeps two process-wide queues: requests sorted by priority for the handler threads, and elements
 * waiting on a lock path in order of arrival. A handler thread registers its priority, calls Pop
 * repeatedly and releases the same priority at the end; the server's own hold lets requests wait
 * while there is no handler. Each queue has one mutex, and elements are taken out under it but
 * cancelled or processed without it. The matchers at the end go through a whole queue, and cancel
 * elements, process them or push them back.
 */
#include "pixmill/server/requests/RequestQueue.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/Request.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <vector>

namespace {

// Priorities run from 0 to 7, and a lower number is more urgent.
constexpr int32_t kPriorities = 8;

using Elements = std::deque<std::unique_ptr<QueueElem>>;

// Elements leave a queue's lock before they are dropped: a dropped element may answer
// its client over the network.
void Drop(Elements& elements) { elements.clear(); }

struct RequestQueueState {
    Util::PlainMutex lock;
    // One condition for every handler priority: a push wakes them all and each re-checks
    // under the lock whether the first element is its to take.
    std::condition_variable changed;
    // Handler threads and the server's own hold (HoldForServer).
    int32_t holders GUARDED_BY(lock) = 0;
    // Lets the server's hold count only once in holders, however often HoldForServer is called.
    bool serverHolds GUARDED_BY(lock) = false;
    // Releases still dropping what they took: each dropped element reports to the batch
    // manager, which the server destroys once the queues are released, so the queue counts
    // as held until they are done.
    int32_t dropping GUARDED_BY(lock) = 0;
    // When false, Pop hands out what is left and then returns null instead of waiting. The first
    // holder sets it back to true.
    bool blocking GUARDED_BY(lock) = true;
    // Handler threads of each priority: one that ends unreplaced no longer counts, so the
    // requests it would have taken go to the handlers left.
    int32_t handlers[kPriorities] GUARDED_BY(lock) = {};
    // For each element priority, the lowest handler priority that may take such an element, or -1
    // while there is no handler. Derived from handlers by RecomputeMap, which must run whenever
    // one of those counts changes to or from zero.
    int32_t map[kPriorities] GUARDED_BY(lock) = {-1, -1, -1, -1, -1, -1, -1, -1};
    // Since when no handler thread serves (while the server holds the queue).
    std::chrono::steady_clock::time_point unservedSince GUARDED_BY(lock);
    // Kept sorted by SortsBefore, so the first element is the next one to be taken.
    Elements elements GUARDED_BY(lock);
};

struct LockQueueState {
    Util::PlainMutex lock;
    std::condition_variable changed;
    // Set by Create and cleared by Destroy; Push refuses elements while it is false.
    bool exists GUARDED_BY(lock) = false;
    int32_t dropping GUARDED_BY(lock) = 0; // as in RequestQueueState
    bool blocking GUARDED_BY(lock) = true;
    Elements elements GUARDED_BY(lock);
};

RequestQueueState& Requests()
{
    static auto* state = new RequestQueueState; // server threads may outlive static teardown
    return *state;
}

LockQueueState& Locks()
{
    static auto* state = new LockQueueState;
    return *state;
}

// Gives each priority the nearest handler priority at or above its number. With handlers at 3 and
// 6, priorities 0 to 3 map to 3 and 4 to 6 map to 6; 7 has none and falls back to 6. So handler 3
// is kept free for urgent requests, while handler 6 may take all of them.
void RecomputeMap(RequestQueueState& queue) REQUIRES(queue.lock)
{
    int32_t next = -1;
    for (int32_t p = kPriorities - 1; p >= 0; --p) {
        if (queue.handlers[p] > 0)
            next = p;
        queue.map[p] = next;
    }
    if (queue.map[kPriorities - 1] == -1) {
        // Requests less urgent than every handler go to the least urgent handler.
        int32_t largest = -1;
        for (int32_t p = 0; p < kPriorities; ++p)
            largest = queue.handlers[p] > 0 ? p : largest;
        // Going down from 7, the first entry already set ends the loop, so only the tail beyond
        // the least urgent handler is filled.
        for (int32_t p = kPriorities - 1; p >= 0 && queue.map[p] == -1; --p)
            queue.map[p] = largest;
    }
}

// Within one priority the lower sequence number goes first, whenever the element was pushed. An
// element put back therefore returns to its place among its equals.
bool SortsBefore(const QueueElem& a, const QueueElem& b)
{
    if (a.GetPriority() != b.GetPriority())
        return a.GetPriority() < b.GetPriority();
    return a.GetSequenceNumber() < b.GetSequenceNumber();
}

// Whether a handler of this priority may take the first element now.
bool CanTake(RequestQueueState& queue, int32_t handlerPriority) REQUIRES(queue.lock)
{
    if (queue.elements.empty())
        return false;
    // Looking at the first element is enough: map never falls as the priority number rises, so a
    // handler that may not take the first element may not take those behind it either.
    const int32_t mapped = queue.map[queue.elements.front()->GetPriority()];
    return mapped >= 0 && handlerPriority >= mapped;
}

// Tells Pop whether waiting makes sense. With handlers only at 5, a caller with priority 3 could
// never take anything, because each map entry is 5. The std::min keeps the index in range for
// callers above 7.
bool AnyRegisteredAtOrBelow(RequestQueueState& queue, int32_t handlerPriority) REQUIRES(queue.lock)
{
    for (int32_t p = std::min(handlerPriority, kPriorities - 1); p >= 0; --p) {
        if (queue.handlers[p] > 0)
            return true;
    }
    return false;
}

bool AnyHandler(RequestQueueState& queue) REQUIRES(queue.lock)
{
    return std::any_of(std::begin(queue.handlers), std::end(queue.handlers), [](int32_t count) { return count > 0; });
}

// One holder less (a handler thread of the priority, or none for the server's hold): when
// the server stops, every waiting element is dropped; the last holder empties the queue.
void ReleaseHolder(int32_t priority)
{
    RequestQueueState& queue = Requests();
    Elements dropped;
    {
        Util::PlainLock hold(queue.lock);
        // On a stopping server the elements go at the first release, without waiting for the other
        // holders to leave.
        if (ServerStopping()) {
            queue.blocking = false;
            dropped.swap(queue.elements);
        }
        // The server's hold passes -1 and so skips this part. The map depends only on whether a
        // count is zero, so it is recomputed only when the last handler of a priority leaves.
        if (priority >= 0 && priority < kPriorities && queue.handlers[priority] > 0 &&
            --queue.handlers[priority] == 0) {
            RecomputeMap(queue);
            if (!AnyHandler(queue))
                queue.unservedSince = std::chrono::steady_clock::now();
        }
        if (queue.holders > 0 && --queue.holders == 0) {
            for (std::unique_ptr<QueueElem>& element : queue.elements)
                dropped.push_back(std::move(element));
            queue.elements.clear();
            std::fill(std::begin(queue.handlers), std::end(queue.handlers), 0);
            RecomputeMap(queue);
        }
        // Raised under the same lock that gave up the holder, so Exists has no moment in which the
        // queue looks released while its elements are still being cancelled.
        ++queue.dropping;
        queue.changed.notify_all();
    }
    for (std::unique_ptr<QueueElem>& element : dropped) {
        if (element)
            element->Cancel(L"Request cancelled: the server is stopping.");
    }
    Drop(dropped);
    // The lock is taken again only after Cancel and Drop are done; lowering the count earlier
    // would let QueuesReleased report true too soon.
    Util::PlainLock hold(queue.lock);
    --queue.dropping;
}

} // namespace

namespace RequestQueue {

// Must be matched by one Release with the same priority. Anything outside 0 to 7 throws before the
// state is touched, because the priority indexes handlers.
void RegisterPriority(int32_t priority)
{
    if (priority < 0 || priority >= kPriorities)
        throw Util::BaseException(L"Invalid priority");
    RequestQueueState& queue = Requests();
    Util::PlainLock hold(queue.lock);
    // The first holder turns waiting back on, which an earlier Unblock or a stopping release may
    // have turned off.
    if (queue.holders++ == 0)
        queue.blocking = true;
    ++queue.handlers[priority];
    RecomputeMap(queue);
    queue.changed.notify_all(); // what waited for a first handler is its to take
}

void Release(int32_t priority) { ReleaseHolder(priority); }

// Makes the queue exist without handlers, so Push accepts requests until one registers. A repeated
// call does nothing, nor does a call once the server is stopping.
void HoldForServer()
{
    RequestQueueState& queue = Requests();
    Util::PlainLock hold(queue.lock);
    if (queue.serverHolds || ServerStopping())
        return;
    queue.serverHolds = true;
    if (queue.holders++ == 0)
        queue.blocking = true;
    // Starts the time that RefuseUnserved measures; with a handler present it starts when the last
    // one leaves.
    if (!AnyHandler(queue))
        queue.unservedSince = std::chrono::steady_clock::now();
}

void ReleaseServerHold()
{
    RequestQueueState& queue = Requests();
    {
        Util::PlainLock hold(queue.lock);
        if (!queue.serverHolds)
            return;
        // Cleared under the lock before the release, so of two callers at once only one goes on to
        // give up the hold. ReleaseHolder takes the lock itself, so it is called outside this
        // block.
        queue.serverHolds = false;
    }
    ReleaseHolder(-1);
}

// Cancels all waiting requests once no handler has served for the limit, and returns how many.
// With a limit of 60, a call after 59 seconds does nothing and one after 61 refuses them all; a
// limit of 0 turns this off. unservedSince is not reset, so requests that arrive later are refused
// by the next call unless a handler has registered.
size_t RefuseUnserved(uint32_t limitSeconds)
{
    RequestQueueState& queue = Requests();
    Elements refused;
    {
        Util::PlainLock hold(queue.lock);
        if (limitSeconds == 0 || !queue.serverHolds || AnyHandler(queue) ||
            std::chrono::steady_clock::now() - queue.unservedSince < std::chrono::seconds(limitSeconds))
            return 0;
        refused.swap(queue.elements);
        ++queue.dropping; // as in ReleaseHolder
    }
    if (!refused.empty())
        Log::Error(L"No worker served for %lu seconds: %lu waiting request(s) refused",
                   static_cast<unsigned long>(limitSeconds), static_cast<unsigned long>(refused.size()));
    for (std::unique_ptr<QueueElem>& element : refused)
        element->Cancel(L"No worker serves this server's requests.");
    const size_t count = refused.size();
    Drop(refused);
    Util::PlainLock hold(queue.lock);
    --queue.dropping;
    return count;
}

// Waits for an element this handler may take; a timeout of 0 or less means no limit. Returns null
// when the time is up, when the queue has no holder, or when it is unblocked and empty.
std::unique_ptr<QueueElem> Pop(int32_t handlerPriority, int32_t timeoutMs)
{
    RequestQueueState& queue = Requests();
    // Fixed once before the loop, so wake-ups meant for other handlers don't lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Util::PlainLock hold(queue.lock);
    for (;;) {
        if (queue.holders == 0)
            return nullptr;
        // Once unblocked, the first element goes to whichever handler asks, whatever its priority,
        // so the queue drains.
        if (!queue.blocking || CanTake(queue, handlerPriority)) {
            if (queue.elements.empty())
                return nullptr;
            std::unique_ptr<QueueElem> element = std::move(queue.elements.front());
            queue.elements.pop_front();
            return element;
        }
        // Checked again after each wake-up, because the handlers that made the wait worthwhile may
        // have been released meanwhile.
        if (!AnyRegisteredAtOrBelow(queue, handlerPriority))
            throw Util::BaseException(L"No events registered for priority %ld", static_cast<long>(handlerPriority));
        if (timeoutMs <= 0)
            hold.Wait(queue.changed);
        else if (!hold.WaitUntil(queue.changed, until) && !CanTake(queue, handlerPriority) && queue.blocking)
            return nullptr;
    }
}

bool Push(std::unique_ptr<QueueElem> element)
{
    RequestQueueState& queue = Requests();
    {
        Util::PlainLock hold(queue.lock);
        if (queue.holders > 0) {
            // Finds the first element that sorts after the new one. With priority 3 number 10 and
            // priority 5 number 8 waiting, priority 3 number 12 goes between them.
            auto at = std::upper_bound(queue.elements.begin(), queue.elements.end(), element,
                                       [](const std::unique_ptr<QueueElem>& a, const std::unique_ptr<QueueElem>& b) {
                                           return SortsBefore(*a, *b);
                                       });
            queue.elements.insert(at, std::move(element));
            queue.changed.notify_all();
            return true;
        }
    }
    Log::Error(L"Attempt to push job onto non-existent request queue");
    // The element was moved only in the branch that returned, so it is still owned here and can be
    // cancelled, now without the lock.
    element->Cancel(L"No worker serves this server's requests.");
    return false;
}

// Wakes all waiting handlers and returns whether the queue was blocking before. The change lasts
// until a first holder arrives again.
bool Unblock()
{
    RequestQueueState& queue = Requests();
    Util::PlainLock hold(queue.lock);
    const bool was = queue.blocking;
    queue.blocking = false;
    queue.changed.notify_all();
    return was;
}

size_t Size()
{
    RequestQueueState& queue = Requests();
    Util::PlainLock hold(queue.lock);
    return queue.holders > 0 ? queue.elements.size() : 0;
}

bool Exists()
{
    RequestQueueState& queue = Requests();
    Util::PlainLock hold(queue.lock);
    return queue.holders > 0 || queue.dropping > 0;
}

} // namespace RequestQueue

namespace LockQueue {

// Must run before the first Push, and may run again after Destroy to reopen the queue.
void Create()
{
    LockQueueState& queue = Locks();
    Util::PlainLock hold(queue.lock);
    queue.exists = true;
    queue.blocking = true;
}

void Destroy()
{
    LockQueueState& queue = Locks();
    Elements dropped;
    {
        Util::PlainLock hold(queue.lock);
        queue.exists = false;
        queue.blocking = false;
        dropped.swap(queue.elements);
        // Raised in the same locked block that clears exists, so Exists stays true until the
        // cancelled elements are gone.
        ++queue.dropping;
        queue.changed.notify_all();
    }
    for (std::unique_ptr<QueueElem>& element : dropped)
        element->Cancel(L"Request cancelled: the server is stopping.");
    Drop(dropped);
    Util::PlainLock hold(queue.lock);
    --queue.dropping;
}

bool Push(std::unique_ptr<QueueElem> element)
{
    LockQueueState& queue = Locks();
    {
        Util::PlainLock hold(queue.lock);
        if (queue.exists) {
            queue.elements.push_back(std::move(element));
            queue.changed.notify_all();
            return true;
        }
    }
    Log::Error(L"Attempt to push job onto non-existent lock queue");
    return false;
}

// Takes elements in order of arrival, without priorities or a timeout.
std::unique_ptr<QueueElem> Pop()
{
    LockQueueState& queue = Locks();
    Util::PlainLock hold(queue.lock);
    for (;;) {
        // Tested before the flags, so after Unblock the remaining elements are still handed out
        // and null comes only once the queue is empty.
        if (!queue.elements.empty()) {
            std::unique_ptr<QueueElem> element = std::move(queue.elements.front());
            queue.elements.pop_front();
            return element;
        }
        if (!queue.exists || !queue.blocking)
            return nullptr;
        hold.Wait(queue.changed);
    }
}

void Unblock()
{
    LockQueueState& queue = Locks();
    Util::PlainLock hold(queue.lock);
    queue.blocking = false;
    queue.changed.notify_all();
}

size_t Size()
{
    LockQueueState& queue = Locks();
    Util::PlainLock hold(queue.lock);
    return queue.elements.size();
}

bool Exists()
{
    LockQueueState& queue = Locks();
    Util::PlainLock hold(queue.lock);
    return queue.exists || queue.dropping > 0;
}

} // namespace LockQueue

bool QueuesReleased() { return !RequestQueue::Exists() && !LockQueue::Exists(); }

// The URL parameter "jp" comes first, then the message's "Priority" text, then the default 3. A
// "jp" that is neither a known name nor a number from 1 to 7 is passed over, so "jp=9" leaves the
// choice to the message. Priority 0 can't be asked for through the URL.
int32_t GetRequestPriority(const Request& request, const Util::MessageSink* message)
{
    const wchar_t* jp = request.requestUrl ? request.requestUrl->GetParam(L"jp") : nullptr;
    if (jp && *jp) {
        static const struct {
            const wchar_t* name;
            int32_t priority;
        } kNamed[] = {{L"low", 7}, {L"qt", 7}, {L"batch", 5}, {L"normal", 3}, {L"high", 1}};
        for (const auto& named : kNamed) {
            if (CuCompareNoCase(jp, named.name) == 0)
                return named.priority;
        }
        // Base 0 also accepts hexadecimal and octal, so "0x5" gives 5. Text without a leading
        // number gives 0, which the range check rejects.
        const long number = std::wcstol(jp, nullptr, 0);
        if (number >= 1 && number <= 7)
            return static_cast<int32_t>(number);
    }
    if (message) {
        if (const Util::MessageEntry* entry = message->GetEntry(L"Priority"); entry && entry->IsText()) {
            const long number = std::wcstol(entry->GetText().c_str(), nullptr, 0);
            // Where long has 64 bits, a number beyond the int32_t range is held at its limit
            // instead of being changed by the cast.
            return static_cast<int32_t>(std::clamp<long>(number, INT32_MIN, INT32_MAX));
        }
    }
    return 3;
}

namespace ExecutorPipePrivate {

namespace {

// Every element is moved out under the queue's mutex and processed without it, so
// Process may push onto either queue. queueName goes into the log line of a failure.
template <typename Queue>
void ProcessAllOf(Queue& queue, QueueElementProcessor& processor, const wchar_t* queueName)
{
    Elements taken;
    {
        Util::PlainLock hold(queue.lock);
        // What Process pushes back lands in the emptied queue, not in taken, so each element is
        // handled once and the loop ends.
        taken.swap(queue.elements);
    }
    for (std::unique_ptr<QueueElem>& element : taken) {
        // Caught for each element, so one failure doesn't keep the rest from being processed.
        try {
            processor.Process(std::move(element));
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Failed to process %ls element because %ls", queueName, e.GetMessageText());
        }
    }
}

} // namespace

// The elements have left the queue by the time Process gets them, so an implementation must push
// back those that are to go on waiting.
void QueueElementProcessor::ApplyToLockQueue() { ProcessAllOf(Locks(), *this, L"lock file queue"); }

void QueueElementProcessor::ApplyToRequestQueue() { ProcessAllOf(Requests(), *this, L"request queue"); }

namespace {

// An element whose lock path can't be determined gets an empty one, which the matchers below treat
// as matching nothing.
std::wstring LockPathOf(QueueElem& element)
{
    try {
        return element.LockPath();
    } catch (const Util::BaseException&) {
        return std::wstring();
    }
}

} // namespace

FinishMatcher::FinishMatcher(QueueElem& finished) : m_lockPath(LockPathOf(finished)) {}

// Gives the elements waiting on the finished element's lock path their turn, and puts the others
// back in the lock queue.
void FinishMatcher::Process(std::unique_ptr<QueueElem> element)
{
    // The test for an empty path matters: without it, two elements that both lack a path would
    // compare equal.
    if (m_lockPath.empty() || LockPathOf(*element) != m_lockPath) {
        LockQueue::Push(std::move(element));
        return;
    }
    element->Process(nullptr);
    // Process has updated the state, which decides where the element goes: back to waiting, or on
    // to the request queue to be run. In the other cases nothing takes it over, and it is
    // destroyed when this method returns.
    switch (element->GetState()) {
    case StateWaitLock:
        LockQueue::Push(std::move(element));
        break;
    case StateBrokeLock:
        Log::Debug(L"JQ: (%lu)Pushing request onto request queue",
                   static_cast<unsigned long>(element->GetSequenceNumber()));
        RequestQueue::Push(std::move(element));
        break;
    case StateFinished:
        break;
    default:
        Log::Severe(L"Invalid state %d", static_cast<int>(element->GetState()));
        break;
    }
}

ResetMatcher::ResetMatcher(QueueElem& broke) : m_lockPath(LockPathOf(broke)) {}

// Restarts the waiting time of the elements on the same lock path, counting from now. Each element
// goes back to the lock queue, changed or not.
void ResetMatcher::Process(std::unique_ptr<QueueElem> element)
{
    if (!m_lockPath.empty() && LockPathOf(*element) == m_lockPath)
        element->SetWaitStart(time(nullptr));
    LockQueue::Push(std::move(element));
}

} // namespace ExecutorPipePrivate

// Cancels the requests of one batch. The others are pushed onto the request queue, where sorting
// by priority and sequence number gives them their old order again.
void BatchIdMatcher::Process(std::unique_ptr<QueueElem> element)
{
    const Request* request = element->GetRequest();
    if (!request)
        throw Util::BaseException(L"No request for QueueElem.");
    if (request->batchNumber == m_batchId) {
        element->Cancel(L"Request cancelled.");
        return;
    }
    Log::Debug(L"JQ: (%lu)Pushing request onto request queue",
               static_cast<unsigned long>(element->GetSequenceNumber()));
    RequestQueue::Push(std::move(element));
}
