// A reader/writer mutex (std::shared_mutex) and its scoped holders, annotated for clang's
// thread-safety analysis: readers share it (ReaderLock), a writer holds it alone
// (WriterLock). Unlike Util::ReaderWriterLock it belongs to one thread per hold and is
// meant for short sections over shared tables.
#pragma once

#include "pixmill/foundation/ThreadAnnotations.h"

#include <shared_mutex>

namespace Util {

class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    void LockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex.LockShared(); }
    ~ReaderLock() RELEASE() { m_mutex.UnlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_mutex;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex), m_held(true) { m_mutex.Lock(); }
    ~WriterLock() RELEASE()
    {
        if (m_held)
            m_mutex.Unlock();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Ends the hold before the scope does (work that must run without the lock).
    void Unlock() RELEASE()
    {
        m_mutex.Unlock();
        m_held = false;
    }

private:
    SharedMutex& m_mutex;
    bool m_held;
};

} // namespace Util
