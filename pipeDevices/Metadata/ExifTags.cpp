/*
 * Defines the table that ties TIFF tag numbers to element names, allowed value types and
 * conversion functions, and answers lookups on it. When the library loads, TagMaps walks the table
 * once and indexes the rows by number and by name; the two Find functions then return pointers to
 * the table's own rows, not copies. A reader of a block comes in by tag number, a reader of a
 * document by element name. The size helpers work from the TIFF type alone, except for one tag,
 * and WrittenType reduces a row's type mask to a single type.
 */
#include "pipeDevices/Metadata/ExifTags.h"

#include "pipeDevices/Metadata/ExifCustomTags.h"

#include <map>
#include <string_view>

namespace exif {

namespace {

// The result is 16 bits wide, so the mask can hold types 0 to 15; a type of 16 or more would be
// cut off to 0 by the cast. SHORT (3) gives 0x08 and LONG (4) gives 0x10, so a row that takes both
// has the mask 0x18.
constexpr uint16_t Bit(TiffType type) { return static_cast<uint16_t>(1u << type); }

} // namespace

// clang-format off
const ExifTagInfo ExifTagTable[] = {
    {0x0100, Bit(kTiffShort) | Bit(kTiffLong), L"ImageWidth", kExifPlain, 1, nullptr, nullptr},
    {0x0101, Bit(kTiffShort) | Bit(kTiffLong), L"ImageLength", kExifPlain, 1, nullptr, nullptr},
    {0x0102, Bit(kTiffShort), L"BitsPerSample", kExifPlain, 1, nullptr, nullptr},
    {0x0103, Bit(kTiffShort), L"Compression", kExifPlain, 1, nullptr, nullptr},
    {0x0106, Bit(kTiffShort), L"PhotometricInterpretation", kExifPlain, 1, nullptr, nullptr},
    {0x010E, Bit(kTiffAscii), L"ImageDescription", kExifPlain, 0, nullptr, nullptr},
    {0x010F, Bit(kTiffAscii), L"Make", kExifPlain, 0, nullptr, nullptr},
    {0x0110, Bit(kTiffAscii), L"Model", kExifPlain, 0, nullptr, nullptr},
    {0x0112, Bit(kTiffShort), L"Orientation", kExifPlain, 0, nullptr, nullptr},
    {0x0115, Bit(kTiffShort), L"SamplesPerPixel", kExifPlain, 1, nullptr, nullptr},
    {0x011A, Bit(kTiffRational), L"XResolution", kExifPlain, 4, nullptr, nullptr},
    {0x011B, Bit(kTiffRational), L"YResolution", kExifPlain, 4, nullptr, nullptr},
    {0x011C, Bit(kTiffShort), L"PlanarConfiguration", kExifPlain, 1, nullptr, nullptr},
    {0x0128, Bit(kTiffShort), L"ResolutionUnit", kExifPlain, 4, nullptr, nullptr},
    {0x0131, Bit(kTiffAscii), L"Software", kExifPlain, 0, nullptr, nullptr},
    {0x0132, Bit(kTiffAscii), L"DateTime", kExifPlain, 0, nullptr, nullptr},
    {0x013B, Bit(kTiffAscii), L"Artist", kExifPlain, 0, nullptr, nullptr},
    {0x013E, Bit(kTiffRational), L"WhitePoint", kExifPlain, 1, nullptr, nullptr},
    {0x013F, Bit(kTiffRational), L"PrimaryChromaticities", kExifPlain, 1, nullptr, nullptr},
    {0x0211, Bit(kTiffRational), L"YCbCrCoefficients", kExifPlain, 1, nullptr, nullptr},
    {0x0212, Bit(kTiffShort), L"YCbCrSubSampling", kExifPlain, 1, nullptr, nullptr},
    {0x0213, Bit(kTiffShort), L"YCbCrPositioning", kExifPlain, 1, nullptr, nullptr},
    {0x0214, Bit(kTiffShort), L"ReferenceBlackWhite", kExifPlain, 1, nullptr, nullptr},
    {0x8769, Bit(kTiffLong), L"ExifIFDPointer", kExifDirectoryPointer, 0, nullptr, nullptr},
    {0x8822, Bit(kTiffShort), L"ExposureProgram", kExifPlain, 0, nullptr, nullptr},
    {0x8824, Bit(kTiffAscii), L"SpectralSensitivity", kExifPlain, 0, nullptr, nullptr},
    {0x8825, Bit(kTiffLong), L"GPSInfoIFDPointer", kExifDirectoryPointer, 0, nullptr, nullptr},
    {0x8827, Bit(kTiffShort), L"ISOSpeedRatings", kExifPlain, 0, nullptr, nullptr},
    {0x8298, Bit(kTiffAscii), L"Copyright", kExifCustom, 0, CopyrightToXml, CopyrightFromXml},
    {0x829A, Bit(kTiffRational), L"ExposureTime", kExifPlain, 0, nullptr, nullptr},
    {0x829D, Bit(kTiffRational), L"FNumber", kExifPlain, 0, nullptr, nullptr},
    {0x0000, Bit(kTiffByte) | Bit(kTiffUndefined), L"GPSVersionID", kExifCustom, 0, GpsVersionToXml, GpsVersionFromXml},
    {0x0001, Bit(kTiffAscii), L"GPSLatitudeRef", kExifPlain, 0, nullptr, nullptr},
    {0x0002, Bit(kTiffRational), L"GPSLatitude", kExifPlain, 0, nullptr, nullptr},
    {0x0003, Bit(kTiffAscii), L"GPSLongitudeRef", kExifPlain, 0, nullptr, nullptr},
    {0x0004, Bit(kTiffRational), L"GPSLongitude", kExifPlain, 0, nullptr, nullptr},
    {0x0005, Bit(kTiffByte), L"GPSAltitudeRef", kExifPlain, 0, nullptr, nullptr},
    {0x0006, Bit(kTiffRational), L"GPSAltitude", kExifPlain, 0, nullptr, nullptr},
    {0x0007, Bit(kTiffRational), L"GPSTimeStamp", kExifPlain, 0, nullptr, nullptr},
    {0x0008, Bit(kTiffAscii), L"GPSSatellites", kExifPlain, 0, nullptr, nullptr},
    {0x0009, Bit(kTiffAscii), L"GPSStatus", kExifPlain, 0, nullptr, nullptr},
    {0x000A, Bit(kTiffAscii), L"GPSMeasureMode", kExifPlain, 0, nullptr, nullptr},
    {0x000B, Bit(kTiffRational), L"GPSDOP", kExifPlain, 0, nullptr, nullptr},
    {0x000C, Bit(kTiffAscii), L"GPSSpeedRef", kExifPlain, 0, nullptr, nullptr},
    {0x000D, Bit(kTiffRational), L"GPSSpeed", kExifPlain, 0, nullptr, nullptr},
    {0x000E, Bit(kTiffAscii), L"GPSTrackRef", kExifPlain, 0, nullptr, nullptr},
    {0x000F, Bit(kTiffRational), L"GPSTrack", kExifPlain, 0, nullptr, nullptr},
    {0x0010, Bit(kTiffAscii), L"GPSImgDirectionRef", kExifPlain, 0, nullptr, nullptr},
    {0x0011, Bit(kTiffRational), L"GPSImgDirection", kExifPlain, 0, nullptr, nullptr},
    {0x0012, Bit(kTiffAscii), L"GPSMapDatum", kExifPlain, 0, nullptr, nullptr},
    {0x0013, Bit(kTiffAscii), L"GPSDestLatitudeRef", kExifPlain, 0, nullptr, nullptr},
    {0x0014, Bit(kTiffRational), L"GPSDestLatitude", kExifPlain, 0, nullptr, nullptr},
    {0x0015, Bit(kTiffAscii), L"GPSDestLongitudeRef", kExifPlain, 0, nullptr, nullptr},
    {0x0016, Bit(kTiffRational), L"GPSDestLongitude", kExifPlain, 0, nullptr, nullptr},
    {0x0017, Bit(kTiffAscii), L"GPSDestBearingRef", kExifPlain, 0, nullptr, nullptr},
    {0x0018, Bit(kTiffRational), L"GPSDestBearing", kExifPlain, 0, nullptr, nullptr},
    {0x0019, Bit(kTiffAscii), L"GPSDestDistanceRef", kExifPlain, 0, nullptr, nullptr},
    {0x001A, Bit(kTiffRational), L"GPSDestDistance", kExifPlain, 0, nullptr, nullptr},
    {0x001B, Bit(kTiffUndefined), L"GPSProcessingMethod", kExifPlain, 0, nullptr, nullptr},
    {0x001C, Bit(kTiffUndefined), L"GPSAreaInformation", kExifPlain, 0, nullptr, nullptr},
    {0x001D, Bit(kTiffAscii), L"GPSDateStamp", kExifPlain, 0, nullptr, nullptr},
    {0x001E, Bit(kTiffShort), L"GPSDifferential", kExifPlain, 0, nullptr, nullptr},
    {0x9000, Bit(kTiffUndefined), L"ExifVersion", kExifVersion, 0, nullptr, nullptr},
    {0x9003, Bit(kTiffAscii), L"DateTimeOriginal", kExifPlain, 0, nullptr, nullptr},
    {0x9004, Bit(kTiffAscii), L"DateTimeDigitized", kExifPlain, 0, nullptr, nullptr},
    {0x9101, Bit(kTiffUndefined), L"ComponentsConfiguration", kExifCustom, 4, ComponentsToXml, nullptr},
    {0x9102, Bit(kTiffRational), L"CompressedBitsPerPixel", kExifPlain, 4, nullptr, nullptr},
    {0x9201, Bit(kTiffSRational), L"ShutterSpeedValue", kExifPlain, 0, nullptr, nullptr},
    {0x9202, Bit(kTiffRational), L"ApertureValue", kExifPlain, 0, nullptr, nullptr},
    {0x9203, Bit(kTiffSRational), L"BrightnessValue", kExifPlain, 0, nullptr, nullptr},
    {0x9204, Bit(kTiffSRational), L"ExposureBiasValue", kExifPlain, 0, nullptr, nullptr},
    {0x9205, Bit(kTiffRational), L"MaxApertureValue", kExifPlain, 0, nullptr, nullptr},
    {0x9206, Bit(kTiffSRational), L"SubjectDistance", kExifPlain, 0, nullptr, nullptr},
    {0x9207, Bit(kTiffShort), L"MeteringMode", kExifPlain, 0, nullptr, nullptr},
    {0x9208, Bit(kTiffShort), L"LightSource", kExifPlain, 0, nullptr, nullptr},
    {0x9209, Bit(kTiffShort), L"Flash", kExifPlain, 0, nullptr, nullptr},
    {0x920A, Bit(kTiffRational), L"FocalLength", kExifPlain, 0, nullptr, nullptr},
    {0x9286, Bit(kTiffUndefined), L"UserComment", kExifCustom, 0, UserCommentToXml, UserCommentFromXml},
    {0x9290, Bit(kTiffAscii), L"SubsecTime", kExifPlain, 0, nullptr, nullptr},
    {0x9291, Bit(kTiffAscii), L"SubSecTimeOriginal", kExifPlain, 0, nullptr, nullptr},
    {0x9292, Bit(kTiffAscii), L"SubSecTimeDigitized", kExifPlain, 0, nullptr, nullptr},
    {0x9C9B, Bit(kTiffByte), L"MSTitle", kExifCustom, 0, WindowsTextToXml, WindowsTextFromXml},
    {0x9C9C, Bit(kTiffByte), L"MSComments", kExifCustom, 0, WindowsTextToXml, WindowsTextFromXml},
    {0x9C9D, Bit(kTiffByte), L"MSAuthor", kExifCustom, 0, WindowsTextToXml, WindowsTextFromXml},
    {0x9C9E, Bit(kTiffByte), L"MSKeywords", kExifCustom, 0, WindowsTextToXml, WindowsTextFromXml},
    {0x9C9F, Bit(kTiffByte), L"MSSubject", kExifCustom, 0, WindowsTextToXml, WindowsTextFromXml},
    {0xA000, Bit(kTiffUndefined), L"FlashPixVersion", kExifVersion, 0, nullptr, nullptr},
    {0xA001, Bit(kTiffShort), L"ColorSpace", kExifPlain, 4, nullptr, nullptr},
    {0xA002, Bit(kTiffShort) | Bit(kTiffLong), L"PixelXDimension", kExifPlain, 4, nullptr, nullptr},
    {0xA003, Bit(kTiffShort) | Bit(kTiffLong), L"PixelYDimension", kExifPlain, 4, nullptr, nullptr},
    {0xA004, Bit(kTiffAscii), L"RelatedSoundFile", kExifPlain, 0, nullptr, nullptr},
    {0xA20B, Bit(kTiffRational), L"FlashEnergy", kExifPlain, 0, nullptr, nullptr},
    {0xA20C, Bit(kTiffRational), L"SpatialFrequencyResponse", kExifPlain, 0, nullptr, nullptr},
    {0xA20E, Bit(kTiffRational), L"FocalPlaneXResolution", kExifPlain, 0, nullptr, nullptr},
    {0xA20F, Bit(kTiffRational), L"FocalPlaneYResolution", kExifPlain, 0, nullptr, nullptr},
    {0xA210, Bit(kTiffShort), L"FocalPlaneResolutionUnit", kExifPlain, 0, nullptr, nullptr},
    {0xA214, Bit(kTiffShort), L"SubjectLocation", kExifPlain, 2, nullptr, nullptr},
    {0xA215, Bit(kTiffRational), L"ExposureIndex", kExifPlain, 0, nullptr, nullptr},
    {0xA217, Bit(kTiffShort), L"SensingMethod", kExifPlain, 0, nullptr, nullptr},
    {0xA300, Bit(kTiffUndefined), L"FileSource", kExifPlain, 0, nullptr, nullptr},
    {0xA301, Bit(kTiffUndefined), L"SceneType", kExifPlain, 0, nullptr, nullptr},
    {0xA302, Bit(kTiffUndefined), L"CFAPattern", kExifPlain, 0, nullptr, nullptr},
    {0xA401, Bit(kTiffShort), L"CustomRendered", kExifPlain, 0, nullptr, nullptr},
    {0xA402, Bit(kTiffShort), L"ExposureMode", kExifPlain, 0, nullptr, nullptr},
    {0xA403, Bit(kTiffShort), L"WhiteBalance", kExifPlain, 0, nullptr, nullptr},
    {0xA404, Bit(kTiffRational), L"DigitalZoomRatio", kExifPlain, 0, nullptr, nullptr},
};
// clang-format on

const size_t kExifTagCount = sizeof(ExifTagTable) / sizeof(ExifTagTable[0]);
// Adding or removing a row stops the build until this number is changed too, which guards against
// a row lost by accident in an edit of the table.
static_assert(sizeof(ExifTagTable) / sizeof(ExifTagTable[0]) == 106);

// The position of a name is its directory index, which ExifDirectoryIndex returns, so the order
// must agree with the order of the directories wherever that index is used.
const wchar_t* const ExifDirectoryNames[4] = {L"IFD0", L"IFD1", L"IFDExif", L"IFDGPS"};

// The argument is 32 bits wide, so a caller can pass a type number straight from a file without it
// being narrowed first.
uint32_t TiffTypeSize(uint32_t type)
{
    // Indexed by the type number. RATIONAL (5) and SRATIONAL (10) are 8 because a component is two
    // 32-bit numbers. Types 0, 14 and 15 have no size, while 16 to 18 have 8 bytes although
    // TiffType gives them no names.
    static constexpr uint8_t kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    // The bound must stay equal to the length of kSizes, as type numbers read from a file can be
    // anything up to 65535.
    return type < 19 ? kSizes[type] : 0;
}

// A result of 0 can mean a count of 0 or a type without a known size, so a caller that must tell
// them apart has to ask TiffTypeSize as well.
uint64_t TiffValueSize(uint16_t tag, uint16_t type, uint32_t count)
{
    // The fallback to 4 bytes applies to tag 330 when its type lies past the size table, at 19 or
    // above. With a lower type the table decides, so a SHORT there counts 2 bytes a component.
    const uint32_t size = type >= 19 && tag == kTagSubIfds ? 4 : TiffTypeSize(type);
    // The count is widened before the multiplication. A count of 0x20000000 RATIONALs takes
    // 0x100000000 bytes, which would wrap to 0 in 32 bits and make a huge value look empty.
    return uint64_t(count) * size;
}

// Depends on the mask alone and not on the value, so a row yields the same type for a small number
// as for a large one.
uint16_t WrittenType(const ExifTagInfo& row)
{
    // Goes from the highest bit down and stops at the first one set. ImageWidth has the mask 0x18,
    // so bit 4 is met before bit 3 and the answer is LONG; GPSVersionID has 0x82 and gives
    // UNDEFINED (7) rather than BYTE (1). Bit 0 is not tested, since the loop ends there.
    for (uint16_t type = 15; type > 0; --type)
        if (row.types & (1u << type))
            return type;
    // Reached when no bit from 1 to 15 is set, which is true of no row in the table; 0 is not a
    // TIFF type.
    return 0;
}

namespace {

// Built when the library loads, before any conversion runs; read-only from then on.
struct TagMaps {
    // The pointers lead into ExifTagTable, which lives as long as the program, so nobody frees
    // them and they don't go stale.
    std::map<uint16_t, const ExifTagInfo*> byNumber;
    // The keys are views of the names in the table, not copies. That holds because the names are
    // string literals; a name built at run time would have to outlive the map.
    std::map<std::wstring_view, const ExifTagInfo*> byName;
    // One pass fills both maps, so a row found by number can also be found by name.
    TagMaps()
    {
        // Takes the array by its real size, so a new row is indexed without any change here.
        for (const ExifTagInfo& row : ExifTagTable) {
            // Assignment replaces an earlier entry, so if two rows had the same number, the later
            // one would win without any error.
            byNumber[row.tag] = &row;
            // The same holds for names: a repeated one would leave the earlier row reachable by
            // number only.
            byName[row.name] = &row;
        }
    }
};

// Stands after ExifTagTable in the same file, so the rows exist when the constructor takes their
// addresses. The order against static objects of other files is not fixed, so their constructors
// must not call the lookups. Since the maps are const, several threads can search them without a
// lock.
const TagMaps g_maps;

} // namespace

// Takes no directory, so the caller must itself know in which directory the tag was met.
const ExifTagInfo* FindExifTagByNumber(uint16_t tag)
{
    // Uses find and not operator[], which would insert an empty entry for an unknown tag and
    // cannot be called on a const map.
    const auto found = g_maps.byNumber.find(tag);
    return found == g_maps.byNumber.end() ? nullptr : found->second;
}

// The pointer returned is the same one FindExifTagByNumber gives for that row, so results can be
// compared by address.
const ExifTagInfo* FindExifTagByName(const wchar_t* name)
{
    // Must come before the search, because making a string view from a null pointer is undefined.
    if (!name)
        return nullptr;
    // The name becomes a view without being copied and is compared as a whole: "Make" is found,
    // "make" and "Mak" are not.
    const auto found = g_maps.byName.find(name);
    return found == g_maps.byName.end() ? nullptr : found->second;
}

// The result must be checked for -1 before it serves as an array index.
int ExifDirectoryIndex(const wchar_t* name)
{
    // As in FindExifTagByName, a null pointer must not reach the string view.
    if (!name)
        return -1;
    // The 4 is the length of ExifDirectoryNames. The view makes this a comparison of characters;
    // comparing the two pointers directly would compare addresses.
    for (int i = 0; i < 4; ++i)
        if (std::wstring_view(name) == ExifDirectoryNames[i])
            return i;
    // Names that merely begin alike end up here too, such as "IFD" or "IFD01".
    return -1;
}

} // namespace exif
