/*
 * Answers the batch commands of the protocol. A handler reads its parameters from the message in
 * the DispatchContext, has the BatchManager do the work and writes a reply to the context's
 * connection. Jobs go through BuildBatchJob, which wraps the message in a Request and a QueueElem
 * for the manager to take. A Util::BaseException normally becomes an error reply, so handlers open
 * their own reply only after the work succeeded; HandleBatchStatus opens it first and puts the
 * error inside. In a blocking HandleBatchJob the queue element, not the handler, gives the answer.
 */
#include "pixmill/server/batches/BatchCommands.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/batches/BatchManager.h"
#include "pixmill/server/requests/ManualResetEvent.h"
#include "pixmill/server/requests/QueueElem.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestQueue.h"

#include <cwchar>
#include <cwctype>

namespace {

uint32_t BatchIdOf(const DispatchContext& context)
{
    return static_cast<uint32_t>(MessageInteger(context, L"BatchIdParam"));
}

// Batch and job numbers are unsigned here but travel as signed decimals: 4294967295 is sent as -1,
// and the cast in BatchIdOf turns a received -1 back into 4294967295.
std::wstring Signed(uint32_t number) { return std::to_wstring(static_cast<int32_t>(number)); }

// Id 0 stands for a missing or unusable id, so it is refused here with the command's own text
// before the manager is asked.
uint32_t RequireBatchId(const DispatchContext& context, const wchar_t* missingText)
{
    const uint32_t batch = BatchIdOf(context);
    if (batch == 0)
        throw Util::BaseException(L"%ls", missingText);
    return batch;
}

// Maps the batch state to the bits the client reads. Bit 4 is set for a finished batch (4) and for
// both aborted states (12 = 8 + 4), and HandleBatchStatus tests it to decide whether errors asked
// for with flag 2 are due. A blocked batch gives 0, the same as a state not listed here.
uint32_t JobStatusFlags(uint32_t state)
{
    switch (state) {
    case BatchOpen:
        return 3;
    case BatchBlocked:
        return 0;
    case BatchEnded:
        return 1;
    case BatchAborted:
    case BatchAbortedFinished:
        return 12;
    case BatchFinished:
        return 4;
    default:
        return 0;
    }
}

// The status reply carries a blob without its own 4-byte length field.
void AddJobBlob(Util::MessageSource& reply, const wchar_t* name, const JobBlob& blob)
{
    // The blob must be set and hold at least the 4 length bytes, or the subtraction would wrap
    // round; callers test the pointer before they call.
    reply.AddBlobParam(name, blob->data() + 4, blob->size() - 4);
}

} // namespace

// Makes the queue element for a batch's job and hands back the batch id and, when job is given, a
// fresh job number. A null job means the batch's error job, which gets number 0 and uses up no
// number. With takeSocket the element receives the socket through HandOver; otherwise it gets the
// plain connection and event pointers, both null for a job nobody waits for. A given event must
// outlive the element's use of it.
std::unique_ptr<QueueElem> BuildBatchJob(DispatchContext& context, uint32_t& batch, uint32_t* job,
                                         ManualResetEvent* event, Util::BufferedSocket* connection, bool takeSocket)
{
    batch = BatchIdOf(context);
    if (batch == 0)
        throw Util::BaseException(L"Batch ID missing or invalid for batch job request.");
    BatchManager& manager = RequireBatchManager();
    // The number is drawn before the Request is built because the Request is constructed with it.
    const uint32_t number = job ? manager.NextJobNumber(batch) : 0;
    if (job)
        *job = number;
    auto request =
        std::make_unique<Request>(static_cast<int32_t>(context.connectionNumber), static_cast<int32_t>(number), batch,
                                  context.keepTempFolders, *context.message);
    // Set only once the Request exists: a throw before this point leaves the flag as it was.
    context.tempFolderTaken = true;
    AddRequestCount(static_cast<int32_t>(MessageInteger(context, L"ReqCount")));
    const int32_t priority = static_cast<int32_t>(MessageInteger(context, L"Priority", 3));
    if (connection && takeSocket) {
        auto element = std::make_unique<QueueElem>(StateGenerate, context.connectionNumber, context.HandOver(),
                                                   std::move(request), priority, &manager);
        return element;
    }
    return std::make_unique<QueueElem>(StateGenerate, context.connectionNumber, connection, event, std::move(request),
                                       priority, &manager);
}

// Turns the selector into batch numbers. One that starts with a digit is a comma-separated list of
// ids, and host and user play no part; "12,15" gives 12 and 15 without asking whether such batches
// exist. Otherwise it must be "a", "i" or both in either order, for active and retained batches,
// and the manager lists those for the host and user.
std::vector<uint32_t> BatchesForXmlStatus(const std::wstring& selector, const std::wstring& host,
                                          const std::wstring& user)
{
    std::vector<uint32_t> numbers;
    if (!selector.empty() && std::iswdigit(static_cast<wint_t>(selector[0]))) {
        std::vector<std::wstring> pieces;
        CuRegexSplit(selector, L",", pieces);
        // Base 0 lets the prefix choose the number base: "0x10" is read as 16 and "010" as 8. A
        // piece with no number in it gives 0.
        for (const std::wstring& piece : pieces)
            numbers.push_back(static_cast<uint32_t>(std::wcstoll(piece.c_str(), nullptr, 0)));
        return numbers;
    }
    const bool valid =
        (selector.size() == 1 && (selector == L"a" || selector == L"i")) || selector == L"ai" || selector == L"ia";
    if (!valid)
        throw Util::BaseException(L"Invalid batch id string it status request.");
    const bool active = selector.find(L'a') != std::wstring::npos;
    const bool retained = selector.find(L'i') != std::wstring::npos;
    return RequireBatchManager().Listing(host, user, active, retained);
}

// Writes a Status element with one Batch child per number, carrying only its id; an empty list
// gives a Status without children.
std::string BatchXmlStatus(const std::vector<uint32_t>& numbers)
{
    XmlDocument document;
    if (document.AddNode(L"Status", false) != 0)
        throw Util::BaseException(L"Couldn't construct a XMLSimpleDoc.");
    for (uint32_t number : numbers) {
        document.AddNode(L"Batch", true);
        document.SetAttribute(L"id", Signed(number).c_str());
        document.CloseNode();
    }
    // Closes Status; the Batch nodes were closed one by one in the loop, which keeps them
    // siblings.
    document.CloseNode();
    std::wstring text;
    if (document.Serialize(text) != 0)
        throw Util::BaseException(L"Could not convert XML document to a string.");
    return CuUtf16ToBytes(CuWideToUtf16(text), false);
}

int HandleStartBatch(DispatchContext& context)
{
    uint32_t batch = 0;
    try {
        batch = RequireBatchManager().CreateBatch(context.message, context.keepTempFolders);
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    Util::MessageSource reply(context.connection, L"reply");
    reply.AddTextParam(L"SessionId", std::to_wstring(ServerSessionId()).c_str());
    reply.AddTextParam(L"BatchIdParam", Signed(batch).c_str());
    reply.End();
    return 1;
}

// The error job is built like any other but goes to SetErrorJob instead of AddJob, and since it
// has no number of its own the reply carries job id 0.
int HandleBatchErrorJob(DispatchContext& context)
{
    try {
        uint32_t batch = 0;
        std::unique_ptr<QueueElem> element = BuildBatchJob(context, batch, nullptr, nullptr, nullptr, false);
        RequireBatchManager().SetErrorJob(batch, std::move(element));
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    Util::MessageSource reply(context.connection, L"reply");
    reply.AddTextParam(L"JobIdParam", L"0");
    reply.End();
    return 1;
}

// Submits a job in one of three ways. Without BatchBlock the client gets the job number at once.
// With it, on a persistent connection, this thread lends the connection to the element and waits
// until the job is done; on any other connection the socket is handed to the element and the
// handler returns without waiting.
int HandleBatchJob(DispatchContext& context)
{
    const bool block = MessageInteger(context, L"BatchBlock") != 0;
    const bool hold = MessageInteger(context, L"BatchHoldSubsequent") != 0;
    const bool waitPrevious = MessageInteger(context, L"BatchWaitPrevious") != 0;
    uint32_t batch = 0;
    uint32_t job = 0;
    if (!block) {
        try {
            std::unique_ptr<QueueElem> element = BuildBatchJob(context, batch, &job, nullptr, nullptr, false);
            RequireBatchManager().AddJob(batch, job, std::move(element), hold, waitPrevious);
        } catch (const Util::BaseException& e) {
            return ReplyError(context, e.GetMessageText());
        }
        Util::MessageSource reply(context.connection, L"reply");
        reply.AddTextParam(L"JobIdParam", Signed(job).c_str());
        reply.End();
        return 1;
    }
    // Blocking: the job's own response is the answer. Once the element exists it answers
    // every outcome itself (a refused submission with its error as "ResponseError").
    bool elementMade = false;
    try {
        BatchManager& manager = RequireBatchManager();
        if (context.IsPersistent()) {
            // The element holds a pointer to this local event, so the function must not return
            // before the event is set, whether the job was accepted or refused.
            ManualResetEvent done;
            std::unique_ptr<QueueElem> element = BuildBatchJob(context, batch, &job, &done, context.connection, false);
            elementMade = true;
            try {
                manager.AddJob(batch, job, std::move(element), hold, waitPrevious);
            } catch (const Util::BaseException& e) {
                // A refused element still sends its error over the borrowed connection and then
                // sets the event; returning earlier would destroy the event while it is in use.
                done.Wait();
                Log::Debug(L"BM: Blocking job %u of batch %u refused: %ls", job, batch, e.GetMessageText());
                return 1;
            }
            // Comes after AddJob, so a refused job never marks the batch as blocking. The result
            // is kept over the wait and given back to the EndBlocking that pairs with this call.
            const bool wasBlocked = manager.BeginBlocking(batch);
            done.Wait();
            manager.TouchBatch(batch);
            manager.EndBlocking(batch, wasBlocked);
            return 1;
        }
        std::unique_ptr<QueueElem> element = BuildBatchJob(context, batch, &job, nullptr, context.connection, true);
        elementMade = true;
        manager.AddJob(batch, job, std::move(element), hold, waitPrevious);
    } catch (const Util::BaseException& e) {
        // Before the element exists nobody else will answer, so the error is sent from here.
        // Afterwards the element answers, and a second reply from here would be one too many.
        if (!elementMade)
            return ReplyError(context, e.GetMessageText());
        Log::Debug(L"BM: Blocking job of batch %u refused: %ls", batch, e.GetMessageText());
    }
    return 1;
}

int HandleEndBatch(DispatchContext& context)
{
    try {
        const uint32_t batch = RequireBatchId(context, L"Batch ID missing or invalid for end batch message.");
        RequireBatchManager().EndBatch(batch);
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    ReplyEmpty(context);
    return 1;
}

int HandleBatchInfo(DispatchContext& context)
{
    try {
        // Looks for the entry itself first, so a message without the parameter is refused and the
        // batch's info stays unchanged.
        if (!MessageTextEntry(context, L"BatchInfoParam"))
            throw Util::BaseException(L"BatchInfoParam missing for BatchInfo command.");
        const uint32_t batch = RequireBatchId(context, L"Batch ID missing or invalid for batch info message.");
        RequireBatchManager().SetInfo(batch, MessageText(context, L"BatchInfoParam"));
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    ReplyEmpty(context);
    return 1;
}

// Tries StopTracking first, and when it succeeds nothing more is done. Only when it returns false
// is the batch looked for among the retained ones and forgotten there; an id found in neither
// place is an error for the client.
int HandleForgetBatch(DispatchContext& context)
{
    try {
        const uint32_t batch = RequireBatchId(context, L"Batch ID missing or invalid for forget batch message.");
        BatchManager& manager = RequireBatchManager();
        if (!manager.StopTracking(batch)) {
            if (!manager.IsRetained(batch))
                throw Util::BaseException(L"ForgetBatch attempted on non-existent batch");
            manager.Forget(batch);
        }
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    ReplyEmpty(context);
    return 1;
}

int HandleBatchesExecuting(DispatchContext& context)
{
    std::vector<int32_t> active;
    std::vector<int32_t> retained;
    try {
        BatchManager& manager = RequireBatchManager();
        // The ids are cast to signed because the list parameter takes int32_t, which matches the
        // signed form used in the other replies.
        for (uint32_t number : manager.ActiveNumbers())
            active.push_back(static_cast<int32_t>(number));
        for (uint32_t number : manager.RetainedNumbers())
            retained.push_back(static_cast<int32_t>(number));
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    Util::MessageSource reply(context.connection, L"reply");
    reply.AddIntListParam(L"BatchesExecuting", active);
    reply.AddIntListParam(L"BatchesCompleted", retained);
    reply.End();
    return 1;
}

int HandleBatchAbort(DispatchContext& context)
{
    try {
        const uint32_t batch = RequireBatchId(context, L"Batch ID missing or invalid for batch abort.");
        const Util::MessageEntry* name = MessageTextEntry(context, L"BatchNameParam");
        if (!name)
            throw Util::BaseException(L"Batch name missing for batch abort.");
        BatchManager& manager = RequireBatchManager();
        // Only validity and name are needed here, so neither of the optional job details is
        // requested.
        const BatchStatusRecord status = manager.GetStatus(batch, false, false);
        // The name must match as well as the id, so an id that now belongs to a differently named
        // batch aborts nothing. A mismatch is only logged; the client still gets the empty reply.
        if (status.valid && status.name == name->GetText()) {
            // When the manager returns false for the abort, the request queue is worked through
            // with a matcher for this batch id instead.
            if (!manager.Abort(batch))
                BatchIdMatcher(batch).ApplyToRequestQueue();
        } else {
            Log::Error(L"BatchAbort: Batch with id (%lu) and name %ls not found.", static_cast<unsigned long>(batch),
                       name->GetText().c_str());
        }
    } catch (const Util::BaseException& e) {
        return ReplyError(context, e.GetMessageText());
    }
    ReplyEmpty(context);
    return 1;
}

// Flag 4 selects the XML list and makes the other flags irrelevant. Without it one batch is
// reported: flag 1 asks for the job errors in any state, flag 2 only once the batch has finished
// or was aborted, and flag 8 for the status of executing jobs.
int HandleBatchStatus(DispatchContext& context)
{
    const uint32_t flags = static_cast<uint32_t>(MessageInteger(context, L"BatchStatusFlagsParam"));
    Util::MessageSource reply(context.connection, L"reply");
    try {
        BatchManager& manager = RequireBatchManager();
        if (flags & 4) {
            const std::vector<uint32_t> numbers =
                BatchesForXmlStatus(MessageText(context, L"BatchIdParam"), MessageText(context, L"BatchHostParam"),
                                    MessageText(context, L"BatchUserParam"));
            const std::string bytes = BatchXmlStatus(numbers);
            reply.AddBlobParam(L"XMLStatus", bytes.data(), bytes.size());
        } else {
            const uint32_t batch = RequireBatchId(context, L"Batch ID missing in batch status request.");
            std::wstring host;
            std::wstring user;
            // Flags 1 and 2 both request the errors, because the state that decides on flag 2 is
            // known only when the record is back.
            const BatchStatusRecord status = manager.GetStatus(batch, (flags & 3) != 0, (flags & 8) != 0, &host, &user);
            if (!status.valid) {
                // An unknown batch is no error: the reply holds this 0 alone, while a blocked
                // batch, also 0, is followed by its counts and times.
                reply.AddTextParam(L"JobStatusFlags", L"0");
            } else {
                const uint32_t statusFlags = JobStatusFlags(status.state);
                reply.AddTextParam(L"JobStatusFlags", std::to_wstring(statusFlags).c_str());
                reply.AddTextParam(L"JobsSubmitted", std::to_wstring(status.jobsSubmitted).c_str());
                reply.AddTextParam(L"JobsSucceeded", std::to_wstring(status.jobsSucceeded).c_str());
                reply.AddTextParam(L"JobsErrored", std::to_wstring(status.jobsErrored).c_str());
                reply.AddTextParam(L"StartTime", std::to_wstring(static_cast<uint32_t>(status.startTime)).c_str());
                reply.AddTextParam(L"EndTime", std::to_wstring(static_cast<uint32_t>(status.endTime)).c_str());
                reply.AddTextParam(L"BatchNameParam", status.name.c_str());
                reply.AddTextParam(L"BatchInfoParam", status.info.c_str());
                reply.AddTextParam(L"BatchHostParam", host.c_str());
                reply.AddTextParam(L"BatchUserParam", user.c_str());
                reply.AddTextParam(L"BatchJobList", status.jobList.c_str());
                // With flags 2, an open batch has status 3, and 3 & 4 is 0, so no errors are sent;
                // an aborted one has 12, and 12 & 4 is 4, so they are.
                const bool errors = (flags & 1) || ((flags & 2) && (statusFlags & 4));
                if (errors && status.jobErrors)
                    AddJobBlob(reply, L"BatchJobErrors", status.jobErrors);
                if ((flags & 8) && status.jobExecuting)
                    AddJobBlob(reply, L"BatchJobExecutingStatus", status.jobExecuting);
            }
        }
    } catch (const Util::BaseException& e) {
        // The reply is already open, so the error joins it as a parameter, after whatever was
        // added before the throw, and End below still closes it.
        reply.AddTextParam(L"error", e.GetMessageText());
    }
    reply.End();
    return 1;
}

// Ties the command names to their handlers; a new handler needs an entry here too.
void RegisterBatchCommands()
{
    RegisterCommands({
        {L"StartBatch", HandleStartBatch},
        {L"BatchErrorJob", HandleBatchErrorJob},
        {L"BatchJob", HandleBatchJob},
        {L"EndBatch", HandleEndBatch},
        {L"BatchInfo", HandleBatchInfo},
        {L"BatchStatus", HandleBatchStatus},
        {L"ForgetBatch", HandleForgetBatch},
        {L"BatchesExecuting", HandleBatchesExecuting},
        {L"BatchAbort", HandleBatchAbort},
    });
}
