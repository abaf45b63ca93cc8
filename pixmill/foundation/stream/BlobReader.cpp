/*
 * Decodes integers and counted texts from a stream. Integers pass through ReadExact, which turns a
 * premature end into an exception, and counts are also compared with the bytes left.
 */
#include "pixmill/foundation/stream/BlobReader.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/Stream.h"

namespace Util {

void BlobReader::Refuse(const wchar_t* why) const { throw BaseException(L"%ls refused: %ls", m_what, why); }

int64_t BlobReader::BytesLeft()
{
    const int64_t size = m_in.GetSize();
    const int64_t at = m_in.Tell();
    return size >= 0 && at >= 0 && at <= size ? size - at : -1;
}

void BlobReader::ReadExact(void* buffer, size_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t got = 0; got < count;) {
        const size_t n = m_in.Read(bytes + got, count - got);
        // A short read is continued; only a read of nothing means the end.
        if (n == 0)
            Refuse(L"it ends early");
        got += n;
    }
}

uint64_t BlobReader::ReadLittleEndian(size_t size)
{
    uint8_t bytes[8] = {};
    ReadExact(bytes, size);
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

uint64_t BlobReader::ReadCount(int64_t unitBytes)
{
    const int64_t left = BytesLeft();
    const uint64_t count = ReadLittleEndian(8);
    // left was taken before the count's own 8 bytes were read. With 40 left and units of 16, at
    // most (40 - 8) / 16 = 2 passes. An unknown length skips this check.
    if (left >= 0 && count > static_cast<uint64_t>((left - 8) / unitBytes))
        Refuse(L"a count is larger than the bytes that follow");
    return count;
}

std::wstring BlobReader::ReadText()
{
    if (BytesLeft() >= 0) {
        ReadCount(1);
        // Steps back over the count so that ReadString can read it again.
        m_in.Seek(-8, SeekCurrent);
    }
    return m_in.ReadString();
}

void WriteLittleEndian(Stream& out, uint64_t value, size_t size)
{
    uint8_t bytes[8];
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    out.Write(bytes, size);
}

} // namespace Util
