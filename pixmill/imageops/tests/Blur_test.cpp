/*
 * Checks the blur command, and BoxBlur directly, against an outside reference and against averages
 * worked out by hand. Tests build a raster, attach a mask where one is wanted, and send a command
 * line through RunLine. The command gets the address of the object pointer, so tests read the
 * result, and take ownership, through that pointer afterwards. Refusals are checked for their
 * error codes and for pixels left as they were.
 */
#include "pixmill/imageops/Blur.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace opstest;

namespace {

// Random pixels in the raster's own form; bytes that carry no sample stay 0.
Bytes RandomPixels(RasterType type, int32_t width, int32_t height, uint32_t seed)
{
    const int bpp = RasterTypeInfoByIndex(type).bytesPerPixel;
    Bytes pixels(static_cast<size_t>(width) * height * bpp);
    Lcg random{seed};
    // A skipped byte draws nothing from the generator, so the RGB-24 samples use its sequence
    // without gaps.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = type == kRasterTypeRGB24 && i % 4 == 3 ? 0 : random.next();
    return pixels;
}

// Callers do not free the mask after this; the attachment carries its own clone and delete
// callbacks. A failed ASSERT_EQ leaves only this helper, not the test that called it.
void AttachMask(Raster* raster, Raster* mask)
{
    ASSERT_EQ(
        PipeObjSetAttachment(&raster->attachments, L"Selection", mask, ClonePipeObjAttachment, DeletePipeObjAttachment),
        kErrNone);
}

TEST(Blur, EqualsTheReferenceSummedPixelByPixel)
{
    struct Case {
        RasterType type;
        int32_t width, height;
        int radius;
        bool masked;
    } cases[] = {
        {kRasterTypeRGBA32, 9, 7, 1, false},
        {kRasterTypeRGBA32, 9, 7, 2, false},
        {kRasterTypeRGBA32, 9, 7, 3, true},    // a mask with every value from 0 to 255
        {kRasterTypeRGBA32, 6, 5, 250, false}, // the square covers the whole image
        {kRasterTypeRGBA32, 1, 1, 4, false},
        {kRasterTypeRGBA32, 1, 11, 2, false},
        {kRasterTypeRGBA32, 13, 1, 3, false},
        {kRasterTypeCMYKA40, 7, 6, 2, false},
        {kRasterTypeCMYKA40, 7, 6, 1, true},
        {kRasterTypeRGB24, 8, 5, 2, false}, // averaged as working pixels of alpha 255
    };
    std::string input;
    std::vector<Bytes> results;
    for (const Case& c : cases) {
        // The seed depends on the case alone, 9 * 31 + 1 = 280 for the first, so a failing case
        // can be repeated.
        Bytes start = RandomPixels(c.type, c.width, c.height, static_cast<uint32_t>(c.width * 31 + c.radius));
        Raster* raster = NewRaster(c.width, c.height, c.type, start);
        Bytes maskBytes;
        if (c.masked) {
            maskBytes = RandomPixels(kRasterTypeGray8, c.width, c.height, 99);
            // Pins both ends and the middle of the mask range, which 63 or 42 random bytes might
            // miss.
            maskBytes[0] = 0;
            maskBytes[1] = 255;
            maskBytes[2] = 128;
            AttachMask(raster, NewRaster(c.width, c.height, kRasterTypeGray8, maskBytes));
        }
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, L"blur(Radius=" + std::to_wstring(c.radius) + L")"), kErrNone);
        // Ownership is taken after the command, because the command may put another object in
        // held.
        ObjectPtr owned(held);
        results.push_back(RawPixels(*static_cast<Raster*>(held)));
        Bytes working = start;
        int step = RasterTypeInfoByIndex(c.type).bytesPerPixel;
        if (c.type == kRasterTypeRGB24) {
            for (size_t i = 3; i < working.size(); i += 4)
                working[i] = 255;
        }
        // One line per case: width, height, bytes per pixel, radius, pixels in hex and, if masked,
        // the mask in hex. The reference relies on this order.
        input += std::to_string(c.width) + " " + std::to_string(c.height) + " " + std::to_string(step) + " " +
                 std::to_string(c.radius) + " " + Hex(working) + (c.masked ? " " + Hex(maskBytes) : "") + "\n";
    }
    int status = 0;
    // One run of the reference serves all cases, so its output lines must come back in case order.
    std::string output = RunReference(BLUR_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t n = 0; n < std::size(cases); ++n) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        Bytes ours = results[n];
        if (cases[n].type == kRasterTypeRGB24) {
            // The fourth byte carries no sample: the reference's averaged alpha is dropped.
            for (size_t i = 3; i < ours.size(); i += 4) {
                // Our fourth byte has to be 0, while the reference averaged 255s and prints FF.
                // Once checked, it is set to 0xFF so that the hex strings can be compared whole.
                EXPECT_EQ(ours[i], 0);
                ours[i] = 0xFF;
            }
        }
        EXPECT_EQ(Hex(ours), expected) << "case " << n;
    }
}

TEST(Blur, EdgeCasesOfRadiusAndMask)
{
    // 3 × 1 RGBA-32: the middle pixel of radius 1 averages all three, the ends two.
    const Bytes start = {0, 30, 90, 255, 60, 60, 60, 255, 120, 90, 31, 0};
    // Averages and mixes round down. At the right end radius 1 gives (60 + 31) / 2 = 45 and (255 +
    // 0) / 2 = 127. With mask 128 the last alpha is (0 * 127 + 127 * 128) / 255 = 63; mixing an
    // unrounded 127.5 would give 64, so the average is rounded before the mask applies.
    struct Case {
        const char* what;
        int radius;
        int maskValue; // -1: no mask
        Bytes expected;
    } cases[] = {
        {"radius 0 leaves the image", 0, -1, start},
        {"border pixels average what lies inside", 1, -1, {30, 45, 75, 255, 60, 60, 60, 170, 90, 75, 45, 127}},
        {"a mask of 0 leaves the image", 1, 0, start},
        {"a mask of 255 takes the average", 1, 255, {30, 45, 75, 255, 60, 60, 60, 170, 90, 75, 45, 127}},
        // (source × 127 + average × 128) / 255
        {"a mask of 128 mixes", 1, 128, {15, 37, 82, 255, 60, 60, 60, 212, 104, 82, 38, 63}},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(3, 1, kRasterTypeRGBA32, start);
        if (c.maskValue >= 0)
            AttachMask(raster, NewRaster(3, 1, kRasterTypeGray8, Bytes(3, static_cast<uint8_t>(c.maskValue))));
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, L"blur(Radius=" + std::to_wstring(c.radius) + L")"), kErrNone) << c.what;
        ObjectPtr owned(held);
        EXPECT_EQ(Hex(RawPixels(*static_cast<Raster*>(held))), Hex(c.expected)) << c.what;
    }
}

TEST(Blur, MaskOfAnotherTypeIsReadAsGray)
{
    // An RGBA-32 mask of white is a mask of 255 everywhere.
    const Bytes start = {0, 0, 0, 0, 90, 90, 90, 90};
    Raster* raster = NewRaster(2, 1, kRasterTypeRGBA32, start);
    // Radius 1 reaches both pixels from either end, so each byte becomes (0 + 90) / 2 = 45, alpha
    // included.
    AttachMask(raster, NewRaster(2, 1, kRasterTypeRGBA32, Bytes(8, 255)));
    PipeObj* held = raster;
    ASSERT_EQ(RunLine(&held, L"blur(Radius=1)"), kErrNone);
    ObjectPtr owned(held);
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), Bytes(8, 45));
}

TEST(Blur, RefusesWhatItCannotWorkOn)
{
    struct Case {
        const char* what;
        const wchar_t* line;
        int32_t maskWidth; // 0: no mask
        int code;
    } cases[] = {
        {"mask of another size", L"blur(Radius=1)", 3, kErrSelectionMismatch},
        {"radius above 250", L"blur(Radius=251)", 0, kErrParameterBad},
        {"negative radius", L"blur(Radius=-1)", 0, kErrParameterBad},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(4, 4, kRasterTypeRGBA32, RandomPixels(kRasterTypeRGBA32, 4, 4, 5));
        // Taken before the command, since a refused blur has to leave every byte alone.
        Bytes before = RawPixels(*raster);
        if (c.maskWidth)
            AttachMask(raster, NewRaster(c.maskWidth, 4, kRasterTypeGray8));
        PipeObj* held = raster;
        EXPECT_EQ(RunLine(&held, c.line), c.code) << c.what;
        ObjectPtr owned(held);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), before) << c.what;
    }
    PipeObj* nothing = nullptr;
    EXPECT_EQ(RunLine(&nothing, L"blur(Radius=1)"), kErrNoMedia);
    Raster* small = NewRaster(2, 2, kRasterTypeRGBA32);
    // These calls reach BoxBlur without the command line's parameter checks in front. After a
    // refusal the rasters are still this test's to delete.
    EXPECT_EQ(BoxBlur(small, small, nullptr, -1), kErrParameterBad);
    Raster* other = NewRaster(3, 2, kRasterTypeRGBA32);
    EXPECT_EQ(BoxBlur(other, small, nullptr, 1), kErrDifferentDimensions);
    DeletePipeObj(small);
    DeletePipeObj(other);
}

// A resizing command keeps the mask as it was; the next masked command refuses it and
// says which sizes disagree and how to go on.
TEST(Blur, AMaskLeftBehindByAResizeNamesBothSizes)
{
    // The last case turns 6×4 by 30 degrees: 6 * cos 30 + 4 * sin 30 = 7.2 wide and 6 * sin 30 + 4
    // * cos 30 = 6.5 high, expected as 7×6.
    struct Case {
        const wchar_t* resize;
        const wchar_t* sizes;
    } cases[] = {
        {L"rotate(Angle=90)", L"mask 6\u00D74, layer 4\u00D76"},
        {L"scale(Xs=3, Ys=2)", L"mask 6\u00D74, layer 3\u00D72"},
        {L"crop(Xs=2, Ys=2, Xo=0, Yo=0)", L"mask 6\u00D74, layer 2\u00D72"},
        {L"zoom(Xs=12, Ys=8)", L"mask 6\u00D74, layer 12\u00D78"},
        {L"rotate(Angle=30, ResizeCanvas=true)", L"mask 6\u00D74, layer 7\u00D76"},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(6, 4, kRasterTypeRGBA32, RandomPixels(kRasterTypeRGBA32, 6, 4, 8));
        AttachMask(raster, NewRaster(6, 4, kRasterTypeGray8, Bytes(24, 255)));
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.resize), kErrNone);
        std::wstring message;
        // Run on held and not on raster, because the resize may have replaced the object.
        EXPECT_EQ(RunLine(&held, L"blur(Radius=1)", &message), kErrSelectionMismatch);
        ObjectPtr owned(held);
        EXPECT_EQ(message, std::wstring(L"Selection doesn't match object: ") + c.sizes +
                               L"; remove it with selection(Remove: true) or make a new one after scale/rotate/crop");
    }
}

TEST(Blur, EveryLayerOfAMediaIsBlurred)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 3, 1), kErrNone);
    PipeObj* held = media;
    // Ownership can be taken before the command here: a media is blurred in place, and its layers
    // are read through the same pointer afterwards.
    ObjectPtr owned(held);
    const Bytes start = {0, 30, 90, 255, 60, 60, 60, 255, 120, 90, 31, 0};
    ASSERT_EQ(media->appendLayer(NewRaster(3, 1, kRasterTypeRGBA32, start)), kErrNone);
    ASSERT_EQ(media->appendLayer(NewRaster(3, 1, kRasterTypeGray8, {0, 90, 30})), kErrNone);
    ASSERT_EQ(RunLine(&held, L"blur(Radius=1)"), kErrNone);
    EXPECT_EQ(Hex(RawPixels(*static_cast<Raster*>(media->layer(0)))),
              Hex({30, 45, 75, 255, 60, 60, 60, 170, 90, 75, 45, 127}));
    // One sample per pixel: (0 + 90) / 2 = 45, (0 + 90 + 30) / 3 = 40 and (90 + 30) / 2 = 60.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(media->layer(1))), (Bytes{45, 40, 60}));
}

} // namespace
