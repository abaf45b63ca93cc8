// One request on its way through the server: it owns the Request and its Response,
// holds the client connection the answer goes to, and runs the state machine that
// decides whether the request runs, waits for the shared result of an identical
// request (lock file), takes that result over, or answers.
//
// How the worker pool uses it (the handler thread of one worker):
//   RequestQueue::RegisterPriority(p) once; then in a loop
//     std::unique_ptr<QueueElem> element = RequestQueue::Pop(p, 5000);
//     (null: time-out, queue unblocked or gone; look at the worker and the stop flag)
//     WorkerDispatchInfo info; info.workerConnection = ...; info.workerProcessId = ...;
//     element->Process(&info);
//     if (!element->IsFinished()) LockQueue::Push(std::move(element)); // StateWaitLock
//     (a finished element is simply dropped: its destructor closes what it owns)
//   and RequestQueue::Release() when the thread ends.
// Process(&info) fills info's client connection, sequence number and batch fields and
// runs Request::Execute(response, &info), which hands the request to the worker
// (Request::DispatchToWorker). DispatchToWorker answers a waiting client itself with
// SendReply(info.sequenceNumber, response, *info.clientConnection) and leaves type 6
// (or 5 with the worker's error text). A worker lost during the request leaves type 7
// and the error text ("Child process terminated prematurely", or the process monitor's
// reason): the element then answers the client with "ResponseError" itself.
//
// Every waiting client gets an answer: an element destroyed before it finished while a
// client still waits for it (shut-down, no request queue, a cancelled batch job, a
// failure while serving it) first writes "reply" with "ResponseError" = its cancel text
// ("Request cancelled." unless Cancel named another).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace Util {
class BufferedSocket;
}
struct Request;
struct Response;
class ManualResetEvent;
class QueueElem;

enum QueueState : int32_t {
    StateGenerate = 0,
    StateWaitLock = 1,
    StateBrokeLock = 2,
    StateSendResponse = 3,
    StateFinished = 4,
    StateTranslate = 5,
};

// "StateGenerate" ... ; "<Unknown queue state>" for another value.
const wchar_t* QueueStateName(int32_t state);

// What a handler thread passes through QueueElem::Process to Request::DispatchToWorker.
// The handler thread sets the worker fields; the element fills the others.
struct WorkerDispatchInfo {
    Util::BufferedSocket* workerConnection = nullptr;
    Util::BufferedSocket* clientConnection = nullptr; // null: nobody waits for the answer
    bool hasBatchTempFolder = false;                  // false: not a batch, or the batch is gone
    std::wstring batchTempFolder;
    uint32_t workerProcessId = 0;
    uint32_t sequenceNumber = 0;
    uint32_t batchId = 0; // 0: not a batch request
};

// What an element tells the batch its request belongs to. The batch manager implements it;
// the batch commands give it to the elements they queue, so the queue needs nothing of the
// batches.
class BatchJobObserver {
public:
    virtual bool RunErrorJob(uint32_t batch, QueueElem& failed, WorkerDispatchInfo* info) = 0;
    virtual void JobCompleted(uint32_t batch, uint32_t job, bool errored, const std::wstring& errorText) = 0;
    virtual bool BatchTempFolder(uint32_t batch, std::wstring& folder) = 0;

protected:
    ~BatchJobObserver() = default;
};

class QueueElem {
public:
    // ownsConnection: the element closes the connection when it goes (an ordinary
    // connection); otherwise the caller keeps it (a persistent connection) and waits for
    // doneEvent, which the destructor sets. The priority is clamped into 0 to 7.
    QueueElem(QueueState state, uint32_t sequenceNumber, std::unique_ptr<Util::BufferedSocket> ownedConnection,
              std::unique_ptr<Request> request, int32_t priority, BatchJobObserver* batchManager = nullptr);
    QueueElem(QueueState state, uint32_t sequenceNumber, Util::BufferedSocket* borrowedConnection,
              ManualResetEvent* doneEvent, std::unique_ptr<Request> request, int32_t priority,
              BatchJobObserver* batchManager = nullptr);
    QueueElem(const QueueElem&) = delete;
    QueueElem& operator=(const QueueElem&) = delete;
    ~QueueElem();

    // Runs the state machine until the element waits (StateWaitLock), must run again
    // (StateBrokeLock) or is finished. info null: in this process (the lock-queue thread,
    // or a server without workers).
    void Process(WorkerDispatchInfo* info);
    // The native path of the lock file, computed once. Throws "PiffGetNativePath failed
    // for \"%ls\"." when the results folder has none.
    const std::wstring& LockPath();

    // The element closes this connection when it goes (it was built borrowing it).
    void AdoptConnection(std::unique_ptr<Util::BufferedSocket> connection);
    // The text a client gets when the element is dropped before it answered.
    void Cancel(const wchar_t* text);
    // The element's end is no batch's business any more (a batch dropped it, or it is a
    // batch's error job): its release reports nothing.
    void DetachFromBatch() { m_batchManager = nullptr; }
    // A batch's error job that ran before starts over, with a fresh response for the URL
    // its request holds now.
    void Rearm();

    QueueState GetState() const { return m_state; }
    void SetState(QueueState state) { m_state = state; }
    bool IsFinished() const { return m_state == StateFinished; }
    uint32_t GetSequenceNumber() const { return m_sequence; }
    int32_t GetPriority() const { return m_priority; }
    Request* GetRequest() const { return m_request.get(); }
    Response& GetResponse() { return *m_response; }
    Util::BufferedSocket* GetConnection() const { return m_connection; }
    BatchJobObserver* GetBatchManager() const { return m_batchManager; }
    time_t GetWaitStart() const { return m_waitStart; }
    void SetWaitStart(time_t when) { m_waitStart = when; }

private:
    void Generate(WorkerDispatchInfo* info);
    void CheckLock();
    void SendResponse(WorkerDispatchInfo* info);
    bool RunBatchErrorJob(WorkerDispatchInfo* info);
    void Translate();
    void Execute(WorkerDispatchInfo* info);
    void FillDispatchInfo(WorkerDispatchInfo* info, bool withBatch);
    void AnswerIfWaiting() noexcept;

    QueueState m_state;
    uint32_t m_sequence;
    Util::BufferedSocket* m_connection;
    std::unique_ptr<Util::BufferedSocket> m_ownedConnection;
    ManualResetEvent* m_doneEvent = nullptr;
    time_t m_waitStart = 0;
    std::wstring m_lockPath;   // native
    std::wstring m_storedPath; // "results:" + key, whose ".lck" the lock is
    std::unique_ptr<Request> m_request;
    std::unique_ptr<Response> m_response;
    BatchJobObserver* m_batchManager;
    int32_t m_priority;
    bool m_answered = false;
    std::wstring m_cancelText;
};

// Writes the reply message of a response on the connection ("ResponsePath",
// "HttpHeaders", "StatusCode", "ResponseData" or "ResponseError" by its type).
void SendReply(uint32_t sequenceNumber, Response& response, Util::BufferedSocket& connection);
// A "reply" with "ResponseError" = text alone, for a client whose request ended before
// it had a response.
void SendErrorReply(const wchar_t* text, Util::BufferedSocket& connection);
