/*
 * Reads numbers and blocks from a host file through the Piff suite, building numbers from single
 * bytes so that the machine's byte order does not matter. The length is taken once, at
 * construction, and the range checks use it, while the host handle keeps the position.
 */
#include "pipeDevices/Layerdeck/PsdStream.h"

namespace layerdeck {

PsdStream::PsdStream(PiffHandle* file) : m_piff(oxsdk::SuiteRecord<OxSDK_PiffSuite>()), m_file(file)
{
    if (!m_piff)
        throw static_cast<int>(kErrInterfaceNotAvailable);
    m_size = m_piff->GetLength(m_file);
}

uint8_t PsdStream::u8()
{
    uint8_t value = 0;
    bytes(&value, 1);
    return value;
}

uint16_t PsdStream::u16()
{
    uint8_t b[2];
    bytes(b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t PsdStream::u32()
{
    uint8_t b[4];
    bytes(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t PsdStream::length(bool large)
{
    if (!large)
        return u32();
    // Read in a statement of its own, because the operands of | have no fixed order of evaluation
    // and the words could be swapped.
    const uint64_t high = u32();
    return high << 32 | u32();
}

void PsdStream::bytes(void* out, size_t count)
{
    if (count && m_piff->Read(out, 1, count, m_file) != count)
        throw static_cast<int>(kErrFileTooShort);
}

void PsdStream::record(void* out, const wchar_t* layout)
{
    if (!m_piff->ReadStructBE(out, layout, m_file))
        throw static_cast<int>(kErrFileTooShort);
}

int64_t PsdStream::tell() const { return m_piff->Tell(m_file); }

int64_t PsdStream::remaining() const
{
    const int64_t left = m_size - tell();
    return left > 0 ? left : 0;
}

void PsdStream::need(uint64_t count, int64_t end) const
{
    const int64_t at = tell();
    // An end that is negative or past the file falls back to the file's size. Comparing count with
    // the room left, not at + count with the limit, keeps a huge length from overflowing.
    int64_t limit = end >= 0 && end < m_size ? end : m_size;
    if (at > limit || count > static_cast<uint64_t>(limit - at))
        throw static_cast<int>(kErrFileTooShort);
}

void PsdStream::seek(int64_t at)
{
    if (at < 0 || at > m_size || m_piff->Seek(m_file, at, 0) != kErrNone)
        throw static_cast<int>(kErrFileTooShort);
}

bool PsdStream::seekQuietly(int64_t at) { return m_piff->Seek(m_file, at, 0) == kErrNone; }

} // namespace layerdeck
