/*
 * Checks the pixel converters, which go from a raster type to a common working form and back, and
 * the segment accessor that serves rectangular windows of a raster in a requested type. Two
 * helpers look up a converter and run it on one pixel; most converter tests build on them. The HLS
 * converters are also compared with plain integer models over all 16,777,216 inputs. The segment
 * tests load windows that may reach past the raster's edges, then check the bytes, the returned
 * address or what was written back when the segment closed.
 */
#include "pixmill/media/model/HlsConversion.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 8>;

// Converts one pixel. The type must be known to the registry, since the pair is used unchecked.
// Bytes that the converter does not write stay zero, so whole arrays can be compared.
Bytes ToWorking(RasterType type, const void* pixel, const ImagePal* pal = nullptr, const void* key = nullptr)
{
    Bytes out{};
    const PixelConverterPair* pair = FindPixelConverter(type, 0);
    // Identity means that the pixel already is in working form, so its bytes are copied as they
    // are; key and palette play no part then.
    if (IsIdentityConverter(pair->toWorking))
        std::memcpy(out.data(), pixel, RasterTypeInfoByIndex(type).bytesPerPixel);
    else
        pair->toWorking(out.data(), pixel, key, pal);
    return out;
}

// The way back: working form in, one pixel of the given type out. Bytes past the pixel's size stay
// zero unless the converter writes them.
Bytes FromWorking(RasterType type, const Bytes& working, const ImagePal* pal = nullptr)
{
    Bytes out{};
    PixelConverter from = FindFromWorkingConverter(type, 0);
    if (IsIdentityConverter(from))
        std::memcpy(out.data(), working.data(), RasterTypeInfoByIndex(type).bytesPerPixel);
    else
        from(out.data(), working.data(), nullptr, pal);
    return out;
}

// Working order is blue, green, red, alpha. The zero tail matches what ToWorking leaves behind, so
// the two compare equal as whole arrays.
Bytes Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) { return {b, g, r, a, 0, 0, 0, 0}; }

} // namespace

// HLS-24 and HSV-24 are left out: their integer formulas lose precision both ways, so a
// second round trip may move a sample again (they have their own test below).
TEST(PixelConverter, EveryExactTypeIsStableAfterOneRoundTrip)
{
    ImagePal* pal = nullptr;
    ASSERT_EQ(ImagePalCreateWebSafe(&pal), kErrNone);
    // Takes over the palette so that it is freed even when an ASSERT leaves the test early.
    std::unique_ptr<ImagePal, ImagePalDelete> owner(pal);
    std::mt19937 random(7);
    // Relies on the type numbers being consecutive; a type added inside the range is tested
    // without further change.
    for (RasterType type = kRasterTypeRGB24; type <= kRasterTypeAlpha8; ++type) {
        const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
        // The CMYK working form has a fifth byte for alpha.
        int workingBytes = info.colorModel == kColorModelCMYK ? 5 : 4;
        for (int i = 0; i < 3000; ++i) {
            Bytes working{};
            for (int b = 0; b < workingBytes; ++b)
                working[b] = static_cast<uint8_t>(random());
            // The first step may lose bits, so the random input itself need not come back. In
            // RGB-15, for instance, eight bits per channel shrink to five; those five must then
            // survive the second trip.
            Bytes first = FromWorking(type, working, pal);
            Bytes back = ToWorking(type, first.data(), pal);
            Bytes second = FromWorking(type, back, pal);
            ASSERT_EQ(std::memcmp(first.data(), second.data(), info.bytesPerPixel), 0)
                << "type " << type << " pixel " << i;
        }
    }
}

// Where the integer formulas do keep a value: grays everywhere, pure hues in HSV, and in
// HLS only the hues on a sextant boundary that both scales share (red, green).
TEST(PixelConverter, HlsAndHsvRoundTripsAreStableWhereTheFormulasAreExact)
{
    const std::vector<Bytes> grays = {Bgra(0, 0, 0), Bgra(77, 77, 77), Bgra(255, 255, 255)};
    std::vector<Bytes> hsv = grays, hls = grays;
    // Blue comes first in the arguments, so these are red, green, blue, yellow and cyan.
    for (const Bytes& hue : {Bgra(0, 0, 255), Bgra(0, 255, 0), Bgra(255, 0, 0), Bgra(0, 255, 255), Bgra(255, 255, 0)})
        hsv.push_back(hue);
    hls.push_back(Bgra(0, 0, 255));
    hls.push_back(Bgra(0, 255, 0));
    for (auto [type, colours] : {std::pair{kRasterTypeHLS24, hls}, std::pair{kRasterTypeHSV24, hsv}})
        for (const Bytes& colour : colours) {
            Bytes first = FromWorking(type, colour);
            Bytes second = FromWorking(type, ToWorking(type, first.data()));
            // Compares the three components only; the fourth byte is left out.
            EXPECT_EQ(std::memcmp(first.data(), second.data(), 3), 0) << type << " " << int(colour[2]);
        }
}

TEST(PixelConverter, PackedAndGrayExamples)
{
    uint16_t white15 = 0x7FFF, red16 = 0xF800;
    EXPECT_EQ(ToWorking(kRasterTypeRGB15, &white15), Bgra(0xFF, 0xFF, 0xFF, 0xFF));
    EXPECT_EQ(ToWorking(kRasterTypeRGB16, &red16), Bgra(0, 0, 0xFF, 0xFF));
    // A plain mean would be 20. The usual luma weights give 0.299 * 30 + 0.587 * 20 + 0.114 * 10 =
    // 21.85, which rounds to 22.
    EXPECT_EQ(FromWorking(kRasterTypeGray8, Bgra(10, 20, 30))[0], 22);
    // The top bit is the alpha and the low five bits are blue. Without the top bit the colour
    // still comes through, with alpha 0.
    uint16_t rgba16 = 0x8000 | 0x1F;
    EXPECT_EQ(ToWorking(kRasterTypeRGBA16, &rgba16), Bgra(0xFF, 0, 0, 255));
    rgba16 = 0x1F;
    EXPECT_EQ(ToWorking(kRasterTypeRGBA16, &rgba16), Bgra(0xFF, 0, 0, 0));
    // Six bits per channel: bits 12 to 17 are red, and all ones spread to 0xFF.
    uint32_t rgb18 = 0x3F000;
    EXPECT_EQ(ToWorking(kRasterTypeRGB18, &rgb18), Bgra(0, 0, 0xFF));
    // A key equal to the pixel marks it transparent.
    uint64_t key = 0x7FFF;
    EXPECT_EQ(ToWorking(kRasterTypeRGB15, &white15, nullptr, &key)[3], 0);
    uint32_t rgb24 = 0x00102030;
    uint64_t key24 = 0x102030;
    EXPECT_EQ(ToWorking(kRasterTypeRGB24, &rgb24, nullptr, &key24), Bgra(0x30, 0x20, 0x10, 0));
}

// Components are stored as L, S, H and V, S, H. For R 200, G 100, B 50 the lightness is 250 / 2 =
// 125, its saturation 150 * 255 / 250 = 153 and the hue 50 * 255 / 150 = 85, over 6 = 14. HSV
// keeps the maximum 200 and has saturation 150 * 255 / 200 = 191.
TEST(PixelConverter, HlsAndHsvFollowTheIntegerFormulas)
{
    struct Case {
        Bytes bgr;
        std::array<int, 3> hls, hsv;
    };
    const Case cases[] = {
        {Bgra(0, 0, 255), {127, 255, 0}, {255, 255, 0}},       // red
        {Bgra(0, 255, 0), {127, 255, 85}, {255, 255, 85}},     // green
        {Bgra(255, 0, 0), {127, 255, 170}, {255, 255, 170}},   // blue
        {Bgra(255, 0, 255), {127, 255, 213}, {255, 255, 213}}, // magenta: negative hue folded
        {Bgra(128, 128, 128), {128, 0, 0}, {128, 0, 0}},       // gray
        {Bgra(50, 100, 200), {125, 153, 14}, {200, 191, 14}},  {Bgra(0, 0, 0), {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes hls = FromWorking(kRasterTypeHLS24, c.bgr);
        Bytes hsv = FromWorking(kRasterTypeHSV24, c.bgr);
        EXPECT_EQ((std::array<int, 3>{hls[0], hls[1], hls[2]}), c.hls);
        EXPECT_EQ((std::array<int, 3>{hsv[0], hsv[1], hsv[2]}), c.hsv);
    }
    // Full red has lightness 255 / 2 = 127, cut down, so the way back reaches only 2 * 127 = 254.
    // The fourth byte is 0 here and comes out as alpha.
    uint32_t hlsRed = 127 | (255 << 8) | (0 << 16);
    EXPECT_EQ(ToWorking(kRasterTypeHLS24, &hlsRed), Bgra(0, 0, 254, 0));
    uint32_t hsvRed = 255 | (255 << 8) | (0 << 16) | (255u << 24);
    EXPECT_EQ(ToWorking(kRasterTypeHSV24, &hsvRed), Bgra(0, 0, 255));
    // On a scale of 256 steps per sextant hue 85 is 510, two short of the boundary at 512, which
    // fits the small rest of red.
    uint32_t hsvGreen = 255 | (255 << 8) | (85 << 16) | (255u << 24);
    EXPECT_EQ(ToWorking(kRasterTypeHSV24, &hsvGreen), Bgra(0, 255, 2));
}

// The HLS-24 formulas written out with plain integer division, as the model the
// converters (which divide by reciprocals) must equal for every input.
std::array<int, 3> ModelHlsFrom(int r, int g, int b)
{
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const int l = (mx + mn) >> 1;
    int sat = 0, hue = 0;
    // Grays keep saturation and hue 0. The test also guards the divisions: delta is then not zero,
    // and neither divisor below can be, since they vanish only for black and white.
    if (mx != mn) {
        const int delta = mx - mn;
        sat = l < 128 ? delta * 255 / (mx + mn) : delta * 255 / (510 - mx - mn);
        // Each sextant spans 255 before the division by 6, so green starts at 510 and blue at
        // 1020. The order settles ties: yellow, where red equals green, takes the red branch and
        // gets 255 / 6 = 42.
        const int h = r == mx   ? (g - b) * 255 / delta
                      : g == mx ? (b - r) * 255 / delta + 510
                                : (r - g) * 255 / delta + 1020;
        hue = h / 6;
        // Only the red branch can go negative, when blue exceeds green. Magenta gives -255 / 6 =
        // -42, cut towards zero, and folds to 213.
        if (hue < 0)
            hue += 255;
    }
    return {l, std::clamp(sat, 0, 255), std::clamp(hue, 0, 255)};
}

// Takes L, S, H and returns R, G, B. For 125, 153, 14 the maximum is 125 * 408 / 255 = 200 and the
// minimum 250 - 200 = 50; f is 84, so the middle is 150 * 84 / 255 + 50 = 99. The colour 200, 100,
// 50 thus comes back with green one lower.
std::array<int, 3> ModelHlsTo(int l, int sat, int hue)
{
    // The largest hue, 255, gives 1530 >> 8 = 5, so the sextant stays within the six rows of the
    // table below.
    const int sextant = (hue * 6) >> 8;
    int f = hue * 6 - 256 * sextant;
    // In odd sextants the middle channel falls instead of rising, so the position is mirrored.
    if (sextant & 1)
        f = 255 - f;
    const int mx = l < 128 ? l * (sat + 255) / 255 : sat + l - sat * l / 255;
    const int mn = 2 * l - mx;
    const int mid = (mx - mn) * f / 255 + mn;
    // One row per sextant, one column each for R, G and B; a cell picks the maximum (0), the
    // middle (1) or the minimum (2). In sextant 2 red is the minimum, green the maximum and blue
    // the middle.
    static constexpr int kOrder[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    const int values[3] = {std::clamp(mx, 0, 255), std::clamp(mid, 0, 255), std::clamp(mn, 0, 255)};
    return {values[kOrder[sextant][0]], values[kOrder[sextant][1]], values[kOrder[sextant][2]]}; // R, G, B
}

TEST(PixelConverter, HlsConvertersEqualThePlainFormulasForEveryInput)
{
    const PixelConverterPair* pair = FindPixelConverter(kRasterTypeHLS24, 0);
    ASSERT_NE(pair, nullptr);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; ++c) {
                // One set of bytes serves both directions: first as B, G, R, then as L, S, H. The
                // 9 is a marker in the fourth byte, which both converters must pass through
                // unchanged.
                const uint8_t working[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(b), static_cast<uint8_t>(a),
                                            9};
                uint8_t form[4] = {};
                pair->fromWorking(form, working, nullptr, nullptr);
                const std::array<int, 3> expected = ModelHlsFrom(a, b, c);
                ASSERT_TRUE(form[0] == expected[0] && form[1] == expected[1] && form[2] == expected[2] && form[3] == 9)
                    << "R " << a << " G " << b << " B " << c;
                // The same bytes read as L, S, H.
                uint8_t back[4] = {};
                pair->toWorking(back, working, nullptr, nullptr);
                const std::array<int, 3> rgb = ModelHlsTo(c, b, a);
                // The result is in working order, so the model's red is compared with byte 2 and
                // its blue with byte 0.
                ASSERT_TRUE(back[2] == rgb[0] && back[1] == rgb[1] && back[0] == rgb[2] && back[3] == 9)
                    << "L " << c << " S " << b << " H " << a;
            }
}

// The round trip a row at a time (eight lanes at once where the processor can, the rest
// one by one: runs of 65,535 end in both) equals the two formulas one after the other,
// for every colour, whatever the fourth byte held.
TEST(PixelConverter, HlsRoundTripOfARowEqualsTheFormulasForEveryColour)
{
    // 65,535 is 8 * 8,191 + 7, so a full run leaves seven pixels after the groups of eight. After
    // 256 full runs the last one holds the remaining 256 colours.
    constexpr uint32_t kRun = 65535, kColours = 1u << 24;
    std::vector<uint32_t> row(kRun);
    for (uint32_t first = 0; first < kColours; first += kRun) {
        const uint32_t count = std::min(kRun, kColours - first);
        // Every second pixel carries a non-zero top byte. The expected value has none, so the
        // round trip must clear it.
        for (uint32_t i = 0; i < count; ++i)
            row[i] = (first + i) | (i & 1 ? 0xA5000000u : 0);
        HlsConversion::RoundTripRow(row.data(), count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t colour = first + i;
            const std::array<int, 3> hls = ModelHlsFrom((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF);
            const std::array<int, 3> rgb = ModelHlsTo(hls[0], hls[1], hls[2]);
            const uint32_t expected = static_cast<uint32_t>(rgb[2] | rgb[1] << 8 | rgb[0] << 16);
            ASSERT_EQ(row[i], expected) << "colour " << std::hex << colour;
        }
    }
}

TEST(PixelConverter, PaletteIndexPastCountReadsAsLastEntry)
{
    ImagePal* pal = nullptr;
    ImagePalCreate(&pal, 2);
    // Entries lie flat as R, G, B triples, so entry 1 starts at index 3.
    pal->entries[3] = 10; // entry 1: R 10, G 20, B 30
    pal->entries[4] = 20;
    pal->entries[5] = 30;
    uint8_t index = 200;
    EXPECT_EQ(ToWorking(kRasterTypePal8, &index, pal), Bgra(30, 20, 10));
    // For a palette raster the key is an index, like the pixel. The pixel is set to 1 as well so
    // that the two match, and only the alpha is checked.
    uint8_t key = 1;
    index = 1;
    EXPECT_EQ(ToWorking(kRasterTypePal8, &index, pal, &key)[3], 0);
    ImagePalFree(&pal);
}

TEST(PixelConverter, RegistryPicksTheVariantForTheOtherSide)
{
    const PixelConverterPair* cmykSide = FindPixelConverter(kRasterTypeAlpha8, kColorModelCMYK);
    const PixelConverterPair* rgbSide = FindPixelConverter(kRasterTypeAlpha8, kColorModelRGB);
    const PixelConverterPair* plain = FindPixelConverter(kRasterTypeAlpha8, 0);
    ASSERT_TRUE(cmykSide && rgbSide && plain);
    uint8_t alpha = 0x5A;
    Bytes out{};
    cmykSide->toWorking(out.data(), &alpha, nullptr, nullptr);
    // The registry's converter for the CMYK side fills all five bytes with the alpha value. The
    // segment accessor, tested below, delivers an alpha source as no ink plus alpha instead.
    EXPECT_EQ(out, (Bytes{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0, 0, 0}));
    EXPECT_NE(cmykSide, plain);
    // A type without a variant for the other side falls back to its plain pair, hence the same
    // pointer.
    EXPECT_EQ(FindPixelConverter(kRasterTypeRGB24, kColorModelCMYK), FindPixelConverter(kRasterTypeRGB24, 0));
    // Unknown type numbers give nullptr, and so does 0.
    EXPECT_EQ(FindPixelConverter(99, 0), nullptr);
    EXPECT_EQ(FindFromWorkingConverter(0, 0), nullptr);
}

TEST(PixelConverter, RowsConvertThroughTheWorkingForm)
{
    // Gray-8 to RGB-15 through the working form, with unequal steps.
    const uint8_t gray[3] = {0, 128, 255};
    uint16_t out[3] = {};
    // The steps are in bytes: two per RGB-15 pixel written, one per gray pixel read, for three
    // pixels.
    ConvertPixels(FindFromWorkingConverter(kRasterTypeRGB15, 0), FindPixelConverter(kRasterTypeGray8, 0)->toWorking,
                  out, 2, gray, 1, 3, nullptr, nullptr);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], PackRGB15(128, 128, 128));
    EXPECT_EQ(out[2], 0x7FFF);
    // Both identity: a plain copy of dstStep bytes per pixel.
    uint32_t src[2] = {0x11223344, 0x55667788}, dst[2] = {};
    ConvertPixels(IdentityConverter(), IdentityConverter(), dst, 4, src, 4, 2, nullptr, nullptr);
    EXPECT_EQ(dst[1], 0x55667788u);
}

// --- the pixel accessor ---

namespace {

// The pixels hold 1, 2 and 3, so a loaded value names its column plus one, and 0xEE marks the back
// colour.
std::unique_ptr<Raster> ThreePixelRow()
{
    auto raster = std::make_unique<Raster>(3, 1, kRasterTypeRGB24);
    const uint32_t px[3] = {0x000001, 0x000002, 0x000003};
    std::memcpy(raster->pixels, px, sizeof px);
    raster->backColor = 0x0000EE;
    return raster;
}

// Both ends of the window are included, so it has x1 - x0 + 1 pixels. The row is copied out
// because the segment goes away when the function returns.
std::vector<uint32_t> LoadRow(Raster& raster, int flags, int x0, int x1)
{
    ScopedRasterSeg seg;
    EXPECT_EQ(RasterSegInit(&raster, flags, kRasterTypeRGBA32, &seg.segment), kErrNone);
    uint8_t* p = nullptr;
    EXPECT_EQ(seg->load(x0, 0, x1, 0, &p), kErrNone);
    std::vector<uint32_t> row(static_cast<size_t>(x1 - x0 + 1));
    std::memcpy(row.data(), p, row.size() * 4);
    // Drops the fourth byte, as the expected values hold colour only.
    for (auto& v : row)
        v &= 0xFFFFFF;
    return row;
}

} // namespace

TEST(RasterSeg, OutsideColumnsTakeBackColourOrWrap)
{
    auto raster = ThreePixelRow();
    EXPECT_EQ(LoadRow(*raster, kSegRead, -2, 1), (std::vector<uint32_t>{0xEE, 0xEE, 1, 2}));
    // Columns wrap modulo the width of 3: -2 is column 1 and -1 is column 2, which read as 2 and
    // 3.
    EXPECT_EQ(LoadRow(*raster, kSegRead | kSegWrap, -2, 1), (std::vector<uint32_t>{2, 3, 1, 2}));
    EXPECT_EQ(LoadRow(*raster, kSegRead, 1, 4), (std::vector<uint32_t>{2, 3, 0xEE, 0xEE}));
    // The window is wider than the raster, so wrapping has to start over more than once: columns
    // 2, 0, 1, 2, 0, 1.
    EXPECT_EQ(LoadRow(*raster, kSegRead | kSegWrap, 2, 7), (std::vector<uint32_t>{3, 1, 2, 3, 1, 2}));
}

TEST(RasterSeg, OutsideRowsTakeBackColourOrWrap)
{
    auto raster = std::make_unique<Raster>(1, 2, kRasterTypeGray8);
    raster->pixels[0] = 10;
    // Rows lie four bytes apart although they are one pixel wide, so the second row starts at byte
    // 4.
    raster->pixels[4] = 20;
    raster->backColor = 99;
    for (int flags : {int(kSegRead), int(kSegRead | kSegWrap)}) {
        ScopedRasterSeg seg;
        RasterSegInit(raster.get(), flags, kRasterTypeGray8, &seg.segment);
        uint8_t* p = nullptr;
        ASSERT_EQ(seg->load(0, -1, 0, 2, &p), kErrNone);
        // The four rows follow each other byte by byte, unlike in the raster, so the segment
        // serves a packed copy here. With wrapping, rows -1 to 2 read rows 1, 0, 1, 0.
        std::vector<int> got(p, p + 4);
        if (flags & kSegWrap)
            EXPECT_EQ(got, (std::vector<int>{20, 10, 20, 10}));
        else
            EXPECT_EQ(got, (std::vector<int>{99, 10, 20, 99}));
    }
}

TEST(RasterSeg, SameTypeAndRgb24OnRgbaAreDirect)
{
    Raster rgba(4, 4, kRasterTypeRGBA32);
    // None of these needs a conversion: 0 and -1 stand for the raster's own type, and RGB-24 is
    // read straight from the RGBA-32 bytes. The loaded pointer is then the raster's own memory.
    for (int requested : {0, kRasterTypeRGBA32, kRasterTypeRGB24, -1}) {
        ScopedRasterSeg seg;
        RasterSegInit(&rgba, kSegRead, requested, &seg.segment);
        EXPECT_EQ(seg->pixels, rgba.pixels) << requested;
        uint8_t* p = nullptr;
        EXPECT_EQ(seg->load(1, 1, 2, 2, &p), kErrNone);
        EXPECT_EQ(p, rgba.pixelAddress(1, 1));
    }
    ScopedRasterSeg converting;
    RasterSegInit(&rgba, kSegRead, kRasterTypeGray8, &converting.segment);
    // A converting segment starts with an empty window; no pixels have been loaded yet.
    EXPECT_EQ(converting->x1, -1);
}

TEST(RasterSeg, FamiliesMustAgreeUnlessAlphaIsRequested)
{
    Raster cmyk(2, 2, kRasterTypeCMYK32);
    std::memset(cmyk.pixels, 0x40, cmyk.bufferBytes());
    uint8_t* p = nullptr;
    ScopedRasterSeg rgb;
    RasterSegInit(&cmyk, kSegRead, kRasterTypeRGBA32, &rgb.segment);
    // The clash between the CMYK source and the RGB request is reported by load.
    EXPECT_EQ(rgb->load(0, 0, 1, 1, &p), kErrWrongRasterType);
    ScopedRasterSeg alpha;
    RasterSegInit(&cmyk, kSegRead, kRasterTypeAlpha8, &alpha.segment);
    ASSERT_EQ(alpha->load(0, 0, 1, 0, &p), kErrNone);
    EXPECT_EQ(p[0], 255); // the CMYKA alpha of an opaque pixel
}

// An Alpha-8 source is coverage on every target: in the CMYK working form no ink and its
// value as alpha; in the RGB one its value in all four bytes.
TEST(RasterSeg, AlphaSourceReadsInEveryWorkingForm)
{
    Raster alpha(3, 1, kRasterTypeAlpha8);
    const uint8_t values[3] = {0, 128, 255};
    std::memcpy(alpha.pixels, values, 3);
    struct Case {
        RasterType requested;
        std::vector<uint8_t> bytes; // window (-1, 0)-(2, 0): back colour (index 0), then the pixels
    };
    // Coverage 128 reads as 0, 0, 0, 0, 128 in CMYKA-40. CMYK-32 has no place for alpha, so all
    // its bytes are zero whatever the coverage.
    const Case cases[] = {
        {kRasterTypeCMYKA40, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 0, 255}},
        {kRasterTypeCMYK32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {kRasterTypeRGBA32, {0, 0, 0, 0, 0, 0, 0, 0, 128, 128, 128, 128, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ScopedRasterSeg seg;
        ASSERT_EQ(RasterSegInit(&alpha, kSegRead, c.requested, &seg.segment), kErrNone);
        uint8_t* p = nullptr;
        ASSERT_EQ(seg->load(-1, 0, 2, 0, &p), kErrNone);
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), c.bytes);
    }

    // Written back from the CMYK working form, the alpha byte is what lands.
    {
        ScopedRasterSeg seg;
        // Reading is asked for as well, because the whole window is written back and the pixels
        // not touched here must keep their values.
        ASSERT_EQ(RasterSegInit(&alpha, kSegRead | kSegWrite, kRasterTypeCMYKA40, &seg.segment), kErrNone);
        uint8_t* p = nullptr;
        ASSERT_EQ(seg->load(0, 0, 2, 0, &p), kErrNone);
        // Pixels are five bytes wide here: byte 4 is the alpha of the first pixel, byte 5 the
        // first ink of the second.
        p[4] = 7;
        p[5] = 99; // ink is dropped
    }
    // Checked after the block, since the write-back happens when the segment closes. The second
    // pixel keeps 128.
    EXPECT_EQ(alpha.pixels[0], 7);
    EXPECT_EQ(alpha.pixels[1], 128);
}

TEST(RasterSeg, ConvertingWindowIsWrittenBackInsideOnly)
{
    Raster gray(2, 2, kRasterTypeGray8);
    std::memset(gray.pixels, 0, gray.bufferBytes());
    {
        ScopedRasterSeg seg;
        RasterSegInit(&gray, kSegWrite, kRasterTypeRGBA32, &seg.segment);
        uint8_t* p = nullptr;
        // Covers columns -1 to 1 of the second row. The segment was opened for writing only, so
        // all three pixels are filled below; the first lies outside the raster and is dropped.
        ASSERT_EQ(seg->load(-1, 1, 1, 1, &p), kErrNone);
        for (int i = 0; i < 3; ++i)
            std::memset(p + 4 * i, 200, 4);
    } // written back at close
    EXPECT_EQ(gray.pixels[0], 0);
    EXPECT_EQ(*gray.pixelAddress(0, 1), 200);
    EXPECT_EQ(*gray.pixelAddress(1, 1), 200);
}

TEST(RasterSeg, ReversedWindowIsRefused)
{
    Raster gray(2, 2, kRasterTypeGray8);
    ScopedRasterSeg seg;
    RasterSegInit(&gray, kSegRead, kRasterTypeRGBA32, &seg.segment);
    uint8_t* p = nullptr;
    EXPECT_EQ(seg->load(5, 0, 2, 0, &p), kErrSegmentOutOfBounds);
    // Not reversed, but its width of 2,147,483,648 does not fit in a 32-bit int, so it is refused
    // with the same error.
    EXPECT_EQ(seg->load(0, 0, 0x7FFFFFFF, 0, &p), kErrSegmentOutOfBounds);
}
