/*
 * Finds the IPTC data of a TIFF-structured stream and turns it into an XML document. The header
 * gives the byte order and the offset of IFD0, whose entries TagValue searches, first for the IPTC
 * tag and, when that is missing or empty, for the image resources. Both searches share one
 * TiffDirectory, whose index still marks the entry found after a search. A document without
 * datasets is freed and reported as null.
 */
#include "pipeDevices/Metadata/TiffMetadata.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifTags.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/ImageResources.h"
#include "pipeDevices/Metadata/Iptc.h"
#include "pipeDevices/Metadata/TiffDirectory.h"
#include "sdk/OxSDK_Errors.h"

#include <limits>
#include <utility>
#include <vector>

namespace exif {

namespace {

// The value of IFD0's entry with the tag, in host order; empty when absent or empty.
std::vector<uint8_t> TagValue(Util::Stream& stream, TiffDirectory& dir, uint16_t tag, int64_t dataSize)
{
    // The first entry with the tag wins, and dir.index stays on it after the return; TiffIptcToXml
    // relies on that when it takes the type and count from dir.Current().
    for (dir.index = 0; dir.index < dir.count; ++dir.index) {
        const TiffEntry& entry = *dir.Current();
        if (entry.tag != tag)
            continue;
        const uint64_t size = TiffValueSize(entry.tag, entry.type, entry.count);
        // Sized by the file before anything is allocated.
        if (size > std::numeric_limits<uint32_t>::max() || (dataSize >= 0 && size > uint64_t(dataSize)))
            throw kErrFileTooShort;
        std::vector<uint8_t> value(static_cast<size_t>(size));
        if (size == 0 || !dir.ReadValue(stream, value.data(), size, dataSize))
            return {};
        return value;
    }
    return {};
}

bool HasDatasets(XmlDocument* doc)
{
    SelectChild(doc, 0);
    const size_t children = ChildCount(doc);
    CloseNode(doc);
    return children > 0;
}

} // namespace

XmlDocument* TiffIptcToXml(Util::Stream& stream)
{
    const int64_t dataSize = DataSizeOf(stream);
    uint8_t header[8];
    stream.Seek(0, 0);
    ReadExactly(stream, header, 8);
    bool bigEndian = false;
    if (header[0] == 'M' && header[1] == 'M')
        bigEndian = true;
    else if (header[0] != 'I' || header[1] != 'I')
        throw kErrFileTypeWrong;
    const unsigned magic = bigEndian ? (header[2] << 8) | header[3] : header[2] | (header[3] << 8);
    if (magic != 42)
        throw kErrFileTypeWrong;
    const uint32_t ifd0 =
        bigEndian ? (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) | (uint32_t(header[6]) << 8) | header[7]
                  : header[4] | (uint32_t(header[5]) << 8) | (uint32_t(header[6]) << 16) | (uint32_t(header[7]) << 24);
    SeekData(stream, ifd0, 2, dataSize);
    TiffDirectory dir;
    dir.ReadDirectory(stream, bigEndian, dataSize);

    XmlDocument* found = nullptr;
    std::vector<uint8_t> iim = TagValue(stream, dir, kTagIptcNaa, dataSize);
    if (!iim.empty()) {
        // IIM stored as 16- or 32-bit items in a big-endian file came out item-swapped:
        // swapped back when that puts the dataset marker first.
        if (bigEndian && iim[0] != 0x1C) {
            // The swap runs on a copy, so iim keeps its bytes when the marker does not turn up.
            // For example, one 32-bit item read as 00 05 02 1C becomes 1C 02 05 00.
            std::vector<uint8_t> restored = iim;
            SwapValues(restored.data(), dir.Current()->type, dir.Current()->count);
            if (restored[0] == 0x1C)
                iim = std::move(restored);
        }
        XmlDocumentHolder doc;
        IptcToXml(iim.data(), iim.size(), doc.get());
        found = doc.release();
    } else {
        // Reached only when the IPTC tag gave no bytes; a tag that is present but holds no
        // datasets does not fall back to the resources.
        const std::vector<uint8_t> resources = TagValue(stream, dir, kTagImageResources, dataSize);
        if (!resources.empty())
            ForEachImageResource(resources.data(), uint32_t(resources.size()), OnIptcResource, &found);
    }
    if (!found)
        return nullptr;
    // Owns the document again so that the null return below frees it.
    XmlDocumentHolder result(found);
    if (!HasDatasets(found))
        return nullptr;
    return result.release();
}

} // namespace exif
