// How the server holds its client connections. The accept loop only accepts. A poll
// loop holds each new connection until its first bytes arrive, then a reader thread
// from a bounded, reused pool reads the whole message and dispatches it. A connection
// that has not delivered a whole message within local.MessageReadTimeout seconds
// (default 30) of its arrival is closed, so a stalled or idle peer holds up no one. At
// most local.MaxClientConnections (default 1024) client connections are open at once,
// persistent ones included; a further one is closed at once and logged.
#pragma once

#include "pixmill/foundation/net/Socket.h"
#include "pixmill/server/CommandDispatch.h"

#include <chrono>
#include <cstdint>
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
    // The message arrived; a handler keeps the connection for its answer.
    void Disarm() override { m_armed = false; }
    // The connection now belongs to a worker thread: no deadline, no wake-up at the
    // server's stop, and it no longer counts against the client limit.
    void ReleaseFromClientLimits() override;

private:
    bool m_armed = false;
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

// Accepts until the stop flag is set (StopServer's wake-up connection ends it).
void AcceptLoop(Util::Socket& listener);
