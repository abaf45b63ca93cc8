/*
 * Runs the convert command as text lines and compares the resulting raw pixel bytes with a
 * reference script or with bytes worked out by hand. The two reference tests gather each result as
 * hex while writing one input line per case, run the script once for the whole batch and then pair
 * output lines with cases by position, so both loops must keep the same order. RunLine receives
 * the address of the object pointer, so the picture to inspect is the one the pointer holds after
 * the call.
 */
#include "pixmill/imageops/Convert.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace opstest;

namespace {

constexpr int32_t kW = 23, kH = 9;
// The source's back colour (B, G, R, A as stored) and a colour beside it that every 16-bit
// type quantises to the same value.
const Bytes kBack = {0x40, 0x80, 0xC0, 0x00};
// Dropping the low three bits of blue, green and red gives 8, 16 and 24 for this colour and for
// kBack alike, so the two differ at full depth and coincide at five bits a channel.
const Bytes kNearBack = {0x41, 0x81, 0xC1, 0xFF};

// Random RGBA-32 pixels with runs of the back colour and of its neighbour.
Bytes Source()
{
    Bytes pixels(static_cast<size_t>(kW) * kH * 4);
    Lcg random{7};
    for (uint8_t& b : pixels)
        b = random.next();
    // Back-colour pixels fall at 0, 5, 10 and so on, which puts them at changing columns from row
    // to row.
    for (size_t p = 0; p < static_cast<size_t>(kW) * kH; p += 5)
        std::copy(kBack.begin(), kBack.end(), pixels.begin() + 4 * p);
    // Neighbour pixels fall at 2, 9, 16 and so on. Pixel 30 belongs to both series, and there the
    // neighbour wins because this loop runs second.
    for (size_t p = 2; p < static_cast<size_t>(kW) * kH; p += 7)
        std::copy(kNearBack.begin(), kNearBack.end(), pixels.begin() + 4 * p);
    return pixels;
}

TEST(Convert, MatchesTheReferenceForEveryTargetDitherAndBackgroundRule)
{
    struct Case {
        const wchar_t* type;
        const char* name;
        int dither;
        bool preserve;
    };
    // Five fixed rows here and 3 types x 3 dithers x 2 rules below make 23 cases.
    std::vector<Case> cases = {
        {L"RGB-24", "RGB-24", 0, false}, {L"RGBA-32", "RGBA-32", 0, false},
        {L"Gray-8", "Gray-8", 0, false}, {L"RGB-24", "RGB-24", 5, false}, // only 16-bit targets dither
        {L"Gray-8", "Gray-8", 10, true},
    };
    // The explicit std::pair in the first element sets the element type that the plain braced
    // pairs after it take.
    for (auto [type, name] : {std::pair{L"RGB-15", "RGB-15"}, {L"RGB-16", "RGB-16"}, {L"RGBA-16", "RGBA-16"}})
        for (int dither : {0, 5, 10})
            for (bool preserve : {false, true})
                cases.push_back({type, name, dither, preserve});
    const Bytes source = Source();
    std::string input;
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        Raster* raster = NewRaster(kW, kH, kRasterTypeRGBA32, source);
        // Copying the four bytes keeps the stored B, G, R, A order, and it must happen before the
        // command runs because PreserveBackground works from this colour.
        std::memcpy(&raster->backColor, kBack.data(), 4);
        PipeObj* held = raster;
        std::wstring line = std::wstring(L"convert(RType=") + c.type + L" Dither=" + std::to_wstring(c.dither) +
                            (c.preserve ? L" PreserveBackground=true)" : L")");
        ASSERT_EQ(RunLine(&held, line), kErrNone) << c.name;
        ObjectPtr owned(held);
        auto* made = static_cast<Raster*>(held);
        EXPECT_EQ(made->rasterType, RasterTypeByName(c.type).type) << c.name;
        ours.push_back(Hex(RawPixels(*made)));
        // One line reads, for example, "convert RGB-15 5 1 23 9" followed by the source and the
        // back colour in hex. The back colour is sent even when the rule is off.
        input += std::string("convert ") + c.name + " " + std::to_string(c.dither) + " " + (c.preserve ? "1" : "0") +
                 " " + std::to_string(kW) + " " + std::to_string(kH) + " " + Hex(source) + " " + Hex(kBack) + "\n";
    }
    int status = 0;
    std::string output = RunReference(CONVERT_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t n = 0; n < cases.size(); ++n) {
        std::string expected;
        // Stopping at a missing line keeps a short reference output from being compared as empty
        // text.
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(ours[n], expected) << cases[n].name << " dither " << cases[n].dither << " preserve "
                                     << cases[n].preserve;
    }
}

TEST(Convert, CmykTargetsMatchTheReference)
{
    // Sources in the CMYK model, and the pixels they give in the working form CMYKA-40.
    Bytes inks(static_cast<size_t>(kW) * kH * 5);
    Lcg random{9};
    for (uint8_t& b : inks)
        b = random.next();
    // The CMYK-32 source is the same ink data without every fifth byte: 207 pixels shrink from
    // 1035 to 828 bytes.
    Bytes four;
    for (size_t i = 0; i < inks.size(); i += 5)
        four.insert(four.end(), inks.begin() + static_cast<ptrdiff_t>(i), inks.begin() + static_cast<ptrdiff_t>(i) + 4);
    Bytes fourWorking;
    // The reference reads five bytes per pixel, so the four-ink source is given to it with an
    // opaque alpha of 255 added.
    for (size_t i = 0; i < four.size(); i += 4) {
        fourWorking.insert(fourWorking.end(), four.begin() + static_cast<ptrdiff_t>(i),
                           four.begin() + static_cast<ptrdiff_t>(i) + 4);
        fourWorking.push_back(255);
    }
    // The raster is built from pixels while the reference is fed working. They differ in the
    // CMYK-32 case, where the stored form lacks the alpha byte.
    struct Case {
        RasterType from;
        const Bytes* pixels;
        const Bytes* working;
        const wchar_t* type;
        const char* name;
    } cases[] = {
        {kRasterTypeCMYKA40, &inks, &inks, L"CMYK-32", "CMYK-32"},
        {kRasterTypeCMYK32, &four, &fourWorking, L"CMYKA-40", "CMYKA-40"},
        {kRasterTypeCMYKA40, &inks, &inks, L"CMYKA-40", "CMYKA-40"},
    };
    std::string input;
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(kW, kH, c.from, *c.pixels);
        ASSERT_EQ(RunLine(&held, std::wstring(L"convert(RType=") + c.type + L" Dither=10)"), kErrNone) << c.name;
        ObjectPtr owned(held);
        ours.push_back(Hex(RawPixels(*static_cast<Raster*>(held))));
        input += std::string("convert ") + c.name + " 10 0 " + std::to_string(kW) + " " + std::to_string(kH) + " " +
                 Hex(*c.working) + " 0000000000\n";
    }
    int status = 0;
    std::string output = RunReference(CONVERT_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t n = 0; n < std::size(cases); ++n) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(ours[n], expected) << cases[n].name;
    }
}

TEST(Convert, BackgroundRuleMovesOnlyNonKeyPixelsOffTheBackValue)
{
    // Without the rule the neighbour lands on the back value; with it, one blue step off.
    Bytes pixels = {kBack[0], kBack[1], kBack[2], 255, kNearBack[0], kNearBack[1], kNearBack[2], 255};
    // Pixel 0 carries the exact back colour and pixel 1 its neighbour, so one 2 x 1 picture shows
    // both sides of the rule.
    for (bool preserve : {false, true}) {
        Raster* raster = NewRaster(2, 1, kRasterTypeRGBA32, pixels);
        std::memcpy(&raster->backColor, kBack.data(), 4);
        PipeObj* held = raster;
        ASSERT_EQ(
            RunLine(&held, preserve ? L"convert(RType=RGB-15 PreserveBackground=true)" : L"convert(RType=RGB-15)"),
            kErrNone);
        ObjectPtr owned(held);
        auto* made = static_cast<Raster*>(held);
        uint16_t key, other;
        std::memcpy(&key, made->pixelAddress(0, 0), 2);
        std::memcpy(&other, made->pixelAddress(1, 0), 2);
        // The back colour is converted along with the pixels, so it can be compared with them as a
        // 16-bit value. Blue sits in the lowest bits, hence one blue step, 8 to 7, lowers the
        // whole value by 1.
        EXPECT_EQ(key, made->backColor);
        EXPECT_EQ(other, preserve ? made->backColor - 1 : made->backColor) << preserve;
    }
}

TEST(Convert, RefusesMixingCmykWithOtherModels)
{
    struct Case {
        RasterType from;
        const wchar_t* line;
        int code;
        RasterType result;
    } cases[] = {
        {kRasterTypeCMYK32, L"convert(RType=RGB-24)", kErrMixedColorSpaces, kRasterTypeCMYK32},
        {kRasterTypeRGB24, L"convert(RType=CMYK-32)", kErrMixedColorSpaces, kRasterTypeRGB24},
        {kRasterTypeCMYK32, L"convert(RType=CMYKA-40)", kErrNone, kRasterTypeCMYKA40},
        {kRasterTypeRGB24, L"convert(RType=Pal-8)", kErrParameterBad, kRasterTypeRGB24},
        {kRasterTypeRGB24, L"convert(RType=HSV-24)", kErrParameterBad, kRasterTypeRGB24},
        {kRasterTypeRGB24, L"convert()", kErrParameterMissing, kRasterTypeRGB24},
        {kRasterTypeRGB24, L"convert(RType=RGB-15 Dither=11)", kErrParameterBad, kRasterTypeRGB24},
    };
    for (const Case& c : cases) {
        // Both source types store four bytes per pixel, so 24 bytes fill the 3 x 2 picture in
        // either case.
        Bytes pixels(4 * 3 * 2, 0x5A);
        PipeObj* held = NewRaster(3, 2, c.from, pixels);
        EXPECT_EQ(RunLine(&held, c.line), c.code);
        ObjectPtr owned(held);
        EXPECT_EQ(static_cast<Raster*>(held)->rasterType, c.result);
        // After a refusal the pointer still holds a picture of the source type. The pixel check
        // below fits the CMYK-32 to CMYKA-40 row; another accepted row would need its own expected
        // bytes.
        if (c.code != kErrNone)
            continue;
        Bytes expected; // the inks stay, alpha becomes opaque
        for (int p = 0; p < 6; ++p)
            expected.insert(expected.end(), {0x5A, 0x5A, 0x5A, 0x5A, 0xFF});
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), expected);
    }
}

TEST(Convert, EveryLayerIsConvertedWhateverTheSelection)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 2, 1), kErrNone);
    PipeObj* held = media;
    ObjectPtr owned(held);
    ASSERT_EQ(media->appendLayer(NewRaster(2, 1, kRasterTypeRGBA32, {1, 2, 3, 4, 5, 6, 7, 8})), kErrNone);
    ASSERT_EQ(media->appendLayer(NewRaster(2, 1, kRasterTypeGray8, {9, 10})), kErrNone);
    ASSERT_EQ(RunLine(&held, L"convert(RType=RGB-24 Layer=1)"), kErrNone);
    // The owner was set up before the command ran, so the command must leave the same media object
    // in place.
    ASSERT_EQ(held, media);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(static_cast<Raster*>(media->layer(i))->rasterType, kRasterTypeRGB24) << i;
    // Grey 9 and 10 spread over three channels, and the fourth byte of an RGB-24 pixel is 0.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(media->layer(1))), (Bytes{9, 9, 9, 0, 10, 10, 10, 0}));
}

} // namespace
