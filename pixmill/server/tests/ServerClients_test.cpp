// The real server as its clients meet it around their requests: a persistent connection
// that idles between messages, a client that arrives while the server stops, a shared
// result whose tag cannot be written, and a load through a link that leaves its mount.
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/server/tests/harness/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servertest::Connection;
using servertest::Reply;
using servertest::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutSeconds = 2;
constexpr int kIdleTimeoutSeconds = 12;
constexpr const char* kStopping = "Request cancelled: the server is stopping.";

// A raw client connection, for messages sent in part and for seeing the server close.
class RawClient {
public:
    explicit RawClient(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Put(const std::string& bytes)
    {
        EXPECT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // True when the server closed the connection within the wait; what arrives first is
    // dropped.
    bool ClosedWithin(std::chrono::milliseconds wait)
    {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char dropped[4096];
            if (::recv(m_fd, dropped, sizeof dropped, 0) <= 0)
                return true;
        }
        return false;
    }

private:
    int m_fd;
};

// A whole message without values, as a client writes it.
std::string Message(const wchar_t* name)
{
    Util::MemStream bytes(Util::MemStream::ModeReadWrite, Util::TypeText);
    {
        Util::StreamBuffer out(&bytes);
        Util::MessageSource(&out, name).End();
        out.Flush();
    }
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), static_cast<size_t>(bytes.GetSize()));
}

// The read time-out bounds a message from its first byte, not the quiet between the
// messages of a persistent connection: one that idles three times as long still answers,
// one that sends half a message is closed after the read time-out, and one that idles
// past the idle limit is closed.
TEST(ServerClients, IdlePersistentConnectionIsKeptWhileAHalfMessageIsCut)
{
    ServerProcess server({{"local.MessageReadTimeout", std::to_string(kReadTimeoutSeconds)},
                          {"local.PersistentConnectionIdleTimeout", std::to_string(kIdleTimeoutSeconds)}});
    ASSERT_TRUE(server.Start()) << server.LogText();
    const auto opened = Clock::now();
    RawClient outlived(server.Port());
    outlived.Put(Message(L"OpenPersistentSocket"));
    Connection idle(server.Port());
    idle.Send("OpenPersistentSocket", {});
    idle.Send("Ping", {});
    ASSERT_TRUE(idle.Receive(20s).Has("SessionId"));

    RawClient half(server.Port());
    half.Put(Message(L"OpenPersistentSocket") + "OMSG3.0 Ping 1.0\nfoo:ba");
    const auto halfSent = Clock::now();
    EXPECT_TRUE(half.ClosedWithin(std::chrono::seconds(kReadTimeoutSeconds + 8)));
    EXPECT_GE(Clock::now() - halfSent, std::chrono::seconds(kReadTimeoutSeconds) - 200ms);

    std::this_thread::sleep_until(opened + std::chrono::seconds(3 * kReadTimeoutSeconds + 1));
    idle.Send("Ping", {});
    EXPECT_TRUE(idle.Receive(20s).Has("SessionId")) << server.LogText();

    EXPECT_FALSE(outlived.ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(kIdleTimeoutSeconds - 3) - (Clock::now() - opened))));
    EXPECT_TRUE(outlived.ClosedWithin(30s));
    EXPECT_NE(server.LogText().find("idle time-out"), std::string::npos);
}

// While a stop waits for a running request, a client that arrives is told at once that
// the server is stopping (rather than waiting in the listen queue until the server
// exits), and so is a request that was queued behind the running one.
TEST(ServerClients, ClientsArrivingDuringAStopAreToldAtOnce)
{
    ServerProcess server;
    server.WriteScript("long.dct", "System.threadSleep(12); resp.writeLine('finished');");
    server.WriteScript("quick.dct", "resp.writeLine('quick');");
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(server.WaitForServingWorkers(1, 20s));
    Reply running, queued;
    std::thread first([&] { running = server.Send("/rhost/long.dct?nc=1"); });
    std::this_thread::sleep_for(1500ms); // the request reaches the worker
    std::thread second([&] { queued = server.Send("/rhost/quick.dct?nc=1"); });
    std::this_thread::sleep_for(500ms);
    int stopped = -1;
    std::thread stopper([&] { stopped = server.Stop(60s); }); // one signal: running requests finish
    std::this_thread::sleep_for(1000ms);
    for (const char* command : {"ParsedVRL", "Ping"}) {
        const auto asked = Clock::now();
        Connection late(server.Port());
        late.Send(command, {{"url", "/rhost/quick.dct?nc=1"}});
        const Reply reply = late.Receive(30s);
        EXPECT_EQ(reply.Get("ResponseError"), kStopping) << command;
        // At once, not when the running request has finished.
        EXPECT_LT(Clock::now() - asked, 3s) << command;
    }
    second.join();
    EXPECT_EQ(queued.Get("ResponseError"), kStopping);
    stopper.join();
    first.join();
    EXPECT_EQ(stopped, 0) << server.LogText();
    EXPECT_NE(running.Get("ResponseData").find("finished"), std::string::npos) << running.Get("ResponseError");
}

// Requests whose files fail say why and leave nothing half made: a shared result whose
// tag cannot be written is removed with it, and a load through a link that leads out of
// its mount names the link, not a climbing path.
TEST(ServerClients, FailedFilesSayWhyAndLeaveNothing)
{
    ServerProcess server;
    server.WriteScript("shared.dct", "var m = new Media(); m.load(name: \"in.ppm\");\n"
                                     "resp.setMedia(m); resp.setSaveParameters(type: \"ppm\");\n");
    server.WriteScript("linked.dct", "var m = new Media(); m.load(name: \"link.ppm\"); resp.writeLine('loaded');\n");
    std::string ppm = "P6\n2 2\n255\n";
    ppm += std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
    std::ofstream(server.Root() / "media/in.ppm", std::ios::binary) << ppm;
    std::ofstream(server.Root() / "outside.ppm", std::ios::binary) << ppm;
    ASSERT_EQ(::symlink("../outside.ppm", (server.Root() / "media/link.ppm").c_str()), 0);
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(server.WaitForServingWorkers(1, 20s));
    // Only the shared results: a failed request's script error goes to a log beside them,
    // written when the worker gets to it.
    const fs::path results = server.Root() / "output" / "MediaResults";
    auto resultFiles = [&] {
        std::vector<fs::path> files;
        // The request's lock file goes once the server has answered, a moment later.
        for (const auto& entry : fs::recursive_directory_iterator(results))
            if (entry.is_regular_file() && entry.path().extension() != ".lck")
                files.push_back(entry.path());
        return files;
    };

    // Made once whole, to learn where the result and its tag go.
    Reply made = server.Send("/rhost/shared.dct?x=1");
    ASSERT_TRUE(made.Get("ResponseError").empty()) << made.Get("ResponseError");
    fs::path tag;
    for (const fs::path& file : resultFiles()) {
        if (file.extension() == ".tag")
            tag = file;
        fs::remove(file);
    }
    ASSERT_FALSE(tag.empty());
    fs::create_directories(tag); // the tag cannot be written

    struct Case {
        const char* url;
        const char* error; // a part of the answer's error
        const char* notSaid;
    };
    const Case cases[] = {
        {"/rhost/shared.dct?x=1", "Could not write cache tag", nullptr},
        {"/rhost/linked.dct?nc=1", "The path leads out of its mount through a link", "'..'"},
    };
    for (const Case& c : cases) {
        const Reply reply = server.Send(c.url);
        EXPECT_NE(reply.Get("ResponseError").find(c.error), std::string::npos)
            << c.url << ": " << reply.Get("ResponseError");
        if (c.notSaid) {
            EXPECT_EQ(reply.Get("ResponseError").find(c.notSaid), std::string::npos) << reply.Get("ResponseError");
        }
        std::string left;
        for (const fs::path& file : resultFiles())
            left += " " + file.string();
        EXPECT_EQ(left, "") << c.url;
    }
}

} // namespace
