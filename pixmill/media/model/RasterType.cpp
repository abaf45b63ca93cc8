/*
 * Holds one read-only table of pixel formats and answers lookups in it by number or by name. A
 * record's position in the array serves as its type number, so a lookup by number is a plain
 * subscript, while a lookup by name scans the records in table order. Both return record 0 when
 * nothing fits, so callers get a valid reference in either case. The data is fixed at compile
 * time, so no set-up call or lock is needed.
 */
#include "pixmill/media/model/RasterType.h"

#include "pixmill/foundation/TextUtil.h"

#include <array>

namespace {

// Fills a mask column when a type has no such bits: the alpha column of RGB-24, the colour column
// of Alpha-8.
constexpr uint64_t kNoMask = 0;

// Byte order of the working pixel is blue, green, red, alpha, so the RGB types list
// red at byte 2; the CMYK types keep their inks in bytes 3 to 0.
// clang-format off
constexpr std::array<RasterTypeInfo, 15> kRasterTypes = {{
    {kRasterTypeUnknown, 8, 0, 0, kColorModelNone, 0, kNoMask, kNoMask,
     kRasterTypeUnknown, -1, -2, -2, {-1, 0, 0, 0, 0, 0, 0, 0}, {nullptr}},
    {kRasterTypeRGB24, 8, 4, 3, kColorModelRGB, 0, 0xFFFFFF, kNoMask,
     kRasterTypeRGBA32, -1, 2, 1, {2, 1, 0, 0, 0, 0, 0, 0}, {L"RGB-24", L"RGB", L"24-bit", nullptr}},
    {kRasterTypeRGBA32, 8, 4, 4, kColorModelRGB, 0, 0xFFFFFF, 0xFF000000,
     kRasterTypeRGBA32, 3, 2, 1, {2, 1, 0, 0, 0, 0, 0, 0}, {L"RGBA-32", L"RGBA", L"32-bit", nullptr}},
    {kRasterTypeCMYK32, 8, 4, 4, kColorModelCMYK, 0, 0xFFFFFFFF, kNoMask,
     kRasterTypeCMYKA40, -1, 4, 3, {3, 2, 1, 0, 0, 0, 0, 0}, {L"CMYK-32", L"CMYK", nullptr}},
    {kRasterTypeCMYKA40, 8, 5, 5, kColorModelCMYK, 0, 0xFFFFFFFF, 0xFF00000000,
     kRasterTypeCMYKA40, 4, 4, 3, {3, 2, 1, 0, 0, 0, 0, 0}, {L"CMYKA-40", L"CMYKA", nullptr}},
    {kRasterTypePal8, 8, 1, 1, kColorModelRGB, 0, 0xFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 5, {0, 0, 0, 0, 0, 0, 0, 0}, {L"Pal-8", L"Pal", nullptr}},
    {kRasterTypeGray8, 8, 1, 1, kColorModelGray, 0, 0xFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 6, {0, 0, 0, 0, 0, 0, 0, 0}, {L"Gray-8", L"Gray", L"Grayscale", nullptr}},
    {kRasterTypeRGB15, 16, 2, 1, kColorModelRGB, 0, 0x7FFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 7, {2, 1, 0, 0, 0, 0, 0, 0}, {L"RGB-15", L"15-bit", nullptr}},
    {kRasterTypeRGB16, 16, 2, 1, kColorModelRGB, 0, 0xFFFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 8, {-1, 0, 0, 0, 0, 0, 0, 0}, {L"RGB-16", L"16-bit", nullptr}},
    // Alpha sits in bit 15, not in a byte, hence no alpha byte.
    {kRasterTypeRGBA16, 16, 2, 1, kColorModelRGB, 0, 0x7FFF, 0x8000,
     kRasterTypeRGBA32, -1, 9, -2, {-1, 0, 0, 0, 0, 0, 0, 0}, {L"RGBA-16", L"16a-bit", nullptr}},
    {kRasterTypeRGB18, 18, 4, 1, kColorModelRGB, 0, 0x3FFFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 10, {2, 1, 0, 0, 0, 0, 0, 0}, {L"RGB-18", nullptr}},
    {kRasterTypeAlpha8, 8, 1, 1, kColorModelAlpha, 0, kNoMask, 0xFF,
     kRasterTypeRGBA32, 0, 11, -2, {-1, 0, 0, 0, 0, 0, 0, 0}, {L"Alpha-8", L"Alpha", nullptr}},
    {kRasterTypeHLS24, 8, 4, 3, kColorModelRGB, 0, 0xFFFFFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 12, {2, 1, 0, 0, 0, 0, 0, 0}, {L"HLS-24", L"HLS", nullptr}},
    {kRasterTypeHSV24, 8, 4, 3, kColorModelRGB, 0, 0xFFFFFF, kNoMask,
     kRasterTypeRGBA32, -1, -2, 13, {2, 1, 0, 0, 0, 0, 0, 0}, {L"HSV-24", L"HSV", nullptr}},
    {kRasterTypeSentinel, 0, 0, 0, kColorModelNone, 0, kNoMask, kNoMask,
     kRasterTypeSentinel, -1, -2, -2, {-1, 0, 0, 0, 0, 0, 0, 0}, {nullptr}},
}};
// clang-format on

// Folding is plain ASCII so that no locale, and no exotic character folding to a
// letter, can make a name match.
bool sameName(const wchar_t* a, const wchar_t* b) { return CuCompareNoCase(a, b) == 0; }

// Names are packed from the front, so the first null ends the search; records 0 and 14 begin with
// null and therefore match no name.
bool carriesName(const RasterTypeInfo& info, const wchar_t* name)
{
    for (const wchar_t* candidate : info.names) {
        if (!candidate)
            return false;
        if (sameName(candidate, name))
            return true;
    }
    return false;
}

} // namespace

// The view covers static data and stays valid; it includes records 0 and 14, so a loop over the
// real types must skip both ends.
std::span<const RasterTypeInfo> RasterTypeTable() { return kRasterTypes; }

const RasterTypeInfo& RasterTypeInfoByIndex(RasterType type)
{
    // Negative numbers such as -2 must be caught before the cast to size_t, which would turn them
    // into huge subscripts. With 15 records, 14 still reaches the sentinel and 15 falls back.
    if (type < 1 || type >= static_cast<RasterType>(kRasterTypes.size()))
        return kRasterTypes[0];
    return kRasterTypes[static_cast<size_t>(type)];
}

const RasterTypeInfo& RasterTypeByName(const wchar_t* name)
{
    if (!name || !*name)
        return kRasterTypes[0];
    // Whole names are compared, so "RGBA" passes over RGB-24, which lists "RGB", and stops at
    // RGBA-32.
    for (const RasterTypeInfo& info : kRasterTypes) {
        if (carriesName(info, name))
            return info;
    }
    return kRasterTypes[0];
}
