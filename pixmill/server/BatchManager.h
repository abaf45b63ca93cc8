// The registry of batches: created by LaunchServer, destroyed by StopServer once the
// queues have drained. This is its shell: the request counter that numbers requests,
// and the (empty) maps of active and retained batches with their mutex; the batches
// themselves fill it.
#pragma once

#include "pixmill/foundation/PlainMutex.h"

#include <cstdint>
#include <map>
#include <string>

struct BatchRecord;

class BatchManager {
public:
    BatchManager() = default;
    BatchManager(const BatchManager&) = delete;
    BatchManager& operator=(const BatchManager&) = delete;

    // 1, 2, ... and 0 after the largest signed 32-bit value.
    uint32_t NextRequestNumber();
    // The temporary folder of an active batch; false when the batch is unknown.
    bool BatchTempFolder(uint32_t batchId, std::wstring& folder);
    // Marks a batch active now (GetFile with a batch id); unknown ids are ignored.
    void TouchBatch(uint32_t batchId);
    // A batch job's element went: the batch advances.
    void JobCompleted(uint32_t batchId, uint32_t jobId, bool failed, const std::wstring& errorText);
    size_t ActiveCount();
    size_t RetainedCount();

    Util::PlainMutex& Mutex() { return m_mutex; }

private:
    Util::PlainMutex m_mutex;
    uint32_t m_requestCounter GUARDED_BY(m_mutex) = 0;
    std::map<uint32_t, BatchRecord*> m_active GUARDED_BY(m_mutex);
    std::map<uint32_t, BatchRecord*> m_retained GUARDED_BY(m_mutex);
};

// The server's batch manager, or null before LaunchServer and after StopServer.
BatchManager* GetBatchManager();
// Throws Util::BaseException "BatchManager not initialized!" when there is none.
BatchManager& RequireBatchManager();
void CreateBatchManager();
void DestroyBatchManager();
