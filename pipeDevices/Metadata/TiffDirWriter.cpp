/*
 * Builds one TIFF directory in memory while its longer values and image data go straight to the
 * output. The constructor reserves the directory's full room, and one running data offset marks
 * where the next value lands behind it. Adding entries and copying blocks both advance that
 * offset. Write comes last, since it puts the collected entries into the reserved room and may
 * link to a following directory at the offset reached by then.
 */
#include "pipeDevices/Metadata/TiffDirWriter.h"

#include "pipeDevices/Metadata/ExifTags.h"
#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace exif {

namespace {

constexpr wchar_t kWriteFailed[] = L"TiffDirWriter: failed to write tiff tag";
constexpr uint64_t kCopyBlock = 1 << 20;

void Put16(uint8_t* at, uint16_t v, bool bigEndian)
{
    at[0] = uint8_t(bigEndian ? v >> 8 : v);
    at[1] = uint8_t(bigEndian ? v : v >> 8);
}

void Put32(uint8_t* at, uint32_t v, bool bigEndian)
{
    // For 0x11223344 the bytes are 11 22 33 44 in big-endian order and 44 33 22 11 in
    // little-endian order.
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

void SeekOutput(Util::Stream& output, uint32_t offset)
{
    try {
        // A seek that returns nonzero and one that throws both end in the same exception below.
        if (output.Seek(offset, 0) == 0)
            return;
    } catch (const Util::BaseException&) {
    }
    throw Util::BaseException(kWriteFailed);
}

} // namespace

TiffDirWriter::TiffDirWriter(Util::Stream& output, int capacity, uint32_t directoryOffset, bool bigEndian)
    : m_output(output), m_directoryOffset(directoryOffset), m_bigEndian(bigEndian)
{
    if (capacity <= 0)
        throw Util::BaseException(L"TiffDirWriter: cannot create writer with 0 directories");
    // The directory's entry count is a 16-bit field and its offsets are 32-bit. The end of the
    // room is computed in 64 bits so that it cannot wrap before the comparison.
    if (capacity > 0xFFFF || uint64_t(directoryOffset) + 12ull * uint64_t(capacity) + 6 > 0xFFFFFFFFull)
        throw Util::BaseException(L"TiffDirWriter: too many elements.");
    m_capacity = uint16_t(capacity);
    // The 6 bytes are the 2-byte entry count and the 4-byte next-directory offset. With the
    // directory at 8 and room for 10 entries, values start at 8 + 120 + 6 = 134.
    m_dataOffset = directoryOffset + 12u * uint32_t(capacity) + 6;
    m_entries.reserve(m_capacity);
}

void TiffDirWriter::Align()
{
    if (m_alignValues && (m_dataOffset & 1)) {
        // The largest offset is odd, so padding there would wrap the data offset to 0.
        if (m_dataOffset == std::numeric_limits<uint32_t>::max())
            throw Util::BaseException(kWriteFailed);
        SeekOutput(m_output, m_dataOffset);
        const uint8_t zero = 0;
        m_output.Write(&zero, 1);
        ++m_dataOffset;
    }
}

void TiffDirWriter::PutValue(const uint8_t* bytes, uint64_t size)
{
    Align();
    // Compares against the room left rather than adding, so the test itself cannot overflow.
    if (size > uint64_t(std::numeric_limits<uint32_t>::max() - m_dataOffset))
        throw Util::BaseException(kWriteFailed);
    SeekOutput(m_output, m_dataOffset);
    m_output.Write(bytes, size_t(size));
    m_dataOffset += uint32_t(size);
}

void TiffDirWriter::AddEntry(const void* values, uint16_t type, uint16_t tag, uint32_t count)
{
    // The reserved room is fixed: one more entry would make the directory run into the values
    // already written behind it.
    if (m_count == m_capacity)
        throw Util::BaseException(L"TiffDirWriter: too many elements.");
    // Finds the sorted place, as TIFF wants entries in ascending tag order. An equal tag can only
    // be at this place, so one comparison detects a duplicate.
    auto place = std::lower_bound(m_entries.begin(), m_entries.end(), tag,
                                  [](const TiffEntry& e, uint16_t t) { return e.tag < t; });
    if (place != m_entries.end() && place->tag == tag)
        throw Util::BaseException(L"Duplicate tag entry");

    TiffEntry entry;
    entry.tag = tag;
    entry.type = type;
    entry.count = count;
    // Types from 19 up count as size 0 without a lookup. A size of 0 is refused unless the count
    // is 0 too.
    const uint64_t size = type < 19 ? uint64_t(count) * TiffTypeSize(type) : 0;
    if (size == 0 && count != 0)
        throw Util::BaseException(L"TiffDirWriter: cant write tag with undefined size");
    if (size > 0) {
        // The swap works on a copy, so the caller's values stay in host order.
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(values), static_cast<const uint8_t*>(values) + size);
        if (m_bigEndian)
            SwapValues(bytes.data(), type, count);
        // Up to four bytes sit in the entry itself, from its first byte: a big-endian SHORT of 5
        // starts with 00 05.
        if (size <= 4) {
            std::memcpy(entry.value, bytes.data(), size_t(size));
        } else {
            // Padding has to come before the offset is stored. With alignment on and the data
            // offset at 135, the entry must say 136; PutValue's own alignment then finds nothing
            // to do.
            Align();
            Put32(entry.value, m_dataOffset, m_bigEndian);
            PutValue(bytes.data(), size);
        }
    }
    // Inserted only after the value is written, so a failed write leaves no entry pointing at
    // missing data.
    m_entries.insert(place, entry);
    ++m_count;
}

uint32_t TiffDirWriter::CopyBytes(Util::Stream& input, uint64_t offset, uint64_t length, int64_t dataSize)
{
    // Nothing is copied or padded for an empty range; the current data offset serves as its
    // position.
    if (length == 0)
        return m_dataOffset;
    Align();
    const uint32_t placed = m_dataOffset;
    // Subtracting after the first test avoids the overflow that offset plus length could have. A
    // negative size means unknown, and then only a short read reveals the end.
    if (dataSize >= 0 && (offset > uint64_t(dataSize) || length > uint64_t(dataSize) - offset))
        throw Util::BaseException(L"TiffDirWriter: tiff file read failed.");
    if (length > uint64_t(std::numeric_limits<uint32_t>::max() - m_dataOffset))
        throw Util::BaseException(kWriteFailed);
    try {
        // The thrown 0 just joins a failed seek to the handler below, which turns either case into
        // one message.
        if (input.Seek(int64_t(offset), 0) != 0)
            throw 0;
    } catch (...) {
        throw Util::BaseException(L"TiffDirWriter: invalid tiff file");
    }
    SeekOutput(m_output, m_dataOffset);
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(length, kCopyBlock)));
    for (uint64_t left = length; left > 0;) {
        const size_t chunk = size_t(std::min<uint64_t>(left, buffer.size()));
        if (input.Read(buffer.data(), chunk) != chunk)
            throw Util::BaseException(L"TiffDirWriter: tiff file read failed.");
        m_output.Write(buffer.data(), chunk);
        left -= chunk;
    }
    // Advanced only once the whole range is copied, so a failure midway leaves the data offset at
    // the range's start.
    m_dataOffset += uint32_t(length);
    return placed;
}

std::vector<uint32_t> TiffDirWriter::CopyStrips(const std::vector<uint32_t>& byteCounts,
                                                const std::vector<uint32_t>& offsets, bool strips,
                                                uint16_t byteCountType, uint16_t offsetType, Util::Stream& input,
                                                int64_t dataSize)
{
    if (byteCounts.size() != offsets.size() || offsets.size() > std::numeric_limits<uint32_t>::max())
        throw Util::BaseException(L"Invalid TIFF file format.");
    const size_t count = offsets.size();
    std::vector<uint32_t> placed(count);
    // Blocks that follow one another in the input are copied as one run.
    for (size_t i = 0; i < count;) {
        const uint64_t runStart = offsets[i];
        uint64_t runEnd = runStart + byteCounts[i];
        size_t j = i + 1;
        // A block joins if it starts exactly where the run ends and is not empty. Offsets 100,
        // 150, 300 with counts 50, 50, 20 give one run from 100 to 200 and another at 300.
        while (j < count && offsets[j] == runEnd && byteCounts[j] > 0) {
            runEnd += byteCounts[j];
            ++j;
        }
        const uint32_t at = CopyBytes(input, runStart, runEnd - runStart, dataSize);
        // Each block keeps its distance from the run's start: if the run above lands at 500, its
        // two blocks get 500 and 550.
        for (size_t k = i; k < j; ++k)
            placed[k] = at + uint32_t(offsets[k] - runStart);
        i = j;
    }
    // The strips flag chooses between the strip and tile forms of the tags. These two entries use
    // up two places of the capacity, and arrays over four bytes land behind the copied blocks.
    if (byteCountType == kTiffShort) {
        std::vector<uint16_t> shortCounts(byteCounts.begin(), byteCounts.end());
        AddEntry(shortCounts.data(), kTiffShort, strips ? 279 : 325, uint32_t(count));
    } else {
        AddEntry(byteCounts.data(), kTiffLong, strips ? 279 : 325, uint32_t(count));
    }
    // Offsets grow with the metadata in front of them: past 65535 they are written as LONG.
    const bool fitsShort = std::all_of(placed.begin(), placed.end(), [](uint32_t v) { return v <= 0xFFFF; });
    if (offsetType == kTiffShort && fitsShort) {
        std::vector<uint16_t> shortOffsets(placed.begin(), placed.end());
        AddEntry(shortOffsets.data(), kTiffShort, strips ? 273 : 324, uint32_t(count));
    } else {
        AddEntry(placed.data(), kTiffLong, strips ? 273 : 324, uint32_t(count));
    }
    return placed;
}

uint32_t TiffDirWriter::ValueFieldOffset(uint16_t tag) const
{
    // The position follows from the entry's index, so adding a lower tag later shifts it by 12;
    // ask only once all entries are in. In a directory at 8, the third entry's value is at 8 + 2 +
    // 24 + 8 = 42. A real position is never 0.
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].tag == tag)
            return m_directoryOffset + 2 + 12 * uint32_t(i) + 8;
    return 0;
}

void TiffDirWriter::Write(bool hasNext)
{
    if (m_written)
        throw Util::BaseException(kWriteFailed);
    SeekOutput(m_output, m_directoryOffset);
    // Sized by the entries added, not the capacity, so unused room stays as a gap before the
    // values.
    std::vector<uint8_t> bytes(2 + 12 * size_t(m_count) + 4);
    Put16(bytes.data(), m_count, m_bigEndian);
    for (size_t i = 0; i < m_count; ++i) {
        uint8_t* at = bytes.data() + 2 + 12 * i;
        Put16(at, m_entries[i].tag, m_bigEndian);
        Put16(at + 2, m_entries[i].type, m_bigEndian);
        Put32(at + 4, m_entries[i].count, m_bigEndian);
        std::memcpy(at + 8, m_entries[i].value, 4);
    }
    // The link names the current end of the data, so the next directory must begin exactly there.
    // Zero ends the chain.
    Put32(bytes.data() + bytes.size() - 4, hasNext ? m_dataOffset : 0, m_bigEndian);
    m_output.Write(bytes.data(), bytes.size());
    // Set after the write succeeds; a later call then throws instead of writing the directory
    // again.
    m_written = true;
}

} // namespace exif
