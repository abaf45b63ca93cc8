#include "pixmill/foundation/net/StreamBuffer8.h"

#include "pixmill/foundation/BaseException.h"

#include <algorithm>
#include <cstring>

namespace Util {

namespace {
constexpr size_t kDefaultSize = 65536;
}

StreamBuffer8::StreamBuffer8(Stream* stream, size_t bufferSize)
    : m_stream(stream), m_size(bufferSize == 0 ? kDefaultSize : bufferSize)
{
    int32_t type = stream ? stream->GetStreamType() : 0;
    if (type != TypeUnicode && type != TypeBinary)
        throw BaseException(L"StreamBuffer8 only works with Ascii and Binary streams");
    m_buffer = std::make_unique<uint8_t[]>(m_size);
}

StreamBuffer8::~StreamBuffer8() = default;

void StreamBuffer8::DiscardInput()
{
    m_readPos = m_readEnd = 0;
    m_pushedBack = -1;
}

void StreamBuffer8::Flush()
{
    if (m_writePos == 0)
        return;
    size_t pending = m_writePos;
    m_writePos = 0;
    m_stream->Write(m_buffer.get(), pending);
}

int StreamBuffer8::Seek(int64_t offset, int origin)
{
    Flush();
    DiscardInput();
    return m_stream->Seek(offset, origin);
}

int64_t StreamBuffer8::Tell()
{
    int64_t position = m_stream->Tell();
    if (position < 0)
        return position;
    return position - static_cast<int64_t>(Unread()) - (m_pushedBack >= 0 ? 1 : 0) +
           static_cast<int64_t>(m_writePos);
}

int StreamBuffer8::ReadByte()
{
    if (m_pushedBack >= 0) {
        int byte = m_pushedBack;
        m_pushedBack = -1;
        return byte;
    }
    if (Unread() == 0) {
        Flush();
        m_readPos = 0;
        m_readEnd = m_stream->Read(m_buffer.get(), m_size);
        if (m_readEnd == 0)
            return -1;
    }
    return m_buffer[m_readPos++];
}

void StreamBuffer8::UngetByte(uint8_t byte) { m_pushedBack = byte; }

size_t StreamBuffer8::ReadBytes(void* buffer, size_t count)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    if (count > 0 && m_pushedBack >= 0) {
        out[done++] = static_cast<uint8_t>(m_pushedBack);
        m_pushedBack = -1;
    }
    size_t fromBuffer = std::min(count - done, Unread());
    if (fromBuffer > 0)
        std::memcpy(out + done, m_buffer.get() + m_readPos, fromBuffer);
    m_readPos += fromBuffer;
    done += fromBuffer;
    if (done == count)
        return count;
    Flush();
    return done + m_stream->Read(out + done, count - done);
}

void StreamBuffer8::WriteBytes(const void* bytes, size_t count)
{
    DiscardInput();
    if (count == 0)
        return;
    if (count > m_size) {
        Flush();
        m_stream->Write(bytes, count);
        return;
    }
    if (count > m_size - m_writePos)
        Flush();
    std::memcpy(m_buffer.get() + m_writePos, bytes, count);
    m_writePos += count;
}

} // namespace Util
