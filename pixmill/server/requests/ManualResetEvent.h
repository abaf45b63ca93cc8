// An event that stays signalled until it is reset: one Set wakes every waiter, and a
// waiter that arrives later returns at once. The done event of a queue element is one.
#pragma once

#include "pixmill/foundation/PlainMutex.h"

#include <chrono>
#include <condition_variable>

class ManualResetEvent {
public:
    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set()
    {
        Util::PlainLock hold(m_mutex);
        m_signalled = true;
        m_condition.notify_all();
    }
    void Reset()
    {
        Util::PlainLock hold(m_mutex);
        m_signalled = false;
    }
    void Wait()
    {
        Util::PlainLock hold(m_mutex);
        while (!m_signalled)
            hold.Wait(m_condition);
    }
    // False when the time ran out first.
    bool WaitFor(std::chrono::milliseconds time)
    {
        const auto until = std::chrono::steady_clock::now() + time;
        Util::PlainLock hold(m_mutex);
        while (!m_signalled) {
            if (!hold.WaitUntil(m_condition, until))
                return m_signalled;
        }
        return true;
    }

private:
    Util::PlainMutex m_mutex;
    std::condition_variable m_condition;
    bool m_signalled GUARDED_BY(m_mutex) = false;
};
