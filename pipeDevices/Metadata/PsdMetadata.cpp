/*
 * Walks a layered document from its fixed header over the colour-mode data to the image-resources
 * section, then either hands that section to a resource visitor or writes a copy of the file with
 * the section rebuilt. Both paths check the signature first and reach the section by the
 * colour-mode length. In the rewrite each read leaves the input where the next one starts, so the
 * steps cannot be reordered. Failures leave as thrown error codes.
 */
#include "pipeDevices/Metadata/PsdMetadata.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/ImageResources.h"
#include "pipeDevices/Metadata/TiffDirectory.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace exif {

namespace {

constexpr size_t kHeaderSize = 30; // the 26-byte header and the colour-mode data's length

uint32_t Read32(const uint8_t* b)
{
    // Big-endian whatever the host: bytes 00 00 03 00 give 768.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

constexpr size_t kCopyBlock = 1 << 20;

void WriteAll(Util::Stream& output, const void* bytes, size_t count)
{
    try {
        // Only the stream's own exception becomes an error code here; anything else passes through
        // unchanged.
        output.Write(bytes, count);
    } catch (const Util::BaseException&) {
        throw kErrDiskFull;
    }
}

// Exactly count bytes from input to output, through a bounded buffer.
void CopyBytes(Util::Stream& input, Util::Stream& output, uint64_t count)
{
    // A count of zero gives an empty buffer and the loop below never runs.
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(count, kCopyBlock)));
    while (count > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(count, buffer.size()));
        ReadExactly(input, buffer.data(), chunk);
        WriteAll(output, buffer.data(), chunk);
        count -= chunk;
    }
}

} // namespace

void CopyRemainder(Util::Stream& input, Util::Stream& output)
{
    std::vector<uint8_t> buffer(kCopyBlock);
    // A short read is not the end: only the bytes received are written, and the loop stops at a
    // read of zero.
    for (size_t got; (got = input.Read(buffer.data(), buffer.size())) > 0;)
        WriteAll(output, buffer.data(), got);
}

void RewritePsd(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries)
{
    const int64_t dataSize = DataSizeOf(input);
    uint8_t header[kHeaderSize];
    input.Seek(0, 0);
    ReadExactly(input, header, sizeof header);
    if (std::memcmp(header, "8BPS", 4) != 0)
        throw kErrFileTypeWrong;
    const uint32_t colourLength = Read32(header + 26);
    // The extra 4 is the section's length field. The sum is made in 64 bits, so a huge colour
    // length cannot wrap and pass. With a colour length of 768 the file needs at least 802 bytes.
    if (dataSize >= 0 && kHeaderSize + uint64_t(colourLength) + 4 > uint64_t(dataSize))
        throw kErrFileTooShort;
    WriteAll(output, header, sizeof header);
    CopyBytes(input, output, colourLength);
    uint8_t lengthBytes[4];
    ReadExactly(input, lengthBytes, 4);
    const uint32_t length = Read32(lengthBytes);
    if (dataSize >= 0 && kHeaderSize + uint64_t(colourLength) + 4 + length > uint64_t(dataSize))
        throw kErrFileTooShort;
    std::vector<uint8_t> section(length);
    ReadExactly(input, section.data(), section.size());
    // Entries are taken by position, and null entries pass three nulls. The section is built whole
    // in memory because its length has to be written in front of it.
    const std::vector<uint8_t> rebuilt =
        BuildImageResources(section.data(), length, entries ? &entries[0] : nullptr, entries ? &entries[1] : nullptr,
                            entries ? &entries[2] : nullptr);
    const uint32_t n = uint32_t(rebuilt.size());
    const uint8_t newLength[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    WriteAll(output, newLength, 4);
    WriteAll(output, rebuilt.data(), rebuilt.size());
    // The input now stands just behind the old section, so what follows is copied unchanged
    // however the new section's size differs.
    CopyRemainder(input, output);
}

XmlDocument* PsdResourceToXml(Util::Stream& stream, bool exif)
{
    const int64_t dataSize = DataSizeOf(stream);
    uint8_t header[kHeaderSize];
    stream.Seek(0, 0);
    ReadExactly(stream, header, sizeof header);
    if (std::memcmp(header, "8BPS", 4) != 0)
        throw kErrFileTypeWrong;
    const uint64_t sectionAt = kHeaderSize + uint64_t(Read32(header + 26));
    SeekData(stream, sectionAt, 4, dataSize);
    uint8_t lengthBytes[4];
    ReadExactly(stream, lengthBytes, 4);
    const uint32_t length = Read32(lengthBytes);
    // An empty section is a valid file without metadata, so the result is null and not an error.
    if (length == 0)
        return nullptr;
    // The section must be in the file before it is allocated.
    if (dataSize >= 0 && sectionAt + 4 + length > uint64_t(dataSize))
        throw kErrFileTooShort;
    std::vector<uint8_t> section(length);
    ReadExactly(stream, section.data(), section.size());
    XmlDocument* found = nullptr;
    // The flag picks the visitor, which stores its document through the pointer; found stays null
    // if it takes nothing.
    ForEachImageResource(section.data(), length, exif ? OnExifResource : OnIptcResource, &found);
    return found;
}

} // namespace exif
