// A non-recursive mutex and its scoped holder that clang's thread-safety analysis
// understands: std::mutex carries no annotations in libstdc++, so state guarded by one
// could not name its lock. PlainMutex has Lock/Unlock (not lock/unlock), so it cannot
// be handed to std::lock_guard by mistake, where the analysis would lose track of it.
#pragma once

#include "pixmill/foundation/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Util {

class CAPABILITY("mutex") PlainMutex {
public:
    PlainMutex() = default;
    PlainMutex(const PlainMutex&) = delete;
    PlainMutex& operator=(const PlainMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class PlainLock;
    std::mutex m_mutex;
};

// Holds the mutex for its scope. Waits on a condition variable keep the hold: the mutex
// is released while waiting and held again on return, as the analysis assumes.
class SCOPED_CAPABILITY PlainLock {
public:
    explicit PlainLock(PlainMutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~PlainLock() RELEASE() {}
    PlainLock(const PlainLock&) = delete;
    PlainLock& operator=(const PlainLock&) = delete;

    // For a section that must run without the lock (a callback that may lock again).
    void Unlock() RELEASE() { m_lock.unlock(); }
    void Lock() ACQUIRE() { m_lock.lock(); }

    void Wait(std::condition_variable& condition) { condition.wait(m_lock); }
    // False when the time ran out.
    template <class Rep, class Period>
    bool WaitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& time)
    {
        return condition.wait_for(m_lock, time) == std::cv_status::no_timeout;
    }
    template <class Clock, class Duration>
    bool WaitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& time)
    {
        return condition.wait_until(m_lock, time) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace Util
