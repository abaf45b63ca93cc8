/*
 * Checks the table of pixel types through its two lookups, by name and by number. Both answer with
 * references into the table that RasterTypeTable gives, so the tests compare addresses as well as
 * contents. Record 0 is the shared answer for a name or number that has no record. The later tests
 * walk the records by number, hold their columns against one another and pin a few exact layouts
 * that pixel code depends on.
 */
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    const wchar_t* name;
    RasterType expected;
};

TEST(RasterType, NamesResolveWithoutRegardToCase)
{
    const NameCase cases[] = {
        {L"grayscale", kRasterTypeGray8}, {L"RGB", kRasterTypeRGB24},    {L"24-bit", kRasterTypeRGB24},
        {L"16a-bit", kRasterTypeRGBA16},  {L"rgba", kRasterTypeRGBA32},  {L"CMYKA-40", kRasterTypeCMYKA40},
        {L"cmyk", kRasterTypeCMYK32},     {L"pAL-8", kRasterTypePal8},   {L"15-BIT", kRasterTypeRGB15},
        {L"16-bit", kRasterTypeRGB16},    {L"rgb-18", kRasterTypeRGB18}, {L"ALPHA", kRasterTypeAlpha8},
        {L"hls", kRasterTypeHLS24},       {L"Hsv-24", kRasterTypeHSV24}, {L"32-BIT", kRasterTypeRGBA32},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(RasterTypeByName(c.name).type, c.expected) << std::wstring(c.name).size();
}

TEST(RasterType, UnknownNamesGiveTheFallbackRecord)
{
    // A null, an empty name, a trailing space and text cut short or run on must all miss, so a
    // prefix match is not enough. U+212A and U+0130 are characters that Unicode case mapping can
    // turn into plain k and i; they must not pass for those letters.
    const wchar_t* unknown[] = {nullptr,    L"",  L"RGB ",        L"RGB-2",    L"RGB-244",
                                L"Gray-8x", L"-", L"\u212Aelvin", L"RGB\u0130"};
    for (const wchar_t* name : unknown) {
        const RasterTypeInfo& info = RasterTypeByName(name);
        EXPECT_EQ(&info, &RasterTypeTable()[0]);
        EXPECT_EQ(info.type, kRasterTypeUnknown);
    }
}

TEST(RasterType, NumbersOutsideTheTableGiveTheFallbackRecord)
{
    // 15 is the first number past the 15 records. -2 also serves as the "no variant" mark in the
    // table, so looking it up must be harmless.
    for (RasterType type : {0, -1, -2, 15, 1000, INT32_MIN, INT32_MAX}) {
        const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
        EXPECT_EQ(&info, &RasterTypeTable()[0]) << type;
        EXPECT_EQ(info.type, kRasterTypeUnknown);
        EXPECT_EQ(info.bytesPerPixel, 0);
        EXPECT_EQ(info.names[0], nullptr);
    }
    // The sentinel is a record of its own, not the fallback: it has no size or names but keeps its
    // own type number.
    const RasterTypeInfo& sentinel = RasterTypeInfoByIndex(kRasterTypeSentinel);
    EXPECT_EQ(sentinel.type, kRasterTypeSentinel);
    EXPECT_EQ(sentinel.bytesPerPixel, 0);
    EXPECT_EQ(sentinel.names[0], nullptr);
}

TEST(RasterType, EveryRecordSitsAtItsNumberAndEveryNameFindsIt)
{
    auto table = RasterTypeTable();
    // An assertion that stops the test, because the loop below indexes the table.
    ASSERT_EQ(table.size(), 15u);
    for (RasterType type = 1; type <= kRasterTypeSentinel; ++type) {
        const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
        EXPECT_EQ(info.type, type);
        EXPECT_EQ(&info, &table[static_cast<size_t>(type)]);
        for (const wchar_t* name : info.names) {
            if (!name)
                break;
            // This also rules out one name in two records: the lookup could give just one of the
            // two types, and the other record would fail here.
            EXPECT_EQ(RasterTypeByName(name).type, type) << type;
        }
    }
}

// Facts the converters, the raster and the plug-ins build on; a slip in one column of
// the table shows here.
TEST(RasterType, RecordsAreConsistent)
{
    // The walk ends before the sentinel, whose working type is itself and would break the rule
    // below.
    for (RasterType type = 1; type <= kRasterTypeHSV24; ++type) {
        const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
        SCOPED_TRACE(type);
        EXPECT_EQ(info.colorMask & info.alphaMask, 0u);
        // Shifting a 64-bit value by 64 is undefined, so eight-byte pixels get their mask
        // directly. Five bytes give (1 << 40) - 1.
        uint64_t pixelBits = info.bytesPerPixel == 8 ? ~0ull : (1ull << (8 * info.bytesPerPixel)) - 1;
        EXPECT_EQ((info.colorMask | info.alphaMask) & ~pixelBits, 0u);
        EXPECT_EQ(info.workingType, info.colorModel == kColorModelCMYK ? kRasterTypeCMYKA40 : kRasterTypeRGBA32);
        if (info.alphaByte >= 0) {
            EXPECT_LT(info.alphaByte, info.bytesPerPixel);
            // An alpha byte at position 3 must go with the mask 0xFF << 24 = 0xFF000000. Types
            // with a negative alphaByte skip this check, since their alpha may be a single bit.
            EXPECT_EQ(info.alphaMask, 0xFFull << (8 * info.alphaByte));
        }
        // -2 means there is no such variant. Where there is one, moving to it may change the alpha
        // but not the colour model.
        if (info.alphaVariant != -2) {
            const RasterTypeInfo& withAlpha = RasterTypeInfoByIndex(info.alphaVariant);
            EXPECT_NE(withAlpha.alphaMask, 0u);
            EXPECT_EQ(withAlpha.colorModel, info.colorModel);
        }
        if (info.opaqueVariant != -2) {
            const RasterTypeInfo& opaque = RasterTypeInfoByIndex(info.opaqueVariant);
            EXPECT_EQ(opaque.alphaMask, 0u);
            EXPECT_EQ(opaque.colorModel, info.colorModel);
        }
    }
}

TEST(RasterType, PinnedLayouts)
{
    // The 24-bit types and RGB-18 take four bytes: an RGB-24 row of 3 pixels is 12 bytes.
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeHLS24, kRasterTypeHSV24, kRasterTypeRGB18})
        EXPECT_EQ(RasterTypeInfoByIndex(type).bytesPerPixel, 4) << type;
    EXPECT_EQ(RasterTypeInfoByIndex(kRasterTypeRGB24).bytesPerPixel * 3, 12);

    const RasterTypeInfo& rgba = RasterTypeInfoByIndex(kRasterTypeRGBA32);
    EXPECT_EQ(rgba.alphaByte, 3); // blue, green, red, alpha
    EXPECT_EQ(rgba.samplePositions[0], 2);
    EXPECT_EQ(rgba.alphaMask, 0xFF000000u);

    const RasterTypeInfo& cmyka = RasterTypeInfoByIndex(kRasterTypeCMYKA40);
    EXPECT_EQ(cmyka.bytesPerPixel, 5);
    EXPECT_EQ(cmyka.alphaByte, 4);
    // The fifth byte covers bits 32 to 39, so the masks need more than 32 bits.
    EXPECT_EQ(cmyka.alphaMask, 0xFF00000000ull);

    const RasterTypeInfo& rgba16 = RasterTypeInfoByIndex(kRasterTypeRGBA16);
    EXPECT_EQ(rgba16.bits, 16);
    EXPECT_EQ(rgba16.alphaByte, -1); // alpha is bit 15, not a byte
    EXPECT_EQ(rgba16.alphaMask, 0x8000u);

    EXPECT_EQ(RasterTypeInfoByIndex(kRasterTypeRGB18).bits, 18);
    EXPECT_EQ(RasterTypeInfoByIndex(kRasterTypeAlpha8).colorModel, kColorModelAlpha);
    EXPECT_EQ(RasterTypeInfoByIndex(kRasterTypeGray8).colorModel, kColorModelGray);
    EXPECT_EQ(RasterTypeInfoByIndex(kRasterTypeSentinel).workingType, kRasterTypeSentinel);
}

} // namespace
