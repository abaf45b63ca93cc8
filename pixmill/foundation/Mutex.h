// The engine's lock between threads. Recursive for its owning thread, as the
// original platform's mutexes are; a scoped MutexLock guards every critical section.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Util {

class Mutex {
public:
    // Stands for a mutex whose creation failed: every lock attempt raises.
    struct CreationFailed {
        uint32_t error;
    };

    Mutex() = default;
    explicit Mutex(CreationFailed failed) : m_creationError(failed.error) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    // 0 on success, EPERM when the calling thread does not hold the mutex.
    int Unlock();
    uint32_t CreationError() const { return m_creationError; }

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    uint32_t m_depth = 0;
    uint32_t m_creationError = 0;
};

class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
    explicit MutexLock(Mutex* mutex) : MutexLock(*mutex) {}
    ~MutexLock();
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
