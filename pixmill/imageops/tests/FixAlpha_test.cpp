/*
 * Checks the fixAlpha command on pixel bytes and on its registration. Two tests build a raster,
 * run the command line on it through a pointer the command may redirect, and only then take
 * ownership of the result and read it. The third looks commands up by name and compares their
 * flags.
 */
#include "pixmill/imageops/FixAlpha.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"

#include <gtest/gtest.h>

using namespace opstest;

namespace {

TEST(FixAlpha, PremultipliesEveryValueByEveryAlpha)
{
    // Row a holds alpha a; column c holds the values c, 255 - c and c ^ 0x55.
    Bytes pixels;
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c)
            pixels.insert(pixels.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c),
                                         static_cast<uint8_t>(c ^ 0x55), static_cast<uint8_t>(a)});
    PipeObj* held = NewRaster(256, 256, kRasterTypeRGBA32, pixels);
    ASSERT_EQ(RunLine(&held, L"fixAlpha()"), kErrNone);
    ObjectPtr owned(held);
    Bytes ours = RawPixels(*static_cast<Raster*>(held));
    size_t wrong = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        const unsigned a = pixels[i + 3];
        // Integer division cuts the fraction off: 3 at alpha 128 is 384 / 255 = 1, where rounding
        // would give 2.
        for (size_t k = 0; k < 3; ++k)
            wrong += ours[i + k] != pixels[i + k] * a / 255;
        wrong += ours[i + 3] != a;
    }
    EXPECT_EQ(wrong, 0u);
    // Row 128, column 200 worked by hand: 200 * 128 / 255 = 100, with alpha left at 128.
    EXPECT_EQ((Bytes{ours[4 * (128 * 256 + 200)], ours[4 * (128 * 256 + 200) + 3]}), (Bytes{100, 128}));
}

TEST(FixAlpha, OtherTypesBecomeRgba32ReadWithTheirAlpha)
{
    Bytes pixels = {200, 100, 50, 0, 1, 2, 3, 0};
    for (bool transparent : {false, true}) {
        Raster* raster = NewRaster(2, 1, kRasterTypeRGB24, pixels);
        // The low byte is stored first, so 0x030201 equals the bytes 1, 2, 3. With the transparent
        // flag set that pixel reads as alpha 0 and premultiplies to 0.
        raster->backColor = 0x030201; // the second pixel
        if (transparent)
            raster->flags |= kPipeObjTransparentBack;
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, L"fixAlpha()"), kErrNone);
        ObjectPtr owned(held);
        ASSERT_EQ(static_cast<Raster*>(held)->rasterType, kRasterTypeRGBA32);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)),
                  transparent ? (Bytes{200, 100, 50, 255, 0, 0, 0, 0}) : (Bytes{200, 100, 50, 255, 1, 2, 3, 255}));
    }
}

TEST(FixAlpha, IsUndocumentedAndRefusedOnCmyk)
{
    opstest::StartImageOps();
    const PipeCommandRecord* record = FindPipeCommand(L"fixAlpha");
    ASSERT_NE(record, nullptr);
    // The flags are compared as a whole, so an extra bit fails too.
    EXPECT_EQ(record->flags, kPipeCmdUndocumented | kPipeCmdRefusesCmyk);
    for (const wchar_t* name : {L"reduce", L"getPopularColor"})
        EXPECT_EQ(FindPipeCommand(name)->flags, kPipeCmdRefusesCmyk);
    for (const wchar_t* name : {L"exportGun", L"importGun"})
        EXPECT_EQ(FindPipeCommand(name)->flags, kPipeCmdUndocumented);
    for (const wchar_t* name : {L"convert", L"exportChannel", L"importChannel", L"setColor"})
        EXPECT_EQ(FindPipeCommand(name)->flags, 0u);
}

} // namespace
