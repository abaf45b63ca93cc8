/*
 * Checks the drop shadow, glow and shadow effect commands, along with the blur and dilation
 * helpers beneath them. Whole commands are compared byte for byte with the output of a separate
 * reference program, which gets one text line per case and answers in the same order. Smaller
 * tests pin canvas growth, the source of the colour, and refusals that leave the pixels alone.
 * BoxBlurAlpha and DilateShapeMask are compared with slow, direct calculations written out here.
 */
#include "pixmill/imageops/DropShadow.h"
#include "pixmill/imageops/Glow.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace opstest;

namespace {

// A soft-edged blob on transparency, with a few half-transparent pixels inside.
Bytes Blob(int32_t width, int32_t height)
{
    Bytes pixels;
    // The fixed seed makes two calls with the same size return the same bytes, which the tests
    // rely on when they build a blob again.
    Lcg random{5};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Offsets from the centre are doubled to stay in whole numbers. For 14 × 11, r2 is 77:
            // pixels with d2 below 38 form the core, those below 77 get alpha 90, and the rest are
            // transparent.
            const int dx = 2 * x - width, dy = 2 * y - height;
            const int d2 = dx * dx + dy * dy, r2 = width * height / 2;
            const uint8_t alpha = d2 < r2 / 2 ? (random.next() % 7 == 0 ? 128 : 255) : d2 < r2 ? 90 : 0;
            // A braced list is evaluated left to right, so the three random draws always fall on
            // the same channels.
            pixels.insert(pixels.end(), {random.next(), random.next(), random.next(), alpha});
        }
    return pixels;
}

Raster* Layer(int32_t width, int32_t height, const Bytes& pixels)
{
    Raster* raster = NewRaster(width, height, kRasterTypeRGBA32, pixels);
    raster->backColor = 0;
    return raster;
}

struct Result {
    int code;
    int32_t width, height;
    Bytes pixels;
};

// Takes ownership of held and deletes it on return, so the pixels are copied into the result
// first. The raster is searched for by type because held may also be an object that contains it.
Result RunCommand(PipeObj* held, const std::wstring& line)
{
    const int code = RunLine(&held, line);
    ObjectPtr owned(held);
    const auto* raster = static_cast<Raster*>(PipeObjFindByType(held, kPipeObjRaster));
    return {code, raster->width, raster->height, RawPixels(*raster)};
}

TEST(Shadows, ShadowsAndGlowsMatchTheReference)
{
    const int32_t w = 14, h = 11;
    const Bytes blob = Blob(w, h);
    const Bytes caster = Blob(9, 7);
    Raster* casterRaster = Layer(9, 7, caster);
    // Keeps the caster alive for the whole test, since the source text in several command lines
    // refers to it.
    ObjectPtr ownedCaster(casterRaster);
    const std::wstring source = L" Source=" + SourceOf(casterRaster);
    // The reference fields are operation, opacity and colour, then blur, Dx, Dy and canvas growth
    // for shadows, or blur, size, halo and canvas growth for glows. Enlarge alone grows the
    // canvas, but an explicit ResizeCanvas=false overrides it.
    struct Case {
        std::wstring line;
        std::string reference;
    } cases[] = {
        {L"dropShadow(Blur=0 Dx=5 Dy=5 ResizeCanvas=true Color=0x102030)", "dropshadow 255 102030 0 5 5 1"},
        {L"dropShadow(Blur=3 Dx=-5 Dy=0 ResizeCanvas=true Color=0xFF0000)", "dropshadow 255 FF0000 3 -5 0 1"},
        {L"dropShadow(Blur=8 Dx=10 Dy=10 ResizeCanvas=true Opacity=153 Color=0x000000)",
         "dropshadow 153 000000 8 10 10 1"},
        {L"dropShadow(Blur=2 Dx=3 Dy=-4 Color=0x00FF00)", "dropshadow 255 00FF00 2 3 -4 0"},
        {L"dropShadow(Blur=4 Dx=-2 Dy=-9 Enlarge=true Opacity=100 Color=0x123456)", "dropshadow 100 123456 4 -2 -9 1"},
        {L"dropShadow(Blur=4 Dx=2 Dy=2 Enlarge=true ResizeCanvas=false Color=0x123456)",
         "dropshadow 255 123456 4 2 2 0"},
        {L"glow(Size=5 ResizeCanvas=true Color=0xFF8000)", "glow 255 FF8000 0 5 0 1"},
        {L"glow(Size=6 Halo=3 Blur=2 ResizeCanvas=true Color=0x2040FF)", "glow 255 2040FF 2 6 3 1"},
        {L"glow(Size=3 Blur=1 Opacity=128 Color=0x00FFFF)", "glow 128 00FFFF 1 3 0 0"},
        {L"glow(Size=30 Blur=30 Enlarge=true Color=0x00FFFF)", "glow 255 00FFFF 30 30 0 1"},
    };
    // Fields here are angle, distance, size, spread, colour and opacity. The first row leaves most
    // of them out of the command and so pins the defaults 120, 5, 5, 0 and 255.
    const struct {
        std::wstring line;
        std::string reference;
    } effects[] = {
        {L"dropShadowEff(Color=0x400080" + source + L")", "120 5 5 0 400080 255"},
        {L"dropShadowEff(Color=0xFF0000 Angle=-45 Distance=3 Size=3 Spread=40 Opacity=200" + source + L")",
         "-45 3 3 40 FF0000 200"},
        {L"dropShadowEff(Color=0x00FF00 Angle=300 Distance=2 Size=2 Spread=100" + source + L")",
         "300 2 2 100 00FF00 255"},
        {L"dropShadowEff(Color=0x0000FF Size=0 Spread=50" + source + L")", "120 5 0 50 0000FF 255"},
    };
    std::string input;
    // Holds the plain cases first and the effects after them, in the order of the input lines; the
    // comparison below pairs them by position.
    std::vector<Result> results;
    for (const Case& c : cases) {
        results.push_back(RunCommand(Layer(w, h, blob), c.line));
        // The reference wants the size right after the operation, so the text is split and
        // rejoined: "glow 255 FF8000 0 5 0 1" becomes "glow 14 11 255 FF8000 0 5 0 1" and the
        // pixels.
        std::istringstream fields(c.reference);
        std::string op, opacity, colour, rest;
        fields >> op >> opacity >> colour;
        // What remains still begins with its space, which is why none is added between colour and
        // rest.
        std::getline(fields, rest);
        input += op + " " + std::to_string(w) + " " + std::to_string(h) + " " + opacity + " " + colour + rest + " " +
                 Hex(blob) + "\n";
    }
    for (const auto& e : effects) {
        results.push_back(RunCommand(Layer(w, h, blob), e.line));
        input += "shadoweff " + std::to_string(w) + " " + std::to_string(h) + " " + Hex(blob) + " 9 7 " + Hex(caster) +
                 " " + e.reference + "\n";
    }
    int status = 0;
    const std::string output = RunReference(SHADOW_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t n = 0; n < results.size(); ++n) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(results[n].code, kErrNone) << n;
        EXPECT_EQ(std::to_string(results[n].width) + " " + std::to_string(results[n].height) + " " +
                      Hex(results[n].pixels),
                  expected)
            << (n < std::size(cases) ? cases[n].reference : effects[n - std::size(cases)].reference);
    }
}

TEST(Shadows, CanvasGrowsAsTheOffsetsAndBlurSay)
{
    // Each side grows by the blur plus the offset towards it, and never by less than 0. With
    // Blur=3 Dx=-5 Dy=0 the left gains 8, the right nothing, the top and bottom 3 each, so 10 × 8
    // becomes 18 × 14.
    struct Case {
        const wchar_t* line;
        int32_t width, height;
    } cases[] = {
        {L"dropShadow(Blur=0 Dx=5 Dy=5 ResizeCanvas=true)", 15, 13},
        {L"dropShadow(Blur=3 Dx=-5 Dy=0 ResizeCanvas=true)", 18, 14},
        {L"dropShadow(Blur=8 Dx=10 Dy=10 ResizeCanvas=true)", 28, 26},
        {L"dropShadow(Blur=8 Dx=10 Dy=10)", 10, 8},
        {L"dropShadow(Blur=8 Dx=10 Dy=10 Enlarge=true ResizeCanvas=false)", 10, 8},
        {L"glow(Size=5 ResizeCanvas=true)", 20, 18},
        {L"glow(Size=5 Blur=2)", 10, 8},
    };
    for (const Case& c : cases) {
        PipeObj* media = nullptr;
        // The pointer starts out null, and adding the first layer creates the media object. 320
        // bytes of 255 are 10 × 8 opaque white pixels.
        ASSERT_EQ(MediaAddLayer(&media, Layer(10, 8, Bytes(320, 255))), kErrNone);
        // The canvas is set to the layer's size by hand, so that a later difference comes from the
        // command.
        media->width = 10;
        media->height = 8;
        const int code = RunLine(&media, c.line);
        ObjectPtr owned(media);
        EXPECT_EQ(code, kErrNone);
        const auto* layer = static_cast<Raster*>(PipeObjFindByType(media, kPipeObjRaster));
        EXPECT_EQ(layer->width, c.width);
        EXPECT_EQ(layer->height, c.height);
        EXPECT_EQ(media->width, c.width) << "the canvas follows the first layer";
        EXPECT_EQ(media->height, c.height);
        EXPECT_EQ(layer->rasterType, kRasterTypeRGBA32);
    }
}

TEST(Shadows, ColoursComeFromColorIndexOrTheForeColour)
{
    // A 4 × 4 opaque Pal-8 square; its glow of 1 pixel shows entry 2's colour beside it.
    Raster* pal = NewRaster(4, 4, kRasterTypePal8, Bytes(16, 1));
    ImagePalFree(&pal->palette);
    ASSERT_EQ(ImagePalCreate(&pal->palette, 3), kErrNone);
    const uint8_t entries[] = {0, 0, 0, 10, 20, 30, 200, 100, 50};
    std::memcpy(pal->palette->entries, entries, sizeof entries);
    // The fore colour is the square's own entry, so a glow that ignored Index=2 would show up in
    // the square's colour.
    pal->foreColor = 1;
    pal->backColor = 0;
    Result indexed = RunCommand(pal, L"glow(Size=1 ResizeCanvas=true Index=2)");
    ASSERT_EQ(indexed.code, kErrNone);
    EXPECT_EQ(indexed.width, 6);
    // The canvas is 6 wide, so byte 4 * 6 starts row 1. Its first pixel is glow, and the next one,
    // at 4 * 7, is the square's corner. Palette entries are red first, the output pixels blue
    // first.
    EXPECT_EQ(Bytes(indexed.pixels.begin() + 4 * 6 + 0, indexed.pixels.begin() + 4 * 6 + 4), (Bytes{50, 100, 200, 255}))
        << "left of the square, entry 2 (R 200 G 100 B 50)";
    EXPECT_EQ(Bytes(indexed.pixels.begin() + 4 * 7, indexed.pixels.begin() + 4 * 8), (Bytes{30, 20, 10, 255}));

    // Without Color and Index the shadow takes the layer's fore colour.
    Raster* layer = Layer(2, 1, {9, 9, 9, 255, 9, 9, 9, 255});
    layer->foreColor = 0x00ABCDEF;
    Result fore = RunCommand(layer, L"dropShadow(Dx=1 ResizeCanvas=true)");
    ASSERT_EQ(fore.code, kErrNone);
    // Dx=1 widens the layer to three pixels, and the one at byte 8 is shadow alone. Comparing up
    // to the end also shows that the default blur and Dy add nothing to the canvas.
    EXPECT_EQ(Bytes(fore.pixels.begin() + 8, fore.pixels.end()), (Bytes{0xEF, 0xCD, 0xAB, 255}));
}

TEST(Shadows, HostileParametersGiveCodes)
{
    // The huge offsets are refused because growing the canvas would need a size beyond 32 bits,
    // such as 2147483647 + 30. Blur 40 and glow size 31 lie above the limits, while 30 is accepted
    // for both in the reference cases.
    struct Case {
        const wchar_t* line;
        int code;
    } cases[] = {
        {L"dropShadow(Color=0xFF Index=3)", kErrParametersClash},
        {L"glow(Color=0xFF Index=3 Size=2)", kErrParametersClash},
        {L"dropShadow(Blur=40)", kErrParameterBad},
        {L"glow(Size=31)", kErrParameterBad},
        {L"dropShadow(Dx=2147483647 Blur=30 ResizeCanvas=true)", kErrParameterBad},
        {L"dropShadow(Dx=-2147483647 Dy=-2147483647 Blur=30 ResizeCanvas=true)", kErrParameterBad},
        {L"dropShadowEff()", kErrParameterMissing},
        {L"dropShadowEff(Source=0x1)", kErrParameterBad},
        {L"dropShadowEff(Size=251)", kErrParameterBad},
    };
    for (const Case& c : cases) {
        const Bytes start = Blob(6, 5);
        Result r = RunCommand(Layer(6, 5, start), c.line);
        EXPECT_EQ(r.code, c.code) << std::string(c.line, c.line + std::wcslen(c.line));
        EXPECT_EQ(r.pixels, start) << "nothing changes before the refusal";
    }
    // Huge shifts without a grown canvas leave the shadow off the layer.
    Result far = RunCommand(Layer(6, 5, Blob(6, 5)), L"dropShadow(Dx=2147483647 Dy=-2147483647 Blur=30 Color=0xFF)");
    // The same offsets pass here, as no canvas size has to be computed from them.
    EXPECT_EQ(far.code, kErrNone);
}

TEST(Shadows, BoxBlurAndDilationOnTheirOwn)
{
    Raster* mask = NewRaster(3, 1, kRasterTypeAlpha8, {0, 90, 255});
    ASSERT_EQ(BoxBlurAlpha(mask, 1), kErrNone);
    // The window is cut at the ends and divided by the pixels it really holds: (0 + 90) / 2 = 45,
    // 345 / 3 = 115 and (90 + 255) / 2 = 172, truncated.
    EXPECT_EQ(RawPixels(*mask), (Bytes{45, 115, 172}));
    ASSERT_EQ(BoxBlurAlpha(mask, 0), kErrNone);
    EXPECT_EQ(RawPixels(*mask), (Bytes{45, 115, 172}));
    DeletePipeObj(mask);

    // One inside pixel in a 7 × 1 line: 127 minus the distance up to the reach.
    Raster* line = NewRaster(7, 1, kRasterTypeAlpha8, {0, 0, 0, 200, 0, 0, 0});
    ASSERT_EQ(DilateShapeMask(line, 2), kErrNone);
    // Distances 1 and 2 give 126 and 125, distance 3 is past the reach, and the pixel itself keeps
    // 200 because that is larger than 127.
    EXPECT_EQ(RawPixels(*line), (Bytes{0, 125, 126, 200, 126, 125, 0}));
    EXPECT_EQ(DilateShapeMask(line, 31), kErrParameterBad);
    DeletePipeObj(line);
}

// The dilation as its definition says: a disc of 127 minus the truncated distance
// stamped on every edge pixel, each pixel keeping the largest value.
Bytes StampedDilation(const Bytes& mask, int32_t width, int32_t height, int reach)
{
    // Values from 128 count as inside. Stamped values stop at 127, so a stamp can never turn an
    // outside pixel into an inside one.
    auto inside = [&](int32_t x, int32_t y) { return mask[static_cast<size_t>(y * width + x)] >= 128; };
    Bytes out = mask;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Only neighbours within the image can make an edge. A shape that runs up to the
            // border has no edge there, and a mask with no outside pixels gets no stamps.
            const bool edge = inside(x, y) && ((x > 0 && !inside(x - 1, y)) || (x + 1 < width && !inside(x + 1, y)) ||
                                               (y > 0 && !inside(x, y - 1)) || (y + 1 < height && !inside(x, y + 1)));
            if (!edge)
                continue;
            for (int dy = -reach; dy <= reach; ++dy)
                for (int dx = -reach; dx <= reach; ++dx) {
                    const int32_t px = x + dx, py = y + dy;
                    // Truncating rounds the disc outwards: a diagonal step of 1.41 counts as 1, so
                    // reach 1 stamps the full 3 × 3 block, with 126 around the centre.
                    const int d = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
                    if (px < 0 || py < 0 || px >= width || py >= height || d > reach)
                        continue;
                    uint8_t& cell = out[static_cast<size_t>(py * width + px)];
                    cell = std::max<uint8_t>(cell, static_cast<uint8_t>(127 - d));
                }
        }
    return out;
}

// Rows and columns are blurred in parallel bands; the result is the window means.
TEST(Shadows, LargeMasksBlurInBandsAsLineByLine)
{
    const int32_t width = 211, height = 389;
    const int radius = 6;
    Bytes start(static_cast<size_t>(width) * height);
    Lcg random{3};
    for (uint8_t& v : start)
        v = random.next();
    // Expects an untouched copy of the line; if means were written back into it, later windows
    // would read blurred values.
    auto mean = [](const std::vector<int>& line, int32_t i, int r) {
        const auto n = static_cast<int32_t>(line.size());
        int sum = 0, count = 0;
        for (int32_t k = std::max(0, i - r); k <= std::min(n - 1, i + r); ++k, ++count)
            sum += line[static_cast<size_t>(k)];
        return sum / count;
    };
    // Rows are blurred first and columns work on those results. Each pass truncates, so swapping
    // the two could change some bytes.
    std::vector<int> expected(start.begin(), start.end());
    for (int32_t y = 0; y < height; ++y) {
        std::vector<int> row(expected.begin() + y * width, expected.begin() + (y + 1) * width);
        for (int32_t x = 0; x < width; ++x)
            expected[static_cast<size_t>(y * width + x)] = mean(row, x, radius);
    }
    for (int32_t x = 0; x < width; ++x) {
        std::vector<int> column;
        for (int32_t y = 0; y < height; ++y)
            column.push_back(expected[static_cast<size_t>(y * width + x)]);
        for (int32_t y = 0; y < height; ++y)
            expected[static_cast<size_t>(y * width + x)] = mean(column, y, radius);
    }
    Raster* mask = NewRaster(width, height, kRasterTypeAlpha8, start);
    ASSERT_EQ(BoxBlurAlpha(mask, radius), kErrNone);
    const Bytes out = RawPixels(*mask);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], expected[i]) << i;
    DeletePipeObj(mask);
}

TEST(Shadows, DilationEqualsStampingTheDiscOnEveryEdgePixel)
{
    // The odd shapes cover lines one pixel wide or high, the largest reach used, 30, and a mask
    // with nothing inside, which has to come back unchanged. Reach 0 changes nothing either, since
    // it stamps 127 on pixels that already hold 128 or more.
    struct Case {
        int32_t width, height;
        int reach;
        int insideShare; // out of 16: how much of the random mask is inside
    } cases[] = {
        {23, 17, 0, 8},   {23, 17, 1, 8}, {23, 17, 4, 2}, {40, 9, 7, 1},   {31, 33, 30, 1},
        {64, 48, 12, 14}, {1, 20, 5, 4},  {20, 1, 5, 4},  {50, 50, 30, 0},
    };
    for (const Case& c : cases) {
        Bytes start(static_cast<size_t>(c.width * c.height));
        // Seeding from the case's own numbers gives the same mask on every run, whatever the order
        // of the cases.
        Lcg random{static_cast<uint32_t>(c.width * 7 + c.reach)};
        // One draw decides inside or outside and a second picks the value, so inside pixels span
        // 128 to 255 and outside ones 0 to 127. The soft outside values test that the larger of
        // stamp and pixel is kept.
        for (uint8_t& v : start)
            v = random.next() % 16 < c.insideShare ? static_cast<uint8_t>(128 + random.next() % 128)
                                                   : static_cast<uint8_t>(random.next() % 128);
        Raster* mask = NewRaster(c.width, c.height, kRasterTypeAlpha8, start);
        ASSERT_EQ(DilateShapeMask(mask, c.reach), kErrNone);
        EXPECT_EQ(Hex(RawPixels(*mask)), Hex(StampedDilation(start, c.width, c.height, c.reach)))
            << c.width << "x" << c.height << " reach " << c.reach;
        DeletePipeObj(mask);
    }
}

} // namespace
