#include "pipeDevices/Metadata/TiffDirWriter.h"

#include "pipeDevices/Metadata/ExifTags.h"
#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace exif {

namespace {

constexpr wchar_t kWriteFailed[] = L"TiffDirWriter: failed to write tiff tag";

void Put16(uint8_t* at, uint16_t v, bool bigEndian)
{
    at[0] = uint8_t(bigEndian ? v >> 8 : v);
    at[1] = uint8_t(bigEndian ? v : v >> 8);
}

void Put32(uint8_t* at, uint32_t v, bool bigEndian)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

void SeekOutput(Util::Stream& output, uint32_t offset)
{
    try {
        if (output.Seek(offset, 0) == 0)
            return;
    } catch (const Util::BaseException&) {
    }
    throw Util::BaseException(kWriteFailed);
}

uint32_t ValueAt(const void* values, uint16_t type, uint32_t i)
{
    if (type == kTiffShort) {
        uint16_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(values) + 2 * size_t(i), 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(values) + 4 * size_t(i), 4);
    return v;
}

} // namespace

TiffDirWriter::TiffDirWriter(Util::Stream& output, int capacity, uint32_t directoryOffset, bool bigEndian)
    : m_output(output), m_directoryOffset(directoryOffset), m_bigEndian(bigEndian)
{
    if (capacity <= 0)
        throw Util::BaseException(L"TiffDirWriter: cannot create writer with 0 directories");
    if (capacity > 0xFFFF || uint64_t(directoryOffset) + 12ull * uint64_t(capacity) + 6 > 0xFFFFFFFFull)
        throw Util::BaseException(L"TiffDirWriter: too many elements.");
    m_capacity = uint16_t(capacity);
    m_dataOffset = directoryOffset + 12u * uint32_t(capacity) + 6;
    m_entries.reserve(m_capacity);
}

void TiffDirWriter::PutValue(const uint8_t* bytes, uint64_t size)
{
    if (size > uint64_t(std::numeric_limits<uint32_t>::max() - m_dataOffset))
        throw Util::BaseException(kWriteFailed);
    SeekOutput(m_output, m_dataOffset);
    m_output.Write(bytes, size_t(size));
    m_dataOffset += uint32_t(size);
}

void TiffDirWriter::AddEntry(const void* values, uint16_t type, uint16_t tag, uint32_t count)
{
    if (m_count == m_capacity)
        throw Util::BaseException(L"TiffDirWriter: too many elements.");
    auto place = std::lower_bound(m_entries.begin(), m_entries.end(), tag,
                                  [](const TiffEntry& e, uint16_t t) { return e.tag < t; });
    if (place != m_entries.end() && place->tag == tag)
        throw Util::BaseException(L"Duplicate tag entry");

    TiffEntry entry;
    entry.tag = tag;
    entry.type = type;
    entry.count = count;
    const uint64_t size = type < 19 ? uint64_t(count) * TiffTypeSize(type) : 0;
    if (size == 0 && count != 0)
        throw Util::BaseException(L"TiffDirWriter: cant write tag with undefined size");
    if (size > 0) {
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(values), static_cast<const uint8_t*>(values) + size);
        if (m_bigEndian)
            SwapValues(bytes.data(), type, count);
        if (size <= 4) {
            std::memcpy(entry.value, bytes.data(), size_t(size));
        } else {
            Put32(entry.value, m_dataOffset, m_bigEndian);
            PutValue(bytes.data(), size);
        }
    }
    m_entries.insert(place, entry);
    ++m_count;
}

void TiffDirWriter::CopyStrips(uint32_t count, const void* byteCounts, void* offsets, bool strips,
                               uint16_t byteCountType, uint16_t offsetType, Util::Stream& input)
{
    uint32_t largest = 0;
    for (uint32_t i = 0; i < count; ++i)
        largest = std::max(largest, ValueAt(byteCounts, byteCountType, i));
    std::vector<uint8_t> buffer(largest);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = ValueAt(byteCounts, byteCountType, i);
        try {
            if (input.Seek(ValueAt(offsets, offsetType, i), 0) != 0)
                throw 0;
        } catch (...) {
            throw Util::BaseException(L"TiffDirWriter: invalid tiff file");
        }
        if (length > 0 && input.Read(buffer.data(), length) != length)
            throw Util::BaseException(L"TiffDirWriter: tiff file read failed.");
        const uint32_t placed = m_dataOffset;
        PutValue(buffer.data(), length);
        auto* out = static_cast<uint8_t*>(offsets);
        if (offsetType == kTiffShort) {
            const uint16_t v = uint16_t(placed);
            std::memcpy(out + 2 * size_t(i), &v, 2);
        } else {
            std::memcpy(out + 4 * size_t(i), &placed, 4);
        }
    }
    AddEntry(byteCounts, byteCountType, strips ? 279 : 325, count);
    AddEntry(offsets, offsetType, strips ? 273 : 324, count);
}

void TiffDirWriter::Write(bool hasNext)
{
    if (m_written)
        throw Util::BaseException(kWriteFailed);
    SeekOutput(m_output, m_directoryOffset);
    std::vector<uint8_t> bytes(2 + 12 * size_t(m_count) + 4);
    Put16(bytes.data(), m_count, m_bigEndian);
    for (size_t i = 0; i < m_count; ++i) {
        uint8_t* at = bytes.data() + 2 + 12 * i;
        Put16(at, m_entries[i].tag, m_bigEndian);
        Put16(at + 2, m_entries[i].type, m_bigEndian);
        Put32(at + 4, m_entries[i].count, m_bigEndian);
        std::memcpy(at + 8, m_entries[i].value, 4);
    }
    Put32(bytes.data() + bytes.size() - 4, hasNext ? m_dataOffset : 0, m_bigEndian);
    m_output.Write(bytes.data(), bytes.size());
    m_written = true;
}

} // namespace exif
