/*
 * Tests taking one channel out of a raster as a Gray-8 image and writing such an image back. An
 * export replaces the raster in the pipe with the grey one. An import finds its grey source
 * through text in the command line, so that source must stay alive until the command has run.
 * Round trips on random pixels show that the two commands agree, and tables of small cases pin
 * byte order, result types and error codes.
 */
#include "pixmill/imageops/Channels.h"
#include "pixmill/imageops/Convert.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

using namespace opstest;

namespace {

constexpr int32_t kW = 7, kH = 5;

// Fills every byte, so it suits types whose bytes all carry samples, as RGBA-32 and CMYKA-40 do
// here. For RGBA-32 that is 7 * 5 * 4 = 140 bytes.
Bytes Random(RasterType type, uint32_t seed)
{
    Bytes out(static_cast<size_t>(kW) * kH * RasterTypeInfoByIndex(type).bytesPerPixel);
    Lcg random{seed};
    for (uint8_t& b : out)
        b = random.next();
    return out;
}

// Exports the channel of a copy of the raster, then imports it back into the raster.
Raster* RoundTrip(Raster* raster, const std::wstring& channel)
{
    // The export uses up its object, and the import still needs the full raster, hence the copy.
    PipeObj* copy = raster->clone(0);
    EXPECT_EQ(RunLine(&copy, L"exportChannel(Channel=" + channel + L")"), kErrNone);
    // Keeps the grey image alive until the import below has read it. The raster itself passes
    // through held to the caller, who frees the result.
    ObjectPtr grey(copy);
    EXPECT_EQ(static_cast<Raster*>(copy)->rasterType, kRasterTypeGray8);
    PipeObj* held = raster;
    EXPECT_EQ(RunLine(&held, L"importChannel(Channel=" + channel + L" source=" + SourceOf(copy) + L")"), kErrNone);
    return static_cast<Raster*>(held);
}

// The raster through the form and back: what any channel of the form gives back.
Bytes ThroughForm(Raster* raster, RasterType form)
{
    // Going to HSV-24 or HLS-24 and back rounds to whole bytes, so colours can shift a little. The
    // same two conversions without any channel work give the bytes to expect. ConvertPlain takes
    // the target first and the source second.
    Raster* inForm = nullptr;
    EXPECT_EQ(RasterNewFrom(&inForm, raster, 0, 0, form), kErrNone);
    EXPECT_EQ(ConvertPlain(*inForm, *raster), kErrNone);
    Raster* back = nullptr;
    EXPECT_EQ(RasterNewFrom(&back, raster, 0, 0, raster->rasterType), kErrNone);
    EXPECT_EQ(ConvertPlain(*back, *inForm), kErrNone);
    Bytes out = RawPixels(*back);
    DeletePipeObj(inForm);
    DeletePipeObj(back);
    return out;
}

TEST(Channels, ExportThenImportGivesBackTheSource)
{
    struct Case {
        RasterType type;
        const wchar_t* channel;
        RasterType form; // 0: the original bytes come back
    } cases[] = {
        {kRasterTypeRGBA32, L"Blue", 0},
        {kRasterTypeRGBA32, L"Green", 0},
        {kRasterTypeRGBA32, L"Red", 0},
        {kRasterTypeRGBA32, L"Alpha", 0},
        {kRasterTypeCMYKA40, L"Cyan", 0},
        {kRasterTypeCMYKA40, L"Magenta", 0},
        {kRasterTypeCMYKA40, L"Yellow", 0},
        {kRasterTypeCMYKA40, L"Black", 0},
        {kRasterTypeCMYKA40, L"Alpha", 0},
        {kRasterTypeRGBA32, L"Brightness", kRasterTypeHSV24},
        {kRasterTypeRGBA32, L"Saturation", kRasterTypeHSV24},
        {kRasterTypeRGBA32, L"Hue", kRasterTypeHSV24},
        {kRasterTypeRGBA32, L"Brightness2", kRasterTypeHLS24},
        {kRasterTypeRGBA32, L"Saturation2", kRasterTypeHLS24},
        {kRasterTypeRGBA32, L"Hue2", kRasterTypeHLS24},
    };
    for (const Case& c : cases) {
        // Narrowing character by character is enough because the channel names are plain ASCII.
        const std::string what(c.channel, c.channel + std::wcslen(c.channel));
        Raster* raster = NewRaster(kW, kH, c.type, Random(c.type, 5));
        // Worked out before RoundTrip, which hands the raster to a command that may replace it.
        const Bytes expected = c.form ? ThroughForm(raster, c.form) : RawPixels(*raster);
        ObjectPtr result(RoundTrip(raster, c.channel));
        ASSERT_EQ(static_cast<Raster*>(result.get())->rasterType, c.type) << what;
        EXPECT_EQ(Hex(RawPixels(*static_cast<Raster*>(result.get()))), Hex(expected)) << what;
    }
}

TEST(Channels, ExportReadsTheChannelOfTheRastersOwnModel)
{
    // The bytes run blue, green, red, unused, so Red gives 30 and 60 while Blue gives 10 and 40.
    const Bytes rgb = {10, 20, 30, 0, 40, 50, 60, 0};
    struct Case {
        const char* what;
        const wchar_t* line;
        bool transparent;
        int code;
        Bytes grey;
    } cases[] = {
        {"red bytes", L"exportChannel(Channel=Red)", false, kErrNone, {30, 60}},
        {"exportGun is the same command", L"exportGun(Channel=Blue)", false, kErrNone, {10, 40}},
        {"alpha of an opaque raster", L"exportChannel(Channel=Alpha)", false, kErrNone, {255, 255}},
        {"alpha of the transparent back colour", L"exportChannel(Channel=Alpha)", true, kErrNone, {255, 0}},
        {"no ink in an RGB raster", L"exportChannel(Channel=Cyan)", false, kErrNoSuchGun, {}},
        {"no such channel", L"exportChannel(Channel=Purple)", false, kErrParameterBad, {}},
        {"channel required", L"exportChannel()", false, kErrParameterMissing, {}},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(2, 1, kRasterTypeRGB24, rgb);
        // 0x3C3228 is red 60, green 50, blue 40 from the highest byte down. It is set in every
        // case but counts as transparent only with the flag: alpha is then 255, 0 instead of 255,
        // 255.
        raster->backColor = 0x3C3228; // the second pixel
        if (c.transparent)
            raster->flags |= kPipeObjTransparentBack;
        PipeObj* held = raster;
        EXPECT_EQ(RunLine(&held, c.line), c.code) << c.what;
        ObjectPtr owned(held);
        if (c.code == kErrNone)
            EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), c.grey) << c.what;
        else
            EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), rgb) << c.what;
    }
    PipeObj* cmyk = NewRaster(2, 1, kRasterTypeCMYK32);
    EXPECT_EQ(RunLine(&cmyk, L"exportChannel(Channel=Red)"), kErrNoSuchGun);
    DeletePipeObj(cmyk);
}

TEST(Channels, ImportWritesTheChannelOrRefuses)
{
    const Bytes rgb = {10, 20, 30, 0, 40, 50, 60, 0};
    Raster* mask = NewRaster(2, 1, kRasterTypeGray8, {7, 200});
    // Both channel images outlive the loop, because the command lines hold only text that refers
    // to them.
    ObjectPtr maskOwned(mask);
    Raster* wide = NewRaster(3, 1, kRasterTypeGray8);
    ObjectPtr wideOwned(wide);
    const std::wstring source = L" source=" + SourceOf(mask);
    // After a refusal, type and pixels are those of the old raster. Alpha widens RGB-24 to RGBA-32
    // without an RType; importing red with RType=RGBA-32 fills alpha with 255. In the brightness
    // case the first pixel's highest sample, 30, becomes 7, which scales red, green and blue from
    // 30, 20, 10 to about 7, 5, 2 before the grey is taken.
    struct Case {
        const char* what;
        std::wstring line;
        int code;
        RasterType type;
        Bytes pixels;
    } cases[] = {
        {"alpha into RGB-24 gives RGBA-32",
         L"importChannel(Channel=Alpha" + source + L")",
         kErrNone,
         kRasterTypeRGBA32,
         {10, 20, 30, 7, 40, 50, 60, 200}},
        {"importGun is the same command",
         L"importGun(Channel=Green" + source + L")",
         kErrNone,
         kRasterTypeRGB24,
         {10, 7, 30, 0, 40, 200, 60, 0}},
        {"a result type",
         L"importChannel(Channel=Red RType=RGBA-32" + source + L")",
         kErrNone,
         kRasterTypeRGBA32,
         {10, 20, 7, 255, 40, 50, 200, 255}},
        // The new brightness of each colour through HSV-24, then that colour's grey.
        {"brightness into Gray-8",
         L"importChannel(Channel=Brightness RType=Gray-8" + source + L")",
         kErrNone,
         kRasterTypeGray8,
         {5, 172}},
        {"red into Gray-8", L"importChannel(Channel=Red RType=Gray-8" + source + L")", kErrNoSuchGun, kRasterTypeRGB24,
         rgb},
        {"an ink into RGB", L"importChannel(Channel=Cyan" + source + L")", kErrNoSuchGun, kRasterTypeRGB24, rgb},
        {"another size", L"importChannel(Channel=Red source=" + SourceOf(wide) + L")", kErrDifferentDimensions,
         kRasterTypeRGB24, rgb},
        {"Pal-8 results", L"importChannel(Channel=Red RType=Pal-8" + source + L")", kErrUnsupportedFeatures,
         kRasterTypeRGB24, rgb},
        {"an unknown type", L"importChannel(Channel=Red RType=RGB-99" + source + L")", kErrParameterBad,
         kRasterTypeRGB24, rgb},
        {"no channel image", L"importChannel(Channel=Red)", kErrParameterMissing, kRasterTypeRGB24, rgb},
        {"a dead source", L"importChannel(Channel=Red source=0000000000000010)", kErrParameterBad, kRasterTypeRGB24,
         rgb},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(2, 1, kRasterTypeRGB24, rgb);
        int code = RunLine(&held, c.line);
        ObjectPtr owned(held);
        // Where a bad parameter is expected, kErrObjectNotFound counts as well. Other codes must
        // match exactly.
        EXPECT_EQ(code == kErrObjectNotFound && c.code == kErrParameterBad ? kErrParameterBad : code, c.code) << c.what;
        EXPECT_EQ(static_cast<Raster*>(held)->rasterType, c.type) << c.what;
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), c.pixels) << c.what;
        // The mark must be clear after success and failure alike, or the next case would find the
        // shared image taken.
        EXPECT_FALSE(mask->flags & kPipeObjIterationMark) << c.what;
    }
    // A channel image already taken by someone.
    mask->flags |= kPipeObjIterationMark;
    PipeObj* held = NewRaster(2, 1, kRasterTypeRGB24, rgb);
    // The mark alone makes the import refuse, although size and channel fit.
    EXPECT_EQ(RunLine(&held, L"importChannel(Channel=Red" + source + L")"), kErrObjectTaken);
    DeletePipeObj(held);
    // The ~ operator yields an int, so the cast brings the value back to 16 bits. Only this one
    // bit is cleared.
    mask->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
}

} // namespace
