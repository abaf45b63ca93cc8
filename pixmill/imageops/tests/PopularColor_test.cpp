/*
 * Checks the most frequent colour of a raster in both modes: the exact colour with Precise=true,
 * and otherwise the fullest RGB-16 cell widened back to eight bits a channel. The PopularColor
 * helper calls the command's declare, validate and execute steps itself on a raster that the test
 * keeps. The main test saves its picture as BMP so that ImageMagick can count the same pixels,
 * then compares the top of that histogram with the command's answer. The second test covers
 * colours without a close rival, an empty raster and a missing picture.
 */
#include "pixmill/imageops/PopularColor.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"
#include "pixmill/media/model/ParamSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace opstest;

namespace {

// Runs getPopularColor on the raster; the code and the colour it answered.
int PopularColor(Raster* raster, const wchar_t* parameters, int* colour)
{
    // The parameter text goes in when the context is created, the declaration gives it its
    // meaning, and validation follows before the command reads any value. Keep that order:
    // execution here has no other check in front of it.
    PipeContext* raw = nullptr;
    EXPECT_EQ(PipeContextCreate(&raw, parameters), kErrNone);
    PipeContextPtr context(raw);
    context->target = raster;
    EXPECT_EQ(DeclareGetPopularColorParams(0, context.get()), kErrNone);
    EXPECT_EQ(context->params->validate(nullptr, nullptr), kErrNone);
    int code = ExecuteGetPopularColor(0, context.get());
    context->target = nullptr;
    // The return type is only demanded of a successful run; a failing one may leave it unset.
    EXPECT_TRUE(code != kErrNone || PipeContextReturnedIs(context.get(), L"int"));
    *colour = context->returnValue.integer;
    return code;
}

// Writes count pixels in the order B, G, R from byte offset at, and moves at past them so that the
// next call continues where this one ended. The fourth byte keeps its old value. The caller sees
// to it that the buffer is long enough.
void Fill(Bytes& pixels, size_t& at, uint8_t r, uint8_t g, uint8_t b, int count)
{
    for (int i = 0; i < count; ++i, at += 4) {
        pixels[at] = b;
        pixels[at + 1] = g;
        pixels[at + 2] = r;
    }
}

class PopularColorTest : public bmptest::BmpFolderTest {
protected:
    // An override replaces the base SetUp, so the base version has to be called by hand, and it
    // goes first.
    void SetUp() override
    {
        BmpFolderTest::SetUp();
        opstest::StartImageOps();
    }
};

TEST_F(PopularColorTest, PreciseAnswerIsImageMagicksMostFrequentColour)
{
    // 40 × 40: one RGB-16 cell holds 300 + 100 pixels of two colours, a single colour of
    // 250 pixels holds another cell, and the rest is noise.
    constexpr int32_t kW = 40, kH = 40;
    // Noise covers all 1600 pixels first; the three fills then overwrite the first 650, leaving
    // 950 noisy ones.
    Bytes pixels(static_cast<size_t>(kW) * kH * 4, 0);
    Lcg random{11};
    for (uint8_t& b : pixels)
        b = random.next();
    size_t at = 0;
    // (200, 100, 48) and (203, 101, 50) share a cell, since 200 >> 3 and 203 >> 3 are both 25, 100
    // >> 2 and 101 >> 2 are both 25, and 48 >> 3 and 50 >> 3 are both 6. The cell holds 400 pixels
    // against 250 for the third colour, yet its most frequent single colour has 300.
    Fill(pixels, at, 200, 100, 48, 300);
    Fill(pixels, at, 203, 101, 50, 100);
    Fill(pixels, at, 10, 200, 30, 250);
    Raster* raster = NewRaster(kW, kH, kRasterTypeRGB24, pixels);
    PipeObj* held = raster;
    ObjectPtr owned(held);
    ASSERT_EQ(RunLine(&held, L"save(Name=popular.bmp)"), kErrNone);
    int status = 0;
    std::string histogram =
        Shell(std::string(bmptest::kConvert) + " '" + Native("popular.bmp") + "' -format %c histogram:info:", &status);
    ASSERT_EQ(status, 0);
    // Lines "   300: (200,100, 48) #C86430 srgb(...)": the largest count first.
    std::vector<std::pair<long, std::string>> lines;
    std::istringstream in(histogram);
    for (std::string line; std::getline(in, line);) {
        // stol skips the leading blanks and stops at the colon, which yields the count; the six
        // digits after the hash are the colour. Lines without a hash are passed over.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            lines.emplace_back(std::stol(line), line.substr(hash + 1, 6));
    }
    ASSERT_FALSE(lines.empty());
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Confirms the premise of the test: no noise pixel has added to the 300, and no other colour
    // beats them.
    ASSERT_EQ(lines[0].first, 300);
    int colour = 0;
    ASSERT_EQ(PopularColor(raster, L"Precise=true", &colour), kErrNone);
    EXPECT_EQ(colour, std::stoi(lines[0].second, nullptr, 16));
    // Without Precise: the cell (25, 25, 6) widened as the RGB-16 converter widens it.
    ASSERT_EQ(PopularColor(raster, L"", &colour), kErrNone);
    // Repeating the high bits gives these bytes: 25 << 3 | 25 >> 2 = 206, 25 << 2 | 25 >> 4 = 101
    // and 6 << 3 | 6 >> 2 = 49. No pixel placed by Fill has that colour, so this mode answers with
    // a cell and not with a pixel.
    EXPECT_EQ(colour, 206 << 16 | 101 << 8 | 49);
}

TEST_F(PopularColorTest, EdgeCases)
{
    // Half pure red, half greens that vary a little (each its own RGB-16 cell).
    Bytes pixels;
    for (int i = 0; i < 64; ++i)
        pixels.insert(pixels.end(), {0, 0, 255, 0});
    // Green climbs from 100 to 224 in steps of 4, one step of a six-bit channel, and red is 0 or
    // 8, one step of a five-bit channel. That makes 64 cells of one pixel each against 64 equal
    // reds.
    for (int i = 0; i < 64; ++i)
        pixels.insert(pixels.end(),
                      {0, static_cast<uint8_t>(100 + 4 * (i % 32)), static_cast<uint8_t>(8 * (i / 32)), 0});
    Raster* raster = NewRaster(16, 8, kRasterTypeRGB24, pixels);
    ObjectPtr owned(raster);
    int colour = 0;
    ASSERT_EQ(PopularColor(raster, L"Precise=true", &colour), kErrNone);
    EXPECT_EQ(colour, 0xFF0000);
    // Full red survives the trip through RGB-16, since 31 widens to 255, so both modes agree here.
    ASSERT_EQ(PopularColor(raster, L"", &colour), kErrNone);
    EXPECT_EQ(colour, 0xFF0000);
    Raster* empty = NewRaster(0, 0, kRasterTypeRGB24);
    ObjectPtr emptyOwned(empty);
    // No pixels is not an error: the answer is black. colour still held 0xFF0000, so the 0 must
    // come from this call.
    ASSERT_EQ(PopularColor(empty, L"Precise=true", &colour), kErrNone);
    EXPECT_EQ(colour, 0);
    PipeObj* nothing = nullptr;
    EXPECT_EQ(RunLine(&nothing, L"getPopularColor()"), kErrNoMedia);
}

} // namespace
