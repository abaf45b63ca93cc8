#include "pixmill/server/BatchManager.h"

#include "pixmill/foundation/BaseException.h"

#include <atomic>
#include <climits>
#include <memory>

namespace {

// StopServer destroys the manager only once the queues have drained, so no element that
// names it is left.
std::atomic<BatchManager*> gManager{nullptr};

} // namespace

uint32_t BatchManager::NextRequestNumber()
{
    Util::PlainLock hold(m_mutex);
    m_requestCounter = m_requestCounter >= static_cast<uint32_t>(INT32_MAX) ? 0 : m_requestCounter + 1;
    return m_requestCounter;
}

bool BatchManager::BatchTempFolder(uint32_t, std::wstring&)
{
    Util::PlainLock hold(m_mutex);
    return false; // no batch is ever active until batches arrive
}

void BatchManager::TouchBatch(uint32_t) {}

void BatchManager::JobCompleted(uint32_t, uint32_t, bool, const std::wstring&) {}

size_t BatchManager::ActiveCount()
{
    Util::PlainLock hold(m_mutex);
    return m_active.size();
}

size_t BatchManager::RetainedCount()
{
    Util::PlainLock hold(m_mutex);
    return m_retained.size();
}

BatchManager* GetBatchManager() { return gManager.load(std::memory_order_acquire); }

BatchManager& RequireBatchManager()
{
    BatchManager* manager = GetBatchManager();
    if (!manager)
        throw Util::BaseException(L"BatchManager not initialized!");
    return *manager;
}

void CreateBatchManager()
{
    auto manager = std::make_unique<BatchManager>();
    delete gManager.exchange(manager.release());
}

void DestroyBatchManager() { delete gManager.exchange(nullptr); }
