// The Exif tag table: which TIFF tags the Exif XML document carries, under which element
// names, with which value types, and the directory names of the document. One flat table
// serves all four directories: a tag number means the same row wherever it appears.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"

#include <cstddef>
#include <cstdint>

namespace exif {

class TiffDirWriter;
struct ExifTagInfo;

// TIFF field types by number.
enum TiffType : uint16_t {
    kTiffByte = 1,
    kTiffAscii = 2,
    kTiffShort = 3,
    kTiffLong = 4,
    kTiffRational = 5,
    kTiffSByte = 6,
    kTiffUndefined = 7,
    kTiffSShort = 8,
    kTiffSLong = 9,
    kTiffSRational = 10,
    kTiffFloat = 11,
    kTiffDouble = 12,
    kTiffIfd = 13,
};

enum ExifTagKind : uint8_t { kExifPlain = 0, kExifCustom = 2, kExifDirectoryPointer = 4, kExifVersion = 5 };

constexpr uint16_t kTagExifIfdPointer = 0x8769;
constexpr uint16_t kTagGpsIfdPointer = 0x8825;
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagInteropIfdPointer = 0xA005;

// Renders a custom row's value (host order) into the document's current element; bigEndian
// is the block's byte order, which the text of UNDEFINED values may follow.
using ExifToXml = void (*)(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count, bool bigEndian);
// Reads the document's current element and adds the row's entry to the writer.
using ExifFromXml = void (*)(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer);

struct ExifTagInfo {
    uint16_t tag;
    uint16_t types; // bit n set when TIFF type n is allowed
    const wchar_t* name;
    uint8_t kind;
    uint8_t writeSkip; // nonzero: the writer leaves the element out
    ExifToXml toXml;
    ExifFromXml fromXml;
};

extern const ExifTagInfo ExifTagTable[];
extern const size_t kExifTagCount;

// Directory index 0 IFD0, 1 IFD1, 2 IFDExif, 3 IFDGPS.
extern const wchar_t* const ExifDirectoryNames[4];

// Bytes per component of a TIFF type (0 for unknown types).
uint32_t TiffTypeSize(uint32_t type);
// count x the type's size in 64 bits; SubIFDs (tag 330) counts 4 bytes a component
// whatever its type.
uint64_t TiffValueSize(uint16_t tag, uint16_t type, uint32_t count);
// The type the writer writes for a row: the highest type its mask allows.
uint16_t WrittenType(const ExifTagInfo& row);

const ExifTagInfo* FindExifTagByNumber(uint16_t tag);
// Exact, case-sensitive; null finds nothing.
const ExifTagInfo* FindExifTagByName(const wchar_t* name);
// 0 to 3 for the four directory names (exact), -1 otherwise.
int ExifDirectoryIndex(const wchar_t* name);

} // namespace exif
