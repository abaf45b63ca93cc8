/*
 * Runs a worker process's side of the conversation with the server. RunWorker takes the launch
 * token from a pipe, connects, sends the handshake, starts the engine with the server's answer,
 * then runs requests one at a time until "Stop" arrives or an error is thrown. Job status and
 * script timer messages travel on a second connection, opened on first use with the host, port and
 * token that RunWorker stored in the shared WorkerState. A detached thread watches the parent
 * process and kills the worker's whole group when the parent ends.
 */
#include "pixmill/server/workers/WorkerProcess.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/ProcessPriority.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/script/Response.h"
#include "pixmill/script/Runner.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/objects/Batch.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestScript.h"
#include "pixmill/server/workers/ChildGroups.h"
#include "pixmill/server/workers/WorkerLaunch.h"
#include "pixmill/server/workers/WorkerProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// The buffers of the connection to the server, each way.
constexpr size_t kReplyBufferBytes = 64 * 1024;

// Process-wide worker state; one worker per process.
struct WorkerState {
    Util::PlainMutex lock;
    std::wstring host GUARDED_BY(lock);
    // Zero until RunWorker stores the connection data; OpenStatusConnection opens nothing while it
    // is zero.
    uint16_t port GUARDED_BY(lock) = 0;
    std::wstring token GUARDED_BY(lock);
    // Null until the first status or timer message needs it, then shared by the later ones.
    CountedPtr<Util::BufferedSocket> status GUARDED_BY(lock);
};

WorkerState& State()
{
    static WorkerState* state = new WorkerState; // lives for the process, past static teardown
    return *state;
}

// The launch token is read once from the inherited pipe, which is closed at once, so
// nothing a script starts can reach it. Only a pipe is read: a descriptor the variable
// names that is anything else (a file, a terminal) gives no token.
std::wstring TakeLaunchToken()
{
    const char* named = std::getenv(kWorkerTokenFdVariable);
    const int fd = named ? std::atoi(named) : -1;
    // The number is converted before this call because unsetenv may invalidate the string getenv
    // returned. The variable goes even when the descriptor is refused below, so child processes
    // don't inherit it.
    unsetenv(kWorkerTokenFdVariable);
    struct stat info;
    // A missing variable gives -1, and text that is no number gives 0 from atoi, which the
    // standard input test refuses.
    if (fd < 0 || fd == STDIN_FILENO || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return std::wstring();
    std::string token;
    char buffer[256];
    // Reads until the writing end is closed, since a pipe may hand the token over in pieces.
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // The chunk that would pass 4096 bytes is dropped whole and ends the loop. Sixteen full
        // reads of 256 make exactly 4096 and are kept; one byte more would make 4097 and stops
        // here.
        if (got <= 0 || token.size() + static_cast<size_t>(got) > 4096)
            break;
        token.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    // Going through c_str() ends the token at its first zero byte, if it holds one.
    return CuUtf8ToWideString(token.c_str());
}

// A missing entry reads as empty text, so callers need no null check of their own.
std::wstring Text(const Util::MessageSink& message, const wchar_t* name)
{
    const Util::MessageEntry* entry = message.GetEntry(name);
    return entry ? entry->GetText() : std::wstring();
}

std::wstring Decimal(uint64_t value) { return std::to_wstring(value); }

// Two messages in a fixed order: the first names the command that is to take over the connection,
// the second carries the credentials that command reads. The first is ended before the second
// begins, as both write to the same connection.
void SendHandshake(Util::BufferedSocket& connection, const WorkerOptions& options, const std::wstring& token)
{
    {
        Util::MessageSource hello(&connection, kMsgMediaHandler);
        hello.End();
    }
    Util::MessageSource init(&connection, kMsgInitExecutor);
    init.AddTextParam(kKeyProperties, options.askProperties ? L"1" : L"0");
    init.AddTextParam(kKeyProcessId, Decimal(static_cast<uint64_t>(getpid())).c_str());
    init.AddTextParam(kKeyPriority, std::to_wstring(options.priority).c_str());
    init.AddTextParam(kKeyNoRestart, options.noRestart ? L"1" : L"0");
    init.AddTextParam(kKeyWorkerToken, token.c_str());
    init.End();
}

// Ends the whole group: the worker and whatever its scripts started, the programs that
// lead groups of their own first.
[[noreturn]] void EndWorkerGroup()
{
    KillChildGroups();
    // Process id 0 means the caller's own process group, so this signal ends the worker too.
    // Anything that must still happen has to come before it, which is why the child groups are
    // killed first.
    kill(0, SIGKILL);
    _exit(0);
}

// A pidfd becomes readable when its process ends, so the poll sleeps without a timeout until then.
// An interrupting signal only restarts the wait; any other poll failure is treated like the
// parent's death.
void WatchParent(int pidfd)
{
    pollfd watch{pidfd, POLLIN, 0};
    while (poll(&watch, 1, -1) < 0 && errno == EINTR) {}
    Log::Info(L"CP: Parent died. Exiting!");
    EndWorkerGroup();
}

// The engine gets a null pointer when properties were not asked for, but an empty stream when they
// were asked for and the answer holds no binary entry. The stream is destroyed on return, so the
// callback must not keep the pointer.
void StartEngine(const Util::MessageSink& answer, const WorkerOptions& options)
{
    std::unique_ptr<Util::MemStream> properties;
    if (options.askProperties) {
        const Util::MessageEntry* blob = answer.GetEntry(kKeyProperties);
        const size_t size = blob && !blob->IsText() ? static_cast<size_t>(blob->GetSize()) : 0;
        properties = std::make_unique<Util::MemStream>(size ? blob->GetData() : nullptr, size);
    }
    const bool emailLogs = CuTextToLong32(Text(answer, kKeyEmailLogger).c_str()) != 0;
    if (options.startEngine)
        options.startEngine(properties.get(), emailLogs);
}

// Listener for the job-status event: the running request's batch and job, with the text.
void SendWorkerStatus(uint64_t, void* userData, void* data1, void*)
{
    const auto* request = static_cast<const Request*>(userData);
    // Sends nothing between requests, when the user data is null, or for a request that has
    // neither number. One is enough: batch 0 with job 5 is still reported.
    if (!request || (request->batchNumber == 0 && request->jobNumber == 0))
        return;
    try {
        CountedPtr<Util::BufferedSocket> connection = OpenStatusConnection();
        if (!connection)
            return;
        const wchar_t* text = static_cast<const wchar_t*>(data1);
        Util::MessageSource message(connection.get(), kMsgJobStatus);
        message.AddTextParam(L"batchid", Decimal(request->batchNumber).c_str());
        message.AddTextParam(L"jobid", std::to_wstring(request->jobNumber).c_str());
        message.AddTextParam(L"pid", Decimal(static_cast<uint64_t>(getpid())).c_str());
        message.AddTextParam(L"status", text ? text : L"");
        // A failure up to here is only logged, so a lost status message doesn't break off the
        // script that raised the event.
        message.End();
    } catch (const Util::BaseException& error) {
        Log::Warning(L"CP: Job status not sent: %ls", error.GetMessageText());
    }
}

// Unset or empty counts as yes, as does "true" in any case; other text, "1" included, means no.
bool MapPriorities()
{
    const wchar_t* text = Props::GetString(nullptr, L"local.WorkcellMapPriorities");
    return !text || !*text || CuCompareNoCase(text, L"true") == 0;
}

// Only priority 0 asks for the raised OS priority, and a refusal or an error leaves the worker
// running at its normal one. The listener starts with null user data, so events before the first
// request send nothing.
void PrepareToServe(const WorkerOptions& options)
{
    if (options.priority == 0 && MapPriorities()) {
        try {
            if (!CuSetProcessOSPriority(0, L"high"))
                Log::Warning(L"CP: The system refused OS priority high for this worker");
        } catch (const Util::BaseException& error) {
            Log::Warning(L"CP: OS priority high: %ls", error.GetMessageText());
        }
    }
    NotificationRegistry::Engine().AddListener(SendWorkerStatus, kJobStatusEvent, nullptr, false);
    SetProcessPrintCallback(RoutePrintText);
}

// The error text travels as an entry of its own, so the server gets it even when it did not ask
// for the serialised response. A successful reply without serialisation carries no entries and
// just marks the end of the request.
void SendReplyToServer(Util::BufferedSocket& connection, const Response& response, bool serialize)
{
    Util::MessageSource reply(&connection, kMsgReply);
    if (IsErrorResponseType(response.type))
        reply.AddTextParam(kKeyResponseError, response.errorText.c_str());
    if (serialize) {
        Util::MemStream blob(Util::MemStream::ModeReadWrite, 0);
        response.Write(blob);
        reply.AddBlobParam(kKeyResponse, blob.GetData(), static_cast<size_t>(blob.GetSize()));
    }
    reply.End();
}

// One "GetRequest"; false for "Stop".
bool ServeOne(Util::BufferedSocket& connection)
{
    Util::MessageSink message(&connection, nullptr);
    Log::Debug(L"CP: Got request %ls", message.GetName().c_str());
    if (message.GetName() == kMsgStop)
        return false;
    const unsigned long id = static_cast<unsigned long>(CuTextToLong32(Text(message, kKeyReqId).c_str()));
    const bool serialize = CuTextToLong32(Text(message, kKeySerializeResp).c_str()) != 0;
    const Util::MessageEntry* blob = message.GetEntry(kKeyRequest);
    // A missing or textual request entry gives size 0, and ReadRequestBlob then gets an empty
    // stream.
    const size_t size = blob && !blob->IsText() ? static_cast<size_t>(blob->GetSize()) : 0;
    Util::MemStream bytes(size ? blob->GetData() : nullptr, size);
    std::unique_ptr<Request> request = ReadRequestBlob(bytes);
    const wchar_t* url = request->requestUrl ? request->requestUrl->GetPart(L"url") : nullptr;
    Response response(url ? url : L"");
    const wchar_t* key = request->requestUrl ? request->requestUrl->GetRelUrl() : nullptr;
    Log::Debug(L"CP: (%lu)Child processing request %ls", id, key ? key : L"");
    SetCurrentBatchJob(Text(message, kKeyBatchTemp), static_cast<int32_t>(request->batchNumber), request->jobNumber);
    // Status events raised while the script runs now carry this request's batch and job numbers.
    NotificationRegistry::Engine().AddListener(SendWorkerStatus, kJobStatusEvent, request.get(), false);
    RunRequestScript(*request, response, L"Batch._VL_InitContext();\n");
    // Must come before the request is destroyed at the end of this function, as the listener holds
    // a bare pointer to it.
    NotificationRegistry::Engine().AddListener(SendWorkerStatus, kJobStatusEvent, nullptr, false);
    FlushPrintRouting();
    Log::Debug(L"CP: (%lu)Sending finish request", id);
    SendReplyToServer(connection, response, serialize);
    // The next request's context is made while the answer travels and the next request comes.
    PrepareNextRequestScript();
    return true;
}

void ServeRequests(Util::BufferedSocket& connection)
{
    while (ServeOne(connection)) {}
}

} // namespace

// The lock is held while connecting, so two threads can't open two connections. The member is set
// only after the greeting is sent: if connecting or greeting throws, it stays null and the next
// call tries again. Returns null before RunWorker has stored the port.
CountedPtr<Util::BufferedSocket> OpenStatusConnection()
{
    WorkerState& state = State();
    Util::PlainLock hold(state.lock);
    if (!state.status && state.port != 0) {
        CountedPtr<Util::BufferedSocket> connection(new Util::BufferedSocket(state.host, state.port, 4));
        Util::MessageSource hello(connection.get(), kMsgMediaHandlerStatus);
        hello.AddTextParam(kKeyWorkerToken, state.token.c_str());
        hello.End();
        state.status = connection;
    }
    return state.status;
}

// Unlike SendWorkerStatus this catches nothing, so a connection error reaches the caller. Without
// a status connection it does nothing.
void SendScriptTimer(bool reset, uint32_t seconds)
{
    CountedPtr<Util::BufferedSocket> connection = OpenStatusConnection();
    if (!connection)
        return;
    Util::MessageSource message(connection.get(), kMsgScriptTimer);
    message.AddTextParam(L"reset", reset ? L"1" : L"0");
    message.AddTextParam(L"exectime", Decimal(seconds).c_str());
    message.AddTextParam(L"pid", Decimal(static_cast<uint64_t>(getpid())).c_str());
    message.End();
}

void StartParentHealthThread(uint32_t parentPid)
{
    const pid_t parent = getppid();
    // A master on another host is not ours to watch: the slave host that started us is.
    const pid_t watched = parentPid != 0 && static_cast<pid_t>(parentPid) == parent ? parent : getppid();
    // The parent is asked for again after the pidfd is open: had it died in between, its id could
    // already belong to another process, but getppid would then give a different id.
    const int pidfd = PidfdOpen(watched);
    // The parent ended before we looked (we were handed to init), or cannot be watched.
    if (pidfd < 0 || watched <= 1 || getppid() != watched) {
        Log::Info(L"CP: Parent died. Exiting!");
        EndWorkerGroup();
    }
    std::thread(WatchParent, pidfd).detach();
}

// The order matters: the token is read before anything else can use the pipe, the shared state is
// filled before a status message can need it, and the server's answer is read before the engine
// starts because it holds the properties. A BaseException from connecting through serving is
// logged and ends the worker by a normal return.
void RunWorker(const WorkerOptions& options)
{
    wchar_t name[64];
    std::swprintf(name, 64, L"Pr%lu", static_cast<unsigned long>(getpid()));
    Log::SetModuleName(name);
    const std::wstring token = TakeLaunchToken();
    if (!options.logFile.empty()) {
        CountedPtr<Log::Logger> logger(new Log::Logger(CuUtf8ToWideString(options.logFile).c_str()));
        logger->SetMask(options.logLevel);
        Log::SetGlobalLogger(logger);
        Log::Debug(L"CP: Connecting to %hs on port %d", options.host.c_str(), static_cast<int>(options.port));
    }
    try {
        const std::wstring host = CuUtf8ToWideString(options.host);
        {
            WorkerState& state = State();
            Util::PlainLock hold(state.lock);
            state.host = host;
            state.port = options.port;
            // Kept because the status connection presents the same token as the handshake.
            state.token = token;
        }
        // A trivial request's reply (head, the serialised response with its 16 KB result
        // block, end line) fits and leaves in one write: one segment and one wake-up of
        // the server's reader instead of three.
        std::unique_ptr<Util::BufferedSocket> connection(
            new Util::BufferedSocket(host, options.port, 4, kReplyBufferBytes));
        SendHandshake(*connection, options, token);
        Util::MessageSink answer(connection.get(), nullptr);
        const uint32_t parentPid = static_cast<uint32_t>(CuTextToLong32(Text(answer, kKeyParentProcessId).c_str()));
        StartEngine(answer, options);
        StartParentHealthThread(parentPid);
        PrepareToServe(options);
        ServeRequests(*connection);
    } catch (const Util::BaseException& error) {
        Log::Severe(L"CP: Process %ld failed with error (%ls).", static_cast<long>(getpid()), error.GetMessageText());
    }
    Log::Debug(L"CP: Process %ld exiting", static_cast<long>(getpid()));
}
