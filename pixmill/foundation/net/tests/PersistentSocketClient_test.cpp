/*
 * Runs the client against a real listener served on a second thread and compares the names of the
 * messages that arrive. One test replaces the listener between two sends and expects the client to
 * reconnect and announce itself again; the other sends to a port where nobody listens. The name
 * lists are filled by the server threads, so they are read after the join.
 */
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/PersistentSocketClient.h"
#include "pixmill/foundation/net/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

using namespace NetTest;
using StreamTest::MessageOf;

namespace {

// Reads every message of one connection until the peer closes; with stopAfter set,
// closes the connection itself after that many messages.
std::vector<std::wstring> ServeOneConnection(Listener& listener, size_t stopAfter = 0)
{
    std::vector<std::wstring> names;
    Util::BufferedSocket connection(listener.Accept());
    try {
        while (stopAfter == 0 || names.size() < stopAfter) {
            // Each pass builds a new sink for the next message. An exception, such as the one at
            // the peer's close, ends the loop and keeps the names gathered so far.
            Util::MessageSink sink(&connection, nullptr);
            names.push_back(sink.GetName());
        }
    } catch (const Util::BaseException&) {
    }
    return names;
}

Util::Message Named(const wchar_t* name)
{
    Util::Message message(name);
    message.SetParam(L"n", L"1");
    return message;
}

// Blocks until the end of the server's side has reached the client's socket.
void WaitForPeerEnd(Util::BufferedSocket& connection)
{
    pollfd wanted{connection.GetSocket().GetHandle(), POLLIN | POLLRDHUP, 0};
    while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {}
}

} // namespace

TEST(PersistentSocketClient, DeliversEveryMessageAcrossAListenerRestart)
{
    auto first = std::make_unique<Listener>();
    uint16_t port = static_cast<uint16_t>(first->port);
    std::vector<std::wstring> before;
    std::thread server([&] { before = ServeOneConnection(*first, 2); });

    Util::PersistentSocketClient client(L"127.0.0.1", port, Util::TypeText);
    client.Send(Named(L"First"));
    server.join();
    // The server thread uses this listener, so it is joined first. The port must be given up
    // before it can be bound again below.
    first.reset();
    ASSERT_TRUE(client.IsOpen());
    WaitForPeerEnd(*client.GetConnection());

    // Listener takes a port of the system's choice, so its socket is swapped for one on the old
    // port. The destructor releases the replacement.
    Listener second;
    second.socket->Release();
    second.socket = Util::Socket::Listen(port, "127.0.0.1");
    std::vector<std::wstring> after;
    std::thread restarted([&] { after = ServeOneConnection(second); });
    client.Send(Named(L"Second"));
    client.Send(Named(L"Third"));
    client.Close();
    restarted.join();

    EXPECT_EQ(before, (std::vector<std::wstring>{L"OpenPersistentSocket", L"First"}));
    EXPECT_EQ(after,
              (std::vector<std::wstring>{L"OpenPersistentSocket", L"Second", L"Third", L"ClosePersistentSocket"}));
    EXPECT_FALSE(client.IsOpen());
}

TEST(PersistentSocketClient, FailedOpenLeavesTheClientClosed)
{
    uint16_t port;
    {
        Listener gone;
        port = static_cast<uint16_t>(gone.port);
    }
    // Construction stands outside MessageOf, so the refused connection has to surface in Send.
    Util::PersistentSocketClient client(L"127.0.0.1", port, Util::TypeText);
    std::wstring expected = L"Error:" + std::to_wstring(ECONNREFUSED) + L" Unable to connect socket";
    EXPECT_EQ(MessageOf([&] { client.Send(Named(L"Lost")); }), expected);
    EXPECT_FALSE(client.IsOpen());
}
