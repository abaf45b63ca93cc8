// The TIFF structure of an Exif block read from a stream into an Exif XML document: the
// header, IFD0 and IFD1 at opening, the Exif and GPS directories when IFD0 (or another
// directory) points at them. Offset 0 of the stream is the first byte of the TIFF header.
#pragma once

#include "pipeDevices/Metadata/TiffDirectory.h"
#include "sdk/OxSDK_EngineSuites.h"

#include <cstdint>
#include <vector>

namespace exif {

// How many bytes the stream holds: its own size, or for a host file stream the file's
// length; -1 when neither can tell.
int64_t DataSizeOf(Util::Stream& stream);

// The element of a directory that holds the tags outside the table (a camera's lens, serial
// number and maker note, a GeoTIFF's georeferencing): one "element" per tag with its "tag",
// "type" and "count" and its values' bytes, little-endian, in Base64. Larger values are left
// out, and so is any value, of these or of the table's tags, past twice the data's size in all.
inline constexpr const wchar_t* kUnknownExifValues = L"UnknownValues";
inline constexpr uint64_t kMostUnknownValueBytes = uint64_t(16) << 20;
// Whether a tag outside the table is carried in the document: not the file's structure (the
// baseline tags), pointers or other kinds' blocks.
bool IsCarriedUnknownTag(uint16_t tag, uint16_t type);

class ExifDirectories {
public:
    // Reads the header, IFD0 and, when present, IFD1. Error 7 for a header that is not
    // TIFF, 4 for structures that run past the data.
    explicit ExifDirectories(Util::Stream& stream);
    ExifDirectories(const ExifDirectories&) = delete;
    ExifDirectories& operator=(const ExifDirectories&) = delete;

    // Fills an empty document; failures throw, leaving what was added.
    void ToXml(XmlDocument* doc);

    const TiffDirectory& Directory(int index) const { return m_directories[index]; }
    bool BigEndian() const { return m_bigEndian; }

private:
    void WalkDirectory(XmlDocument* doc, int index);
    void WriteTagElement(XmlDocument* doc, const TiffDirectory& dir, const struct ExifTagInfo& row);
    void WriteUnknownElement(XmlDocument* doc, const TiffDirectory& dir);
    const uint8_t* ReadEntryValue(const TiffDirectory& dir, uint64_t most, uint64_t& size);
    // What the values may still take: twice the data's size in all (a value read once
    // however many tags point at it); a value past it is left out.
    uint64_t ValueBudgetLeft() const;

    Util::Stream& m_stream;
    int64_t m_dataSize;
    TiffDirectory m_directories[4];
    bool m_bigEndian = false;
    std::vector<uint8_t> m_value;
    uint64_t m_valueBytes = 0; // of the values carried in the document so far
};

void ExifDirectoriesToXml(ExifDirectories& directories, XmlDocument* doc);

} // namespace exif
