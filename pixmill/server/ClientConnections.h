// How the server holds its client connections. The accept loop only accepts. A poll
// loop holds each new connection until its first bytes arrive, then a reader thread
// from a bounded, reused pool reads the whole message and dispatches it. A new
// connection that sends nothing within local.MessageReadTimeout seconds (default 30) is
// closed, and so is one whose message, once its first byte arrived, is not whole within
// that time, so a stalled peer holds up no one. A persistent connection may idle between
// messages up to local.PersistentConnectionIdleTimeout seconds (default 3600). At most
// local.MaxClientConnections (default 1024) client connections are open at once,
// persistent ones included; a further one is closed at once and logged. While the
// server stops, a new connection is answered at once that the server is stopping.
#pragma once

#include "pixmill/foundation/net/Socket.h"
#include "pixmill/server/CommandDispatch.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Util {
class BufferedSocket;
}

// An accepted client connection: its reads wait at most until the deadline, and return
// at the server's stop. It counts against the connection limit while it is open.
class ClientSocket final : public Util::Socket, public ClientSocketControl {
public:
    explicit ClientSocket(int handle);
    ~ClientSocket() override;

    size_t Read(void* buffer, size_t count) override;

    // The next message must be whole within the read time-out from now.
    void ArmDeadline() override;
    void ArmDeadline(std::chrono::steady_clock::time_point deadline);
    void ArmIdleDeadline() override;
    // The message arrived; a handler keeps the connection for its answer.
    void Disarm() override { m_armed = m_idle = false; }
    // The connection now belongs to a worker thread: no deadline, no wake-up at the
    // server's stop, and it no longer counts against the client limit.
    void ReleaseFromClientLimits() override;

private:
    bool m_armed = false;
    // Waiting for a persistent connection's next message: m_deadline is the idle limit
    // until its first byte arrives.
    bool m_idle = false;
    bool m_wakeOnStop = true;
    bool m_counted = true;
    std::chrono::steady_clock::time_point m_deadline;
};

// The ClientSocket under a buffered connection, or null for another socket.
ClientSocket* AsClientSocket(Util::BufferedSocket& connection);

namespace ClientConnections {

// Reads the settings and starts the poll loop (the reader threads start on demand).
void Start();
// Stops: wakes every blocked client read, closes waiting connections, and lets the
// threads end.
void Stop();
// Open client connections.
int32_t OpenCount();

} // namespace ClientConnections

// Accepts until the stop flag is set (StopServer's wake-up connection wakes it); from
// then until stopped() answers true, answers each new client that the server is stopping
// and closes it, so no one waits in the listen queue for the stop to end.
void AcceptLoop(Util::Socket& listener, const std::function<bool()>& stopped);
