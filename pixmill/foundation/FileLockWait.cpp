/*
 * Takes, changes or drops a byte-range lock with fcntl, either waiting in the kernel or polling.
 * An unlock, or a thread without a time limit, makes one call that is repeated only after a
 * signal. A thread with a limit tries without waiting, sleeps and tries again, since the kernel's
 * waiting call takes no timeout.
 */
#include "pixmill/foundation/FileLockWait.h"

#include "pixmill/foundation/WorkDeadline.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace Util {

namespace {

// Polls start fast, for the common short hold, and slow down to a few a second.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(100);

ErrorCode Blocking(int fd, int command, struct flock& lock)
{
    while (::fcntl(fd, command, &lock) != 0) {
        if (errno != EINTR)
            return kErrCantOpenFile;
    }
    return kErrNone;
}

} // namespace

ErrorCode WaitForFileLock(int fd, struct flock lock)
{
    if (lock.l_type == F_UNLCK)
        return Blocking(fd, F_OFD_SETLK, lock);
    const WorkClock::time_point deadline = WorkDeadline();
    if (deadline == kNoWorkDeadline)
        return Blocking(fd, F_OFD_SETLKW, lock);
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return kErrNone;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return kErrCantOpenFile;
        const WorkClock::time_point now = WorkClock::now();
        if (now >= deadline)
            return kErrLockRetry;
        // The sleep is cut to the time left: with 30 ms to go, a 64 ms pause lasts about 30 ms and
        // one last try follows before giving up.
        std::this_thread::sleep_for(std::min<WorkClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

} // namespace Util
