// A batch: a numbered group of jobs one client submits as a unit. The batch decides when
// each job may enter the request queue (wait for the previous jobs, hold later jobs),
// counts how its jobs end, keeps a status text per job and owns a temporary folder.
// Every operation is called by the BatchManager with its mutex held; each takes the
// batch's own mutex. Both are re-entrant for their holder: an element that a push drops
// reports its end on the same thread.
//
// Elements a batch lets go without running them (an aborted batch's parked jobs, a job
// refused by a closed batch) are handed back in `drop`, detached from the batch so that
// they report nothing; the caller destroys them once it holds no lock, and each answers
// its waiting client (QueueElem.h).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Util {
class MessageSink;
class Stream;
} // namespace Util
class QueueElem;
struct WorkerDispatchInfo;

enum BatchState : uint32_t {
    BatchOpen = 1,
    BatchBlocked = 2,
    BatchEnded = 3,
    BatchAborted = 4,
    BatchFinished = 5,
    BatchAbortedFinished = 6,
};

enum JobState : int32_t {
    JobUnseen = -1,
    JobSubmitted = 0,
    JobErrored = 1,
    JobSucceeded = 2,
};

using ElementList = std::vector<std::unique_ptr<QueueElem>>;
using JobBlob = std::shared_ptr<const std::vector<uint8_t>>;

// Big-endian: total length (4, itself included), entry count (2), then per job number
// 1..N a 2-byte count and that many UTF-8 bytes; texts of jobs in state `include` only.
// No blob passes 65535 bytes: texts are cut at a character boundary to fit.
std::vector<uint8_t> MakeJobTextBlob(const std::vector<int32_t>& table, const std::vector<std::wstring>& texts,
                                     int32_t include);

struct BatchStatusRecord {
    uint32_t jobsSubmitted = 0;
    uint32_t jobsSucceeded = 0;
    uint32_t jobsErrored = 0;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    std::wstring name;
    std::wstring info;
    uint32_t state = 0;
    bool valid = false;
    std::wstring jobList;
    JobBlob jobErrors;
    JobBlob jobExecuting;

    // The status file's form (little-endian integers, counted texts, length-prefixed
    // blobs). Read refuses a blob whose length disagrees with its own length field or
    // passes the bytes left.
    void Write(Util::Stream& out) const;
    void Read(Util::Stream& in);
    bool operator==(const BatchStatusRecord& other) const;
};

// "<local.BatchTempPath>/<number>/_Status".
std::wstring BatchStatusFilePath(uint32_t number);
// False (record not valid) when the file is missing or unreadable; the failure is logged.
bool ReadBatchStatusFile(uint32_t number, BatchStatusRecord& out);
// Written to a temporary file and renamed into place; false when that failed (logged).
bool WriteBatchStatusFile(uint32_t number, const BatchStatusRecord& record);

class BatchRecord {
public:
    // message: the StartBatch message ("BatchNameParam", "BatchTrackCompleted"); null
    // for a batch without one. Creates the temp folder (0700).
    BatchRecord(uint32_t number, const Util::MessageSink* message, bool keepTemp);
    ~BatchRecord();
    BatchRecord(const BatchRecord&) = delete;
    BatchRecord& operator=(const BatchRecord&) = delete;

    uint32_t NextJobNumber();
    void SubmitJob(uint32_t job, std::unique_ptr<QueueElem> element, bool holdSubsequent, bool waitPrevious,
                   ElementList& drop);
    bool CompleteJob(uint32_t job, bool errored, const std::wstring& text);
    bool End();
    bool Abort(ElementList& drop);
    void SetErrorJob(std::unique_ptr<QueueElem> element, ElementList& drop);
    // Runs the error job for a failed job of this batch, in the calling thread and with
    // the failed job's dispatch (null: in this process); the failure reaches its script
    // as request parameters. False when it did not run (no error job, the batch aborted,
    // the failed job is the error job itself, or the run could not be set up). Called
    // without the manager's mutex; error jobs of all batches run one at a time.
    bool RunErrorJob(QueueElem& failed, WorkerDispatchInfo* info);
    BatchStatusRecord Snapshot(bool withErrors, bool withExecuting);
    void Touch();

    // The text a running job's script reported (the worker status connection).
    void SetJobText(uint32_t job, const std::wstring& text);
    uint32_t Number() const { return m_number; }
    const std::wstring& TempFolder() const { return m_tempFolder; }
    void KeepTempFolder() { m_keepTemp = true; }
    bool TracksCompleted();
    void StopTracking();
    void SetInfo(const std::wstring& info);
    uint32_t State();
    void SetState(uint32_t state);
    uint64_t LastActivity();
    // Test seam: the next job number handed out.
    void SetNextJobNumber(uint32_t next);

private:
    struct QueuedJob {
        std::unique_ptr<QueueElem> element;
        uint32_t key;
    };

    bool Advance();
    void RecomputeDonePrefix();
    void Run(std::unique_ptr<QueueElem> element);
    void GrowTables(uint32_t job);

    std::recursive_mutex m_jobNumberMutex;
    uint32_t m_nextJob = 1;
    std::list<QueuedJob> m_waiting;
    std::list<QueuedJob> m_pending;
    std::vector<int32_t> m_table;
    std::vector<std::wstring> m_texts;
    std::wstring m_tempFolder;
    bool m_keepTemp = false;
    bool m_trackCompleted = false;
    // Shared: a run holds it while an abort or a replacement lets it go.
    std::shared_ptr<QueueElem> m_errorJob;
    uint32_t m_number;
    uint32_t m_submitted = 0;
    uint32_t m_completed = 0;
    uint32_t m_errored = 0;
    uint32_t m_donePrefix = 0;
    uint32_t m_holdJob = 0;
    uint64_t m_lastActivity = 0;
    uint64_t m_start = 0;
    uint64_t m_end = 0;
    std::wstring m_name;
    std::wstring m_info;
    uint32_t m_state = BatchOpen;
    std::recursive_mutex m_mutex;
};
