/*
 * Implements a Stream over a growing byte vector, with one position shared by reading, writing and
 * seeking. Reads stop at the end of the data, while writes past it enlarge the vector.
 */
#include "sdk/glue/MemStream.h"

#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Util {
inline namespace glue {

MemStream::MemStream(const void* bytes, size_t size) : Stream(3, false)
{
    const auto* first = static_cast<const uint8_t*>(bytes);
    if (size > 0)
        m_bytes.assign(first, first + size);
}

void MemStream::Write(const void* bytes, size_t count)
{
    if (count == 0)
        return;
    // Written as a subtraction so that the test itself can't wrap around.
    if (count > std::numeric_limits<size_t>::max() - m_position)
        throw BaseException(L"MemStream: write failed");
    const size_t end = m_position + count;
    // After a seek past the end, resize fills the gap with zeros: 4 bytes, position 10 and a write
    // of 2 give 12 bytes.
    if (end > m_bytes.size())
        m_bytes.resize(end);
    std::memcpy(m_bytes.data() + m_position, bytes, count);
    m_position = end;
}

size_t MemStream::Read(void* buffer, size_t count)
{
    // A position past the end reads nothing; subtracting it would wrap around.
    const size_t take = m_position < m_bytes.size() ? std::min(count, m_bytes.size() - m_position) : 0;
    if (take > 0)
        std::memcpy(buffer, m_bytes.data() + m_position, take);
    m_position += take;
    return take;
}

int MemStream::Seek(int64_t offset, int origin)
{
    const int64_t base = origin == 0   ? 0
                         : origin == 1 ? static_cast<int64_t>(m_position)
                                       : static_cast<int64_t>(m_bytes.size());
    // Both stay far below the 63-bit range, so the sum cannot overflow when offset is sane.
    if (origin < 0 || origin > 2 || offset < -base || offset > std::numeric_limits<int64_t>::max() - base)
        throw BaseException(L"MemStream: Seek failed");
    // May lie beyond the data; nothing grows until a write.
    m_position = static_cast<size_t>(base + offset);
    return 0;
}

} // namespace glue
} // namespace Util
