/*
 * Checks gradient ramps both as 256-entry tables read directly and through the gradient command
 * run on small rasters. Mapped pixels are compared with the two ends of a preset's ramp; drawn
 * gradients are written out as text and must equal the output of a Python reference script
 * exactly. A raster is released to a plain pointer, handed to the command and owned again before
 * its pixels are read.
 */
#include "pixmill/imageops/Gradient.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace opstest;

namespace {

// Entries lie in memory as blue, green, red, alpha, so the bytes 19 00 E1 FF give 0xE10019; alpha
// is left out.
uint32_t Rgb(const std::array<uint8_t, 4>& entry) { return uint32_t{entry[2]} << 16 | entry[1] << 8 | entry[0]; }

TEST(Gradient, PresetsHoldTheirGivenEntries)
{
    // One row per preset, in preset order. The loop indexes it up to kGradientPresetCount, so a
    // new preset needs a row here too.
    const uint32_t firstAndLast[10][2] = {
        {0xE10019, 0x00601B}, {0x290A59, 0xFF7C00}, {0x0A00B2, 0xFFFB00}, {0x0B01B8, 0x0B02AA}, {0xFF6E02, 0xFF6E00},
        {0x6F156C, 0xFC7C00}, {0xF9E600, 0x002874}, {0x97461A, 0xEDD8CA}, {0x2989CC, 0xFFFEFE}, {0xFF0000, 0xFF0300}};
    for (int p = 0; p < kGradientPresetCount; ++p) {
        const GradientRamp ramp = GradientPreset(p, false);
        EXPECT_EQ(Rgb(ramp[0]), firstAndLast[p][0]) << p;
        EXPECT_EQ(Rgb(ramp[255]), firstAndLast[p][1]) << p;
        EXPECT_EQ(ramp[100][3], 255);
        const GradientRamp reversed = GradientPreset(p, true);
        EXPECT_EQ(reversed[0], ramp[255]);
        EXPECT_EQ(reversed[37], ramp[218]);
    }
    // Inner entries of two presets, and a value between two entries.
    EXPECT_EQ(Rgb(GradientPreset(2, false)[128]), 0xFF0000u);
    EXPECT_EQ(Rgb(GradientPreset(8, false)[160]), 0xD09500u);
    EXPECT_EQ(Rgb(GradientPreset(7, false)[224]), 0x79402Au);
    EXPECT_EQ(Rgb(GradientPreset(9, false)[16]), 0xFF0070u); // halfway from FF0000 to FF00E0
}

TEST(Gradient, TwoColourRamps)
{
    // The end whose flag is false turns transparent and lends no colour: the last entry is still
    // white, although black was given, and only its alpha drops to 0.
    const GradientRamp white = GradientBetween(0xFFFFFF, true, 0, false, false);
    EXPECT_EQ(white[0], (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(white[255], (std::array<uint8_t, 4>{255, 255, 255, 0}));
    const GradientRamp grey = GradientBetween(0, true, 0xFFFFFF, true, true);
    EXPECT_EQ(grey[0][1], 255);
    // The last argument reversed the ramp, so entry 200 holds 255 - 200 = 55.
    EXPECT_EQ(grey[200][1], 55);
}

TEST(Gradient, DefaultMapsGreyThroughRedGreen)
{
    ObjectPtr owner(NewRaster(2, 1, kRasterTypeRGB24, {0, 0, 0, 0, 255, 255, 255, 0}));
    // The command works through the address of the pointer and may leave another object there, so
    // ownership is given up before the call and taken back from whatever target holds afterwards.
    PipeObj* target = owner.release();
    ASSERT_EQ(RunLine(&target, L"gradient()"), kErrNone);
    owner.reset(target);
    auto* raster = static_cast<Raster*>(target);
    EXPECT_EQ(Bytes(raster->pixelAddress(0, 0), raster->pixelAddress(0, 0) + 3), (Bytes{0x19, 0x00, 0xE1}));
    EXPECT_EQ(Bytes(raster->pixelAddress(1, 0), raster->pixelAddress(1, 0) + 3), (Bytes{0x1B, 0x60, 0x00}));
    EXPECT_EQ(RunLine(&target, L"gradient(Color1=0xFF0000 Gradient=Copper)"), kErrParametersClash);
}

TEST(Gradient, DrawnGradientsMatchTheReference)
{
    struct Case {
        int width, height, style, angle, scale;
    } cases[] = {
        {200, 100, 0, 0, 100}, {200, 100, 0, 30, 100}, {61, 90, 0, 135, 70}, {64, 48, 1, 0, 100},
        {64, 48, 2, 45, 100},  {64, 48, 3, 200, 150},  {64, 48, 4, 10, 50},  {33, 71, 0, 270, 100},
    };
    for (const Case& c : cases) {
        ObjectPtr owner(NewRaster(c.width, c.height, kRasterTypeRGBA32));
        auto* raster = static_cast<Raster*>(owner.get());
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                raster->pixelAddress(x, y)[3] = 255;
        PipeObj* target = owner.release();
        // The command gets the style by name and the script by number, so this order has to match
        // the script's numbering.
        const wchar_t* styles[] = {L"Linear", L"Radial", L"Angle", L"Reflected", L"Diamond"};
        std::wstringstream line;
        line << L"gradient(Adjust=false Color1=0x000000 Color2=0xFFFFFF Style=" << styles[c.style] << L" Angle="
             << c.angle << L" Scale=" << c.scale << L")";
        std::wstring message;
        ASSERT_EQ(RunLine(&target, line.str(), &message), kErrNone) << std::string(message.begin(), message.end());
        owner.reset(target);
        // A black to white ramp gives the three colours one value, so byte 0 of each pixel is
        // enough to compare.
        std::ostringstream got;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                got << (x || y ? " " : "") << int(raster->pixelAddress(x, y)[0]);
        int status = 0;
        std::ostringstream input;
        input << c.width << " " << c.height << " " << c.style << " " << c.angle << " " << c.scale;
        std::string expected = RunReference(GRADIENT_REFERENCE, input.str(), &status);
        ASSERT_EQ(status, 0) << expected;
        EXPECT_EQ(got.str() + "\n", expected) << input.str();
    }
}

} // namespace
