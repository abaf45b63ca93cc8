/*
 * Runs selection command lines on small in-memory rasters and compares the mask bytes they leave
 * behind. RunLine gets the address of the held pointer, and MaskOf then looks the mask up among
 * that object's attachments. The tonal and colour range formulas are also called directly, so the
 * command path and the arithmetic are checked against the same numbers. Since a command may change
 * the held pointer, most tests hand it to an ObjectPtr after the command has run. The CMYK test
 * also registers a suite living on its own stack and has to remove it before returning.
 */
#include "pixmill/imageops/SelectionMask.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/PixelConverter.h"
#include "sdk/OxSDK_HuekeeperSuite.h"

#include <gtest/gtest.h>

using namespace opstest;

namespace {

// Gives null both when nothing is attached under this name and when the attachment is not a
// raster. The result is borrowed from the object, so callers do not delete it.
Raster* MaskOf(PipeObj* object)
{
    auto* item = static_cast<PipeObj*>(PipeObjGetAttachmentItem(object->attachments, L"Selection", 0));
    return item && item->type == kPipeObjRaster ? static_cast<Raster*>(item) : nullptr;
}

// RGBA-32 pixels from colours 0xRRGGBB.
Bytes Pixels(std::initializer_list<uint32_t> colours)
{
    Bytes out;
    // Bytes go out lowest first, so 0xFF4000 becomes 00 40 FF FF: blue, green, red and an opaque
    // alpha.
    for (uint32_t c : colours)
        out.insert(out.end(),
                   {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16), 255});
    return out;
}

// A grey ramp: the lightness of grey v is v.
Raster* GreyRamp()
{
    // Column x holds grey x, so the mask byte at column l is the answer for lightness l.
    Bytes pixels;
    for (int v = 0; v < 256; ++v)
        pixels.insert(pixels.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), 255});
    return NewRaster(256, 1, kRasterTypeRGBA32, pixels);
}

TEST(SelectionMask, TonalRangesTakeTheirValuesAtEveryLightness)
{
    // The outer values are the first steps of the two slopes: (67 - 66) * 255 / 38 and (189 - 188)
    // * 255 / 38 both truncate to 6.
    EXPECT_EQ(TonalRangeValue(kSelectMidtones, 128), 255);
    EXPECT_EQ(TonalRangeValue(kSelectMidtones, 67), 6);
    EXPECT_EQ(TonalRangeValue(kSelectMidtones, 188), 6);
    for (int type : {kSelectHilights, kSelectMidtones, kSelectShadows}) {
        // A new ramp for each type keeps the mask of the previous pass out of this one.
        PipeObj* held = GreyRamp();
        const std::wstring names[] = {L"Hilights", L"Midtones", L"Shadows"};
        // Indexing the names by the difference needs the three constants to be consecutive, in the
        // order highlights, midtones, shadows.
        ASSERT_EQ(RunLine(&held, L"selection(ColorType=" + names[type - kSelectHilights] + L")"), kErrNone);
        ObjectPtr owned(held);
        const Raster* mask = MaskOf(held);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->rasterType, kRasterTypeGray8);
        for (int l = 0; l < 256; ++l) {
            // Neighbouring ranges cross over 37 levels. At 152 the highlights start with 255 / 38
            // = 6 while the midtones still have 37 * 255 / 38 = 248; at 189 the highlights are
            // full and the midtones are 0.
            int expected = 0;
            if (type == kSelectHilights)
                expected = l >= 189 ? 255 : l >= 152 ? (l - 151) * 255 / 38 : 0;
            else if (type == kSelectMidtones)
                expected = l >= 104 && l <= 151   ? 255
                           : l >= 67 && l <= 103  ? (l - 66) * 255 / 38
                           : l >= 152 && l <= 188 ? (189 - l) * 255 / 38
                                                  : 0;
            else
                expected = l <= 66 ? 255 : l <= 103 ? (104 - l) * 255 / 38 : 0;
            ASSERT_EQ(*mask->pixelAddress(l, 0), expected) << type << " at " << l;
        }
    }
}

TEST(SelectionMask, ColourRangesFollowTheirFormula)
{
    // The scaled value T is capped at 255. For 0xFF4000, 255 × 310 / 255 gives 310, cut to 255,
    // and 255 - (64 × 255 + 127) / 255 = 191. Grey 0x808080 gives T = 156 and loses all of it,
    // because its second component equals its largest.
    struct Case {
        int type;
        uint32_t colour;
        int expected;
    } cases[] = {
        {kSelectReds, 0xFF0000, 255},    {kSelectReds, 0x808080, 0},     {kSelectReds, 0xC84020, 165},
        {kSelectReds, 0xFF4000, 191},    {kSelectGreens, 0x20C840, 165}, {kSelectBlues, 0x4020C8, 165},
        {kSelectYellows, 0xFFFF00, 255}, {kSelectCyans, 0x00FFFF, 255},  {kSelectMagentas, 0xFF00FF, 255},
        {kSelectYellows, 0x0000FF, 0},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(1, 1, kRasterTypeRGB24, Pixels({c.colour}));
        const wchar_t* names[] = {L"Reds", L"Yellows", L"Greens", L"Cyans", L"Blues", L"Magentas"};
        // The names are listed in the order of the type constants, which start at 1 for reds;
        // another order would run the wrong range.
        ASSERT_EQ(RunLine(&held, std::wstring(L"selection(ColorType=") + names[c.type - 1] + L")"), kErrNone);
        ObjectPtr owned(held);
        EXPECT_EQ(*MaskOf(held)->pixelAddress(0, 0), c.expected) << c.type << " " << std::hex << c.colour;
    }
    // f = 200, g = 64: T = trunc(200 × 310 / 255 + 0.5) = 243; 243 - (64 × 243 + 100) / 200 = 165.
    EXPECT_EQ(ColorRangeValue(kSelectReds, 10, 64, 200), 165);
}

TEST(SelectionMask, ColoursIndexesAndBackColourSelectExactlyOrWithinARadius)
{
    // The second pixel differs from pure red by 15, 8 and 8. That is a straight-line distance of
    // about 18.8, inside a radius of 20, whereas the summed difference of 31 would leave it out.
    const Bytes pixels = Pixels({0xFF0000, 0xF00808, 0x00FF00, 0xFF0000, 0x0000FF, 0x808080});
    struct Case {
        const wchar_t* line;
        Bytes expected;
    } cases[] = {
        {L"selection(Color=0xFF0000)", {255, 0, 0, 255, 0, 0}},
        {L"selection(Color=0xFF0000 Radius=20)", {255, 255, 0, 255, 0, 0}},
        {L"selection(Index=0x0000FF)", {0, 0, 0, 0, 255, 0}},
        {L"selection(BackColor=true)", {0, 0, 0, 0, 0, 255}},
        {L"selection(Color=0xFF0000 Invert=true)", {0, 255, 255, 0, 255, 255}},
        {L"selection(Color=0xFF0000 Opacity=128)", {128, 0, 0, 128, 0, 0}},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(6, 1, kRasterTypeRGBA32, pixels);
        // Makes the last pixel the one that equals the back colour, so BackColor=true has a single
        // match.
        raster->backColor = 0x808080;
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.line), kErrNone);
        ObjectPtr owned(held);
        EXPECT_EQ(RawPixels(*MaskOf(held)), c.expected) << std::string(c.line, c.line + std::wcslen(c.line));
    }
}

TEST(SelectionMask, ImageMasksLieWhereThePictureIsPlaced)
{
    // At X=2 Y=1 the picture covers columns 2 and 3 of rows 1 and 2. In a mask 5 wide its first
    // byte lands at 1 * 5 + 2 = 7, and Fill supplies each byte the picture does not reach.
    Raster* picture = NewRaster(2, 2, kRasterTypeGray8, {10, 20, 30, 40});
    // The command text refers to this raster through SourceOf, so it has to stay alive until the
    // command has run.
    ObjectPtr ownedPicture(picture);
    PipeObj* held = NewRaster(5, 4, kRasterTypeRGBA32);
    ASSERT_EQ(RunLine(&held, L"selection(Source=" + SourceOf(picture) + L" X=2 Y=1 Fill=7)"), kErrNone);
    ObjectPtr owned(held);
    EXPECT_EQ(RawPixels(*MaskOf(held)), (Bytes{7, 7, 7, 7, 7, 7, 7, 10, 20, 7, 7, 7, 30, 40, 7, 7, 7, 7, 7, 7}));

    Raster* cmyk = NewRaster(2, 2, kRasterTypeCMYK32);
    ObjectPtr ownedCmyk(cmyk);
    std::wstring message;
    EXPECT_EQ(RunLine(&held, L"selection(Source=" + SourceOf(cmyk) + L")", &message), kErrParameterBad);
    EXPECT_NE(message.find(L"The 'source' parameter must be a RGB or Grayscale image"), std::wstring::npos);
}

TEST(SelectionMask, MasksLimitLaterCommandsUntilRemoved)
{
    PipeObj* held = NewRaster(3, 1, kRasterTypeRGBA32, Pixels({0xFF0000, 0x00FF00, 0xFF0000}));
    // Stays empty until the last line, because each command in between gets the address of held
    // and may change it.
    ObjectPtr owned;
    ASSERT_EQ(RunLine(&held, L"selection(Color=0xFF0000)"), kErrNone);
    ASSERT_EQ(RunLine(&held, L"adjustRgb(Invert=true)"), kErrNone);
    // The mask is 255, 0, 255, so the two red pixels turn cyan and the green one between them
    // keeps its colour.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), Pixels({0x00FFFF, 0x00FF00, 0x00FFFF}));
    // Invert alone flips the mask the object holds.
    ASSERT_EQ(RunLine(&held, L"selection(Invert=true)"), kErrNone);
    EXPECT_EQ(RawPixels(*MaskOf(held)), (Bytes{0, 255, 0}));
    ASSERT_EQ(RunLine(&held, L"selection(Remove=true)"), kErrNone);
    EXPECT_EQ(MaskOf(held), nullptr);
    ASSERT_EQ(RunLine(&held, L"adjustRgb(Invert=true)"), kErrNone);
    // With the mask gone the whole row is inverted: cyan goes back to red, and green, untouched
    // the first time, becomes magenta.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), Pixels({0xFF0000, 0xFF00FF, 0xFF0000}));
    // Nothing to invert or scale: nothing happens.
    EXPECT_EQ(RunLine(&held, L"selection(Invert=true Opacity=3)"), kErrNone);
    EXPECT_EQ(MaskOf(held), nullptr);
    // A new mask does not carry the old one inside it.
    ASSERT_EQ(RunLine(&held, L"selection(Color=0xFF0000)"), kErrNone);
    ASSERT_EQ(RunLine(&held, L"selection(Color=0xFF0000)"), kErrNone);
    EXPECT_EQ(MaskOf(MaskOf(held)), nullptr);
    owned.reset(held);
}

TEST(SelectionMask, RefusalsGiveTheirCodes)
{
    struct Case {
        const wchar_t* line;
        int code;
    } cases[] = {
        {L"selection(Color=0xFF Index=3)", kErrParameterBad},
        {L"selection(ColorType=Reds BackColor=true)", kErrParameterBad},
        {L"selection(ColorType=Purples)", kErrParameterBad},
        {L"selection(Radius=601 Color=0)", kErrParameterBad},
        {L"selection(Opacity=256)", kErrParameterBad},
        {L"selection(Source=0x10)", kErrParameterBad},
        {L"selection(Name=\"mem:/no/such.bmp\")", kErrFileNotFound},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(2, 2, kRasterTypeRGBA32);
        const int code = RunLine(&held, c.line);
        ObjectPtr owned(held);
        // The missing-file row accepts any failure code; its table value serves as a marker for
        // this branch and is not compared.
        if (c.code == kErrFileNotFound)
            EXPECT_NE(code, kErrNone) << "a missing file is the loader's failure";
        else
            EXPECT_EQ(code, c.code) << std::string(c.line, c.line + std::wcslen(c.line));
        // A refused command must leave the object without a mask, not with a partly built one.
        EXPECT_EQ(MaskOf(held), nullptr);
    }
    PipeObj* nothing = nullptr;
    EXPECT_EQ(RunLine(&nothing, L"selection(Color=0)"), kErrNoMedia);
}

// A stand-in colour engine: converts CMYK through the pixel converters into RGBA-32, or,
// when the flag asks for a marker, paints everything pure red.
int g_conversions = 0;
// Counts the call before looking at the flag, so refused calls count too. The new raster is handed
// out through out on success alone, and the caller then owns it.
int FakeConvert(ParamSet*, Raster* source, Raster** out, int flag)
{
    ++g_conversions;
    if (flag != 1)
        return kErrParameterBad;
    Raster* made = nullptr;
    if (int result = RasterNewFrom(&made, source, source->width, source->height, kRasterTypeRGBA32))
        return result;
    for (int32_t y = 0; y < source->height; ++y)
        for (int32_t x = 0; x < source->width; ++x)
            std::memcpy(made->pixelAddress(x, y), "\x00\x00\xff\xff", 4);
    // The match colour (the source's fore colour) turns red as well.
    made->foreColor = 0xFFFF0000;
    *out = made;
    return kErrNone;
}

// Registration passes the address of the header alone, so the slots have to follow it directly for
// the engine to reach them.
struct FakeHuekeeper {
    SuiteHeader header;
    void* slots[15];
};

TEST(SelectionMask, CmykGoesThroughTheColourEngineWhenItIsInstalled)
{
    StartImageOps();
    // K 0x10, Y 0x20, M 0xC0, C 0x40: read as they stand, bytes B 0x10, G 0x20, R 0xC0.
    Bytes cmykPixels;
    for (int i = 0; i < 4; ++i)
        cmykPixels.insert(cmykPixels.end(), {0x10, 0x20, 0xC0, 0x40});
    // Without the suite: a colour match is 54, a range reads the CMYK raster directly.
    {
        PipeObj* held = NewRaster(2, 2, kRasterTypeCMYK32, cmykPixels);
        ObjectPtr owned(held);
        EXPECT_EQ(RunLine(&held, L"selection(Color=0xFF0000)"), kErrNoColorManagement);
        EXPECT_EQ(RunLine(&held, L"selection(Index=5 Radius=3)"), kErrNoColorManagement);
        EXPECT_EQ(RunLine(&held, L"selection(ColorType=Reds)"), kErrNone);
        // Red 192 and green 32 give T = 233 and 233 - (32 × 233 + 96) / 192 = 194. That differs
        // from the 255 of a pure red raster, so the two paths can be told apart.
        EXPECT_EQ(RawPixels(*MaskOf(held)), Bytes(4, ColorRangeValue(kSelectReds, 0x10, 0x20, 0xC0)));
        // Lightness (0xC0 + 0x10) / 2 = 104: a full midtone.
        EXPECT_EQ(RunLine(&held, L"selection(ColorType=Midtones)"), kErrNone);
        EXPECT_EQ(RawPixels(*MaskOf(held)), Bytes(4, 255));
        // Ownership is let go before it is taken again. Otherwise the reset could delete the
        // object that held still points to.
        owned.release();
        owned.reset(held);
    }
    FakeHuekeeper suite{};
    suite.header.version = 3;
    suite.header.name = L"HueKeeper";
    suite.slots[kHuekeeperSlotConvertRaster] = reinterpret_cast<void*>(FakeConvert);
    AddSuite(&suite.header);
    {
        g_conversions = 0;
        PipeObj* held = NewRaster(2, 2, kRasterTypeCMYK32, cmykPixels);
        EXPECT_EQ(RunLine(&held, L"selection(ColorType=Reds)"), kErrNone);
        EXPECT_EQ(RawPixels(*MaskOf(held)), Bytes(4, 255)) << "the converted raster is what the range reads";
        EXPECT_EQ(RunLine(&held, L"selection(Color=0x00FF00)"), kErrNone);
        // Green matches every pixel of a raster painted red, since the match colour travels as the
        // source's fore colour and comes back red as well.
        EXPECT_EQ(RawPixels(*MaskOf(held)), Bytes(4, 255));
        // One conversion for each of the two commands: the colour match converts its colour and
        // the pixels in the same call.
        EXPECT_EQ(g_conversions, 2);
        ObjectPtr owned(held);
    }
    // The suite is taken out before its version changes, then registered anew. The slot keeps its
    // function pointer, so the refusal that follows rests on the version number.
    OxSDK_PipeRemoveSuite(&suite.header);
    // An older version of the suite has no conversion slot the engine may call.
    suite.header.version = 2;
    AddSuite(&suite.header);
    PipeObj* held = NewRaster(2, 2, kRasterTypeCMYK32, cmykPixels);
    EXPECT_EQ(RunLine(&held, L"selection(Color=0xFF0000)"), kErrNoColorManagement);
    ObjectPtr owned(held);
    OxSDK_PipeRemoveSuite(&suite.header);
}

} // namespace
