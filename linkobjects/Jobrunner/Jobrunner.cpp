// The Jobrunner script extension (Jobrunner.xdv, `#link "Jobrunner"`): the class Jobrunner,
// with which a script hands another script to the request server as a batch of one job and
// follows it.
//
//   var j = new Jobrunner(0, 0 [, host [, port]]);   // 127.0.0.1 and 9877 by default
//   j.setScript('reports/run.dct'); j.setFunction('main'); j.addParam('day', '2');
//   var id = j.start([waitPrevious [, holdSubsequent [, block]]]);  // true, true, false
//   while (j.getStatus()) ...;  j.close([polls]);
//
// Keys and values go into the request URL unencoded: a script encodes outside text itself
// (encodeURIComponent) before it adds it.
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MessageClient.h"
#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using oxsdk::ExtGetBool;
using oxsdk::ExtGetNumber;
using oxsdk::ExtGetString;
using oxsdk::MessageWriter;
using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;

constexpr size_t kSocketBuffer = 16384;
constexpr int kDefaultPort = 9877;
constexpr int kDefaultReadSeconds = 30;

struct Runner {
    std::unique_ptr<oxsdk::MessageConnection> connection;
    std::wstring host = L"127.0.0.1";
    int32_t port = kDefaultPort;
    std::wstring root = L"rhost";
    std::wstring script;
    std::map<std::wstring, std::wstring> parameters{{L"f", L"main"}};
    int32_t batch = 0;
};

using Objects = oxsdk::ScriptObjects<Runner>;

std::wstring TextArgument(jseContext cx, jseVariable var)
{
    size_t length = 0;
    const wchar_t* text = ExtGetString(cx, var, &length);
    return std::wstring(text, length);
}

std::chrono::milliseconds ReadTimeout()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"local.MessageReadTimeout");
    const long seconds = text && *text ? std::wcstol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : kDefaultReadSeconds);
}

// ---- The conversation ---------------------------------------------------------------------------

std::wstring RequestUrl(const Runner& runner)
{
    std::wstring url = L"/" + runner.root + L"/" + runner.script;
    const wchar_t* separator = L"?";
    for (const auto& [key, value] : runner.parameters) {
        url += separator + key + L"=" + value;
        separator = L"&";
    }
    return url;
}

void Send(Runner& runner, MessageWriter& message)
{
    runner.connection->Write(message.End());
    runner.connection->Flush();
}

oxsdk::MessageReply Exchange(Runner& runner, MessageWriter& message)
{
    Send(runner, message);
    return runner.connection->ReadReply(oxsdk::MessageLimits::FromProperties());
}

// A failure of the connection or of a reply leaves the conversation in an unknown state (a late
// reply would be read as the answer to the next message): the connection goes, and the next
// start opens a new one. Failures of the script's own (no script set) keep it.
template <class Body>
auto Conversing(Runner& runner, Body&& body)
{
    try {
        return body();
    } catch (const Util::BaseException& e) {
        runner.connection.reset();
        throw ScriptFailure(L"%ls", e.GetMessageText());
    }
}

void Connect(Runner& runner)
{
    if (!runner.connection)
        runner.connection = std::make_unique<oxsdk::MessageConnection>(oxsdk::ToUtf8(runner.host), runner.port,
                                                                       ReadTimeout(), kSocketBuffer);
}

int32_t StartBatch(Runner& runner, bool waitPrevious, bool holdSubsequent, bool block)
{
    Conversing(runner, [&] {
        Connect(runner);
        MessageWriter open(L"OpenPersistentSocket");
        Send(runner, open);
        MessageWriter start(L"StartBatch");
        runner.batch = Exchange(runner, start).Integer(L"BatchIdParam");
        return 0;
    });
    // Checked before the job's message is begun, so nothing of it reaches the server.
    if (runner.script.empty())
        throw ScriptFailure(L"A script must be specified to create a complete VRL");
    return Conversing(runner, [&] {
        MessageWriter job(L"BatchJob");
        job.AddText(L"BatchBlock", block ? L"1" : L"0");
        job.AddText(L"BatchWaitPrevious", waitPrevious ? L"1" : L"0");
        job.AddText(L"BatchHoldSubsequent", holdSubsequent ? L"1" : L"0");
        job.AddNumber(L"BatchIdParam", runner.batch);
        job.AddText(L"url", RequestUrl(runner));
        Send(runner, job);
        runner.connection->DiscardInput();
        runner.connection->ReadReply(oxsdk::MessageLimits::FromProperties());
        MessageWriter end(L"EndBatch");
        end.AddNumber(L"BatchIdParam", runner.batch);
        Exchange(runner, end);
        return runner.batch;
    });
}

// The reply's "JobStatusFlags"; none when the reply has none.
std::optional<int32_t> BatchStatus(Runner& runner)
{
    return Conversing(runner, [&]() -> std::optional<int32_t> {
        MessageWriter status(L"BatchStatus");
        status.AddNumber(L"BatchIdParam", runner.batch);
        const oxsdk::MessageReply reply = Exchange(runner, status);
        if (!reply.texts.count(L"JobStatusFlags"))
            return std::nullopt;
        return reply.Integer(L"JobStatusFlags");
    });
}

void Disconnect(Runner& runner)
{
    if (!runner.connection)
        return;
    try {
        MessageWriter close(L"ClosePersistentSocket");
        Send(runner, close);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } catch (const Util::BaseException&) {
        // The server went first: nothing left to close but our end.
    }
    runner.connection.reset();
}

// ---- The class ----------------------------------------------------------------------------------

void JobrunnerFinalize(jseContext cx, jseVariable object)
{
    std::unique_ptr<Runner> runner = Objects::Release(cx, object);
    if (runner)
        Disconnect(*runner);
}

const jseObjectCallbacks kCallbacks = {nullptr,           nullptr, nullptr,           nullptr,
                                       JobrunnerFinalize, nullptr, {nullptr, nullptr}};

jseVariable NumberResult(jseContext cx, double value)
{
    const ScriptHostTable* host = ScriptHost(cx);
    oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeNumber));
    host->jsePutNumber(cx, result.get(), value);
    return result.take();
}

// Runs a method on this object's runner; an object that is no Jobrunner gives no value.
template <class Body>
jseVariable WithRunner(jseContext cx, Body&& body)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        Runner* runner = Objects::OfThis(cx);
        return runner ? body(*runner) : nullptr;
    });
}

jseVariable JobrunnerConstructor(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        auto runner = std::make_unique<Runner>();
        if (argc >= 3)
            runner->host = TextArgument(cx, argv[2]);
        if (argc >= 4)
            runner->port = ExtGetNumber(cx, argv[3]);
        if (!Objects::Attach(cx, ScriptHost(cx)->jseGetCurrentThisVariable(cx), std::move(runner), &kCallbacks))
            throw ScriptFailure(L"Jobrunner could not be attached to its object");
        return nullptr;
    });
}

jseVariable JobrunnerScript(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRunner(cx, [&](Runner& runner) -> jseVariable {
        const std::wstring path = TextArgument(cx, argv[0]);
        // A NUL would end the name early and so name another file.
        if (path.find(L'\0') != std::wstring::npos)
            throw ScriptFailure(L"Failed to access file %ls. Error is %ld.", path.c_str(),
                                static_cast<long>(kErrParameterBad));
        oxsdk::HostFile file;
        file.OpenRead(path.c_str());
        file.Close();
        runner.script = path;
        return nullptr;
    });
}

jseVariable JobrunnerFunction(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRunner(cx, [&](Runner& runner) -> jseVariable {
        runner.parameters[L"f"] = TextArgument(cx, argv[0]);
        return nullptr;
    });
}

jseVariable JobrunnerAddParam(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRunner(cx, [&](Runner& runner) -> jseVariable {
        std::wstring name = TextArgument(cx, argv[0]);
        runner.parameters[std::move(name)] = TextArgument(cx, argv[1]);
        return nullptr;
    });
}

jseVariable JobrunnerStart(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithRunner(cx, [&](Runner& runner) {
        const bool waitPrevious = argc > 0 ? ExtGetBool(cx, argv[0]) : true;
        const bool holdSubsequent = argc > 1 ? ExtGetBool(cx, argv[1]) : true;
        const bool block = argc > 2 ? ExtGetBool(cx, argv[2]) : false;
        return NumberResult(cx, StartBatch(runner, waitPrevious, holdSubsequent, block));
    });
}

jseVariable JobrunnerGetStatus(jseContext cx, unsigned, jseVariable*)
{
    return WithRunner(cx, [&](Runner& runner) {
        // Before a start and after a close there is nothing to ask.
        if (runner.batch == 0 || !runner.connection)
            return NumberResult(cx, 0);
        return NumberResult(cx, BatchStatus(runner).value_or(0));
    });
}

jseVariable JobrunnerClose(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithRunner(cx, [&](Runner& runner) -> jseVariable {
        if (runner.batch == 0 || !runner.connection)
            return nullptr;
        const int32_t polls = argc > 0 ? ExtGetNumber(cx, argv[0]) : -1;
        for (int32_t made = 0; polls >= 0;) {
            const int32_t flags = BatchStatus(runner).value_or(0);
            if (flags == 0 || (polls > 0 && ++made >= polls))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        Disconnect(runner);
        return nullptr;
    });
}

// clang-format off
const jseFunctionDescription kJobrunnerTable[] = {
    {L"Jobrunner",   {JobrunnerConstructor},   0, 4, 7, jseFuncClass},
    {L"setScript",   {JobrunnerScript},   1, 1, 7, jseFuncMethod},
    {L"setFunction", {JobrunnerFunction}, 1, 1, 7, jseFuncMethod},
    {L"addParam",    {JobrunnerAddParam},    2, 2, 7, jseFuncMethod},
    {L"start",       {JobrunnerStart},       0, 3, 7, jseFuncMethod},
    {L"getStatus",   {JobrunnerGetStatus},   0, 0, 7, jseFuncMethod},
    {L"close",       {JobrunnerClose},       0, 1, 7, jseFuncMethod},
    {nullptr,        {nullptr},     0, 0, 0, 0},
};
// clang-format on

} // namespace

OXSDK_SCRIPT_EXTENSION(kJobrunnerTable)
