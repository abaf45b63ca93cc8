/*
 * Puts one pushed-back byte in front of a StreamBuffer that does the buffering; reads hand out
 * m_pushedBack first, while Seek and WriteBytes discard it.
 */
#include "pixmill/foundation/net/StreamBuffer8.h"

#include "pixmill/foundation/BaseException.h"

namespace Util {

namespace {

constexpr size_t kDefaultSize = 65536;

Stream* CheckedStream(Stream* stream)
{
    // A null stream counts as type 0 and fails the same check, which runs before m_bytes is built
    // on it.
    int32_t type = stream ? stream->GetStreamType() : 0;
    if (type != TypeUnicode && type != TypeBinary)
        throw BaseException(L"StreamBuffer8 only works with Ascii and Binary streams");
    return stream;
}

} // namespace

StreamBuffer8::StreamBuffer8(Stream* stream, size_t bufferSize)
    : m_bytes(CheckedStream(stream), bufferSize == 0 ? kDefaultSize : bufferSize)
{
}

StreamBuffer8::~StreamBuffer8() = default;

void StreamBuffer8::Flush() { m_bytes.Flush(); }

int StreamBuffer8::Seek(int64_t offset, int origin)
{
    m_pushedBack = -1;
    return m_bytes.Seek(offset, origin);
}

int64_t StreamBuffer8::Tell()
{
    int64_t position = m_bytes.Tell();
    // After ten bytes read and one pushed back the answer is 10 - 1 = 9; a negative position
    // passes unchanged.
    return position < 0 ? position : position - (m_pushedBack >= 0 ? 1 : 0);
}

int StreamBuffer8::ReadByte()
{
    if (m_pushedBack < 0)
        return m_bytes.ReadByte();
    int byte = m_pushedBack;
    m_pushedBack = -1;
    return byte;
}

void StreamBuffer8::UngetByte(uint8_t byte) { m_pushedBack = byte; }

size_t StreamBuffer8::ReadBytes(void* buffer, size_t count)
{
    // A count of 0 leaves the pushed-back byte in place, since the caller's buffer has no room for
    // it.
    if (count == 0 || m_pushedBack < 0)
        return m_bytes.ReadBytes(buffer, count);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    out[0] = static_cast<uint8_t>(m_pushedBack);
    m_pushedBack = -1;
    return 1 + m_bytes.ReadBytes(out + 1, count - 1);
}

void StreamBuffer8::WriteBytes(const void* bytes, size_t count)
{
    m_pushedBack = -1;
    m_bytes.WriteBytes(bytes, count);
}

} // namespace Util
