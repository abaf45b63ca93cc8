// Waiting for a byte-range lock on an open file. A thread whose work has a time limit
// (WorkDeadline: a script run's) waits at most until the limit and then gives up with
// kErrLockRetry, so a file another process keeps locked, or two runs locking two files
// in opposite order, cannot outlast the run; without a limit the wait is as long as the
// holder keeps the lock.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <fcntl.h>

namespace Util {

// An open-file-description lock (F_OFD_SETLK*) as the record describes it. kErrNone when
// held, kErrLockRetry when the time limit ended the wait, kErrCantOpenFile when the
// system refused it. Unlocking never waits.
ErrorCode WaitForFileLock(int fd, struct flock lock);

} // namespace Util
