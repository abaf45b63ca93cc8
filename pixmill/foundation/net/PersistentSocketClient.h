// Client of a persistent server connection: one connection carries many messages and
// is replaced when the server has dropped it. It never reads answers.
#pragma once

#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/Message.h"

#include <memory>
#include <string>

namespace Util {

class PersistentSocketClient {
public:
    PersistentSocketClient(const std::wstring& host, uint16_t port, int32_t streamType);
    PersistentSocketClient(const PersistentSocketClient&) = delete;
    PersistentSocketClient& operator=(const PersistentSocketClient&) = delete;
    ~PersistentSocketClient();

    // Connects when closed and sends "OpenPersistentSocket". A failure closes the client
    // and passes on as BaseException with the same text.
    void Open();
    // Writes the whole message. A connection whose peer has already ended its side is
    // replaced before the write, since bytes written into it would be lost without an
    // error; a write that still fails is retried once on a new connection.
    void Send(const Message& message);
    // Sends "ClosePersistentSocket" and drops the connection; failures are ignored.
    void Close();

    bool IsOpen() const { return m_connection != nullptr; }
    // The open connection, or null.
    BufferedSocket* GetConnection() const { return m_connection.get(); }

private:
    void Drop() noexcept;

    std::wstring m_host;
    uint16_t m_port;
    int32_t m_streamType;
    std::unique_ptr<BufferedSocket> m_connection;
};

} // namespace Util
