// The two process-wide queues of queue elements. The request queue orders waiting
// requests by priority (0 most urgent, 7 least; equal priorities in sequence order) and
// hands each to the first handler thread whose own priority allows it: a handler of
// priority n takes an element of priority p when n >= map[p], where map[p] is the
// smallest registered handler priority >= p (else the largest registered one). The lock
// queue holds elements that wait for another request's shared result; the lock-queue
// thread works through it.
//
// Ownership: a queue holds its elements; Pop hands one to the caller, Push takes it
// back. A Push that finds no queue (no holder, or the server is stopping) logs
// "Attempt to push job onto non-existent request queue" and drops the element, whose
// destructor answers a waiting client with "ResponseError" (QueueElem.h).
//
// Lifetime: the request queue exists while it has holders: each handler thread from its
// RegisterPriority to its Release, and a server from before its workers start until its
// stop (HoldForServer), so a request that comes before the first worker serves waits for
// it. The lock queue exists while the lock-queue thread runs. StopServer unblocks both:
// every waiting Pop returns, later Pops never wait.
#pragma once

#include "pixmill/server/requests/QueueElem.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Util {
class MessageSink;
}

namespace RequestQueue {

// A handler thread of this priority starts: the first creates the queue. A priority
// outside 0 to 7 throws Util::BaseException "Invalid priority".
void RegisterPriority(int32_t priority);
// The handler thread of that priority ends; its priority no longer takes requests once no
// other handler of it runs. When the server is stopping, every queued element is dropped
// (and answers its client); the last holder destroys the queue.
void Release(int32_t priority);
// The server holds the queue for its workers (once; not while it stops) until
// ReleaseServerHold, which is a no-op without the hold.
void HoldForServer();
void ReleaseServerHold();
// While the server holds the queue and no handler thread has served for limitSeconds (0:
// no limit), the waiting elements are answered "No worker serves this server's requests.";
// how many.
size_t RefuseUnserved(uint32_t limitSeconds);
// The next element this handler priority may take, waiting at most timeoutMs (0: no
// limit). Null on time-out, when the queue is unblocked and empty, or when there is no
// queue. Throws "No events registered for priority %ld" when no handler priority at or
// below n is registered.
std::unique_ptr<QueueElem> Pop(int32_t handlerPriority, int32_t timeoutMs);
// False (element dropped, error logged) when there is no queue.
bool Push(std::unique_ptr<QueueElem> element);
// Clears the blocking flag and wakes every waiter; the previous flag.
bool Unblock();
// Elements waiting; 0 without a queue.
size_t Size();
// True while handler threads hold the queue.
bool Exists();

} // namespace RequestQueue

namespace LockQueue {

// The lock-queue thread starts and ends (it is the only holder).
void Create();
// Unblocks, drops every remaining element and destroys the queue.
void Destroy();
// False (element dropped, error logged) when there is no lock queue.
bool Push(std::unique_ptr<QueueElem> element);
// Waits for an element; null once the queue is unblocked and empty, or gone.
std::unique_ptr<QueueElem> Pop();
void Unblock();
size_t Size();
bool Exists();

} // namespace LockQueue

// True when neither queue has holders (StopServer waits for this).
bool QueuesReleased();

// The priority of a request: its "jp" parameter (low/qt 7, batch 5, normal 3, high 1,
// or a number 1 to 7), else the message's "Priority" unchanged, else 3.
int32_t GetRequestPriority(const Request& request, const Util::MessageSink* message);

namespace ExecutorPipePrivate {

// Runs over every element taken out of the lock queue at once (ApplyToLockQueue); it
// decides for each whether it goes back, onto the request queue, or is dropped.
class QueueElementProcessor {
public:
    virtual ~QueueElementProcessor() = default;
    virtual void Process(std::unique_ptr<QueueElem> element) = 0;
    // Moves every element out under the lock queue's mutex, then calls Process for
    // each in order without it, so Process may push onto either queue.
    void ApplyToLockQueue();
    // The same over the request queue.
    void ApplyToRequestQueue();
};

// An element finished on the lock-queue thread: the waiters on its lock file are
// processed at once.
class FinishMatcher : public QueueElementProcessor {
public:
    explicit FinishMatcher(QueueElem& finished);
    void Process(std::unique_ptr<QueueElem> element) override;

private:
    std::wstring m_lockPath;
};

// An element broke a lock and regenerates: the other waiters on that lock wait anew.
class ResetMatcher : public QueueElementProcessor {
public:
    explicit ResetMatcher(QueueElem& broke);
    void Process(std::unique_ptr<QueueElem> element) override;

private:
    std::wstring m_lockPath;
};

} // namespace ExecutorPipePrivate

// Cancels the waiting elements of one batch ("Request cancelled."), every other element
// goes onto the request queue (BatchAbort).
class BatchIdMatcher : public ExecutorPipePrivate::QueueElementProcessor {
public:
    explicit BatchIdMatcher(uint32_t batchId) : m_batchId(batchId) {}
    void Process(std::unique_ptr<QueueElem> element) override;

private:
    uint32_t m_batchId;
};
