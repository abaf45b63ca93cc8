// Messages on real connections, checked against socat, xxd, python3 and cmp.
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/net/tests/NetTestSupport.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace NetTest;
using StreamTest::MessageOf;

namespace {

// Runs a fixed command in the background; Finish waits for it and returns its output.
class Background {
public:
    explicit Background(const std::string& command) : m_pipe(popen(command.c_str(), "r")) {}
    ~Background()
    {
        if (m_pipe)
            pclose(m_pipe);
    }
    // Reads until the command closes its output, so a command that waits for the test to act must
    // be served before this call.
    std::string Finish(int* status = nullptr)
    {
        std::string out;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, m_pipe)) > 0)
            out.append(chunk, n);
        int rc = pclose(m_pipe);
        // Keeps the destructor from calling pclose a second time on the same pipe.
        m_pipe = nullptr;
        if (status)
            *status = rc;
        return out;
    }

private:
    FILE* m_pipe;
};

// The body lands inside a single-quoted shell argument, so it must not hold a single quote; Python
// strings in it use double quotes. Its code finds the connected socket as s.
std::string PythonClient(int port, const std::string& body)
{
    return "/usr/bin/python3 -c 'import socket,sys\n"
           "s=socket.create_connection((\"127.0.0.1\"," +
           std::to_string(port) + "))\n" + body + "\ns.close()\n'";
}

} // namespace

TEST(MessageOverSocket, PingIsReadByteExactBySocat)
{
    Listener listener;
    // The command needs the port, so the listener has to exist before the client starts.
    Background socat("socat -u TCP:127.0.0.1:" + std::to_string(listener.port) + " STDOUT | xxd -p");
    {
        // Leaving this block destroys source before connection, the reverse of their declaration,
        // so the end line is written while the connection still exists. Finish comes after it
        // because socat copies until its input ends.
        Util::BufferedSocket connection(listener.Accept());
        Util::MessageSource source(&connection, L"Ping");
        source.AddParam(L"n", 5);
    }
    // The message has 17 + 4 + 2 = 23 bytes and fits into one line of xxd -p, which holds 30; the
    // LF at the end of the expected text is from xxd.
    std::string hex = socat.Finish();
    // "OMSG3.0 Ping 1.0" LF "n:5" LF ":" LF
    EXPECT_EQ(hex, "4f4d5347332e302050696e6720312e300a6e3a350a3a0a\n");
}

TEST(MessageOverSocket, WrongMajorVersionFromPythonIsRefused)
{
    Listener listener;
    Background client(PythonClient(listener.port, "s.sendall(b\"OMSG2.5 Ping 1.0\\nn:5\\n:\\n\")"));
    Util::BufferedSocket connection(listener.Accept());
    std::wstring error = MessageOf([&] { Util::MessageSink sink(&connection, nullptr); });
    EXPECT_EQ(error, L"Illegal message version 2.5 (expecting 3.x)");
    int status = -1;
    client.Finish(&status);
    // Status 0 shows that Python connected and sent its message without an exception, so the
    // refusal came from the reader alone.
    EXPECT_EQ(status, 0);
}

TEST(MessageOverSocket, FileFromPythonLandsUnderTheFolderAndComparesEqual)
{
    TestSupport::TempFolder folder;
    std::string source = folder.Path("source.bin");
    // Every byte value, LF and CR included, and more than one read piece.
    std::string make = "/usr/bin/python3 -c 'open(\"" + source + "\",\"wb\").write(bytes(range(256))*300)'";
    // The file has 256 * 300 = 76800 bytes. Everything below depends on it, so a failure stops the
    // test here.
    ASSERT_EQ(std::system(make.c_str()), 0);

    Listener listener;
    // The text parameter directly behind the file bytes shows that the reader took exactly the
    // announced len(d) bytes: one too many or too few would damage the line "after:yes".
    Background client(
        PythonClient(listener.port, "d=open(\"" + source +
                                        "\",\"rb\").read()\n"
                                        "s.sendall(b\"OMSG3.0 Put 1.0\\ndata@%d@sub/copy.bin\\n\" % len(d) + d + "
                                        "b\"after:yes\\n:\\n\")"));
    Util::BufferedSocket connection(listener.Accept());
    Util::MessageSink sink(&connection, folder.WidePath("in").c_str());
    EXPECT_EQ(client.Finish(), "");

    const Util::MessageEntry* entry = sink.GetEntry(L"data:sub/copy.bin");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->GetText(), folder.WidePath("in/sub/copy.bin"));
    EXPECT_EQ(sink.GetEntry(L"after")->GetText(), L"yes");
    std::string cmp = "cmp '" + source + "' '" + folder.Path("in/sub/copy.bin") + "'";
    // cmp exits with 0 when both files hold the same bytes.
    EXPECT_EQ(std::system(cmp.c_str()), 0);
}

TEST(MessageOverSocket, OverLimitClosesTheConnection)
{
    Util::MessageLimits limits;
    // The client's line is "t:" and 100 characters, 102 in all, against a limit of 64.
    limits.maxLineLength = 64;
    Listener listener;
    // The client reports whether the engine closed the connection after the long line.
    Background client(PythonClient(listener.port, "s.sendall(b\"OMSG3.0 M 1.0\\nt:\" + b\"v\"*100 + b\"\\n\")\n"
                                                  "print(\"closed\" if s.recv(1)==b\"\" else \"open\")"));
    Util::BufferedSocket connection(listener.Accept());
    std::wstring error = MessageOf([&] { Util::MessageSink sink(&connection, nullptr, limits); });
    EXPECT_EQ(error, L"Message line longer than 64 characters");
    // connection is still in scope here, so the end that the client sees comes from the failed
    // read and not from the destructor.
    EXPECT_EQ(client.Finish(), "closed\n");
}

TEST(MessageOverSocket, ConnectionsAtOnceKeepTheirOwnMessages)
{
    constexpr int kClients = 6;
    Listener listener;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&listener, i] {
            Util::BufferedSocket connection(L"127.0.0.1", static_cast<uint16_t>(listener.port), Util::TypeText);
            Util::MessageSource source(&connection, L"Hello");
            source.AddParam(L"client", i);
            // Length and letter both depend on the client, so mixed-up data is noticed: client 2
            // sends 70002 times the letter c.
            std::string block(70000 + i, static_cast<char>('a' + i));
            source.AddBlobParam(L"data", block.data(), block.size());
        });
    // Connections may be accepted in another order than the clients were started, so the index
    // here says nothing about the client; the readers take its number from the message.
    std::vector<std::unique_ptr<Util::BufferedSocket>> accepted;
    for (int i = 0; i < kClients; ++i)
        accepted.push_back(std::make_unique<Util::BufferedSocket>(listener.Accept()));
    std::vector<std::wstring> seen(kClients);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back([&, i] {
            Util::MessageSink sink(accepted[i].get(), nullptr);
            int client = std::stoi(sink.GetEntry(L"client")->GetText());
            const Util::MessageEntry* data = sink.GetEntry(L"data");
            bool whole =
                data->GetSize() == 70000 + client && std::all_of(data->GetData(), data->GetData() + data->GetSize(),
                                                                 [client](uint8_t b) { return b == 'a' + client; });
            // Each reader writes its own element of a vector that already has its full size, so no
            // lock is needed.
            seen[i] = std::to_wstring(client) + (whole ? L" whole" : L" damaged");
        });
    // The clients are joined after the readers have started, because a client whose block does not
    // fit into the socket buffers waits until its reader takes bytes.
    for (std::thread& t : clients)
        t.join();
    for (std::thread& t : readers)
        t.join();
    // Sorting removes the order of acceptance; the client numbers have one digit, so text order is
    // number order.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(seen[i], std::to_wstring(i) + L" whole");
}
