// The registry of batches: created by LaunchServer, destroyed by StopServer once the
// queues have drained. It numbers batches and the requests outside batches, keeps the
// active batches and the retained (finished, completion-tracking) ones by number and by
// client host and user, routes every batch operation under its mutex, retires batches
// when they finish and answers status queries from memory or from a retained batch's
// status file.
//
// Lock order: the manager's mutex, then a batch's, then the request queue's. Both batch
// mutexes are re-entrant: a queue element released on a thread that holds them reports
// its end through JobCompleted.
#pragma once

#include "pixmill/server/batches/BatchRecord.h"
#include "pixmill/server/requests/QueueElem.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Util {
class MessageSink;
}

class BatchManager final : public BatchJobObserver {
public:
    BatchManager();
    ~BatchManager();
    BatchManager(const BatchManager&) = delete;
    BatchManager& operator=(const BatchManager&) = delete;

    // 1, 2, ... and 0 after the largest signed 32-bit value.
    uint32_t NextRequestNumber();
    // The next batch number; 0 is never handed out.
    uint32_t NextBatchNumber();
    // Test seams for the two counters.
    void SetNextBatchNumber(uint32_t next);
    void SetNextRequestNumber(uint32_t next);

    // Throws "Batch already exists" when the number is live.
    uint32_t CreateBatch(const Util::MessageSink* message, bool keepTemp);
    void EndBatch(uint32_t batch);
    void AddJob(uint32_t batch, uint32_t job, std::unique_ptr<QueueElem> element, bool holdSubsequent,
                bool waitPrevious);
    void SetErrorJob(uint32_t batch, std::unique_ptr<QueueElem> element);
    // The failed job's batch runs its error job (BatchRecord::RunErrorJob) once the
    // manager's mutex is released; false when the batch is gone or no error job ran.
    bool RunErrorJob(uint32_t batch, QueueElem& failed, WorkerDispatchInfo* info) override;
    // A batch job's element went: the batch advances. Batch or job 0 is nothing to report.
    void JobCompleted(uint32_t batch, uint32_t job, bool errored, const std::wstring& errorText) override;
    // With batch 0 the next request number.
    uint32_t NextJobNumber(uint32_t batch);
    BatchStatusRecord GetStatus(uint32_t batch, bool withErrors, bool withExecuting, std::wstring* host = nullptr,
                                std::wstring* user = nullptr);
    void Touch(uint32_t batch);
    // Marks a batch active now (GetFile with a batch id); unknown ids are ignored.
    void TouchBatch(uint32_t batch);
    bool BeginBlocking(uint32_t batch);
    void EndBlocking(uint32_t batch, bool wasBlocked);
    void Retire(uint32_t batch);
    void Forget(uint32_t batch);
    // False when the number is not an active batch.
    bool StopTracking(uint32_t batch);
    bool IsRetained(uint32_t batch);
    // True when the abort finished the batch (it was retired then).
    bool Abort(uint32_t batch);
    // Sets the info text of an active batch; another number is ignored.
    void SetInfo(uint32_t batch, const std::wstring& info);
    // The status text a running job's script reported.
    void SetJobText(uint32_t batch, uint32_t job, const std::wstring& text);
    // The temporary folder of an active batch; false when the batch is unknown.
    bool BatchTempFolder(uint32_t batch, std::wstring& folder) override;

    // Batches of a host (newest first, optionally of one user), else of a user, else
    // the active then the retained ones in ascending order. In the host and user
    // listings `active` admits batches that still run, `retained` the finished ones.
    std::vector<uint32_t> Listing(const std::wstring& host, const std::wstring& user, bool active, bool retained);
    std::vector<uint32_t> ActiveNumbers();
    std::vector<uint32_t> RetainedNumbers();
    // Aborts every open batch untouched for longer than limitSeconds (the reaper).
    void AbortInactive(uint64_t limitSeconds);
    // Aborts every active batch (the server's stop).
    void AbortAll();
    size_t ActiveCount();
    size_t RetainedCount();

private:
    struct Entry {
        std::shared_ptr<BatchRecord> batch;
        std::shared_ptr<BatchStatusRecord> retained;
        uint32_t number = 0;
        std::wstring host;
        std::wstring user;
    };

    std::shared_ptr<BatchRecord> Find(uint32_t batch);
    std::shared_ptr<BatchRecord> Require(uint32_t batch);
    void Unlink(const Entry& entry);
    bool AbortLocked(uint32_t batch, ElementList& drop);

    std::recursive_mutex m_mutex;
    std::mutex m_batchNumberMutex;
    uint32_t m_nextBatch;
    std::mutex m_requestNumberMutex;
    uint32_t m_requestCounter = 0;
    std::map<uint32_t, std::shared_ptr<Entry>> m_active;
    std::map<uint32_t, std::shared_ptr<Entry>> m_retained;
    // Newest first.
    std::map<std::wstring, std::vector<uint32_t>> m_byHost;
    std::map<std::wstring, std::vector<uint32_t>> m_byUser;
};

// The host and user a batch is filed under ("hostname" / the part of "client" after its
// first ':' / "anonymous"; "yyy" / "anonymous"), lower-cased.
std::wstring BatchHostFromMessage(const Util::MessageSink* message);
std::wstring BatchUserFromMessage(const Util::MessageSink* message);

// The server's batch manager, or null before LaunchServer and after StopServer.
BatchManager* GetBatchManager();
// Throws Util::BaseException "BatchManager not initialized!" when there is none.
BatchManager& RequireBatchManager();
void CreateBatchManager();
void DestroyBatchManager();
