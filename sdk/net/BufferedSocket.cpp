/*
 * Puts an input and an output buffer in front of a Stream, so that lines and small pieces need few
 * calls to it. Unread input lies between m_begin and m_end, and the stream is asked again only
 * when the two meet. Output gathers until it reaches the input buffer's size, a line is written or
 * Flush is called. Reading does not flush, so a caller expecting an answer to Write must call
 * Flush first.
 */
#include "sdk/net/BufferedSocket.h"

#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>

namespace Util {
inline namespace glue {

// The minimum of 16 keeps the buffer from being empty, so Fill always has room to ask for bytes.
BufferedSocket::BufferedSocket(Stream* stream, size_t bufferSize, bool crlf)
    : m_stream(stream), m_crlf(crlf), m_input(std::max<size_t>(bufferSize, 16))
{
}

bool BufferedSocket::Fill()
{
    m_begin = 0;
    m_end = m_stream->Read(m_input.data(), m_input.size());
    return m_end > 0;
}

int BufferedSocket::PeekByte()
{
    if (m_begin == m_end && !Fill())
        return -1;
    // The unsigned cast keeps the byte 0xff apart from the -1 that means end of stream.
    return static_cast<unsigned char>(m_input[m_begin]);
}

bool BufferedSocket::ReadLine(std::string& line, size_t maxLength)
{
    line.clear();
    bool any = false;
    for (;;) {
        const int next = PeekByte();
        // A last line without an ending still counts; false means that the stream ended before any
        // byte.
        if (next < 0)
            return any;
        any = true;
        ++m_begin;
        if (next == '\n')
            return true;
        if (next == '\r') {
            // Peeking may refill the buffer, so a CR LF split across two reads is still one
            // ending.
            if (PeekByte() == '\n')
                ++m_begin;
            return true;
        }
        if (line.size() >= maxLength)
            throw BaseException(L"Line longer than %d characters", static_cast<int>(maxLength));
        line.push_back(static_cast<char>(next));
    }
}

size_t BufferedSocket::Read(void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    if (m_begin == m_end) {
        // A large read goes straight through rather than through the buffer.
        if (count >= m_input.size())
            return m_stream->Read(buffer, count);
        if (!Fill())
            return 0;
    }
    const size_t taken = std::min(count, m_end - m_begin);
    std::memcpy(buffer, m_input.data() + m_begin, taken);
    m_begin += taken;
    return taken;
}

void BufferedSocket::Write(const void* bytes, size_t count)
{
    m_output.append(static_cast<const char*>(bytes), count);
    if (m_output.size() >= m_input.size())
        Flush();
}

void BufferedSocket::WriteLine(const std::string& text)
{
    m_output += text;
    m_output += m_crlf ? "\r\n" : "\n";
    Flush();
}

void BufferedSocket::Flush()
{
    if (m_output.empty())
        return;
    // Emptying m_output before the write means that bytes whose write throws are not sent again by
    // a later Flush.
    std::string pending;
    pending.swap(m_output);
    m_stream->Write(pending.data(), pending.size());
}

} // namespace glue
} // namespace Util
