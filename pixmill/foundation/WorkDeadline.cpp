/*
 * Keeps one deadline per thread, which the checks compare with the clock.
 */
#include "pixmill/foundation/WorkDeadline.h"

#include "sdk/OxSDK_Errors.h"

namespace Util {

namespace {
thread_local WorkClock::time_point t_deadline = kNoWorkDeadline;
} // namespace

WorkClock::time_point WorkDeadline() { return t_deadline; }

void SetWorkDeadline(WorkClock::time_point deadline) { t_deadline = deadline; }

// The sentinel is tested first, so a thread without a limit skips the clock read.
bool WorkDeadlinePassed() { return t_deadline != kNoWorkDeadline && WorkClock::now() > t_deadline; }

void CheckWorkDeadline()
{
    if (WorkDeadlinePassed())
        throw kErrTimeLimit;
}

} // namespace Util
