// The request server in this process: the real engine start, the listener on a free
// loopback port with its own temp, results and log folders, and three stand-in worker
// slots (priorities 0, 1, 1) that run requests in this process the way a worker pool's
// handler threads hand them to workers. Clients talk to it over real sockets.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestQueue.h"
#include "pixmill/server/tests/harness/InProcessServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kReadTimeoutSeconds = 5;
// A client that a stalled peer held up would be answered only after the read time-out;
// one answered sooner was not, however loaded the machine.
constexpr auto kUndelayed = std::chrono::seconds(kReadTimeoutSeconds) - std::chrono::seconds(1);
constexpr int kMaxConnections = 1100;

using servertest::ReadFile;
using servertest::WriteFile;

void WriteScripts(const fs::path& root)
{
    WriteFile(root / "scripts/hello.dct", "resp.writeLine(\"hello \" + (req.getParameter(\"who\") || \"\"));\n");
    WriteFile(root / "scripts/ttl.dct",
              "System.setTtl(\"/rhost/a.dct\", \"1\"); System.setTtl(\"/rhost/a.dct\", \"2\");\n"
              "resp.writeLine(\"n=\" + System.getNumberOfWorkcells() + \",\" + "
              "System.getNumberOfWorkerProcesses());\n");
    // Notes when it ran, for the order in which queued requests are served; with "gate", it
    // first waits until the test opens its gate (a file), for up to two minutes.
    WriteFile(root / "scripts/order.dct",
              "var gate = req.getParameter(\"gate\");\n"
              "for (var i = 0; gate && i < 120 && !new File(\"write:/gates/\" + gate).exists(); ++i) "
              "System.threadSleep(1);\n"
              "System.threadSleep(parseInt(req.getParameter(\"s\") || \"0\", 10));\n"
              "var f = new File(\"write:/order/\" + (new Date()).getTime() + \"-\" + req.getParameter(\"tag\") + "
              "\".txt\"); f.write(\"1\"); f.close();\nresp.writeLine(\"done\");\n");
    WriteFile(root / "scripts/fails.dct", "error(\"on purpose\");\n");
    // Answers the bytes of a file that is not there.
    WriteFile(root / "scripts/gone.dct", "resp._VL_streamFile(\"temp:/never-made.bin\");\n");
    // Marks each run, takes its time, and leaves a shared result.
    WriteFile(root / "scripts/shared.dct",
              "var f = new File(\"write:/runs/\" + req.getJobId() + \".txt\"); f.write(\"1\"); f.close();\n"
              "System.threadSleep(parseInt(req.getParameter(\"s\") || \"1\", 10));\n"
              "if (req.getParameter(\"bytes\")) resp.setResponseType(2);\n"
              "var m = new Media(); m.load(name: \"in.ppm\");\n"
              "resp.setMedia(m); resp.setSaveParameters(type: \"ppm\");\n");
    // Marks each run and answers text only: no shared result to take over.
    WriteFile(root / "scripts/lines.dct",
              "var f = new File(\"write:/lines/\" + req.getJobId() + \".txt\"); f.write(\"1\"); f.close();\n"
              "System.threadSleep(1);\nresp.writeLine(\"x\");\n");
    // Reports what an earlier request on the same worker thread could have left behind,
    // then leaves it: globals, members of library classes made on first use, the System object.
    WriteFile(root / "scripts/leaves.dct",
              "var seen = [typeof leftBehind, typeof Media.prototype.leftBehind, typeof System.leftBehind,\n"
              "            typeof Crypto, typeof new Media().scale].join(',');\n"
              "leftBehind = 1; Media.prototype.leftBehind = 1; System.leftBehind = 1;\n"
              "resp.writeLine(seen);\n");
    std::string ppm = "P6\n2 2\n255\n";
    ppm += std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
    WriteFile(root / "media/in.ppm", ppm);
}

class ServerTest : public servertest::InProcessServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartServer({"server-test",
                     "MessageReadTimeout=" + std::to_string(kReadTimeoutSeconds) + "\nMaxClientConnections=" +
                         std::to_string(kMaxConnections) + "\nChildProcessMonitorCheckInterval=1\n",
                     "",
                     {0, 1, 1}});
        WriteScripts(Root());
    }

    static void TearDownTestSuite() { StopServerAndClean(); }

    // True when the server closed the connection (end of input) within the wait; data that
    // arrives first is read and dropped.
    static bool ClosedWithin(Util::BufferedSocket& connection, std::chrono::milliseconds wait)
    {
        const int fd = connection.GetSocket().GetHandle();
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
        }
        return false;
    }

    static std::wstring LogText()
    {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(Root() + "/logs")) {
            if (entry.is_regular_file())
                all += ReadFile(entry.path());
        }
        return CuUtf8ToWideString(all);
    }

    static size_t FilesIn(const std::string& folder)
    {
        std::error_code ignored;
        if (!fs::exists(folder, ignored))
            return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(ServerTest, TwoPingsOnOnePersistentConnectionAnswerTheSession)
{
    auto connection = Connect();
    Send(*connection, L"OpenPersistentSocket");
    for (int i = 0; i < 2; ++i) {
        Send(*connection, L"Ping");
        auto reply = Read(*connection);
        EXPECT_EQ(reply->GetName(), L"reply");
        EXPECT_EQ(Text(*reply, L"SessionId"), std::to_wstring(ServerSessionId()));
    }
    Send(*connection, L"ClosePersistentSocket");
    EXPECT_TRUE(ClosedWithin(*connection, 2000ms));
}

// A client that sends its messages without waiting for each answer: all arrive in one
// write, and each is answered, in order, though a reply is written while the next
// messages already sit in the connection's buffer.
TEST_F(ServerTest, PipelinedMessagesOnAPersistentConnectionAreAnsweredInOrder)
{
    Util::MemStream bytes;
    {
        Util::StreamBuffer out(&bytes);
        Util::MessageSource(&out, L"OpenPersistentSocket").End();
        for (const wchar_t* who : {L"one", L"two", L"three"}) {
            Util::MessageSource request(&out, L"ParsedVRL");
            request.AddTextParam(L"url", (std::wstring(L"/rhost/hello.dct?nc=1&who=") + who).c_str());
            request.End();
        }
        Util::MessageSource(&out, L"Ping").End();
        out.Flush();
    }
    auto connection = Connect();
    const int fd = connection->GetSocket().GetHandle();
    ASSERT_EQ(::send(fd, bytes.GetData(), static_cast<size_t>(bytes.GetSize()), MSG_NOSIGNAL), bytes.GetSize());
    const auto started = std::chrono::steady_clock::now();
    for (const char* who : {"one", "two", "three"}) {
        auto reply = Read(*connection);
        EXPECT_EQ(Data(*reply, L"ResponseData").substr(0, 6 + std::strlen(who)), std::string("hello ") + who);
    }
    auto ping = Read(*connection);
    EXPECT_EQ(Text(*ping, L"SessionId"), std::to_wstring(ServerSessionId()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kReadTimeoutSeconds));
}

TEST_F(ServerTest, StatusReportsCountersAndBigEndianWorkerBlobs)
{
    AddThreadStatus(std::make_shared<ThreadStatus>(4242, 3));
    auto reply = Ask(L"GetRhostStatus", {{L"RhostStatusFlags", L"0x138"}});
    RemoveThreadStatus(4242);
    EXPECT_EQ(Text(*reply, L"SessionId"), std::to_wstring(ServerSessionId()));
    EXPECT_EQ(Text(*reply, L"QueueSize"), L"0");
    for (const wchar_t* name : {L"UpTime", L"ReqCount", L"ErrCount", L"GenCount", L"CurrentTime"})
        EXPECT_NE(Text(*reply, name), L"<none>") << name;
    EXPECT_EQ(Data(*reply, L"ThreadIds"), std::string("\x00\x01\x00\x00\x10\x92", 6));
    EXPECT_EQ(Data(*reply, L"ThreadAvail"), std::string("\x00\x01\x08\x00\x00\x03", 6)) << "idle, priority 3";
    const std::string status = Data(*reply, L"ThreadStatus");
    ASSERT_EQ(status.size(), 6u + 24u + 2u + 2u);
    EXPECT_EQ(status.substr(0, 10), std::string("\x00\x02\x00\x00\x00\x01\x00\x00\x10\x92", 10));
    EXPECT_EQ(status.substr(10, 4), std::string("\x00\x00\x00\x00", 4)) << "executed";
    EXPECT_EQ(status.substr(14, 4), std::string("\x00\x00\x00\x03", 4)) << "priority";

    auto none = Ask(L"GetRhostStatus", {{L"RhostStatusFlags", L"8"}});
    EXPECT_EQ(Data(*none, L"ThreadStatus"), std::string("\x00\x02\x00\x00\x00\x00", 6));
    EXPECT_EQ(none->GetEntry(L"ThreadIds"), nullptr);
}

TEST_F(ServerTest, UnexpectedCommandsAreLoggedAndTheirConnectionClosed)
{
    const wchar_t* names[] = {L"Bogus", L"ping", L"ClosePersistentSocket"};
    for (const wchar_t* name : names) {
        auto connection = Connect();
        Send(*connection, name);
        EXPECT_TRUE(ClosedWithin(*connection, 2000ms)) << name;
    }
    auto persistent = Connect();
    Send(*persistent, L"OpenPersistentSocket");
    Send(*persistent, L"OpenPersistentSocket"); // not a command on a persistent connection
    Send(*persistent, L"Ping");
    EXPECT_EQ(Read(*persistent)->GetName(), L"reply");
    const std::wstring log = LogText();
    EXPECT_NE(log.find(L"ExecutionThreadPriorities set to none!"), std::wstring::npos);
    EXPECT_NE(log.find(L"Renderhost ready"), std::wstring::npos);
    for (const wchar_t* name : {L"Bogus", L"ping", L"ClosePersistentSocket", L"OpenPersistentSocket"})
        EXPECT_NE(log.find(std::wstring(L"Unexpected command received: ") + name), std::wstring::npos) << name;
}

TEST_F(ServerTest, RequestsAnswerWithTheFieldsOfTheirResponseType)
{
    auto text = Ask(L"ParsedVRL", {{L"url", L"/rhost/hello.dct?who=you&nc=1"}});
    EXPECT_EQ(Data(*text, L"ResponseData").substr(0, 9), "hello you");
    EXPECT_EQ(Text(*text, L"StatusCode"), L"200");
    EXPECT_EQ(text->GetEntry(L"ResponseError"), nullptr);

    auto path = Ask(L"ParsedVRL", {{L"url", L"/rhost/shared.dct?s=0&v=path"}});
    const std::wstring result = Text(*path, L"ResponsePath");
    ASSERT_NE(result, L"<none>") << Text(*path, L"ResponseError");
    EXPECT_EQ(ReadFile(CuWideToUtf8String(result)).substr(0, 1), "P") << "a PPM file";
    EXPECT_EQ(Text(*path, L"StatusCode"), L"200");

    auto bytes = Ask(L"ParsedVRL", {{L"url", L"/rhost/shared.dct?s=0&bytes=1&nc=1"}});
    EXPECT_EQ(Data(*bytes, L"ResponseData").substr(0, 1), "P") << "a PPM file";
    EXPECT_EQ(bytes->GetEntry(L"ResponsePath"), nullptr);

    // A bytes answer whose file is gone is an error naming it, never a 200 without bytes.
    auto gone = Ask(L"ParsedVRL", {{L"url", L"/rhost/gone.dct?nc=1"}});
    EXPECT_NE(Text(*gone, L"ResponseError").find(L"temp:/never-made.bin"), std::wstring::npos)
        << Text(*gone, L"ResponseError");
    EXPECT_EQ(gone->GetEntry(L"StatusCode"), nullptr);
    EXPECT_EQ(gone->GetEntry(L"ResponseData"), nullptr);

    auto failed = Ask(L"ParsedVRL", {{L"url", L"/rhost/fails.dct"}});
    EXPECT_NE(Text(*failed, L"ResponseError").find(L"on purpose"), std::wstring::npos);

    auto unparsable = Ask(L"ParsedVRL", {{L"url", L"/rhost/a.dct?x=%00"}});
    EXPECT_EQ(Text(*unparsable, L"ResponseError").rfind(L"Internal generation error: ", 0), 0u);

    auto translated = Ask(L"TranslateVRL", {{L"url", L"/rhost/never.dct?a=1"}});
    EXPECT_EQ(Text(*translated, L"result").rfind(L"results:/", 0), 0u);
    EXPECT_NE(Text(*translated, L"result").find(L"-0000"), std::wstring::npos);
    auto badUrl = Ask(L"TranslateVRL", {});
    EXPECT_NE(Text(*badUrl, L"error"), L"<none>");
}

TEST_F(ServerTest, ARequestSeesNothingAnEarlierRequestLeftBehind)
{
    for (int i = 0; i < 6; ++i) {
        auto reply = Ask(L"ParsedVRL", {{L"url", L"/rhost/leaves.dct?nc=1"}});
        EXPECT_EQ(reply->GetEntry(L"ResponseError"), nullptr) << Text(*reply, L"ResponseError");
        EXPECT_EQ(Data(*reply, L"ResponseData").substr(0, 39), "undefined,undefined,undefined,function,") << i;
        EXPECT_EQ(Data(*reply, L"ResponseData").substr(39, 8), "function") << i;
    }
}

// Both priority-1 slots are busy (the priority-0 slot takes only priority 0); the queued
// requests then run one after another on the first slot that frees, most urgent first.
// The busy requests wait on gates the test opens once all the others wait in the queue.
TEST_F(ServerTest, QueuedRequestsAreServedByPriority)
{
    auto shortBusy = Connect();
    auto longBusy = Connect();
    Send(*shortBusy, L"ParsedVRL", {{L"url", L"/rhost/order.dct?nc=1&tag=busy1&gate=one&jp=1"}});
    Send(*longBusy, L"ParsedVRL", {{L"url", L"/rhost/order.dct?nc=1&tag=busy2&gate=two&jp=1"}});
    ASSERT_TRUE(WaitForBusySlots(2, 60s));
    struct Queued {
        const wchar_t* query;
        const char* tag;
    };
    const Queued queued[] = {
        {L"jp=low", "low"}, {L"jp=5", "five"}, {L"jp=HIGH", "high"}, {L"jp=2", "two"}, {L"jp=qt", "qt"}};
    std::vector<std::unique_ptr<Util::BufferedSocket>> waiting;
    for (const Queued& q : queued) {
        waiting.push_back(Connect());
        Send(*waiting.back(), L"ParsedVRL",
             {{L"url", std::wstring(L"/rhost/order.dct?nc=1&tag=") + CuUtf8ToWideString(q.tag) + L"&" + q.query}});
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (RequestQueue::Size() < std::size(queued) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(RequestQueue::Size(), std::size(queued));
    WriteFile(Root() + "/media/gates/one", "");
    for (auto& connection : waiting)
        EXPECT_EQ(Read(*connection)->GetEntry(L"ResponseError"), nullptr);
    WriteFile(Root() + "/media/gates/two", "");
    Read(*shortBusy);
    Read(*longBusy);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root() + "/media/order"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> order;
    for (const std::string& name : names)
        order.push_back(name.substr(name.find('-') + 1, name.size() - name.find('-') - 5));
    EXPECT_EQ(order, (std::vector<std::string>{"busy1", "high", "two", "five", "low", "qt", "busy2"}));
}

// The system monitor is outside the suite: nobody listens, and the script goes on.
TEST_F(ServerTest, ScriptsSeeTheWorkerCountAndReportTimeToLiveWithoutAMonitor)
{
    auto reply = Ask(L"ParsedVRL", {{L"url", L"/rhost/ttl.dct?nc=1"}});
    EXPECT_EQ(reply->GetEntry(L"ResponseError"), nullptr) << Text(*reply, L"ResponseError");
    EXPECT_EQ(Data(*reply, L"ResponseData").substr(0, 6), "n=0,-1");
    const std::wstring log = LogText();
    const std::wstring warning = L"No system monitor answers";
    ASSERT_NE(log.find(warning), std::wstring::npos);
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::wstring::npos) << "one warning per process";
}

TEST_F(ServerTest, IdenticalRequestsShareOneRunUnlessTheyHaveNoSharedResult)
{
    struct Case {
        const wchar_t* url;
        const char* marks;
        size_t runs;
        bool samePath;
    };
    const Case cases[] = {
        {L"/rhost/shared.dct?w=share", "runs", 1, true},
        {L"/rhost/lines.dct?w=again", "lines", 2, false}, // the waiter runs it itself
    };
    for (const Case& c : cases) {
        auto first = Connect();
        auto second = Connect();
        Send(*first, L"ParsedVRL", {{L"url", c.url}});
        Send(*second, L"ParsedVRL", {{L"url", c.url}});
        auto a = Read(*first);
        auto b = Read(*second);
        EXPECT_EQ(FilesIn(Root() + "/media/" + c.marks), c.runs) << c.url;
        EXPECT_EQ(a->GetEntry(L"ResponseError"), nullptr) << Text(*a, L"ResponseError");
        EXPECT_EQ(b->GetEntry(L"ResponseError"), nullptr) << Text(*b, L"ResponseError");
        if (c.samePath) {
            EXPECT_NE(Text(*a, L"ResponsePath"), L"<none>");
            EXPECT_EQ(Text(*a, L"ResponsePath"), Text(*b, L"ResponsePath"));
        }
    }
}

// The lock file of a caching request exists while it runs; "nc=1" makes none.
TEST_F(ServerTest, NoCacheRequestsMakeNoLockFile)
{
    struct Case {
        const wchar_t* url;
        bool lockSeen;
    };
    const Case cases[] = {{L"/rhost/shared.dct?s=1&k=lockseen", true}, {L"/rhost/shared.dct?s=1&k=nolock&nc=1", false}};
    for (const Case& c : cases) {
        auto request = std::make_unique<Request>();
        request->requestUrl = std::make_unique<Util::VRL>(c.url);
        QueueElem probe(StateGenerate, 0, nullptr, nullptr, std::move(request), 3);
        const std::string lock = CuWideToUtf8String(probe.LockPath());
        auto connection = Connect();
        Send(*connection, L"ParsedVRL", {{L"url", c.url}});
        bool seen = false;
        const auto until = std::chrono::steady_clock::now() + 3s;
        pollfd p{connection->GetSocket().GetHandle(), POLLIN, 0};
        while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 1) == 0)
            seen = seen || fs::exists(lock);
        EXPECT_EQ(seen, c.lockSeen) << lock;
        EXPECT_EQ(Read(*connection)->GetEntry(L"ResponseError"), nullptr);
        EXPECT_FALSE(fs::exists(lock));
    }
}

TEST_F(ServerTest, GetFileSendsFromTheOffsetAndRefusesEveryWayOut)
{
    std::string bytes;
    for (int i = 0; i < 10000; ++i)
        bytes += static_cast<char>(i * 7);
    WriteFile(Root() + "/out/MediaResults/got/file.bin", bytes);
    WriteFile(Root() + "/secret.txt", "secret");
    struct Case {
        const wchar_t* path;
        const wchar_t* offset;
        const wchar_t* batch;
        const std::string* expected; // null: refused with an error
    };
    const std::string empty;
    // The reference is what tail(1) gives from byte 1235 on.
    const std::string reference = Root() + "/tail.bin";
    ASSERT_EQ(
        std::system(("tail -c +1235 '" + Root() + "/out/MediaResults/got/file.bin' > '" + reference + "'").c_str()), 0);
    const std::string tail = ReadFile(reference);
    ASSERT_EQ(tail, bytes.substr(1234));
    const Case cases[] = {
        {L"results:/got/file.bin", L"1234", nullptr, &tail},
        {L"results:/got/./file.bin", L"0x4d2", nullptr, &tail},
        {L"results:/got/file.bin", L"99999", nullptr, &empty},
        {L"results:/../secret.txt", nullptr, nullptr, nullptr},
        {L"results:/got/../../secret.txt", nullptr, nullptr, nullptr},
        {L"Results:/got/file.bin", nullptr, nullptr, nullptr},
        {L"temp:/x", nullptr, nullptr, nullptr},
        {L"file.bin", nullptr, nullptr, nullptr},
        {L"../secret.txt", nullptr, L"17", nullptr},
        {L"a/../../secret.txt", nullptr, L"17", nullptr},
        {L"/etc/passwd", nullptr, L"17", nullptr},
        {L"..\\secret.txt", nullptr, L"17", nullptr},
    };
    for (const Case& c : cases) {
        Fields fields{{L"FilePathParam", c.path}};
        if (c.offset)
            fields.emplace_back(L"FileOffsetParam", c.offset);
        if (c.batch)
            fields.emplace_back(L"BatchIdParam", c.batch);
        auto reply = Ask(L"GetFile", fields);
        if (c.expected) {
            EXPECT_EQ(Text(*reply, L"FileFoundParam"), L"1") << c.path;
            const std::string got = Data(*reply, L"ResponseData");
            EXPECT_EQ(got.size(), c.expected->size()) << c.path;
            EXPECT_TRUE(got == *c.expected) << c.path;
            EXPECT_NE(reply->GetEntry(L"ResponseData"), nullptr) << c.path;
        } else {
            EXPECT_NE(Text(*reply, L"error"), L"<none>") << c.path;
            EXPECT_EQ(reply->GetEntry(L"ResponseData"), nullptr) << c.path;
        }
    }
    auto missing = Ask(L"GetFile", {{L"FilePathParam", L"results:/got/none.bin"}});
    EXPECT_EQ(Text(*missing, L"FileFoundParam"), L"0");

    // A native path, as a request's answer names its result, is read only where its real
    // file lies inside a listed mount's real folder; a link or ".." out of it, a file of an
    // unlisted mount and one elsewhere are refused. A folder and a link the file system
    // does not follow out of its mount are not found.
    fs::create_symlink(Root() + "/secret.txt", Root() + "/out/MediaResults/got/link.txt");
    fs::create_symlink(Root() + "/out/MediaResults/got/file.bin", Root() + "/outside-link.bin");
    const std::wstring results = CuUtf8ToWideString(Root() + "/out/MediaResults");
    struct Native {
        std::wstring path;
        bool served;
    };
    const Native natives[] = {
        {results + L"/got/file.bin", true},
        {results + L"//got/./file.bin", true},
        {CuUtf8ToWideString(Root()) + L"/outside-link.bin", true}, // its real file is a result
        {results + L"/got/../got/file.bin", false},
        {results + L"/got/link.txt", false},
        {L"results:/got/link.txt", false},
        {CuUtf8ToWideString(Root()) + L"/secret.txt", false},
        {results + L"/got/none.bin", false},
        {results, false},
        {L"/etc/passwd", false},
    };
    for (const Native& n : natives) {
        auto reply = Ask(L"GetFile", {{L"FilePathParam", n.path}});
        if (n.served) {
            EXPECT_EQ(Text(*reply, L"FileFoundParam"), L"1") << CuWideToUtf8String(n.path);
            EXPECT_TRUE(Data(*reply, L"ResponseData") == bytes) << CuWideToUtf8String(n.path);
        } else {
            EXPECT_TRUE(Text(*reply, L"error") != L"<none>" || Text(*reply, L"FileFoundParam") == L"0")
                << CuWideToUtf8String(n.path);
            EXPECT_EQ(reply->GetEntry(L"ResponseData"), nullptr) << CuWideToUtf8String(n.path);
        }
    }
}

// A file that exists but that no stream opens (a socket): the error names the virtual
// path, whether the file is read through the file system or lent natively.
TEST_F(ServerTest, GetFileErrorsNameVirtualPathsOnly)
{
    const std::string socketPath = Root() + "/out/MediaResults/got/sock";
    fs::create_directories(fs::path(socketPath).parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (const wchar_t* shared : {L"0", L"1"}) {
        auto reply = Ask(L"GetFile", {{L"FilePathParam", L"results:/got/sock"}, {L"FileSharedFile", shared}});
        const std::wstring error = Text(*reply, L"error");
        EXPECT_NE(error.find(L"results:/got/sock"), std::wstring::npos) << shared << ": " << error;
        EXPECT_EQ(error.find(CuUtf8ToWideString(Root())), std::wstring::npos) << shared << ": " << error;
        EXPECT_EQ(reply->GetEntry(L"ResponseData"), nullptr);
    }
    ::close(listener);
}

TEST_F(ServerTest, HostilePeersAreClosedAndOthersServed)
{
    const std::string header = "OMSG3.0 ParsedVRL 1.0\nurl:/rhost/hello.dct?nc=1\n";
    struct Case {
        const char* what;
        std::string bytes;
        bool halfClose;
    };
    const Case cases[] = {
        {"block over the message limit", header + "HttpHeaders@99999999999\n", false},
        {"file over the message limit", header + "FileParam@2000000@a.bin\n", false},
        {"lying block count", header + "HttpHeaders@100\nabc", true},
        {"line without end", "OMSG3.0 Ping 1.0\n" + std::string(2 << 20, 'x'), false},
        {"not a message", "GET / HTTP/1.1\r\n\r\n", false},
        {"file name leaving its folder", header + "FileParam@3@../../x\nabc:\n", false},
    };
    for (const Case& c : cases) {
        auto connection = Connect();
        try {
            connection->GetSocket().Write(c.bytes.data(), c.bytes.size());
        } catch (const Util::BaseException&) {
            // the server may close before everything is written
        }
        if (c.halfClose)
            ::shutdown(connection->GetSocket().GetHandle(), SHUT_WR);
        EXPECT_TRUE(ClosedWithin(*connection, 3000ms)) << c.what;
        EXPECT_EQ(Ask(L"Ping")->GetName(), L"reply") << c.what;
    }
}

TEST_F(ServerTest, StalledPeerDelaysNoOneAndIsClosedAfterTheReadTimeOut)
{
    auto stalled = Connect();
    const std::string half = "OMSG3.0 Ping 1.0\nfoo:ba";
    stalled->GetSocket().Write(half.data(), half.size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(L"Ping")->GetName(), L"reply");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUndelayed);
    EXPECT_TRUE(ClosedWithin(*stalled, std::chrono::seconds(kReadTimeoutSeconds + 2)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kReadTimeoutSeconds) - 200ms);
}

// A burst of peers that each send half a message: each gets a reader of its own, so a
// client that comes after them is answered while they still wait, not after their read
// time-out. (The real server's test takes more peers; this one runs under the thread
// checker too, where each reader thread costs milliseconds to start.)
TEST_F(ServerTest, HalfMessageBurstDelaysNoOne)
{
    const std::string half = "OMSG3.0 Ping 1.0\nfoo:ba";
    const auto first = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Util::BufferedSocket>> stalled;
    for (int i = 0; i < 100; ++i) {
        stalled.push_back(Connect());
        stalled.back()->GetSocket().Write(half.data(), half.size());
    }
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(Ask(L"Ping")->GetName(), L"reply") << round;
    EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(kReadTimeoutSeconds) - 500ms);
    EXPECT_FALSE(ClosedWithin(*stalled.back(), 1ms)) << "the stalled peers still wait";
}

// A peer that opens a worker handshake and then stalls (before its "InitExecutor", or in
// the middle of it) holds up no one and is closed once the handshake's deadline passes,
// on an ordinary and on a persistent connection.
TEST_F(ServerTest, StalledWorkerHandshakeDelaysNoOneAndIsClosed)
{
    struct Case {
        const char* what;
        bool persistent;
        std::string after;
    };
    const Case cases[] = {
        {"nothing after MediaHandler", false, ""},
        {"half an InitExecutor", false, "OMSG3.0 InitExecutor 1.0\nProcessId:12"},
        {"persistent, nothing after MediaHandler", true, ""},
    };
    std::vector<std::unique_ptr<Util::BufferedSocket>> stalled;
    for (const Case& c : cases) {
        stalled.push_back(Connect());
        if (c.persistent)
            Send(*stalled.back(), L"OpenPersistentSocket");
        Send(*stalled.back(), L"MediaHandler");
        if (!c.after.empty())
            stalled.back()->GetSocket().Write(c.after.data(), c.after.size());
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(L"Ping")->GetName(), L"reply");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUndelayed);
    for (size_t i = 0; i < stalled.size(); ++i) {
        const auto left = start + std::chrono::seconds(kReadTimeoutSeconds + 2) - std::chrono::steady_clock::now();
        EXPECT_TRUE(ClosedWithin(*stalled[i], std::chrono::duration_cast<std::chrono::milliseconds>(left)))
            << cases[i].what;
    }
    EXPECT_NE(LogText().find(L"Process failed to initialize"), std::wstring::npos);
}

TEST_F(ServerTest, IdleFloodIsBoundedAndOthersAreServedOnceItsDeadlinePasses)
{
    std::vector<std::unique_ptr<Util::BufferedSocket>> idle;
    for (int i = 0; i < kMaxConnections + 20; ++i)
        idle.push_back(Connect());
    // Those over the limit are closed at once.
    EXPECT_TRUE(ClosedWithin(*idle.back(), 2000ms));
    std::this_thread::sleep_for(std::chrono::seconds(kReadTimeoutSeconds));
    EXPECT_TRUE(ClosedWithin(*idle.front(), 3000ms)) << "an idle connection is closed at its deadline";
    EXPECT_EQ(Ask(L"Ping")->GetName(), L"reply");
}

TEST_F(ServerTest, AThousandConcurrentRequestsGetOneReplyEach)
{
    std::vector<std::unique_ptr<Util::BufferedSocket>> connections;
    for (int i = 0; i < 1000; ++i) {
        connections.push_back(Connect());
        Send(*connections.back(), L"ParsedVRL", {{L"url", L"/rhost/hello.dct?nc=1&who=" + std::to_wstring(i)}});
    }
    for (int i = 0; i < 1000; ++i) {
        auto reply = Read(*connections[i]);
        EXPECT_EQ(Data(*reply, L"ResponseData").substr(0, 6 + std::to_string(i).size()), "hello " + std::to_string(i));
        EXPECT_TRUE(ClosedWithin(*connections[i], 2000ms)) << "one reply, then the element closes";
    }
}

} // namespace
