/*
 * Holds at most one connection in m_connection and opens it on demand. Send first looks for a peer
 * that has closed, Open announces a new connection to the server, and Drop is the common way back
 * to the closed state. Destruction goes through Close, so a connection that is still open gets its
 * closing message.
 */
#include "pixmill/foundation/net/PersistentSocketClient.h"

#include "pixmill/foundation/BaseException.h"

namespace Util {

PersistentSocketClient::PersistentSocketClient(const std::wstring& host, uint16_t port, int32_t streamType)
    : m_host(host), m_port(port), m_streamType(streamType)
{
}

PersistentSocketClient::~PersistentSocketClient() { Close(); }

void PersistentSocketClient::Drop() noexcept
{
    try {
        m_connection.reset();
    } catch (...) {
    }
}

void PersistentSocketClient::Open()
{
    if (m_connection)
        return;
    try {
        m_connection = std::make_unique<BufferedSocket>(m_host, m_port, m_streamType);
        Message(L"OpenPersistentSocket").Write(*m_connection);
    } catch (const BaseException& e) {
        Drop();
        throw BaseException(L"%ls", e.GetMessageText());
    }
}

void PersistentSocketClient::Send(const Message& message)
{
    if (m_connection && m_connection->GetSocket().PeerHasClosed())
        Drop();
    Open();
    try {
        message.Write(*m_connection);
    } catch (const BaseException&) {
        // The failed connection has to go first, because Open returns at once while m_connection
        // is set.
        Drop();
        Open();
        message.Write(*m_connection);
    }
}

void PersistentSocketClient::Close()
{
    if (!m_connection)
        return;
    try {
        Message(L"ClosePersistentSocket").Write(*m_connection);
    } catch (...) {
    }
    Drop();
}

} // namespace Util
