// Messages as the server's dispatcher reads them from a client connection: the first
// byte picks an ordinary or a persistent connection (bit 0) and pipelined input (bit 1),
// the rest is what the peer sends. Whatever arrives, dispatch refuses it with the
// engine's exception or answers it, and everything the server wrote back reads as whole
// messages. Pipelined input is several well-formed Pings with fuzzed entries (texts and
// blocks of fuzzed sizes, so messages end anywhere in the connection's read buffer)
// written at once, then the rest as a hostile tail: each Ping is answered, in order,
// before anything the tail does.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerCommands.h"
#include "pixmill/server/ServerThreads.h"
#include "pixmill/server/batches/BatchManager.h"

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

// Up to 8 Pings built from the input, one after another in one buffer; how many.
size_t PipelinedPings(fuzz::Input& input, std::string& out)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
    const size_t count = 1 + input.Byte() % 8;
    {
        Util::StreamBuffer buffer(&stream);
        for (size_t i = 0; i < count; ++i) {
            Util::MessageSource ping(&buffer, L"Ping");
            for (size_t entries = input.Byte() % 4; entries > 0; --entries) {
                const uint8_t kind = input.Byte();
                std::wstring name(1 + kind % 24, L'n');
                for (size_t at = 1; at < name.size(); ++at)
                    name[at] = static_cast<wchar_t>(L'a' + (input.Byte() % 26));
                // Sizes up to 16 KB: the messages end at every place of a read buffer.
                const size_t size = (static_cast<size_t>(input.Byte()) << 6 | input.Byte() % 64) % 16384;
                if (stream.GetSize() + static_cast<int64_t>(size) > static_cast<int64_t>(kMaxInput / 2))
                    break;
                if (kind & 0x80) {
                    std::string bytes(size, '\0');
                    for (size_t at = 0; at < size; ++at)
                        bytes[at] = static_cast<char>(input.Byte() ^ at);
                    ping.AddBlobParam(name.c_str(), bytes.data(), bytes.size());
                } else {
                    std::wstring text(std::min<size_t>(size, 4000), L'x');
                    for (size_t at = 0; at < text.size(); ++at)
                        text[at] = static_cast<wchar_t>(L'0' + (input.Byte() + at) % 75);
                    ping.AddTextParam(name.c_str(), text.c_str());
                }
            }
            ping.End();
        }
        buffer.Flush();
    }
    out.assign(reinterpret_cast<const char*>(stream.GetData()), static_cast<size_t>(stream.GetSize()));
    return count;
}

// Every reply is a whole message; the bytes end where a message ends. The first `answered`
// replies are there.
void CheckReplies(const std::string& bytes, size_t answered = 0)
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
        answered -= answered > 0 ? 1 : 0;
    }
    fuzz::Check(answered == 0, "every pipelined Ping is answered");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup();
    fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const bool persistent = mode & 1;
    std::string bytes;
    const size_t pings = mode & 2 ? PipelinedPings(input, bytes) : 0;
    if (input.RestSize() > kMaxInput - bytes.size())
        return 0;
    bytes.append(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    if (!bytes.empty() && ::send(pair[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);
    auto connection = std::make_unique<Util::BufferedSocket>(new Util::Socket(pair[0], Util::TypeText));
    try {
        if (persistent) {
            bool close = false;
            for (size_t i = 0; i < pings + 8 && !close; ++i)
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
    // On an ordinary connection only the first message is read.
    CheckReplies(replies, persistent ? pings : std::min<size_t>(pings, 1));
    return 0;
}
