// One mutex guards the counts; readers and writers wait on their own condition.
#include "pixmill/foundation/ReaderWriterLock.h"

#include "pixmill/foundation/BaseException.h"

namespace Util {

void ReaderWriterLock::CheckLockable() const
{
    if (!m_lockable)
        throw BaseException(L"Attempt to lock non-file");
}

void ReaderWriterLock::ReadLock()
{
    CheckLockable();
    PlainLock guard(m_guard);
    ++m_waitingReaders;
    // Waiting writers block entry too, so a thread must not ask for a second read lock while
    // holding one: a writer queued in between would wait for it, and it for the writer.
    while (m_writing || m_waitingWriters != 0)
        guard.Wait(m_readersMayEnter);
    --m_waitingReaders;
    ++m_readers;
}

void ReaderWriterLock::WriteLock()
{
    CheckLockable();
    PlainLock guard(m_guard);
    // Counted before the wait, which holds back readers that arrive from now on; with 2 readers
    // inside, the writer enters once both have left.
    ++m_waitingWriters;
    while (m_writing || m_readers != 0)
        guard.Wait(m_writerMayEnter);
    --m_waitingWriters;
    m_writing = true;
}

void ReaderWriterLock::Unlock()
{
    CheckLockable();
    PlainLock guard(m_guard);
    if (m_writing) {
        m_writing = false;
    } else if (m_readers > 0) {
        // With 3 readers, the first two unlocks leave 2 and 1 and wake nobody; the third reaches
        // the wake-up below.
        if (--m_readers > 0)
            return;
    } else {
        return;
    }
    // Waiting writers go first; readers are let in only when none waits.
    if (m_waitingWriters > 0)
        m_writerMayEnter.notify_one();
    else
        m_readersMayEnter.notify_all();
}

int32_t ReaderWriterLock::Readers()
{
    // The count can be out of date as soon as the guard is released.
    PlainLock guard(m_guard);
    return m_readers;
}

bool ReaderWriterLock::Writing()
{
    PlainLock guard(m_guard);
    return m_writing;
}

int32_t ReaderWriterLock::WaitingReaders()
{
    PlainLock guard(m_guard);
    return m_waitingReaders;
}

int32_t ReaderWriterLock::WaitingWriters()
{
    PlainLock guard(m_guard);
    return m_waitingWriters;
}

} // namespace Util
