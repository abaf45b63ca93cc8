#include "pixmill/foundation/Mutex.h"

#include "pixmill/foundation/BaseException.h"

#include <cerrno>
#include <system_error>

namespace Util {

void Mutex::Lock()
{
    if (m_creationError != 0)
        throw MutexException(L"Failed to create mutex: %ld", static_cast<long>(m_creationError));
    try {
        m_mutex.lock();
    } catch (const std::system_error& e) {
        // Deadlock detection or a recursion too deep: a failed wait, not a foreign exception.
        throw MutexException(L"Failed to acquire mutex (%ld)", static_cast<long>(e.code().value()));
    }
    m_owner = std::this_thread::get_id();
    ++m_depth;
}

int Mutex::Unlock()
{
    if (m_creationError != 0)
        return static_cast<int>(m_creationError);
    // Only the owner may read or change the depth; anyone else is refused, as a
    // release by a thread that does not own the mutex is on the original platform.
    if (m_owner.load() != std::this_thread::get_id())
        return EPERM;
    if (--m_depth == 0)
        m_owner = std::thread::id();
    m_mutex.unlock();
    return 0;
}

MutexLock::~MutexLock()
{
    if (m_mutex->CreationError() == 0)
        (void)m_mutex->Unlock();
}

} // namespace Util

// The hold it ends was taken in another call, where the analysis cannot follow it.
int CuReleaseMutexHandle(CuMutexHandle* holder) NO_THREAD_SAFETY_ANALYSIS
{
    if (!holder || !*holder)
        return EINVAL;
    return (*holder)->Unlock();
}
