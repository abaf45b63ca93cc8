// A stream over one IPv4 TCP socket: connected, accepted or listening. Sockets stay
// blocking with the system's buffer sizes; only a write waits at most 30 seconds for
// the peer to take data. Lines on sockets end with LF alone (no CRLF flag).
#pragma once

#include "pixmill/foundation/stream/Stream.h"

#include <cstdint>

namespace Util {

class Socket : public Stream {
public:
    // The code a write that cannot place its data within the wait carries.
    static constexpr int32_t kErrNoBufferSpace = 10055;
    static constexpr int kWriteWaitMs = 30000;

    // Wraps a handle that is already connected or accepted. A negative handle raises
    // SocketException "Invalid socket: %d".
    Socket(int handle, int32_t streamType);
    // Closes the handle unless it was released.
    ~Socket() override;

    // A new connected socket, or SocketException "Error:%i Unable to get host by name",
    // "Error:%i Invalid socket" or "Error:%i Unable to connect socket" with errno.
    static Socket* Connect(const char* host, uint16_t port, int32_t streamType);
    // A new socket bound to the port (bindAddress null: every local address) and
    // listening with the largest backlog. SocketException "Error:%d Unable to bind
    // socket" or "Error:%d Unable to listen on socket".
    static Socket* Listen(uint16_t port, const char* bindAddress = nullptr, int32_t streamType = TypeText);

    // One accepted connection's handle; SocketException "Invalid socket: %d" on failure.
    int Accept();

    // One recv of up to count bytes; 0 when the peer has closed. Raises
    // "Error reading from socket: %d".
    size_t Read(void* buffer, size_t count) override;
    // Waits for room (at most kWriteWaitMs), then sends every byte.
    void Write(const void* bytes, size_t count) override;
    // Both pieces in one send where the socket takes them at once.
    void WritePair(const void* first, size_t firstCount, const void* second, size_t secondCount) override;

    // True when the peer has ended its side: no data waits and a peek sees the end.
    // Never blocks; bytes waiting to be read are left in place.
    bool PeerHasClosed();
    // Ends both directions now; the handle stays open until destruction.
    void Shutdown();

    int GetHandle() const { return m_handle; }
    // Port the socket is bound to (useful after binding to port 0); -1 on failure.
    int GetLocalPort() const;

    // Four decimal numbers below 256 separated by dots.
    static bool IsDottedQuad(const char* text);
    // The calling thread's last socket error (errno).
    static int32_t LastError();

private:
    int m_handle;
};

} // namespace Util
