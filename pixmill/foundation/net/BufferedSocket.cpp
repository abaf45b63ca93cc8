#include "pixmill/foundation/net/BufferedSocket.h"

#include "pixmill/foundation/TextConvert.h"

namespace Util {

BufferedSocket::BufferedSocket(const std::wstring& host, uint16_t port, int32_t streamType, size_t bufferSize)
    : BufferedSocket(Socket::Connect(CuWideToUtf8String(host).c_str(), port, streamType), bufferSize)
{
}

BufferedSocket::BufferedSocket(Socket* socket, size_t bufferSize) : StreamBuffer(socket, bufferSize), m_socket(socket)
{
    // A peer may send its next message before this one's answer is written.
    SeparateOutput();
}

BufferedSocket::~BufferedSocket()
{
    FlushQuietly();
    m_socket->Release();
}

} // namespace Util
