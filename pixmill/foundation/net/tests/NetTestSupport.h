// Helpers shared by the message and socket tests: messages written to and read from
// memory, and a listener on 127.0.0.1 at a port the system picks.
#pragma once

#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"

#include <functional>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>

namespace NetTest {

using StreamTest::Bytes;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The bytes a writer puts on a UTF-8 stream without CR LF (as on a socket).
inline Bytes Written(const std::function<void(Util::StreamBuffer&)>& write)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
    Util::StreamBuffer buffer(&stream);
    write(buffer);
    buffer.Flush();
    return StreamTest::Contents(stream);
}

// A UTF-8 stream positioned at the start of the given bytes.
struct Input {
    explicit Input(const Bytes& bytes) : stream(Util::MemStream::ModeReadWrite, Util::TypeText), buffer(&stream)
    {
        if (!bytes.empty())
            stream.Write(bytes.data(), bytes.size());
        stream.Seek(0, Util::SeekBegin);
    }
    explicit Input(const std::string& text) : Input(ToBytes(text)) {}
    Util::MemStream stream;
    Util::StreamBuffer buffer;
};

struct Listener {
    Listener() : socket(Util::Socket::Listen(0, "127.0.0.1")), port(socket->GetLocalPort()) {}
    ~Listener()
    {
        if (socket)
            socket->Release();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // The next connection as a socket of type 4, owned by the caller. A peer that never
    // connects fails the test after a while instead of leaving it blocked in accept.
    Util::Socket* Accept()
    {
        pollfd ready{socket->GetHandle(), POLLIN, 0};
        if (poll(&ready, 1, kAcceptWaitMs) != 1)
            throw std::runtime_error("no connection arrived on the test listener");
        return new Util::Socket(socket->Accept(), Util::TypeText);
    }

    static constexpr int kAcceptWaitMs = 30000;

    Util::Socket* socket;
    int port;
};

} // namespace NetTest
