/*
 * Carries one request from queue to answer as a state machine. Process steps through the states in
 * a loop: Generate finds a shared result, runs the request under a lock file or starts waiting for
 * another holder's lock; CheckLock ends that wait; SendResponse or Translate answers the client.
 * It returns to its caller when the element waits, has seen a lock go away, or is finished.
 * Exceptions of the foundation's type become an error response while an answer can still be sent.
 * m_answered and the state together keep the destructor from writing a second reply to a client.
 */
#include "pixmill/server/requests/QueueElem.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/LockFile.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/Response.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/ManualResetEvent.h"
#include "pixmill/server/requests/Request.h"

#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

constexpr size_t kFileChunk = 65536;

unsigned long Seq(uint32_t sequence) { return static_cast<unsigned long>(sequence); }

std::wstring UrlPart(const Request* request)
{
    const wchar_t* url = request && request->requestUrl ? request->requestUrl->GetPart(L"url") : nullptr;
    return url ? url : L"";
}

// The lock path is built from this key, so requests with the same relative URL compete for the
// same lock.
std::wstring CacheKey(const Request* request)
{
    const wchar_t* key = request && request->requestUrl ? request->requestUrl->GetRelUrl() : nullptr;
    return key ? key : L"";
}

bool NativeFileExists(const std::wstring& nativePath)
{
    struct stat info;
    // lstat does not follow a symbolic link, so a dangling link still counts as an existing file.
    return ::lstat(CuNativePath(nativePath).c_str(), &info) == 0;
}

int32_t ClampPriority(int32_t priority) { return std::clamp(priority, 0, 7); }

// The native path of a found shared result ("results:..." virtual path).
std::wstring NativeResultPath(const std::wstring& found)
{
    std::wstring native;
    // Without a native path the virtual one is passed on, so the caller gets a non-empty path for
    // a non-empty input.
    if (!VirtualFileSystem::getNativePath(found.c_str(), native, L"read") || native.empty())
        return found;
    return native;
}

// "name: value" lines of every header, LF after each; empty without headers.
std::wstring HeaderLines(const Response& response)
{
    std::wstring lines;
    for (const auto& [name, value] : response.headers)
        lines += name + L": " + value + L"\n";
    return lines;
}

void AddHeadersAndStatus(Util::MessageSource& reply, const Response& response)
{
    if (!response.headers.empty())
        reply.AddTextParam(L"HttpHeaders", HeaderLines(response).c_str());
    reply.AddTextParam(L"StatusCode", std::to_wstring(response.statusCode).c_str());
}

void SendFileBytes(Util::MessageSource& reply, PiffFile& file, const std::wstring& path)
{
    const int64_t length = file.GetSize() >= 0 ? file.GetSize() : 0;
    file.Seek(0, Util::SeekBegin);
    // The length is announced before the first byte, so exactly this many bytes must follow.
    reply.BeginResponseData(static_cast<uint64_t>(length));
    // The extra byte keeps the buffer non-empty for an empty file. A file of 150000 bytes goes out
    // in chunks of 65536, 65536 and 18928.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(length, kFileChunk)) + 1);
    int64_t left = length;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, kFileChunk));
        // A short read cannot be made good once the length is announced, so it raises.
        // SendResponse logs that, and since m_answered is already set no second reply follows on
        // the connection.
        if (file.Read(buffer.data(), want) != want)
            throw Util::BaseException(L"Error reading from file '%ls'", path.c_str());
        reply.WriteParamData(buffer.data(), want);
        left -= static_cast<int64_t>(want);
    }
}

} // namespace

const wchar_t* QueueStateName(int32_t state)
{
    // Indexed by the QueueState value: the order must follow the enum, and StateTranslate must
    // stay the last entry because the bounds test uses it.
    static const wchar_t* const kNames[] = {L"StateGenerate",     L"StateWaitLock", L"StateBrokeLock",
                                            L"StateSendResponse", L"StateFinished", L"StateTranslate"};
    return state >= 0 && state <= StateTranslate ? kNames[state] : L"<Unknown queue state>";
}

QueueElem::QueueElem(QueueState state, uint32_t sequenceNumber, std::unique_ptr<Util::BufferedSocket> ownedConnection,
                     std::unique_ptr<Request> request, int32_t priority, BatchJobObserver* batchManager)
    : QueueElem(state, sequenceNumber, ownedConnection.get(), nullptr, std::move(request), priority, batchManager)
{
    // The delegated constructor only borrowed the pointer. Ownership moves here, after it has
    // succeeded; had it thrown, the parameter would still close the connection.
    m_ownedConnection = std::move(ownedConnection);
}

QueueElem::QueueElem(QueueState state, uint32_t sequenceNumber, Util::BufferedSocket* borrowedConnection,
                     ManualResetEvent* doneEvent, std::unique_ptr<Request> request, int32_t priority,
                     BatchJobObserver* batchManager)
    : m_state(state), m_sequence(sequenceNumber), m_connection(borrowedConnection), m_doneEvent(doneEvent),
      m_request(std::move(request)), m_response(std::make_unique<Response>(UrlPart(m_request.get()))),
      m_batchManager(batchManager), m_priority(ClampPriority(priority))
{
    // Logs the priority as the caller gave it, which may differ from the clamped m_priority.
    Log::Debug(L"JQ: (%lu)Created %ls request with priority %ld: %ls", Seq(m_sequence),
               batchManager ? L"batch" : L"regular", static_cast<long>(priority), CacheKey(m_request.get()).c_str());
}

QueueElem::~QueueElem()
{
    // Must come first, while the connection, owned or borrowed, can still be written to.
    AnswerIfWaiting();
    // From here on the lender of a borrowed connection may use or close it, so nothing after this
    // line touches it.
    if (m_doneEvent)
        m_doneEvent->Set();
    m_ownedConnection.reset();
    if (m_batchManager && m_request) {
        // The batch is told last, when the client has its answer and an owned connection is
        // closed. An exception must not leave the destructor, so a failure to report is dropped.
        try {
            m_batchManager->JobCompleted(m_request->batchNumber, static_cast<uint32_t>(m_request->jobNumber),
                                         IsErrorResponseType(m_response->type), m_response->errorText);
        } catch (const Util::BaseException&) {
        }
    }
    if (m_state == StateFinished)
        Log::Debug(L"JQ: (%lu)Deleted queue element", Seq(m_sequence));
    else
        Log::Debug(L"JQ: (%lu)Deleted while unfinished (state was %ls)", Seq(m_sequence), QueueStateName(m_state));
}

void QueueElem::AdoptConnection(std::unique_ptr<Util::BufferedSocket> connection)
{
    // The raw pointer is taken before the move empties the argument.
    m_connection = connection.get();
    m_ownedConnection = std::move(connection);
}

void QueueElem::Rearm()
{
    // An element still in StateGenerate has not run yet and keeps the response it was built with.
    if (m_state == StateGenerate)
        return;
    m_state = StateGenerate;
    // Without this the element would drop its client silently if it were destroyed before the new
    // run answered.
    m_answered = false;
    m_response = std::make_unique<Response>(UrlPart(m_request.get()));
}

// A null or empty text selects the default wording in AnswerIfWaiting.
void QueueElem::Cancel(const wchar_t* text) { m_cancelText = text ? text : L""; }

// A client that still waits when the element goes gets an error rather than a closed
// connection: there is nothing else it could tell apart from a crash.
void QueueElem::AnswerIfWaiting() noexcept
{
    // The state test covers requests the worker side answered itself: SendResponse leaves
    // m_answered false for those but finishes the element.
    if (m_state == StateFinished || m_answered || !m_connection)
        return;
    // Set before the attempt, so a reply that breaks off halfway is not followed by another.
    m_answered = true;
    // An element dropped without a reason of its own during the stop (one a handler had
    // just popped) goes because the server stops, and its client is told so.
    const wchar_t* text = !m_cancelText.empty() ? m_cancelText.c_str()
                          : ServerStopping()    ? L"Request cancelled: the server is stopping."
                                                : L"Request cancelled.";
    try {
        SendErrorReply(text, *m_connection);
    } catch (const Util::BaseException& e) {
        Log::Severe(L"JQ: (%lu)Message send failed because %ls", Seq(m_sequence), e.GetMessageText());
    } catch (...) {
    }
}

void QueueElem::FillDispatchInfo(WorkerDispatchInfo* info, bool withBatch)
{
    // A null info means the request runs in this process, so there is nothing to fill.
    if (!info)
        return;
    info->clientConnection = m_connection;
    info->sequenceNumber = m_sequence;
    // When the response is sent, the batch fields keep what the generate step put there.
    if (!withBatch)
        return;
    // Cleared first, so an element without a batch does not show values left in the structure by
    // an earlier use.
    info->batchId = 0;
    info->hasBatchTempFolder = false;
    info->batchTempFolder.clear();
    if (m_batchManager && m_request) {
        info->batchId = m_request->batchNumber;
        // When the observer returns false the batch id stays set, so a batch request whose folder
        // is gone can be told from an ordinary request.
        info->hasBatchTempFolder = m_batchManager->BatchTempFolder(m_request->batchNumber, info->batchTempFolder);
    }
}

void QueueElem::Process(WorkerDispatchInfo* info)
{
    // An uncontended request takes two rounds in one call: StateGenerate leads to
    // StateSendResponse, which leads to StateFinished. A waiting element checks its lock once per
    // call, and the caller must call again later.
    for (;;) {
        try {
            switch (m_state) {
            case StateGenerate:
                FillDispatchInfo(info, true);
                Generate(info);
                break;
            case StateWaitLock:
                CheckLock();
                break;
            // Reached by a later call, because Process returns as soon as CheckLock sets this
            // state. The caller can thus choose the thread that generates; the loop then goes
            // straight on to StateGenerate.
            case StateBrokeLock:
                m_state = StateGenerate;
                break;
            case StateSendResponse:
                FillDispatchInfo(info, false);
                SendResponse(info);
                m_state = StateFinished;
                break;
            case StateTranslate:
                Translate();
                m_state = StateFinished;
                break;
            default:
                break;
            }
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Exception \"%ls\" occurred processing %ls", e.GetMessageText(),
                        UrlPart(m_request.get()).c_str());
            // A failure while answering ends the element, since a second answer could follow a
            // partial one. A failure in an earlier state, such as LockPath finding no native path,
            // becomes the error text that the next round sends.
            if (m_state == StateSendResponse || m_state == StateTranslate) {
                m_state = StateFinished;
            } else {
                m_response->SetError(L"%ls", e.GetMessageText());
                m_state = StateSendResponse;
            }
        }
        // Returning on StateWaitLock keeps the thread from spinning on the lock file. A value
        // above StateTranslate matches no case and would otherwise loop without end.
        if (m_state == StateWaitLock || m_state == StateBrokeLock || m_state == StateFinished ||
            m_state > StateTranslate)
            return;
    }
}

const std::wstring& QueueElem::LockPath()
{
    if (!m_lockPath.empty())
        return m_lockPath;
    std::wstring stored;
    VirtualFileSystem::qualifyPath(CacheKey(m_request.get()).c_str(), L"results", false, stored);
    const std::wstring lock = stored + L".lck";
    std::wstring native;
    // The lock must map to a writable native path that stays inside its mount, so a key cannot
    // place the lock file outside the results folder's mount.
    if (!VirtualFileSystem::getNativePath(lock.c_str(), native, L"write") || native.empty() ||
        !CuNativePathStaysInMount(lock.c_str(), native.c_str()))
        throw Util::BaseException(L"PiffGetNativePath failed for \"%ls\".", lock.c_str());
    // Both paths are set together and after the checks, so a throw leaves them empty and the next
    // call tries again. m_storedPath is therefore valid only once LockPath has returned.
    m_storedPath = stored;
    m_lockPath = native;
    return m_lockPath;
}

void QueueElem::Execute(WorkerDispatchInfo* info)
{
    // The exception is turned into an error response here and not left to Process, because
    // Generate must go on to delete its lock file after a failed run.
    try {
        m_request->Execute(*m_response, info);
        // Successful runs alone are counted here; SendResponse counts the failed ones.
        if (!IsErrorResponseType(m_response->type))
            AddGenerationCount(1);
        Log::Debug(L"JQ: (%lu)Process finished: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
    } catch (const Util::BaseException& e) {
        Log::Debug(L"JQ: (%lu)Exception for: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
        m_response->SetError(L"%ls", e.GetMessageText());
    }
}

void QueueElem::Generate(WorkerDispatchInfo* info)
{
    Util::VRL& url = *m_request->requestUrl;
    // A non-caching request neither looks for a shared result nor takes the lock, so identical
    // ones may run side by side.
    if (url.noCache) {
        Log::Debug(L"JQ: (%lu)Processing non-caching request: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
        Execute(info);
        m_state = StateSendResponse;
        return;
    }
    std::wstring found;
    // Without useCache the lookup is skipped but the lock below is still taken, so the request
    // does not run alongside another holder of the same key.
    if (url.useCache && url.FindCachedResult(found)) {
        m_response->SetPath(NativeResultPath(found));
        m_state = StateSendResponse;
        return;
    }
    // Creating the file is itself the test for the lock: whoever creates it generates, and
    // everyone else waits. There is no separate existence check that two requests could both pass.
    if (!CuCreateLockFile(LockPath().c_str())) {
        // CheckLock measures its time-out from this moment, not from the arrival of the request.
        m_waitStart = time(nullptr);
        m_state = StateWaitLock;
        Log::Debug(L"JQ: (%lu)Set state StateWaitLock: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
        return;
    }
    Log::Debug(L"JQ: (%lu)Processing caching request: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
    Execute(info);
    // Deleted after the run, so a waiter that sees the lock gone can find the result, and before
    // the reply, so a slow client does not hold up the waiters. The call takes the stored path
    // without ".lck", unlike CuCreateLockFile above.
    CuDeleteLockFile(m_storedPath.c_str());
    m_state = StateSendResponse;
}

void QueueElem::CheckLock()
{
    Util::VRL& url = *m_request->requestUrl;
    // The lock is tested before the result is looked up: the holder removes it after its run, so
    // once it is gone the outcome is settled.
    if (!NativeFileExists(LockPath())) {
        std::wstring found;
        if (url.useCache && url.FindCachedResult(found)) {
            const std::wstring native = NativeResultPath(found);
            Log::Debug(L"JQ: (%lu)Found response %ls", Seq(m_sequence), native.c_str());
            m_response->SetPath(native);
            m_state = StateSendResponse;
        } else {
            Log::Debug(L"JQ: (%lu)Lock file disappeared %ls", Seq(m_sequence), m_lockPath.c_str());
            // The holder left no result, or this request may not use one, so the element has to
            // generate for itself.
            m_state = StateBrokeLock;
        }
        return;
    }
    const wchar_t* period = Props::GetString(nullptr, L"global.LockTimeoutPeriod");
    // Seconds, 180 when the property is missing or empty. Base 0 accepts prefixes: "0x3C" means
    // 60, and a leading zero makes the number octal, so "010" means 8.
    const long timeout = period && *period ? std::wcstol(period, nullptr, 0) : 180;
    // The comparison is strict: with 180 the element still waits at 180 seconds and breaks the
    // lock at 181.
    if (difftime(time(nullptr), m_waitStart) > static_cast<double>(timeout)) {
        // This removes a lock that another request created, taking its holder for dead. The period
        // must outlast the slowest generation, since a holder still at work loses its lock as
        // well.
        CuDeleteLockFile(m_storedPath.c_str());
        Log::Debug(L"JQ: (%lu)Deleted lock file: %ls", Seq(m_sequence), m_lockPath.c_str());
        m_state = StateBrokeLock;
    }
}

// A failed job of a live batch runs the batch's error job, outside the manager's mutex;
// the failure goes to the script error log only when no error job ran.
bool QueueElem::RunBatchErrorJob(WorkerDispatchInfo* info)
{
    // Evaluated left to right, so the observer is asked only for a request with a non-zero batch
    // number. After DetachFromBatch the result is false, and the failure goes to the script error
    // log.
    return m_batchManager && m_request && m_request->batchNumber != 0 &&
           m_batchManager->RunErrorJob(m_request->batchNumber, *this, info);
}

void QueueElem::SendResponse(WorkerDispatchInfo* info)
{
    // Read once up front, so counting, logging and the decision to answer follow the type the run
    // left, even though the error job is handed this element.
    const int32_t type = m_response->type;
    try {
        if (IsErrorResponseType(type)) {
            AddErrorCount(1);
            Log::Debug(L"JQ: (%lu)Sending error for: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
            if (!RunBatchErrorJob(info))
                m_response->LogScriptError();
        } else if (type != ResponseTypeProcessHandled) {
            Log::Debug(L"JQ: (%lu)Sending response for: %ls", Seq(m_sequence), UrlPart(m_request.get()).c_str());
        }
        // With these two types the client already has its answer from the dispatch to the worker.
        // A lost worker is an error too, but its client still waits and is answered here.
        if (m_connection && type != ResponseTypeWorkerError && type != ResponseTypeProcessHandled) {
            // Set before sending, so a reply that fails partway is not followed by one from the
            // destructor.
            m_answered = true;
            SendReply(m_sequence, *m_response, *m_connection);
        }
    } catch (const Util::BaseException& e) {
        Log::Severe(L"JQ: (%lu)Message send failed because %ls", Seq(m_sequence), e.GetMessageText());
    }
    m_state = StateFinished;
}

void QueueElem::Translate()
{
    if (!m_connection)
        return;
    try {
        std::wstring answer;
        std::wstring found;
        // Nothing is generated: the client learns where the result lies or, when there is none
        // yet, a name made from the key. For the key "a.jpg" that is "results:a.jpg-0000".
        if (m_request->requestUrl->FindCachedResult(found))
            answer = NativeResultPath(found);
        else
            answer = L"results:" + CacheKey(m_request.get()) + L"-0000";
        m_answered = true;
        Util::MessageSource reply(m_connection, L"reply");
        reply.AddTextParam(L"result", answer.c_str());
        reply.End();
    } catch (const Util::BaseException& e) {
        Log::Warning(L"Exception in TranslateVRL(): %ls", e.GetMessageText());
    }
}

void SendReply(uint32_t sequenceNumber, Response& response, Util::BufferedSocket& connection)
{
    const long type = response.type;
    Util::MessageSource reply(&connection, L"reply");
    switch (response.type) {
    case ResponseTypePath:
        Log::Debug(L"JP: (%lu)ResponseTypePath %ld", Seq(sequenceNumber), type);
        // The client gets the path alone and has to fetch the bytes itself.
        reply.AddTextParam(L"ResponsePath", response.resultPath.c_str());
        AddHeadersAndStatus(reply, response);
        break;
    case ResponseTypeFile: {
        Log::Debug(L"JP: (%lu)ResponseTypeFile %ld", Seq(sequenceNumber), type);
        // Opened before anything is added: a result file that is gone is an error answer,
        // never a success with no bytes.
        const std::wstring path = response.GetStreamFilePath();
        std::unique_ptr<PiffFile> file;
        try {
            file = std::make_unique<PiffFile>(path.c_str(), L"r", 3);
        } catch (const Util::BaseException& e) {
            Log::Error(L"JP: (%lu)The result file %ls cannot be sent: %ls", Seq(sequenceNumber), path.c_str(),
                       e.GetMessageText());
            // This break leaves the switch, so the reply is still ended properly, with the error
            // text and without headers or a status code.
            reply.AddTextParam(L"ResponseError", (L"The result file " + path + L" cannot be read").c_str());
            break;
        }
        // Headers and status go ahead of the data, once the file is known to open.
        AddHeadersAndStatus(reply, response);
        SendFileBytes(reply, *file, path);
        break;
    }
    case ResponseTypeBlob: {
        Log::Debug(L"JP: (%lu)ResponseTypeBlob %ld", Seq(sequenceNumber), type);
        AddHeadersAndStatus(reply, response);
        Util::Blob block(Response::kBlockSize);
        response.TakeMemoryResult(block);
        reply.AddBlobParam(L"ResponseData", block.GetData(), static_cast<size_t>(block.GetLength()));
        break;
    }
    // The three error types look the same to the client: the text alone, without headers or
    // status.
    case ResponseTypeError:
    case ResponseTypeWorkerError:
    case ResponseTypeWorkerLost:
        Log::Debug(L"JP: (%lu)ResponseTypeError %ld", Seq(sequenceNumber), type);
        reply.AddTextParam(L"ResponseError", response.errorText.c_str());
        break;
    case ResponseTypeProcessHandled:
        Log::Debug(L"JP: (%lu)ResponseTypeProcessHandled %ld", Seq(sequenceNumber), type);
        break;
    // An unknown type still yields a complete reply with its status code, so the client is not
    // left waiting.
    default:
        Log::Debug(L"JP: (%lu)ResponseType??? %ld", Seq(sequenceNumber), type);
        AddHeadersAndStatus(reply, response);
        break;
    }
    // Ends the message for every case above. An exception from SendFileBytes skips it and passes
    // to the caller.
    reply.End();
}

void SendErrorReply(const wchar_t* text, Util::BufferedSocket& connection)
{
    Util::MessageSource reply(&connection, L"reply");
    // A null text is sent as an empty one, so the parameter is present and the client can
    // recognise the reply as an error.
    reply.AddTextParam(L"ResponseError", text ? text : L"");
    reply.End();
}
