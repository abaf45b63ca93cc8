/*
 * Holds the lock in two layers, a process-wide timed mutex and then flock on the file, both within
 * one deadline. Release undoes them in reverse order and also suits a half-finished Acquire. The
 * mutex has to be unlocked by the thread that locked it, so both calls belong on one thread.
 */
#include "pipeDevices/Dreamloom/SdLock.h"

#include "sdk/glue/HostCalls.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace dreamloom {

namespace {

std::timed_mutex g_inProcess; // guards: one holder of the file lock per process

} // namespace

int SdLock::Acquire(const std::string& nativePath, int tries)
{
    Release();
    if (tries < 1)
        tries = 1;
    // With 3 tries the deadline is 2 seconds away, the wait for the mutex included.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tries - 1);
    if (!g_inProcess.try_lock_until(deadline) && !g_inProcess.try_lock())
        return kLockTimedOut;
    m_ownsMutex = true;
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started meanwhile.
    const int fd = open(nativePath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Release();
        return kLockPathMissing;
    }
    for (int left = tries;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return 0;
        }
        oxsdk::LogDebugf(L"Waiting on SD lock (errno=%d)\n", errno);
        if (--left <= 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    close(fd);
    Release();
    return kLockTimedOut;
}

void SdLock::Release()
{
    if (m_fd >= 0) {
        close(m_fd); // also drops the file lock
        m_fd = -1;
    }
    if (m_ownsMutex) {
        g_inProcess.unlock();
        m_ownsMutex = false;
    }
}

} // namespace dreamloom
