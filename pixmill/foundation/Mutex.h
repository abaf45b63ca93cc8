// The engine's lock between threads. Recursive for its owning thread, as the
// original platform's mutexes are; a scoped MutexLock guards every critical section.
// For the thread-safety analysis it is a capability like any other, which it cannot
// know to be recursive: a function reached with the mutex already held says REQUIRES
// and does not lock again (ThreadAnnotations.h).
#pragma once

#include "pixmill/foundation/ThreadAnnotations.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Util {

class CAPABILITY("mutex") Mutex {
public:
    // Stands for a mutex whose creation failed: every lock attempt raises.
    struct CreationFailed {
        uint32_t error;
    };

    Mutex() = default;
    explicit Mutex(CreationFailed failed) : m_creationError(failed.error) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE();
    // 0 on success, EPERM when the calling thread does not hold the mutex.
    int Unlock() RELEASE();
    uint32_t CreationError() const { return m_creationError; }

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    uint32_t m_depth = 0;
    uint32_t m_creationError = 0;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : MutexLock(*mutex) {}
    ~MutexLock() RELEASE();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* m_mutex;
};

} // namespace Util

// A raw mutex handle as lower layers hold it.
using CuMutexHandle = Util::Mutex*;

// Releases the mutex the holder names: 0, or the error code of the failed release.
int CuReleaseMutexHandle(CuMutexHandle* holder);
