/*
 * Checks sockets over real loopback connections: address parsing, the codes and texts of failures,
 * the end of a stream, and the order of buffered output. Failure tests get a closed port by
 * letting a Listener go out of scope and reusing its number. In the data tests the client connects
 * before Accept is called, which works on one thread because the system queues the connection.
 */
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/CuGetLocalIPAddresses.h"
#include "pixmill/foundation/net/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using namespace NetTest;
using StreamTest::MessageOf;

TEST(Socket, DottedQuadNeedsFourNumbersBelow256)
{
    struct Case {
        const char* text;
        bool expected;
    };
    // The refused texts cover a number one above the range, too few and too many parts, a trailing
    // letter, a sign and no text at all.
    const Case cases[] = {
        {"127.0.0.1", true},  {"255.255.255.255", true}, {"0.0.0.0", true},   {"256.0.0.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"localhost", false},      {"1.2.3.4x", false}, {"-1.2.3.4", false},  {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::Socket::IsDottedQuad(c.text), c.expected) << c.text;
    EXPECT_FALSE(Util::Socket::IsDottedQuad(nullptr));
}

TEST(Socket, ConnectFailuresCarryTheirCode)
{
    std::wstring unresolved = MessageOf([] { Util::Socket::Connect("no-such-host.invalid", 80, Util::TypeText); });
    const std::wstring tail = L" Unable to get host by name";
    // The resolver's code may differ between systems, so only the beginning and the tail are
    // compared. Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(unresolved.rfind(L"Error:", 0), 0u) << unresolved;
    // A shorter text would make the subtraction below wrap around, so the test stops here.
    ASSERT_GE(unresolved.size(), tail.size());
    EXPECT_EQ(unresolved.substr(unresolved.size() - tail.size()), tail);
    uint16_t port;
    {
        Listener gone;
        port = static_cast<uint16_t>(gone.port);
    }
    try {
        Util::Socket::Connect("127.0.0.1", port, Util::TypeText);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const Util::SocketException& e) {
        EXPECT_EQ(e.GetCode(), ECONNREFUSED);
        EXPECT_EQ(std::wstring(e.GetMessageText()),
                  L"Error:" + std::to_wstring(ECONNREFUSED) + L" Unable to connect socket");
    }
}

TEST(Socket, BindingATakenPortIsRefused)
{
    Listener taken;
    try {
        Util::Socket::Listen(static_cast<uint16_t>(taken.port), "127.0.0.1");
        ADD_FAILURE() << "bound a port twice";
    } catch (const Util::SocketException& e) {
        EXPECT_EQ(e.GetCode(), EADDRINUSE);
        EXPECT_EQ(std::wstring(e.GetMessageText()),
                  L"Error:" + std::to_wstring(EADDRINUSE) + L" Unable to bind socket");
    }
    // Text that is no address fails with EINVAL under the same bind message, before a port
    // matters.
    EXPECT_EQ(MessageOf([] { Util::Socket::Listen(0, "not-an-address"); }),
              L"Error:" + std::to_wstring(EINVAL) + L" Unable to bind socket");
}

TEST(Socket, InvalidHandleIsRefused)
{
    EXPECT_EQ(MessageOf([] { Util::Socket socket(-1, Util::TypeText); }).rfind(L"Invalid socket: ", 0), 0u);
}

TEST(Socket, ReadAfterPeerClosedIsTheEnd)
{
    Listener listener;
    Util::BufferedSocket client(L"127.0.0.1", static_cast<uint16_t>(listener.port), Util::TypeText);
    // Accept hands over ownership, and the Release below closes the server's end. The five bytes
    // sent before it must still be readable.
    Util::Socket* server = listener.Accept();
    EXPECT_FALSE(client.GetSocket().PeerHasClosed());
    server->Write("line\n", 5);
    server->Release();

    std::wstring line;
    EXPECT_TRUE(client.ReadLine(line));
    EXPECT_EQ(line, L"line");
    // Once the line is consumed, the end shows as false from ReadLine and as -1 from ReadByte.
    EXPECT_FALSE(client.ReadLine(line));
    EXPECT_EQ(client.ReadByte(), -1);
    EXPECT_TRUE(client.GetSocket().PeerHasClosed());
}

TEST(Socket, PeerProbeLeavesWaitingBytesInPlace)
{
    Listener listener;
    Util::BufferedSocket client(L"127.0.0.1", static_cast<uint16_t>(listener.port), Util::TypeText);
    Util::BufferedSocket server(listener.Accept());
    server.WriteBytes("xy", 2);
    server.Flush();
    char got[2] = {};
    EXPECT_EQ(client.ReadBytes(got, 1), 1u); // waits for the bytes
    // The second byte may sit in the client's buffer or still in the socket. Either way the probe
    // must not report an end or consume it, as the next read expects it.
    EXPECT_FALSE(client.GetSocket().PeerHasClosed());
    EXPECT_EQ(client.ReadBytes(got + 1, 1), 1u);
    EXPECT_EQ(std::string(got, 2), "xy");
}

TEST(Socket, LocalAddressesNeverListTheAnyAddress)
{
    // The addresses hold only digits and dots when correct, so narrowing them character by
    // character loses nothing. An empty list passes.
    for (const std::wstring& address : CuGetLocalIPAddresses()) {
        EXPECT_NE(address, L"0.0.0.0");
        EXPECT_TRUE(Util::Socket::IsDottedQuad(std::string(address.begin(), address.end()).c_str())) << address.size();
    }
}

// A block larger than the buffer leaves together with the output pending before it; when
// the peer reads slowly the send returns short, within either piece, and must go on
// where it stopped.
TEST(Socket, LargeBlockFollowsPendingOutputInOrder)
{
    // The larger size, 8388608 bytes, is more than a socket usually accepts at once, so the writer
    // has to wait for the reader.
    for (const size_t blockBytes : {size_t{20000}, size_t{8} << 20}) {
        Listener listener;
        Util::BufferedSocket client(L"127.0.0.1", static_cast<uint16_t>(listener.port), Util::TypeText);
        Util::BufferedSocket server(listener.Accept());
        std::vector<uint8_t> block(blockBytes);
        // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so a displaced piece
        // shows. Index 0 gives 0, while index 256 gives 1792 + 1, which is 1 as a byte.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<uint8_t>(i * 7 + i / 251);
        // Writing needs its own thread: it can block until the other side reads, and the reading
        // is done below.
        std::thread writer([&] {
            client.PutString(L"head\n");
            client.WriteBytes(block.data(), block.size());
            client.PutString(L"end\n");
            client.Flush();
        });
        std::wstring line;
        EXPECT_TRUE(server.ReadLine(line));
        EXPECT_EQ(line, L"head");
        std::vector<uint8_t> got(block.size());
        for (size_t at = 0; at < got.size();) {
            const size_t n = server.ReadBytes(got.data() + at, std::min<size_t>(got.size() - at, 65536));
            // A read may return less than asked for, but zero means the end, and the loop would
            // then never advance.
            ASSERT_GT(n, 0u);
            at += n;
        }
        EXPECT_TRUE(got == block) << blockBytes;
        EXPECT_TRUE(server.ReadLine(line));
        EXPECT_EQ(line, L"end");
        // The thread refers to block and client, so it must finish before they are destroyed.
        writer.join();
    }
}
