// Messages as the server's dispatcher reads them from a client connection: the first
// byte picks an ordinary or a persistent connection, the rest is what the peer sends.
// Whatever arrives, dispatch refuses it with the engine's exception or answers it, and
// everything the server wrote back reads as whole messages.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/server/BatchManager.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerCommands.h"
#include "pixmill/server/ServerThreads.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

constexpr size_t kMaxInput = 65536; // what one socket buffer takes without a reader

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static Props::PropertyTable table;
    Props::SetValue(&table, L"global.ImageServerRoot", L"/rhost", true, true);
    Props::SetValue(&table, L"global.MaxMessageLineLength", L"4096", true, true);
    Props::SetValue(&table, L"global.MaxMessageBlockSize", L"65536", true, true);
    Props::SetValue(&table, L"global.MaxMessageEntries", L"1000", true, true);
    Props::SetValue(&table, L"local.JobTempPath", L"temp:/JobTemp", true, true);
    static Props::PropertyTable* root = &table;
    Props::SetGlobalRootSource([] { return root; });
    RegisterServerCommands();
    CreateBatchManager();
}

std::string Drain(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

// Every reply is a whole message; the bytes end where a message ends.
void CheckReplies(const std::string& bytes)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
    if (!bytes.empty())
        stream.Write(bytes.data(), bytes.size());
    stream.Seek(0, Util::SeekBegin);
    Util::StreamBuffer buffer(&stream);
    for (;;) {
        const wchar_t next = buffer.GetChar();
        if (next == Util::StreamBuffer::kEndOfInput)
            return;
        buffer.UngetChar(next);
        try {
            Util::MessageSink reply(&buffer, nullptr);
            fuzz::Check(reply.GetName() == L"reply", "the server answers with replies");
        } catch (const Util::BaseException&) {
            fuzz::Check(false, "a reply reads as a whole message");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup();
    fuzz::Input input(data, size);
    const bool persistent = input.Flag();
    if (input.RestSize() > kMaxInput)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    if (input.RestSize() > 0 && ::send(pair[1], input.Rest(), input.RestSize(), MSG_NOSIGNAL) < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);
    auto connection = std::make_unique<Util::BufferedSocket>(new Util::Socket(pair[0], Util::TypeText));
    try {
        if (persistent) {
            bool close = false;
            for (int i = 0; i < 8 && !close; ++i)
                DispatchCommand(*connection, nullptr, &close);
        } else {
            DispatchCommand(*connection, &connection, nullptr);
        }
    } catch (const Util::BaseException&) {
        // refused: the connection closes
    }
    connection.reset();
    // A persistent thread started by the message serves the rest of the input; its
    // replies are complete once it has ended.
    WaitForServerThreads(5000);
    const std::string replies = Drain(pair[1]);
    ::close(pair[1]);
    CheckReplies(replies);
    return 0;
}
