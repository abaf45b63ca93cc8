// A StreamBuffer over a socket it holds a reference to: the connection of a client, or
// an accepted connection handed over by a server.
#pragma once

#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <string>

namespace Util {

class BufferedSocket : public StreamBuffer {
public:
    // Connects first (host as wide text, converted to UTF-8); connection failures raise
    // SocketException and nothing is left behind.
    // bufferSize: each direction's buffer (0: kDefaultSize); a message that fits leaves
    // in one write.
    BufferedSocket(const std::wstring& host, uint16_t port, int32_t streamType, size_t bufferSize = kDefaultSize);
    // Takes over the caller's reference to an open socket.
    explicit BufferedSocket(Socket* socket, size_t bufferSize = kDefaultSize);
    // Flushes pending output (a failure is lost), then drops the socket reference; the
    // connection closes with the last reference.
    ~BufferedSocket() override;

    Socket& GetSocket() { return *m_socket; }

private:
    Socket* m_socket;
};

} // namespace Util
