#include "pipeDevices/Metadata/ImageResources.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/Iptc.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/MemStream.h"

#include <cstring>

namespace exif {

namespace {

uint32_t Read32(const uint8_t* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

bool Is8Bim(const uint8_t* signature) { return std::memcmp(signature, "8BIM", 4) == 0; }

} // namespace

void ForEachImageResource(const uint8_t* data, uint32_t length, ImageResourceVisitor visitor, void* context)
{
    uint64_t position = 0;
    while (length >= 12 && length - position >= 12) {
        const uint8_t* block = data + position;
        const uint16_t id = uint16_t((block[4] << 8) | block[5]);
        const uint64_t nameField = (uint64_t(block[6]) + 2) & ~uint64_t(1);
        const uint64_t sizeAt = position + 6 + nameField;
        if (sizeAt + 4 > length)
            throw kErrFileTooShort;
        const uint64_t padded = (uint64_t(Read32(data + sizeAt)) + 1) & ~uint64_t(1);
        const uint64_t dataAt = sizeAt + 4;
        if (padded > length || dataAt + padded > length)
            throw kErrFileTooShort;
        if (!visitor(id, block, uint32_t(padded), data + dataAt, context))
            return;
        position = dataAt + padded;
    }
}

bool OnIptcResource(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data, void* context)
{
    if (!Is8Bim(signature) || id != kResourceIptc || paddedSize == 0)
        return true;
    XmlDocumentHolder doc;
    IptcToXml(data, paddedSize, doc.get());
    *static_cast<XmlDocument**>(context) = doc.release();
    return false;
}

bool OnExifResource(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data, void* context)
{
    if (!Is8Bim(signature) || id != kResourceExif || paddedSize == 0)
        return true;
    Util::MemStream stream(data, paddedSize);
    ExifDirectories directories(stream);
    XmlDocumentHolder doc;
    ExifDirectoriesToXml(directories, doc.get());
    *static_cast<XmlDocument**>(context) = doc.release();
    return false;
}

} // namespace exif
