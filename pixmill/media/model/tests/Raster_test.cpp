/*
 * Exercises rasters from creation through copying, conversion, painting, masking and colour
 * selection to pixels that are filled late. Many tests write raw bytes and read them back through
 * a method, or the other way round, so their expected values fix the byte order and row padding as
 * well as the result. Creation functions answer an error code and set an out pointer, which is
 * null after a failure. The colour engine lookup is state that outlives a raster, so the test that
 * sets it clears it at its end. The last test has several threads race to read pixels that a
 * callback has yet to write.
 */
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PixelFillWatch.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

std::unique_ptr<Raster> Make(int w, int h, RasterType type) { return std::make_unique<Raster>(w, h, type); }

// Creation functions need the address of a raw pointer, which a unique_ptr does not offer. The
// destructor frees whatever the pointer holds at the end, also when an ASSERT leaves the test
// early.
struct RasterHolder {
    Raster* raster = nullptr;
    ~RasterHolder() { delete raster; }
};

uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255)
{
    // On a little-endian machine the bytes lie in memory as blue, green, red, alpha: Bgra(1, 2, 3)
    // is 0xFF030201. Alpha is widened first because 255 << 24 does not fit a signed int.
    return b | (g << 8) | (r << 16) | (uint32_t(a) << 24);
}

} // namespace

TEST(Raster, RowBytesComeFromBytesPerPixel)
{
    struct Case {
        int w, h;
        RasterType type;
        int rowBytes;
    };
    // Rows are padded to a multiple of four bytes: three CMYKA-40 pixels take 15 bytes and get 16,
    // five RGB-15 pixels take 10 and get 12. An empty raster has rows of 0 bytes.
    const Case cases[] = {{3, 2, kRasterTypeRGB24, 12},
                          {3, 2, kRasterTypeGray8, 4},
                          {0, 0, kRasterTypeRGBA32, 0},
                          {3, 1, kRasterTypeCMYKA40, 16},
                          {5, 1, kRasterTypeRGB15, 12}};
    for (const Case& c : cases) {
        auto raster = Make(c.w, c.h, c.type);
        EXPECT_EQ(raster->rowBytes, c.rowBytes) << c.type;
        EXPECT_EQ(raster->type, kPipeObjRaster);
    }
}

TEST(Raster, NewRastersGetTheirTypesDefaults)
{
    struct Case {
        RasterType type;
        uint64_t back, fore;
        int paletteCount;
    };
    // Colours are kept in the form of the raster's own type, so the default foreground is 255 in
    // gray, 0xFFFFFF in RGB-24 and the fifteen set bits 0x7FFF in RGB-15. A palette count of -1
    // stands for no palette.
    const Case cases[] = {{kRasterTypePal8, 0, 255, 256},      {kRasterTypeCMYK32, 255, 0, -1},
                          {kRasterTypeRGB24, 0, 0xFFFFFF, -1}, {kRasterTypeGray8, 0, 255, 256},
                          {kRasterTypeRGB15, 0, 0x7FFF, -1},   {kRasterTypeCMYKA40, 255, 0, -1}};
    for (const Case& c : cases) {
        auto raster = Make(2, 2, c.type);
        EXPECT_EQ(raster->backColor, c.back) << c.type;
        EXPECT_EQ(raster->foreColor, c.fore) << c.type;
        EXPECT_EQ(raster->palette ? raster->palette->count : -1, c.paletteCount) << c.type;
        EXPECT_STREQ(raster->handleX, L"Center");
        EXPECT_STREQ(raster->handleY, L"Middle");
        EXPECT_STREQ(raster->blend, L"Normal");
        EXPECT_EQ(raster->opacity, 255);
        EXPECT_FLOAT_EQ(raster->xDpi, 72.0f);
    }
    auto gray = Make(1, 1, kRasterTypeGray8);
    // Palette entries are three bytes each, so entry 200 starts at byte 600. In the gray palette
    // an entry's value equals its index.
    EXPECT_EQ(gray->palette->entries[3 * 200], 200);
}

TEST(Raster, CreationFailuresAnswerCodesAndLeaveNothing)
{
    // The pointer starts out holding a raster, so the null below shows that a failed call does not
    // leave the old address behind.
    Raster* out = new Raster(1, 1, kRasterTypeRGB24);
    EXPECT_EQ(RasterCreate(&out, -1, 5, kRasterTypeRGB24), kErrSegmentOutOfBounds);
    EXPECT_EQ(out, nullptr);
    // Past the shipped pixel limit before any memory is asked for.
    EXPECT_EQ(RasterCreate(&out, 1 << 30, 2, kRasterTypeRGBA32), kErrRasterPixelLimit);
    EXPECT_EQ(out, nullptr);
    // 99 is not a type in the table, while the 0 x 0 raster on the next line is valid and not an
    // error.
    EXPECT_EQ(RasterCreate(&out, 1, 1, 99), kErrParameterBad);
    EXPECT_EQ(RasterCreate(&out, 0, 0, kRasterTypeRGB24), kErrNone);
    delete out;
}

TEST(Raster, InfoNamesMayHave127Characters)
{
    std::wstring ok(127, L'b'), tooLong(128, L'b');
    RasterInfo info{};
    // The caller states the size of its structure before the call. Further down, RasterGetInfo
    // refuses a record whose size is still 0.
    info.size = sizeof info;
    info.rasterType = kRasterTypeRGBA32;
    // The size comes from the rectangle: 14 - 10 = 4 wide and 23 - 20 = 3 high. Its left edge
    // becomes the raster's origin.
    info.left = 10;
    info.top = 20;
    info.right = 14;
    info.bottom = 23;
    info.xDpi = info.yDpi = 300;
    info.opacity = 128;
    info.backColor = 0x123; // not used: defaults apply
    info.blend = ok.c_str();
    RasterHolder made;
    ASSERT_EQ(RasterCreateFromInfo(&made.raster, &info), kErrNone);
    EXPECT_EQ(made.raster->width, 4);
    EXPECT_EQ(made.raster->height, 3);
    EXPECT_EQ(made.raster->getOriginX(), 10);
    EXPECT_EQ(made.raster->backColor, 0u);
    EXPECT_EQ(std::wstring(made.raster->blend), ok);
    EXPECT_STREQ(made.raster->handleX, L"Center");
    info.blend = tooLong.c_str();
    // The pointer still holds the raster made above, and the failure must null it here too.
    EXPECT_EQ(RasterCreateFromInfo(&made.raster, &info), kErrNameTooLong);
    EXPECT_EQ(made.raster, nullptr);

    Raster raster(2, 2, kRasterTypeRGB24);
    // Both handle names are required: a null for one of them fails the call even though the other
    // is good.
    EXPECT_EQ(RasterSetHandleNames(&raster, L"Left", nullptr), kErrParameterBad);
    EXPECT_EQ(RasterSetHandleNames(&raster, L"Left", tooLong.c_str()), kErrNameTooLong);
    EXPECT_EQ(RasterSetHandleNames(&raster, L"Left", L"Top"), kErrNone);
    RasterInfo out{};
    EXPECT_EQ(RasterGetInfo(&raster, &out), kErrStructureTooSmall);
    out.size = sizeof out;
    ASSERT_EQ(RasterGetInfo(&raster, &out), kErrNone);
    EXPECT_EQ(out.right, 2);
    EXPECT_EQ(out.rowBytes, 8);
    EXPECT_STREQ(out.handleY, L"Top");
    EXPECT_EQ(out.typeInfo->type, kRasterTypeRGB24);
}

TEST(Raster, CopiesKeepPixelsPaletteAndAttachments)
{
    auto source = Make(3, 2, kRasterTypePal8);
    // A palette row of 3 pixels is padded to 4 bytes, so two rows make 8. The comparison below
    // therefore takes in the padding.
    for (int i = 0; i < 8; ++i)
        source->pixels[i] = uint8_t(i);
    source->palette->entries[5] = 77;
    source->foreColor = 9;
    PipeObjSetTextAttachment(source.get(), L"note", L"n");
    std::unique_ptr<Raster> copy(static_cast<Raster*>(source->clone(0)));
    EXPECT_EQ(std::memcmp(copy->pixels, source->pixels, 8), 0);
    // The copy needs a palette of its own, since a shared one would be freed twice or change under
    // the other raster.
    EXPECT_NE(copy->palette, source->palette);
    EXPECT_EQ(copy->palette->entries[5], 77);
    EXPECT_EQ(copy->foreColor, 9u);
    EXPECT_STREQ(static_cast<wchar_t*>(PipeObjGetAttachmentItem(copy->attachments, L"note", 0)), L"n");

    auto rgb = Make(2, 2, kRasterTypeRGB24);
    // The copy changes type, so its colours must suit a palette: the source's foreground 0xFFFFFF
    // would be no valid index, and the copy has 255. Two one-byte pixels are padded to a row of 4.
    Raster toPal(*rgb, 0, kRasterTypePal8);
    EXPECT_EQ(toPal.foreColor, 255u);
    EXPECT_EQ(toPal.backColor, 0u);
    ASSERT_NE(toPal.palette, nullptr);
    EXPECT_EQ(toPal.rowBytes, 4);
}

TEST(Raster, NewFromConvertsColoursAndCopiesAttachments)
{
    auto source = Make(4, 4, kRasterTypeRGB24);
    source->foreColor = 0x0000FF; // blue in working byte order
    source->flags = 0x4008;
    PipeObjSetTextAttachment(source.get(), L"colorprofile", L"p");
    RasterHolder made;
    // A width of 0 means the source's width, here 4, while the height of 2 is taken as given.
    ASSERT_EQ(RasterNewFrom(&made.raster, source.get(), 0, 2, kRasterTypeGray8), kErrNone);
    EXPECT_EQ(made.raster->width, 4);
    EXPECT_EQ(made.raster->height, 2);
    // Blue weighs 29 of 256 in the gray value and 128 rounds the result: (29 × 255 + 128) >> 8 =
    // 7523 >> 8 = 29.
    EXPECT_EQ(made.raster->foreColor, (29u * 255 + 128) >> 8);
    // The bit 0x4000 stays behind, and 0x0008 carries over.
    EXPECT_EQ(made.raster->flags, 0x0008);
    EXPECT_STREQ(static_cast<wchar_t*>(PipeObjGetAttachmentItem(made.raster->attachments, L"colorprofile", 0)), L"p");
    // The held raster may be the source itself.
    Raster* held = source.release();
    // The call writes its result into the pointer that also names its source, so it must finish
    // reading the source before letting go of it. That is why ownership left the unique_ptr first.
    ASSERT_EQ(RasterNewFrom(&held, held, 0, 0, 0), kErrNone);
    EXPECT_EQ(held->width, 4);
    delete held;
}

TEST(Raster, FillGetAndSetPixelWorkInTheWorkingForm)
{
    Raster rgb(3, 2, kRasterTypeRGB24);
    // The colour has alpha 0, but RGB-24 keeps no alpha, so reading the pixel back gives 255.
    uint32_t colour = Bgra(1, 2, 3, 0);
    ASSERT_EQ(rgb.fill(&colour), kErrNone);
    uint32_t got = 0;
    ASSERT_EQ(rgb.getPixel(2, 1, &got), kErrNone);
    EXPECT_EQ(got, Bgra(1, 2, 3, 255));
    // Valid columns run from 0 to 2, so 3 is the first one outside.
    EXPECT_EQ(rgb.getPixel(3, 0, &got), kErrParameterBad);
    EXPECT_EQ(rgb.getPixel(0, -1, &got), kErrParameterBad);

    Raster rgba(2, 1, kRasterTypeRGBA32);
    uint32_t start = Bgra(0, 0, 0, 40);
    rgba.fill(&start);
    uint32_t paint = Bgra(9, 9, 9, 200);
    // With a last argument of 0 the pixel keeps its alpha of 40, and the 200 in the caller's
    // colour is overwritten. With 1 the caller's alpha is stored.
    ASSERT_EQ(rgba.setPixel(0, 0, &paint, 0), kErrNone);
    EXPECT_EQ(paint, Bgra(9, 9, 9, 40)); // the caller's colour takes the pixel's alpha
    rgba.getPixel(0, 0, &got);
    EXPECT_EQ(got, Bgra(9, 9, 9, 40));
    // The earlier call changed paint, so it has to be set again before it can carry alpha 200.
    paint = Bgra(9, 9, 9, 200);
    rgba.setPixel(1, 0, &paint, 1);
    rgba.getPixel(1, 0, &got);
    EXPECT_EQ(got, Bgra(9, 9, 9, 200));

    Raster cmyk(1, 1, kRasterTypeCMYK32);
    // The working form of CMYK has five bytes, four inks and an alpha. A CMYK-32 pixel has no room
    // for the alpha, so the 0 passed in comes back as 255.
    uint8_t ink[5] = {1, 2, 3, 4, 0};
    cmyk.fill(ink);
    uint8_t back[5] = {};
    cmyk.getPixel(0, 0, back);
    EXPECT_EQ(back[3], 4);
    EXPECT_EQ(back[4], 255);
}

TEST(Raster, AlphaAndChannelOperations)
{
    Raster rgba(2, 2, kRasterTypeRGBA32), rgb(2, 2, kRasterTypeRGB24);
    uint32_t c = Bgra(10, 20, 30, 40);
    rgba.fill(&c);
    rgb.fill(&c);
    RasterSetAlpha(&rgba, 99);
    // Setting alpha on a type without any changes nothing: the fourth byte of the RGB-24 pixel
    // stays 0.
    RasterSetAlpha(&rgb, 99);
    EXPECT_EQ(rgba.pixels[3], 99);
    EXPECT_EQ(rgb.pixels[3], 0);
    // The destination's channel comes before the source's: red, channel 2, goes into alpha,
    // channel 3. The second pixel is checked to show that the copy goes past the first.
    EXPECT_EQ(RasterCopyChannel(&rgba, &rgb, 3, 2), kErrNone);
    EXPECT_EQ(rgba.pixels[4 + 3], 30);
    // Channels run from 0 to 3, so 4 is refused. So are rasters of different sizes and a null
    // raster.
    EXPECT_EQ(RasterCopyChannel(&rgba, &rgb, 4, 0), kErrParameterBad);
    Raster small(1, 2, kRasterTypeRGB24);
    EXPECT_EQ(RasterCopyChannel(&small, &rgb, 0, 0), kErrParameterBad);
    EXPECT_EQ(RasterCopyChannel(nullptr, &rgb, 0, 0), kErrParameterBad);

    Raster gray(2, 1, kRasterTypeGray8), grayMask(3, 2, kRasterTypeGray8), mask(2, 1, kRasterTypeAlpha8);
    gray.pixels[0] = 10;
    gray.pixels[1] = 250;
    // The mask is the inverse of the gray: 255 - 10 = 245 and 255 - 250 = 5. It may be larger than
    // its source, here 3 x 2 against 2 x 1.
    ASSERT_EQ(grayMask.copyAsGrayMask(gray), kErrNone);
    EXPECT_EQ(grayMask.pixels[0], 245);
    EXPECT_EQ(grayMask.pixels[1], 5);
    Raster alphaIn(2, 1, kRasterTypeAlpha8);
    alphaIn.pixels[0] = 1;
    alphaIn.pixels[1] = 2;
    ASSERT_EQ(mask.copyAsGrayMask(alphaIn), kErrNone);
    EXPECT_EQ(mask.pixels[0], 254);
    EXPECT_EQ(mask.pixels[1], 253);
    Raster alphaSource(2, 1, kRasterTypeAlpha8);
    alphaSource.pixels[0] = 255;
    alphaSource.pixels[1] = 100;
    // The scale counts 255 as one, so 510 doubles: 100 becomes 200, and 255 would become 510 but
    // is held at 255.
    ASSERT_EQ(mask.copyScaledAlpha(alphaSource, 510), kErrNone);
    EXPECT_EQ(mask.pixels[0], 255);
    EXPECT_EQ(mask.pixels[1], 200);
}

TEST(Raster, SelectByColourWithoutToleranceIgnoresAlpha)
{
    Raster source(3, 1, kRasterTypeRGBA32), mask(3, 1, kRasterTypeAlpha8);
    const uint32_t px[3] = {Bgra(1, 2, 3, 0), Bgra(1, 2, 3, 255), Bgra(1, 2, 4, 255)};
    std::memcpy(source.pixels, px, sizeof px);
    // Alpha 77 matches neither of the first two pixels, yet both are selected. The third differs
    // by one step of red and is not.
    uint64_t colour = Bgra(1, 2, 3, 77);
    ASSERT_EQ(RasterSelectByColor(&mask, &source, &colour, 0), kErrNone);
    EXPECT_EQ(mask.pixels[0], 255);
    EXPECT_EQ(mask.pixels[1], 255);
    EXPECT_EQ(mask.pixels[2], 0);
}

TEST(Raster, SelectByColourMeasuresHueTheShortWayRound)
{
    // Both full red with a touch of blue or green: hues 250 and 5, lightness and
    // saturation equal.
    Raster source(2, 1, kRasterTypeRGB24), mask(2, 1, kRasterTypeAlpha8);
    // Hue runs round a circle of 256 steps, so the way from 250 to 5 is 6 + 5 = 11. A plain
    // difference would be 245, and four times that lies far outside the tolerance.
    const uint32_t px[2] = {Bgra(30, 0, 255, 0), Bgra(0, 30, 255, 0)};
    std::memcpy(source.pixels, px, sizeof px);
    // dH = 11 both ways: 4 × 11 = 44 sits inside 45 and outside 43.
    for (uint64_t colour : {uint64_t(px[1]), uint64_t(px[0])}) {
        // Each pixel takes its turn as the wanted colour, so the hue wraps once upwards and once
        // downwards.
        ASSERT_EQ(RasterSelectByColor(&mask, &source, &colour, 45), kErrNone);
        EXPECT_EQ(mask.pixels[0], 255);
        EXPECT_EQ(mask.pixels[1], 255);
        ASSERT_EQ(RasterSelectByColor(&mask, &source, &colour, 43), kErrNone);
        // A sum of 255 means exactly one pixel is selected: the one that equals the wanted colour.
        EXPECT_EQ(mask.pixels[0] + mask.pixels[1], 255);
    }
}

TEST(Raster, SelectByColourOnCmykNeedsTheColourEngine)
{
    Raster cmyk(2, 1, kRasterTypeCMYK32), mask(2, 1, kRasterTypeAlpha8);
    std::memset(cmyk.pixels, 0, cmyk.bufferBytes());
    // Pixels are four bytes, so this gives the second pixel an ink that the first lacks.
    cmyk.pixels[4] = 9;
    uint64_t colour = 0;
    EXPECT_EQ(RasterSelectByColor(&mask, &cmyk, &colour, 0), kErrNoColorManagement);

    // A stand-in engine: ink 0 becomes white, anything else black.
    RasterSetColorEngineLookup([]() -> ColorConvertFunction {
        return [](ParamSet*, Raster* source, Raster** out, int flag) -> int {
            // The wanted colour, 0 here, has to arrive as the source's foreground. If the call
            // left the 1234 set below in place, the engine would answer an error and the selection
            // would fail.
            if (flag != 1 || source->foreColor != 0)
                return 13;
            auto* rgb = new Raster(source->width, source->height, kRasterTypeRGB24);
            for (int x = 0; x < source->width; ++x) {
                uint32_t v = source->pixels[4 * x] == 0 ? 0xFFFFFF : 0;
                std::memcpy(rgb->pixelAddress(x, 0), &v, 4);
            }
            // The converted foreground is what the converted pixels are compared with: ink 0 gives
            // white in both places, so the first pixel is selected.
            rgb->foreColor = 0xFFFFFF;
            *out = rgb;
            return 0;
        };
    });
    // The foreground is borrowed to carry the wanted colour through the conversion, so the raster
    // must have its own value back afterwards.
    uint64_t savedFore = cmyk.foreColor = 1234;
    EXPECT_EQ(RasterSelectByColor(&mask, &cmyk, &colour, 0), kErrNone);
    EXPECT_EQ(mask.pixels[0], 255);
    EXPECT_EQ(mask.pixels[1], 0);
    EXPECT_EQ(cmyk.foreColor, savedFore);
    // The lookup would otherwise stay set for tests that run later, such as one expecting no
    // engine.
    RasterSetColorEngineLookup(nullptr);
}

TEST(Raster, GrayDetection)
{
    EXPECT_EQ(RasterIsGray(nullptr), 0);
    Raster gray(1, 1, kRasterTypeGray8), rgb(1, 1, kRasterTypeRGB24), pal(1, 1, kRasterTypePal8);
    EXPECT_EQ(RasterIsGray(&gray), 1);
    EXPECT_EQ(RasterIsGray(&rgb), 0);
    // The answer tells the kinds of gray apart: 1 for the full ramp, 255 for the full ramp turned
    // round (-256), 2 for a shorter ramp of 16 and 0 for no gray.
    ImagePalCreateGray(&pal.palette, 256);
    EXPECT_EQ(RasterIsGray(&pal), 1);
    ImagePalCreateGray(&pal.palette, -256);
    EXPECT_EQ(RasterIsGray(&pal), 255);
    ImagePalCreateGray(&pal.palette, 16);
    EXPECT_EQ(RasterIsGray(&pal), 2);
    // Byte 4 is the middle byte of entry 1, so that entry's three values no longer agree.
    pal.palette->entries[4] = 1;
    EXPECT_EQ(RasterIsGray(&pal), 0);
}

TEST(Raster, RTypeParameter)
{
    struct Case {
        const wchar_t* text;
        ErrorCode result;
        int type;
    };
    // The list of allowed types ends with a 0.
    const int allowed[] = {kRasterTypeRGB24, kRasterTypeGray8, 0};
    // -7 is no type's number, so finding it afterwards shows that a missing or empty parameter
    // leaves the caller's value alone. An unknown name gives -2. CMYK is a known type outside the
    // list, so its number is reported along with the error.
    const Case cases[] = {{nullptr, kErrNone, -7},
                          {L"", kErrNone, -7},
                          {L"grayscale", kErrNone, 6},
                          {L"24-bit", kErrNone, 1},
                          {L"nonsense", kErrParameterBad, -2},
                          {L"CMYK", kErrUnsupportedFeatures, 3}};
    for (const Case& c : cases) {
        ParamSet params;
        if (c.text)
            params.setText(L"RType", c.text);
        int type = -7;
        EXPECT_EQ(RasterGetRTypeParam(&params, &type, allowed), c.result) << (c.text ? c.text : L"-");
        EXPECT_EQ(type, c.type);
    }
}

TEST(Raster, DumpListsFieldsAndLeadingPixels)
{
    Raster raster(2, 2, kRasterTypeGray8);
    std::memset(raster.pixels, 0xAB, raster.bufferBytes());
    std::wstring text;
    raster.dump(text, kDumpBrief, 0);
    // The brief form stops after the name, which is empty here.
    EXPECT_EQ(text, L"Raster PipeObj:\n  name:    \n");
    text.clear();
    raster.dump(text, 0, 0);
    EXPECT_NE(text.find(L"  bounds:      0 0 2 2\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"  dpi:         72.00 72.00\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"    rowBytes:        4\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"  forecolor:   ff\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"  pixels:\n    ab\n    ab\n    ab\n    ab\n"), std::wstring::npos);
}

TEST(Raster, RawRgbaBytesReadBackInImageMagick)
{
    Raster raster(4, 4, kRasterTypeRGBA32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Blue carries the column and green the row, so swapped channels or a wrong row order
            // change the text. The largest value, 3 × 60 = 180, fits a byte.
            uint32_t c = Bgra(uint8_t(x * 60), uint8_t(y * 60), 200, 255);
            raster.setPixel(x, y, &c, 1);
        }
    TestSupport::TempFolder dir;
    std::string file = dir.Path("pixels.bgra");
    {
        std::ofstream out(file, std::ios::binary);
        // The buffer can go out in one piece: a row of 4 pixels is 16 bytes and needs no padding.
        // The enclosing block closes the stream, so the bytes are in the file before the command
        // reads it.
        out.write(reinterpret_cast<const char*>(static_cast<uint8_t*>(raster.pixels)),
                  static_cast<std::streamsize>(raster.bufferBytes()));
    }
    // Error output is joined to the text, so a failed check prints what the command or the shell
    // had to say.
    std::string command = "convert -size 4x4 -depth 8 bgra:" + file + " txt:- 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    pclose(pipe);
    // Pixel (3, 2): red 200, green 120, blue 180.
    EXPECT_NE(output.find("3,2: (200,120,180,255)"), std::string::npos) << output;
    EXPECT_NE(output.find("0,0: (200,0,0,255)"), std::string::npos) << output;
}

// A raster owns its pixels and palette: the only copies are the deep ones.
TEST(Raster, CopiesAreDeepAndExplicit)
{
    static_assert(!std::is_copy_constructible_v<Raster> && !std::is_copy_assignable_v<Raster>);
    const RasterType types[] = {kRasterTypeRGB24, kRasterTypePal8, kRasterTypeGray8};
    for (RasterType type : types) {
        auto source = Make(3, 2, type);
        std::memset(source->pixels, 0x5A, source->bufferBytes());
        auto copy = std::unique_ptr<Raster>(static_cast<Raster*>(source->clone(0)));
        ASSERT_NE(copy, nullptr) << type;
        EXPECT_NE(copy->pixels, source->pixels) << type;
        EXPECT_EQ(std::memcmp(copy->pixels, source->pixels, source->bufferBytes()), 0) << type;
        if (source->palette) {
            EXPECT_NE(copy->palette, source->palette) << type;
        }
        // The source is gone before the last read, so a copy that still leaned on its memory would
        // show up, above all under AddressSanitizer.
        source.reset();
        EXPECT_EQ(copy->pixels[0], 0x5A) << type;
    }
}

namespace {

// A fill the test counts: rows of their own index plus a mark, or a failure.
struct CountedFill {
    // Atomic because whichever reader thread comes first runs the fill.
    std::atomic<int> fills{0}, releases{0};
    int32_t width = 0, height = 0;
    bool fail = false;

    RasterPixelFill record()
    {
        // The raster gets a bare pointer to this object, so the object must outlive the pending
        // fill.
        return {this,
                [](void* user, uint8_t* first, ptrdiff_t step) {
                    auto* self = static_cast<CountedFill*>(user);
                    self->fills.fetch_add(1);
                    // Each row holds one value over its full length, padding included, so a reader
                    // can tell its row from a single byte. From row 192 on, 0x40 + y no longer
                    // fits a byte and wraps.
                    for (int32_t y = 0; y < self->height; ++y)
                        std::memset(first + step * y, 0x40 + y, static_cast<size_t>(step));
                    // A failing fill reports its error after writing the rows, so zeros found
                    // later prove that the raster cleared them.
                    return self->fail ? int(kErrFileMangled) : 0;
                },
                [](void* user) { static_cast<CountedFill*>(user)->releases.fetch_add(1); }};
    }
};

} // namespace

// Pixels left to a fill are filled once, by whichever reader comes first (eight threads at
// once here), and every reader sees them filled; a raster dropped unread only releases its
// fill; a failing fill leaves zero pixels, not half a picture.
TEST(Raster, DeferredPixelsAreFilledOnceBeforeAnyReaderSeesThem)
{
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeGray8}) {
        SCOPED_TRACE(type);
        // Declared before the raster, so it is destroyed after it and is still there if the raster
        // has to release the fill.
        CountedFill counted;
        counted.width = 300;
        counted.height = 200;
        auto raster = Make(counted.width, counted.height, type);
        ASSERT_EQ(raster->deferPixels(counted.record()), kErrNone);
        EXPECT_EQ(raster->pendingFillUser(), &counted);
        // A second fill is refused and released at once.
        CountedFill second;
        EXPECT_NE(raster->deferPixels(second.record()), kErrNone);
        // A refused fill is released too, so the caller hands over its user pointer whatever the
        // answer and must not release it again.
        EXPECT_EQ(second.releases.load(), 1);
        std::vector<std::thread> readers;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 8; ++t) {
            readers.emplace_back([&, t] {
                // Spreads the readers over distant rows. The highest is 5 × 37 = 185, whose mark
                // 64 + 185 = 249 still fits a byte, so the comparison with 0x40 + y holds.
                const int32_t y = (t * 37) % counted.height;
                // Room for the working form, which takes up to five bytes.
                uint8_t colour[8] = {};
                if (raster->getPixel(t, y, colour) != kErrNone || raster->pixelAddress(t, y)[0] != 0x40 + y)
                    wrong.fetch_add(1);
            });
        }
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(counted.fills.load(), 1);
        EXPECT_EQ(counted.releases.load(), 1);
        EXPECT_EQ(raster->pendingFillUser(), nullptr);

        CountedFill unread;
        unread.width = 4;
        unread.height = 3;
        auto dropped = Make(4, 3, type);
        ASSERT_EQ(dropped->deferPixels(unread.record()), kErrNone);
        dropped.reset();
        EXPECT_EQ(unread.fills.load(), 0);
        EXPECT_EQ(unread.releases.load(), 1);

        CountedFill failing;
        failing.width = 4;
        failing.height = 3;
        failing.fail = true;
        auto broken = Make(4, 3, type);
        ASSERT_EQ(broken->deferPixels(failing.record()), kErrNone);
        {
            // Every reader learns of the failure: the first, a later one, one of a copy.
            PixelFillWatch outer;
            {
                // A watch has to be open before the read, because it learns of failures met while
                // it exists.
                PixelFillWatch first;
                // Taking the address out of pixels counts as a read, and this is where the fill
                // runs and fails.
                const uint8_t* pixels = broken->pixels;
                EXPECT_TRUE(std::all_of(pixels, pixels + broken->bufferBytes(), [](uint8_t v) { return v == 0; }));
                EXPECT_EQ(first.failure(), kErrFileMangled);
            }
            EXPECT_EQ(outer.failure(), kErrFileMangled) << "an enclosing watch sees it too";
        }
        EXPECT_EQ(failing.fills.load(), 1);
        EXPECT_EQ(failing.releases.load(), 1);
        EXPECT_EQ(broken->pendingFillUser(), nullptr);
        {
            // A new watch starts without a failure although the fill failed long ago. It reports
            // one once the pixels are read again, and the cast below is enough of a read for that.
            PixelFillWatch unread;
            EXPECT_EQ(unread.failure(), kErrNone);
            static_cast<void>(static_cast<uint8_t*>(broken->pixels));
            EXPECT_EQ(unread.failure(), kErrFileMangled);
        }
        std::unique_ptr<Raster> copy(static_cast<Raster*>(broken->clone(0)));
        // Opened after the clone, so it cannot have seen the copying itself. The failure it
        // reports comes from reading the copy, which must therefore carry the source's error along
        // with its zero pixels.
        PixelFillWatch ofCopy;
        EXPECT_EQ(copy->pixels[0], 0);
        EXPECT_EQ(ofCopy.failure(), kErrFileMangled);
    }
}
