// A lock that any number of readers share and one writer holds alone. A writer that
// waits keeps readers that arrive after it out, so a steady stream of readers never
// starves it. Locks carry no owner: any thread may unlock what another one locked.
#pragma once

#include "pixmill/foundation/PlainMutex.h"

#include <condition_variable>
#include <cstdint>

namespace Util {

class ReaderWriterLock {
public:
    // A lock made with lockable false refuses every call with Util::BaseException
    // "Attempt to lock non-file" (the memory file system gives one to each folder node).
    explicit ReaderWriterLock(bool lockable = true) : m_lockable(lockable) {}
    ReaderWriterLock(const ReaderWriterLock&) = delete;
    ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

    // Both wait without time limit.
    void ReadLock();
    void WriteLock();
    // Releases the writer's hold, or one reader's; an unlock of a lock nobody holds is ignored.
    void Unlock();

    // The lock's state as other threads see it (for tests and diagnostics).
    int32_t Readers();
    bool Writing();
    int32_t WaitingReaders();
    int32_t WaitingWriters();

private:
    void CheckLockable() const;

    const bool m_lockable;
    Util::PlainMutex m_guard;
    std::condition_variable m_readersMayEnter; // no writer holds or waits
    std::condition_variable m_writerMayEnter;  // no reader and no writer holds
    int32_t m_readers GUARDED_BY(m_guard) = 0;
    int32_t m_waitingReaders GUARDED_BY(m_guard) = 0;
    int32_t m_waitingWriters GUARDED_BY(m_guard) = 0;
    bool m_writing GUARDED_BY(m_guard) = false;
};

} // namespace Util
