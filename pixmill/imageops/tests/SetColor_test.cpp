/*
 * Runs setColor command lines and checks the back colour, fore colour and transparency flag they
 * leave on a raster. A table covers palette, RGB-24, RGB-16 and RGB-15 rasters, with expected
 * colours written as raw pixel values of the raster's own type. Separate tests cover the refusal
 * of Popular on CMYK and the counter limit of PopularPixelValue, which is called directly.
 */
#include "pixmill/imageops/SetColor.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/ImagePal.h"

#include <gtest/gtest.h>

using namespace opstest;

namespace {

// A Pal-8 raster of four entries: black, red, green, blue; pixels 1 1 1 2 3 (red the most).
Raster* Palette8()
{
    Raster* raster = NewRaster(5, 1, kRasterTypePal8, {1, 1, 1, 2, 3});
    // The palette that came with the raster is freed first, as the four-entry one takes over its
    // pointer.
    ImagePalFree(&raster->palette);
    EXPECT_EQ(ImagePalCreate(&raster->palette, 4), kErrNone);
    // Entries are stored red, green, blue, so entry 1 is pure red and the nearest match for
    // 0xF01010.
    const uint8_t entries[] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::memcpy(raster->palette->entries, entries, sizeof entries);
    raster->backColor = 0;
    raster->foreColor = 3;
    return raster;
}

TEST(SetColor, EdgeCases)
{
    struct Case {
        const char* what;
        RasterType type; // Pal-8 is the raster above; others 5 × 1 of the colours below
        const wchar_t* line;
        // Expected values are raw pixels: 0xFF0000 in RGB-15 is 31 << 10 = 0x7C00, index 0x12345
        // keeps its low 16 bits as 0x2345, and on Pal-8 the values are entry numbers.
        uint64_t back, fore;
        // The flag needs an exact palette entry when a colour is given: 0x00FE00 still picks entry
        // 2 as the nearest, but clears the flag.
        bool transparent;
    } cases[] = {
        {"BackColor on RGB-24", kRasterTypeRGB24, L"setColor(BackColor=0xFF0000)", 0xFF0000, 0xFFFFFF, false},
        {"BackColor on Pal-8 takes the nearest entry", kRasterTypePal8, L"setColor(BackColor=0xF01010)", 1, 3, false},
        {"BackIndex on Pal-8 is raw", kRasterTypePal8, L"setColor(BackIndex=3 ForeIndex=0)", 3, 0, false},
        {"BackIndex is cut to the pixel", kRasterTypePal8, L"setColor(BackIndex=0x1FF)", 0xFF, 3, false},
        {"BackIndex on RGB-16", kRasterTypeRGB16, L"setColor(BackIndex=0x12345)", 0x2345, 0xFFFF, false},
        {"ForeColor on RGB-15", kRasterTypeRGB15, L"setColor(ForeColor=0xFF0000)", 0, 0x7C00, false},
        {"Transparency with an exact entry keeps the flag", kRasterTypePal8,
         L"setColor(BackColor=0x00FF00 Transparency=true)", 2, 3, true},
        {"Transparency without an exact entry clears the flag", kRasterTypePal8,
         L"setColor(BackColor=0x00FE00 Transparency=true)", 2, 3, false},
        {"Transparency alone sets the flag", kRasterTypeRGB24, L"setColor(Transparency=true)", 0, 0xFFFFFF, true},
        {"Popular alone goes to the back colour", kRasterTypePal8, L"setColor(Popular=true)", 1, 3, false},
        {"Popular with ForeIndex goes to the fore colour", kRasterTypePal8, L"setColor(Popular=true ForeIndex=0)", 0, 1,
         false},
        {"Popular with BackColor drops the colour", kRasterTypePal8, L"setColor(Popular=true BackColor=0x0000FF)", 1, 3,
         false},
        {"Popular Precise on Pal-8 answers in the raster's type", kRasterTypePal8,
         L"setColor(Popular=true Precise=true)", 1, 3, false},
        {"Popular on RGB-24 counts RGB-18 cells", kRasterTypeRGB24, L"setColor(Popular=true)", 0xFF0000, 0xFFFFFF,
         false},
        {"Popular Precise on RGB-24", kRasterTypeRGB24, L"setColor(Popular=true Precise=true)", 0xFE0101, 0xFFFFFF,
         false},
    };
    for (const Case& c : cases) {
        Raster* raster = nullptr;
        if (c.type == kRasterTypePal8) {
            raster = Palette8();
        } else {
            // Four bytes per pixel, blue first: two of 0xFE0101, then pure red, green and blue.
            // With six bits per channel, 254 and 255 both become 63 and 1 becomes 0, so three
            // pixels share the cell reported as 0xFF0000. Precise counts whole values, and
            // 0xFE0101 wins with two.
            raster = NewRaster(5, 1, kRasterTypeRGB24,
                               {1, 1, 254, 0, 1, 1, 254, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0});
            if (c.type != kRasterTypeRGB24) {
                PipeObj* held = raster;
                ASSERT_EQ(RunLine(&held, std::wstring(L"convert(RType=") +
                                             (c.type == kRasterTypeRGB16 ? L"RGB-16)" : L"RGB-15)")),
                          kErrNone);
                // The conversion may put another object into held, so the raster pointer is read
                // back from it.
                raster = static_cast<Raster*>(held);
            }
        }
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << c.what;
        ObjectPtr owned(held);
        // The checks read raster, not held, so setColor has to change the object in place.
        EXPECT_EQ(raster->backColor, c.back) << c.what;
        EXPECT_EQ(raster->foreColor, c.fore) << c.what;
        EXPECT_EQ((raster->flags & kPipeObjTransparentBack) != 0, c.transparent) << c.what;
    }
}

TEST(SetColor, PopularOnCmykIsRefusedWithItsMessage)
{
    Raster* raster = NewRaster(2, 2, kRasterTypeCMYK32);
    // An odd starting value shows that the refusal comes before BackColor=0 is stored.
    raster->backColor = 77;
    PipeObj* held = raster;
    std::wstring message;
    EXPECT_EQ(RunLine(&held, L"setColor(Popular=true BackColor=0)", &message), -1);
    ObjectPtr owned(held);
    EXPECT_EQ(message, L"The Popular option is not supported for CMYK rasters.");
    EXPECT_EQ(raster->backColor, 77u);
    // Without Popular, CMYK rasters take colours as they are.
    EXPECT_EQ(RunLine(&held, L"setColor(BackColor=0x11223344)"), kErrNone);
    EXPECT_EQ(raster->backColor, 0x11223344u);
}

TEST(SetColor, PopularPixelValueSaturatesAndPrefersTheLowestValue)
{
    // 70000 pixels of 9 and 65535 of 4: both counters stop at 65535, so 4 wins.
    Bytes pixels(70000 + 65535, 9);
    std::fill(pixels.begin() + 70000, pixels.end(), 4);
    Raster* raster = NewRaster(static_cast<int32_t>(pixels.size()), 1, kRasterTypeGray8, pixels);
    ObjectPtr owned(raster);
    uint64_t value = 0;
    ASSERT_EQ(PopularPixelValue(*raster, &value), kErrNone);
    EXPECT_EQ(value, 4u);
}

} // namespace
