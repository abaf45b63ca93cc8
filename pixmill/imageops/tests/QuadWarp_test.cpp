/*
 * Exercises the warp of a raster into a quadrilateral, mostly through command lines and in places
 * through WarpQuadrilateral itself. Noisy makes sources whose bytes are all odd while the back
 * colour is 0, so a zero byte in an unsmoothed result can only be fill. Warp gives the raster away
 * to the command line and returns whatever object is held afterwards; tests that compare pixels
 * therefore copy the source's bytes beforehand. The cases run from the identity through
 * whole-pixel shifts and skewed corners to quadrilaterals that have no inverse, and end with
 * refusals and a media of several layers.
 */
#include "pixmill/imageops/QuadWarp.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace opstest;

namespace {

// Test messages go to narrow streams. Each wide character is simply cut to one char, which suits
// the ASCII command lines used here.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Corners are given as pixel positions, so the outline of this raster ends at 39 and 29, the
// numbers seen in the command lines.
constexpr int32_t kWidth = 40, kHeight = 30;

// A raster with different bytes everywhere and a back colour that none of its pixels has.
Raster* Noisy(RasterType type, int32_t width = kWidth, int32_t height = kHeight)
{
    Raster* raster = NewRaster(width, height, type);
    // The seed depends on type and width alone, so two calls with the same arguments give equal
    // pictures; the test of the short names relies on that.
    Lcg random{static_cast<uint32_t>(type) * 7 + static_cast<uint32_t>(width)};
    // The low bit is set in every byte, which keeps the source apart from the fill 0 and from the
    // even marker 0xAA used further down.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t i = 0; i < width * raster->bytesPerPixel; ++i)
            raster->pixelAddress(0, y)[i] = static_cast<uint8_t>(random.next() | 1);
    raster->backColor = 0;
    return raster;
}

struct Warped {
    int code;
    ObjectPtr object;
    // The cast is unchecked: call it only when the line ran on a plain raster and object is not
    // null.
    const Raster& raster() const { return *static_cast<const Raster*>(object.get()); }
};

// Takes the raster over. The line may put another object in place of it, so the caller must go on
// with the returned one and leave its old pointer alone.
Warped Warp(Raster* raster, const std::wstring& line)
{
    PipeObj* held = raster;
    int code = RunLine(&held, line);
    return {code, ObjectPtr(held)};
}

TEST(QuadWarpTest, OwnOutlineChangesNothing)
{
    struct Case {
        RasterType type;
        const wchar_t* line;
        int32_t width, height;
    } cases[] = {
        {kRasterTypeRGB24, L"quadWarp()", kWidth, kHeight},
        {kRasterTypeRGBA32, L"quadWarp()", kWidth, kHeight},
        {kRasterTypeGray8, L"quadWarp()", kWidth, kHeight},
        {kRasterTypeCMYKA40, L"quadWarp()", kWidth, kHeight},
        {kRasterTypePal8, L"quadWarp()", kWidth, kHeight},
        {kRasterTypeRGBA32, L"quadWarp(Smooth=true)", kWidth, kHeight},
        {kRasterTypeCMYKA40, L"quadWarp(Smooth=true)", kWidth, kHeight},
        // The outline given as it is, by long and by short names.
        {kRasterTypeRGB24, L"quadWarp(TopLeftX=0, TLY=0, BotLeftY=29, BRX=39, BotRightY=29, TopRightX=39)", kWidth,
         kHeight},
        // One pixel wide or high: the outline is a line with no area to invert.
        {kRasterTypeRGBA32, L"quadWarp()", 1, 9},
        {kRasterTypeRGBA32, L"quadWarp(Smooth=true)", 9, 1},
        {kRasterTypeGray8, L"quadWarp()", 1, 1},
    };
    for (const Case& c : cases) {
        Raster* source = Noisy(c.type, c.width, c.height);
        // Copied before the call because source may not outlive it.
        Bytes before = RawPixels(*source);
        Warped result = Warp(source, c.line);
        ASSERT_EQ(result.code, kErrNone) << Narrow(c.line);
        EXPECT_EQ(result.raster().rasterType, c.type);
        // All bytes count here, even the padding byte of RGB-24, which the test of shifted pixels
        // has to leave out.
        EXPECT_EQ(Hex(RawPixels(result.raster())), Hex(before)) << Narrow(c.line) << " type " << c.type;
    }
}

// Where each destination pixel comes from: (dx, dy) added to it in the source, or the
// back colour.
struct Expectation {
    const wchar_t* line;
    int dx, dy;
    // Asked first for each pixel: where it says true, dx and dy do not apply, as the sum may lie
    // outside the source.
    bool (*isBack)(int32_t x, int32_t y);
};

TEST(QuadWarpTest, PixelsLandWhereTheCornersPutThem)
{
    Expectation cases[] = {
        // A translation of the outline by (10, 0): shifted right, the left strip back colour.
        {L"quadWarp(TopLeftX=10, BotLeftX=10, BotRightX=49, TopRightX=49)", -10, 0,
         [](int32_t x, int32_t) { return x < 10; }},
        {L"quadWarp(TLX=10, BLX=10, BRX=49, TRX=49, Smooth=true)", -10, 0, [](int32_t x, int32_t) { return x < 10; }},
        {L"quadWarp(TopLeftY=-5, TopRightY=-5, BotLeftY=24, BotRightY=24)", 0, 5,
         [](int32_t, int32_t y) { return y >= 25; }},
        // The short name counts only when the long one is absent.
        {L"quadWarp(TopLeftX=0, TLX=10)", 0, 0, [](int32_t, int32_t) { return false; }},
    };
    // Between them these types cover a padded pixel, one with alpha and one five bytes wide.
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeRGBA32, kRasterTypeCMYKA40}) {
        for (const Expectation& c : cases) {
            Raster* source = Noisy(type);
            Bytes before = RawPixels(*source);
            const int bpp = source->bytesPerPixel;
            // RGB-24's fourth byte is padding, which the working form does not carry.
            const int compared = type == kRasterTypeRGB24 ? 3 : bpp;
            Warped result = Warp(source, c.line);
            ASSERT_EQ(result.code, kErrNone) << Narrow(c.line);
            const Raster& raster = result.raster();
            for (int32_t y = 0; y < kHeight; ++y) {
                for (int32_t x = 0; x < kWidth; ++x) {
                    Bytes expected(static_cast<size_t>(compared), 0);
                    if (!c.isBack(x, y)) {
                        // The copy is packed without gaps between rows. With dx = -10, destination
                        // (12, 3) comes from source (2, 3), pixel 3 * 40 + 2 = 122, which for
                        // RGBA-32 is byte 488.
                        const uint8_t* from = before.data() + (int64_t{y + c.dy} * kWidth + x + c.dx) * bpp;
                        expected.assign(from, from + compared);
                    }
                    const uint8_t* got = raster.pixelAddress(x, y);
                    // ASSERT ends the test at the first wrong pixel instead of printing up to 1200
                    // of them, and Hex makes the bytes readable.
                    ASSERT_EQ(Hex(Bytes(got, got + compared)), Hex(expected))
                        << Narrow(c.line) << " type " << type << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(QuadWarpTest, EveryRasterTypeKeepsItsType)
{
    // Runs up to but not including the sentinel, so a type added before it is covered without a
    // change here.
    for (RasterType type = kRasterTypeRGB24; type < kRasterTypeSentinel; ++type) {
        // Corners left out keep their place on the source's outline, 11 and 8 for this 12 by 9
        // raster; BRY=40 lies far below it. Only type and width are checked, since the pixels
        // differ with each type's conversion.
        for (const wchar_t* line : {L"quadWarp(TRX=30, BLY=20)", L"quadWarp(TLX=4.5, BRY=40, Smooth=true)"}) {
            Warped result = Warp(Noisy(type, 12, 9), line);
            ASSERT_EQ(result.code, kErrNone) << Narrow(line) << " type " << type;
            EXPECT_EQ(result.raster().rasterType, type) << Narrow(line);
            EXPECT_EQ(result.raster().width, 12);
        }
    }
}

TEST(QuadWarpTest, ShortNameIsTheLongNamesStandIn)
{
    // Both sources hold the same bytes, so a difference in the results could only come from the
    // parameter names.
    Raster* a = Noisy(kRasterTypeRGB24);
    Raster* b = Noisy(kRasterTypeRGB24);
    Warped byLong = Warp(a, L"quadWarp(TopLeftX=10)");
    Warped byShort = Warp(b, L"quadWarp(TLX=10)");
    ASSERT_EQ(byLong.code, kErrNone);
    ASSERT_EQ(byShort.code, kErrNone);
    EXPECT_EQ(Hex(RawPixels(byShort.raster())), Hex(RawPixels(byLong.raster())));
    // And it moved something: the top-left corner now lies right of the source's.
    EXPECT_EQ(byLong.raster().pixelAddress(0, 0)[0], 0);
}

TEST(QuadWarpTest, SqueezedTopEdgeLeavesBackColourBeyondItsEnd)
{
    for (const wchar_t* line : {L"quadWarp(TopRightX=20)", L"quadWarp(TopRightX=20, Smooth=true)"}) {
        Raster* source = Noisy(kRasterTypeRGBA32);
        Bytes before = RawPixels(*source);
        Warped result = Warp(source, line);
        ASSERT_EQ(result.code, kErrNone);
        // The right edge now runs from (20, 0) to (39, 29). In row 1 it is at 20 + 19 / 29, about
        // 20.7, so starting at 24 leaves room for the smoothing to reach past the edge.
        const Raster& raster = result.raster();
        // Near the top, right of the edge's end at x 20: back colour (alpha 0 too).
        for (int32_t x = 24; x < kWidth; ++x)
            EXPECT_EQ(Hex(Bytes(raster.pixelAddress(x, 1), raster.pixelAddress(x, 1) + 4)), "00000000")
                << Narrow(line) << " x " << x;
        // The left edge stays where it was; the bottom edge is the source's bottom row.
        EXPECT_EQ(std::memcmp(raster.pixelAddress(0, 0), before.data(), 4), 0) << Narrow(line);
        // Offset 29 * 40 * 4 = 4640 is the first pixel of the bottom row, the corner that did not
        // move; this one pixel is compared.
        EXPECT_EQ(std::memcmp(raster.pixelAddress(0, kHeight - 1), before.data() + (kHeight - 1) * kWidth * 4, 4), 0);
    }
}

TEST(QuadWarpTest, SmoothSamplingKeepsAFlatColourFlat)
{
    for (const wchar_t* line : {L"quadWarp(TopLeftX=3.3, TopLeftY=2.7, BotRightX=35.1, TopRightY=1.9, Smooth=true)",
                                L"quadWarp(BotLeftX=-7.25, BotLeftY=40.5, TRX=44.4, Smooth=true)"}) {
        Raster* source = NewRaster(kWidth, kHeight, kRasterTypeCMYKA40);
        // Five different values, so swapped channels show. Blending equal samples must return them
        // unchanged, so weights that do not add up to one, or a loss in rounding, show as well.
        const uint8_t colour[5] = {200, 13, 77, 255, 129};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                std::memcpy(source->pixelAddress(x, y), colour, 5);
        Warped result = Warp(source, line);
        ASSERT_EQ(result.code, kErrNone);
        // The middle maps well inside the source: every pixel there is the colour exactly.
        for (int32_t y = 10; y < 20; ++y) {
            for (int32_t x = 12; x < 28; ++x) {
                const uint8_t* p = result.raster().pixelAddress(x, y);
                ASSERT_EQ(Hex(Bytes(p, p + 5)), Hex(Bytes(colour, colour + 5))) << Narrow(line) << " " << x << "," << y;
            }
        }
    }
}

TEST(QuadWarpTest, QuadrilateralsWithoutInverseTakeTheFill)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Finite in itself, but the product of two such values overflows a double to infinity, so
    // trouble arises inside the calculation and not in the input.
    const double big = 1e300;
    struct Case {
        const char* name;
        // x and y by turns in the order top left, bottom left, bottom right, top right. The bow
        // tie has its two bottom corners exchanged, and the last case is the outline given a half
        // turn.
        double corners[kQuadCornerValues];
        // False makes no claim about how much is fill; such a case still has to succeed, and
        // unsmoothed to write every byte.
        bool allFill;
    } cases[] = {
        {"one point", {5, 5, 5, 5, 5, 5, 5, 5}, true},
        {"top and bottom without horizontal extent", {5, 0, 5, 29, 5, 29, 5, 0}, true},
        {"a line", {0, 0, 0, 0, 39, 29, 39, 29}, true},
        {"vertical top and bottom edges", {5, 0, 20, 29, 20, 15, 5, 10}, true}, // nudged, then given up
        {"not a number", {nan, 0, 0, 29, 39, 29, 39, 0}, true},
        {"infinite", {0, 0, 0, inf, 39, 29, 39, 0}, true},
        {"far away", {big, big, big, -big, -big, -big, -big, big}, true},
        {"bow tie", {0, 0, 39, 29, 0, 29, 39, 0}, false},
        {"turned inside out", {39, 29, 39, 0, 0, 0, 0, 29}, false},
    };
    for (const Case& c : cases) {
        for (bool smooth : {false, true}) {
            ObjectPtr source(Noisy(kRasterTypeRGBA32));
            ObjectPtr destination(NewRaster(kWidth, kHeight, kRasterTypeRGBA32));
            auto& out = static_cast<Raster&>(*destination);
            out.backColor = 0;
            std::memset(out.pixels, 0xAA, out.bufferBytes()); // even: no source byte is
            // Even corners that are not numbers give success: a shape without an inverse is
            // answered by filling the destination, not by an error code.
            ASSERT_EQ(WarpQuadrilateral(&out, static_cast<Raster*>(source.get()), c.corners, smooth), kErrNone)
                << c.name;
            // Every byte starts as 0xAA, so one that still has this value was not written, and a 0
            // is fill because the source has no zero byte.
            int64_t fill = 0, untouched = 0;
            for (uint8_t byte : RawPixels(out)) {
                fill += byte == 0;
                untouched += byte == 0xAA;
            }
            if (!smooth) // mixed bytes may be anything
                EXPECT_EQ(untouched, 0) << c.name;
            // Full coverage is 40 * 30 pixels of 4 bytes, 4800 zero bytes.
            if (c.allFill)
                EXPECT_EQ(fill, int64_t{kWidth} * kHeight * 4) << c.name << " smooth " << smooth;
        }
    }
}

TEST(QuadWarpTest, CommandRefusesWhatItCannotDo)
{
    PipeContext* raw = nullptr;
    ASSERT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
    PipeContextPtr context(raw);
    ASSERT_EQ(DeclareQuadWarpParams(0, context.get()), kErrNone);
    // The declaration has been made but no target set, so the missing picture is what gets
    // reported; a missing context has its own code on the next line.
    EXPECT_EQ(ExecuteQuadWarp(0, context.get()), kErrNoMedia);
    EXPECT_EQ(ExecuteQuadWarp(0, nullptr), kErrParameterMissing);
    EXPECT_EQ(WarpQuadrilateral(nullptr, nullptr, nullptr, false), kErrParameterBad);
    ObjectPtr gray(NewRaster(4, 4, kRasterTypeGray8));
    ObjectPtr cmyk(NewRaster(4, 4, kRasterTypeCMYKA40));
    const double corners[kQuadCornerValues] = {0, 0, 0, 3, 3, 3, 3, 0};
    // Source and destination must share one raster type, as the function does not convert between
    // them.
    EXPECT_EQ(WarpQuadrilateral(static_cast<Raster*>(cmyk.get()), static_cast<Raster*>(gray.get()), corners, false),
              kErrDifferentTypes);

    // A not-a-number corner handed over unchecked: every pixel the fill, no failure.
    context->target = Noisy(kRasterTypeRGB24, 6, 5);
    // Set directly after the declaration and never validated, so the value reaches the execution
    // as it is.
    context->params->setFloat(L"TopLeftX", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(ExecuteQuadWarp(0, context.get()), kErrNone);
    // 30 pixels of 4 bytes, two hex digits a byte: 240 zeros, the padding byte included.
    EXPECT_EQ(Hex(RawPixels(*static_cast<Raster*>(context->target))), std::string(6 * 5 * 4 * 2, '0'));
    // The raster was handed straight to the context, so it is deleted here through the context's
    // current pointer, as the command may have exchanged it, and the pointer is cleared before the
    // context goes.
    DeletePipeObj(context->target);
    context->target = nullptr;
}

TEST(QuadWarpTest, EveryLayerOfAMediaIsWarpedWithItsOwnOutline)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 60, 40), kErrNone);
    PipeObj* held = media;
    ASSERT_EQ(media->appendLayer(Noisy(kRasterTypeRGB24, 60, 40)), kErrNone);
    ASSERT_EQ(media->appendLayer(Noisy(kRasterTypeGray8, 20, 10)), kErrNone);
    // Taken before the line runs, since the layer may be replaced by it.
    Bytes small = RawPixels(*static_cast<Raster*>(media->layer(1)));
    // Only one corner is named, and each layer fills in the others from its own size: 19 and 9 for
    // the small one. With the media's 59 and 39 its bottom row would not stay in place.
    ASSERT_EQ(RunLine(&held, L"quadWarp(TopLeftX=1)"), kErrNone);
    ObjectPtr owned(held);
    auto* warped = static_cast<Media*>(held);
    auto* second = static_cast<Raster*>(warped->layer(1));
    EXPECT_EQ(second->width, 20);
    EXPECT_EQ(second->rasterType, kRasterTypeGray8);
    // Only the top-left corner moved by a pixel: the bottom row stays the source's.
    Bytes after = RawPixels(*second);
    // Gray-8 has one byte a pixel, so the last 20 bytes are the bottom row of the 20 pixel wide
    // layer.
    EXPECT_EQ(Hex(Bytes(after.end() - 20, after.end())), Hex(Bytes(small.end() - 20, small.end())));
}

} // namespace
