// The plug-in side's IPv4 TCP socket: a byte stream over a BSD socket with optional send
// and receive time-outs, a caller's address check before every connection, and a
// listener whose accept waits a bounded time. Failures throw Util::SocketException
// (Util::ConnectException when no connection could be made), with errno values.
#pragma once

#include "sdk/glue/Stream.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Util {
inline namespace glue {

// Called with the numeric text of every address before a connection to it or from it is
// used ("127.0.0.1"); false refuses it.
using AddressCheck = std::function<bool(const std::string& address)>;

class Socket : public Stream {
public:
    explicit Socket(int handle) : Stream(3), m_handle(handle) {}
    ~Socket() override;

    // Resolves host (IPv4) and connects to the first address the check allows, waiting
    // at most connectTimeoutMs for each (negative: the system's own limit).
    static Socket* Connect(const std::string& host, uint16_t port, const AddressCheck& check = {},
                           int32_t connectTimeoutMs = -1);
    // A listener on the numeric address with a port the system chooses.
    static Socket* Listen(const std::string& address);
    // Waits at most timeoutMs (negative: no limit) for one connection; null on time-out.
    Socket* Accept(int32_t timeoutMs);

    // Send and receive time-outs in milliseconds; negative leaves them unlimited.
    void SetTimeouts(int32_t timeoutMs);

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* bytes, size_t count) override;

    std::string LocalAddress() const;
    std::string PeerAddress() const;
    int LocalPort() const;
    int GetHandle() const { return m_handle; }

private:
    int m_handle;
};

} // namespace glue
} // namespace Util
