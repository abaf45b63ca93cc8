/*
 * Turns the raw bytes of a TIFF directory into host-order entries and fetches the values they
 * describe. ReadDirectory decodes tag, type and count but leaves each entry's four value bytes in
 * file order, so ValueAsOffset can decode them with the stored bigEndian flag. ReadValue uses that
 * offset when a value is longer than four bytes and swaps only the caller's copy. After
 * ReadDirectory no entry is current; index must be set before ValueAsOffset or ReadValue can find
 * one.
 */
#include "pipeDevices/Metadata/TiffDirectory.h"

#include "pipeDevices/Metadata/ExifTags.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>

namespace exif {

namespace {

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

void SwapEach(uint8_t* values, size_t width, uint64_t components)
{
    for (uint64_t i = 0; i < components; ++i)
        std::reverse(values + i * width, values + (i + 1) * width);
}

} // namespace

void SwapValues(uint8_t* values, uint16_t type, uint32_t count)
{
    switch (type) {
    case kTiffShort:
    case kTiffSShort:
        SwapEach(values, 2, count);
        break;
    case kTiffLong:
    case kTiffSLong:
    case kTiffFloat:
        SwapEach(values, 4, count);
        break;
    case kTiffRational:
    case kTiffSRational:
        // A rational is two 4-byte numbers, so a count of 3 means 6 swaps. The doubling is done in
        // 64 bits because it can pass the range of a 32-bit count.
        SwapEach(values, 4, uint64_t(count) * 2);
        break;
    case kTiffDouble:
    case 16:
    case 17:
        SwapEach(values, 8, count);
        break;
    default:
        break;
    }
}

void ReadExactly(Util::Stream& stream, void* buffer, size_t count)
{
    if (count > 0 && stream.Read(buffer, count) != count)
        throw kErrFileTooShort;
}

void SeekData(Util::Stream& stream, uint64_t offset, uint64_t length, int64_t dataSize)
{
    // Compared by subtraction because offset + length could wrap. With dataSize 100, offset 90 and
    // length 20, only 10 bytes are left, so it throws; offset 100 with length 0 still passes.
    if (dataSize >= 0 && (offset > uint64_t(dataSize) || length > uint64_t(dataSize) - offset))
        throw kErrFileTooShort;
    stream.Seek(static_cast<int64_t>(offset), 0);
}

void TiffDirectory::ReadDirectory(Util::Stream& stream, bool isBigEndian, int64_t dataSize)
{
    uint8_t countBytes[2];
    ReadExactly(stream, countBytes, 2);
    const uint16_t entryCount =
        isBigEndian ? uint16_t((countBytes[0] << 8) | countBytes[1]) : uint16_t(countBytes[0] | (countBytes[1] << 8));
    const int64_t at = stream.Tell();
    // Entries are 12 bytes each: with 90 bytes left after the count, 90 / 12 = 7 entries fit and
    // an eighth is refused. The division rounds down, so a partly present entry does not count.
    if (dataSize >= 0 && (at < 0 || at > dataSize || (dataSize - at) / 12 < entryCount))
        throw kErrFileTooShort;
    std::vector<uint8_t> raw(size_t(entryCount) * 12);
    ReadExactly(stream, raw.data(), raw.size());
    std::vector<TiffEntry> read(entryCount);
    for (size_t i = 0; i < entryCount; ++i) {
        TiffEntry& entry = read[i];
        const uint8_t* bytes = raw.data() + i * 12;
        std::memcpy(&entry.tag, bytes, 2);
        std::memcpy(&entry.type, bytes + 2, 2);
        std::memcpy(&entry.count, bytes + 4, 4);
        std::memcpy(entry.value, bytes + 8, 4);
        if (isBigEndian) {
            entry.tag = Swap16(entry.tag);
            entry.type = Swap16(entry.type);
            entry.count = Swap32(entry.count);
        }
    }
    // Members change only once the whole directory has been read, so a throw above leaves the
    // previous entries and index as they were.
    entries = std::move(read);
    count = entryCount;
    index = -1;
    bigEndian = isBigEndian;
}

uint32_t TiffDirectory::ValueAsOffset() const
{
    const TiffEntry* entry = Current();
    if (!entry)
        throw Util::BaseException(L"TiffDirReader: Invalid entry index");
    const uint8_t* v = entry->value;
    return bigEndian ? (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3]
                     : uint32_t(v[0]) | (uint32_t(v[1]) << 8) | (uint32_t(v[2]) << 16) | (uint32_t(v[3]) << 24);
}

uint8_t* TiffDirectory::ReadValue(Util::Stream& stream, uint8_t* buffer, uint64_t capacity, int64_t dataSize) const
{
    const TiffEntry* entry = Current();
    if (!entry)
        return nullptr;
    const uint64_t size = TiffValueSize(entry->tag, entry->type, entry->count);
    if (size == 0 || capacity < size)
        return nullptr;
    if (size > 4) {
        SeekData(stream, ValueAsOffset(), size, dataSize);
        ReadExactly(stream, buffer, size_t(size));
    } else {
        std::memcpy(buffer, entry->value, size_t(size));
    }
    if (bigEndian)
        SwapValues(buffer, entry->type, entry->count);
    return buffer;
}

} // namespace exif
