// The time limit of the work a thread runs (a script run's). Loops below the script layer
// that a hostile input can make long (decoders, lock waits) ask it, so no file or lock
// outlasts the run's limit. A thread without a limit has the deadline Never.
#pragma once

#include <chrono>

namespace Util {

using WorkClock = std::chrono::steady_clock;
inline constexpr WorkClock::time_point kNoWorkDeadline = WorkClock::time_point::max();

// This thread's deadline, kNoWorkDeadline when its work has no limit.
WorkClock::time_point WorkDeadline();
// Replaces this thread's deadline (a run starts, or its limit changes).
void SetWorkDeadline(WorkClock::time_point deadline);
bool WorkDeadlinePassed();
// Throws kErrTimeLimit once the deadline has passed; cheap enough for every row of a loop.
void CheckWorkDeadline();

// Keeps the deadline of the enclosing work: whatever the scope sets is undone at its end.
class WorkDeadlineScope {
public:
    WorkDeadlineScope() : m_previous(WorkDeadline()) {}
    explicit WorkDeadlineScope(WorkClock::time_point deadline) : WorkDeadlineScope() { SetWorkDeadline(deadline); }
    ~WorkDeadlineScope() { SetWorkDeadline(m_previous); }
    WorkDeadlineScope(const WorkDeadlineScope&) = delete;
    WorkDeadlineScope& operator=(const WorkDeadlineScope&) = delete;

private:
    WorkClock::time_point m_previous;
};

} // namespace Util
