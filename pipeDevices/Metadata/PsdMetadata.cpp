#include "pipeDevices/Metadata/PsdMetadata.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/ImageResources.h"
#include "pipeDevices/Metadata/TiffDirectory.h"
#include "sdk/OxSDK_Errors.h"

#include <cstring>
#include <vector>

namespace exif {

namespace {

constexpr size_t kHeaderSize = 30; // the 26-byte header and the colour-mode data's length

uint32_t Read32(const uint8_t* b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }

} // namespace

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
    if (length == 0)
        return nullptr;
    // The section must be in the file before it is allocated.
    if (dataSize >= 0 && sectionAt + 4 + length > uint64_t(dataSize))
        throw kErrFileTooShort;
    std::vector<uint8_t> section(length);
    ReadExactly(stream, section.data(), section.size());
    XmlDocument* found = nullptr;
    ForEachImageResource(section.data(), length, exif ? OnExifResource : OnIptcResource, &found);
    return found;
}

} // namespace exif
