/*
 * Answers the server's small socket commands and builds the binary worker tables that the status
 * reply can carry. The handlers read parameters from the DispatchContext and, where an answer is
 * due, write one "reply" message to its connection. Every table starts from SnapshotThreadStatus,
 * so it works on copies and holds no lock while encoding. The two persistent-socket handlers
 * change who owns a connection or when it ends, and send nothing themselves.
 */
#include "pixmill/server/ServerCommands.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/ServerThreads.h"
#include "pixmill/server/batches/BatchCommands.h"
#include "pixmill/server/requests/RequestQueue.h"

#include <cwchar>
#include <string>

namespace {

// Or-ed onto the priority in ThreadAvailBlob when a worker has no request running; an idle worker
// of priority 3 is sent as 0x08000003.
constexpr uint32_t kIdleBit = 0x8000000;

void Put16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Counted UTF-8 text; a text longer than 65535 bytes is cut there (the field has 16 bits).
void PutText(std::vector<uint8_t>& out, const std::wstring& text)
{
    std::string utf8 = CuWideToUtf8String(text);
    if (utf8.size() > 0xffff)
        utf8.resize(0xffff);
    Put16(out, static_cast<uint32_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
}

// A stored time of 0 means "not happened", as for the start time of an idle worker, and is sent as
// 0 rather than as the seconds since 1970.
uint32_t SecondsSince(time_t then, time_t now) { return then == 0 ? 0 : static_cast<uint32_t>(difftime(now, then)); }

} // namespace

// A 16-bit count, then one 32-bit process id per worker: two workers take 2 + 2 * 4 = 10 bytes.
std::vector<uint8_t> ThreadIdsBlob()
{
    const auto records = SnapshotThreadStatus();
    std::vector<uint8_t> blob;
    Put16(blob, static_cast<uint32_t>(records.size()));
    for (const auto& record : records)
        Put32(blob, record.processId);
    return blob;
}

// Carries no process ids; a reader can match entries to workers only by position, which follows
// the process-id order of the snapshot.
std::vector<uint8_t> ThreadAvailBlob()
{
    const auto records = SnapshotThreadStatus();
    std::vector<uint8_t> blob;
    Put16(blob, static_cast<uint32_t>(records.size()));
    for (const auto& record : records)
        Put32(blob, record.priority | (record.started == 0 ? kIdleBit : 0));
    return blob;
}

std::vector<uint8_t> ThreadStatusBlob()
{
    const auto records = SnapshotThreadStatus();
    // Taken after the snapshot and used for all records, so the ages share one reference point.
    const time_t now = time(nullptr);
    std::vector<uint8_t> blob;
    Put16(blob, 2);
    Put16(blob, 0);
    Put16(blob, static_cast<uint32_t>(records.size()));
    // Each record is six 32-bit numbers and two counted texts, so its length varies and a reader
    // must walk them in order. With both texts empty it takes 24 + 2 + 2 = 28 bytes.
    for (const auto& record : records) {
        Put32(blob, record.processId);
        Put32(blob, static_cast<uint32_t>(record.executed));
        Put32(blob, record.priority);
        Put32(blob, SecondsSince(record.created, now));
        Put32(blob, SecondsSince(record.started, now));
        Put32(blob, SecondsSince(record.updated, now));
        PutText(blob, record.status);
        PutText(blob, record.client);
    }
    return blob;
}

int HandlePing(DispatchContext& context)
{
    Util::MessageSource reply(context.connection, L"reply");
    reply.AddTextParam(L"SessionId", std::to_wstring(ServerSessionId()).c_str());
    reply.End();
    return 1;
}

int HandleGetRhostStatus(DispatchContext& context)
{
    // Base 0 accepts decimal and 0x forms. "0x38" sets 0x10, 0x20 and 0x08 and so asks for all
    // three blobs; text that is no number gives 0 and none of them.
    const long flags = std::wcstol(MessageText(context, L"RhostStatusFlags").c_str(), nullptr, 0) & 0xff;
    const uint32_t session = ServerSessionId();
    const time_t now = time(nullptr);
    wchar_t upTime[64];
    // The session id doubles as the server's start time here, so whoever sets it must use a time
    // in seconds. After 90 seconds the text is "90.000000".
    std::swprintf(upTime, 64, L"%f", difftime(now, static_cast<time_t>(session)));

    Util::MessageSource reply(context.connection, L"reply");
    reply.AddTextParam(L"SessionId", std::to_wstring(session).c_str());
    reply.AddTextParam(L"UpTime", upTime);
    reply.AddTextParam(L"ReqCount", std::to_wstring(RequestCount()).c_str());
    reply.AddTextParam(L"ErrCount", std::to_wstring(ErrorCount()).c_str());
    reply.AddTextParam(L"GenCount", std::to_wstring(GenerationCount()).c_str());
    reply.AddTextParam(L"QueueSize", std::to_wstring(RequestQueue::Size()).c_str());
    reply.AddTextParam(L"CurrentTime", std::to_wstring(static_cast<uint32_t>(now)).c_str());
    if (flags & 0x10) {
        const auto blob = ThreadIdsBlob();
        reply.AddBlobParam(L"ThreadIds", blob.data(), blob.size());
    }
    if (flags & 0x20) {
        const auto blob = ThreadAvailBlob();
        reply.AddBlobParam(L"ThreadAvail", blob.data(), blob.size());
    }
    if (flags & 0x08) {
        const auto blob = ThreadStatusBlob();
        reply.AddBlobParam(L"ThreadStatus", blob.data(), blob.size());
    }
    reply.End();
    return 1;
}

int HandleUpdateReqCount(DispatchContext& context)
{
    // The parameter is an amount to add, not a new total; text that is no number adds 0.
    const long count = std::wcstol(MessageText(context, L"ReqCount").c_str(), nullptr, 0);
    AddRequestCount(static_cast<int32_t>(count));
    return 1;
}

int HandleOpenPersistentSocket(DispatchContext& context)
{
    if (context.IsPersistent())
        return 0;
    // The connection stays a client connection: it keeps counting against the limit and
    // each message on it must arrive whole within the read time-out.
    auto held = std::make_shared<std::unique_ptr<Util::BufferedSocket>>(context.HandOver());
    // An empty pointer means there was no connection to take over, so no thread is started.
    if (!*held)
        return 0;
    // The shared_ptr around the unique_ptr keeps the lambda copyable, and lets its const call
    // operator still move the socket out. That move empties the holder, so the lambda can serve
    // the connection once only.
    StartServerThread([held] { PersistentSocketThread(std::move(*held)); });
    return 1;
}

int HandleClosePersistentSocket(DispatchContext& context)
{
    // The close flag is dereferenced only past this check; the handler just raises it and leaves
    // the socket alone.
    if (!context.IsPersistent())
        return 0;
    *context.closeFlag = true;
    return 1;
}

void RegisterServerCommands()
{
    RegisterCommands({
        {L"ParsedVRL", HandleParsedVRL},
        {L"TranslateVRL", HandleTranslateVRL},
        {L"GetFile", HandleGetFile},
        {L"Ping", HandlePing},
        {L"GetRhostStatus", HandleGetRhostStatus},
        {L"UpdateReqCount", HandleUpdateReqCount},
        {L"ClosePersistentSocket", HandleClosePersistentSocket},
        {L"OpenPersistentSocket", HandleOpenPersistentSocket},
    });
    RegisterBatchCommands();
}
