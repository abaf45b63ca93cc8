/*
 * Runs scale command lines on small in-memory pictures and compares the results with ImageMagick's
 * output or with bytes worked out by hand. Most tests build a raster, pass it to RunOn, which
 * gives it to the command and takes back what comes out, and read the bytes through RawPixels.
 * Media and track tests call RunLine themselves, because the command may change which object the
 * pointer names. The fixture starts the image operations before its tests; the last two tests skip
 * it and call the resampling functions directly. The band test also swaps the process-wide
 * property root and must put it back.
 */
#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/imageops/Resample.h"
#include "pixmill/imageops/Scale.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <stdexcept>

using namespace opstest;

namespace {

// Casts wide characters to char one by one, which suits the ASCII command lines and messages it is
// used on; a character beyond char would lose its upper bits.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A picture with detail everywhere, as ImageMagick draws it; `ops` are applied before
// the pixels are written out as RGB-24 holds them: B, G, R and an unused 0.
const char* kPicture = "-size 60x40 gradient:red-blue -fill yellow -draw 'circle 20,15 30,25' -fill green "
                       "-draw 'rectangle 40,25 55,38' -swirl 60";

// The operations are pasted into a shell command after the picture, so they need shell quoting
// where they hold special characters. An empty string gives the unchanged picture, which serves as
// the input for our own scaling.
Bytes MagickBgr(const std::string& ops)
{
    int status = 0;
    std::string out = Shell(std::string("/usr/bin/convert ") + kPicture + " " + ops + " -depth 8 bgr:-", &status);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
    // function that returns one. A failed run goes on with whatever bytes arrived, and the
    // callers' comparisons then fail too.
    EXPECT_EQ(status, 0) << ops;
    Bytes pixels;
    // The bound i + 2 drops an incomplete last pixel, so short or empty output never leads to a
    // read past its end.
    for (size_t i = 0; i + 2 < out.size(); i += 3)
        pixels.insert(pixels.end(), {uint8_t(out[i]), uint8_t(out[i + 1]), uint8_t(out[i + 2]), 0});
    return pixels;
}

// Runs the line on the raster and hands back the result, owned.
ObjectPtr RunOn(Raster* raster, const std::wstring& line, int expected = kErrNone, std::wstring* message = nullptr)
{
    // RunLine takes the address of the pointer because a command may put another object in its
    // place. The raster given to RunOn is therefore used up: callers pass a fresh one or a clone,
    // and must not touch the old pointer afterwards.
    PipeObj* held = raster;
    EXPECT_EQ(RunLine(&held, line, message), expected) << Narrow(line);
    return ObjectPtr(held);
}

// Builds a raster one line high whose width follows from the byte count, so a case need only list
// its bytes: 8 bytes of RGB-24 at four bytes a pixel make 2 pixels, 10 bytes of CMYKA-40 at five
// also make 2. The count must be a multiple of the pixel size, as the division drops a remainder.
Raster* Row(RasterType type, const Bytes& pixels)
{
    // A throwaway raster of one pixel, made only to learn the bytes per pixel of the type.
    Raster* raster = NewRaster(1, 1, type);
    int32_t width = static_cast<int32_t>(pixels.size()) / raster->bytesPerPixel;
    DeletePipeObj(raster);
    return NewRaster(width, 1, type, pixels);
}

class ScaleTest : public ::testing::Test {
protected:
    // gtest calls this before each test of the fixture, so StartImageOps has to bear being called
    // repeatedly in one process.
    void SetUp() override { StartImageOps(); }
};

TEST_F(ScaleTest, FastEqualsImageMagickSampleOnEvenSizes)
{
    Bytes source = MagickBgr("");
    ASSERT_EQ(source.size(), 60u * 40 * 4);
    // An axis that is not named keeps its size: Xs=120 on 60x40 gives 120x40, and Ys=20 gives
    // 60x20. Lines without Alg are held to the same whole-pixel sampling as Alg=Fast.
    struct Case {
        const wchar_t* line;
        const char* magick;
        int32_t width, height;
    } cases[] = {
        {L"scale(Xs=200%, Ys=200%)", "-sample 200%", 120, 80},
        {L"scale(Alg=Fast, Xs=120)", "-sample 120x40!", 120, 40},
        // Halving takes the second pixel of each pair; this ImageMagick samples the first,
        // so its input is first moved by one pixel.
        {L"scale(Xs=50%, Ys=50%)", "-roll -1-1 -sample 50%", 30, 20},
        {L"scale(Ys=20)", "-roll +0-1 -sample 60x20!", 60, 20},
    };
    for (const Case& c : cases) {
        ObjectPtr result = RunOn(NewRaster(60, 40, kRasterTypeRGB24, source), c.line);
        auto* raster = static_cast<Raster*>(result.get());
        // The sizes come first and stop the test, so that a wrong size is reported as such and not
        // as a difference in bytes.
        ASSERT_EQ(raster->width, c.width) << c.magick;
        ASSERT_EQ(raster->height, c.height) << c.magick;
        // Comparing to a bool keeps the failure message down to the ImageMagick operation instead
        // of two byte lists.
        EXPECT_TRUE(RawPixels(*raster) == MagickBgr(c.magick)) << c.magick;
    }
}

TEST_F(ScaleTest, FastRepeatsAndPicksWholePixels)
{
    // Going from 2 pixels to 4 repeats each one twice. Going from 4 to 2 keeps the later pixel of
    // each pair, 20 and 40 rather than 10 and 30, and nothing is averaged.
    struct Case {
        const wchar_t* line;
        Bytes in, out;
    } cases[] = {
        {L"scale(Xs=4, Ys=1)", {10, 20}, {10, 10, 20, 20}},
        {L"scale(Xs=2, Ys=1)", {10, 20, 30, 40}, {20, 40}},
    };
    for (const Case& c : cases) {
        ObjectPtr result = RunOn(Row(kRasterTypeGray8, c.in), c.line);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(result.get())), c.out) << Narrow(c.line);
    }
}

TEST_F(ScaleTest, SmoothAveragesReductionsAndStepsEnlargements)
{
    // Results are truncated, not rounded: 70 / 3 gives 23 and (10 + 21) / 2 gives 15. Channels are
    // averaged separately, so the blue bytes 10, 20, 40 give 23, the green 0, 1, 3 give 1 and the
    // red 255, 255, 0 give 170. Alpha is one more channel and does not weight the colours: between
    // alpha 255 and alpha 1 the green is still (100 + 0) / 2 = 50, and the alpha is (255 + 1) / 2
    // = 128.
    struct Case {
        RasterType type;
        const wchar_t* line;
        Bytes in, out;
    } cases[] = {
        // The plain mean of three.
        {kRasterTypeGray8, L"scale(Alg=Smooth, Xs=1)", {10, 20, 40}, {23}},
        {kRasterTypeRGB24, L"scale(Alg=Smooth, Xs=1)", {10, 0, 255, 0, 20, 1, 255, 0, 40, 3, 0, 0}, {23, 1, 170, 0}},
        // a, (a + b) / 2, b, b.
        {kRasterTypeGray8, L"scale(Alg=Smooth, Xs=4)", {10, 21}, {10, 15, 21, 21}},
        {kRasterTypeRGBA32,
         L"scale(Alg=Smooth, Xs=4)",
         {0, 100, 200, 255, 9, 0, 0, 1},
         {0, 100, 200, 255, 4, 50, 100, 128, 9, 0, 0, 1, 9, 0, 0, 1}},
        {kRasterTypeCMYKA40,
         L"scale(Alg=Smooth, Xs=4)",
         {0, 1, 2, 3, 4, 10, 11, 12, 13, 14},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        ObjectPtr result = RunOn(Row(c.type, c.in), c.line);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(result.get())), c.out) << Narrow(c.line) << " type " << c.type;
    }
}

TEST_F(ScaleTest, BestClampsTheOvershootOfEnlargements)
{
    // A hard step from 0 to 255 is where a cubic swings furthest below and above its inputs, at
    // the very ends of the byte range.
    ObjectPtr result = RunOn(Row(kRasterTypeGray8, {0, 0, 255, 255}), L"scale(Alg=Best, Xs=16)");
    Bytes out = RawPixels(*static_cast<Raster*>(result.get()));
    // The size must hold before front() and back() are read, which is undefined on an empty
    // vector.
    ASSERT_EQ(out.size(), 16u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end())) << Hex(out); // a wrapped overshoot would break the order
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 255);
}

TEST_F(ScaleTest, BackgroundCutoffKeepsTheExactBackColour)
{
    // A sample of 75 % back colour keeps it, one of 66 % does not (default cut-off 67).
    struct Case {
        // Below the cut-off the back-coloured pixels are left out of the colour average
        // altogether, so {0, 30, 60} comes out unmixed; without PreserveBackground the same input
        // gives (255 + 255 + 0) / 3 = 170, then 180 and 190. Lowering the cut-off to 50 lets two
        // pixels of three win. In CMYKA a pixel counts as back colour by its four inks whatever
        // its alpha, while the alpha is the plain mean: (3 × 100 + 200) / 4 = 125 and (100 + 100 +
        // 250) / 3 = 150.
        RasterType type;
        uint64_t back;
        Bytes in;
        const wchar_t* line;
        Bytes out;
    } cases[] = {
        // clang-format off
        {kRasterTypeRGB24, 0xFFFFFF, {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 0, 30, 60, 0}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true)", {255, 255, 255, 0}},
        {kRasterTypeRGB24, 0xFFFFFF, {255, 255, 255, 0, 255, 255, 255, 0, 0, 30, 60, 0}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true)", {0, 30, 60, 0}},
        {kRasterTypeRGB24, 0xFFFFFF, {255, 255, 255, 0, 255, 255, 255, 0, 0, 30, 60, 0}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true, PreserveBackgroundCutoff=50)", {255, 255, 255, 0}},
        {kRasterTypeRGB24, 0xFFFFFF, {255, 255, 255, 0, 255, 255, 255, 0, 0, 30, 60, 0}, L"scale(Alg=Smooth, Xs=1)", {170, 180, 190, 0}},
        {kRasterTypeRGB24, 0xFFFFFF, {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 0, 30, 60, 0}, L"scale(Alg=Best, Xs=1, PreserveBackground=true)", {255, 255, 255, 0}},
        {kRasterTypeGray8, 0xFF, {255, 255, 255, 40}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true)", {255}},
        {kRasterTypeGray8, 0xFF, {255, 255, 40}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true)", {40}},
        // Alpha is averaged over every pixel, key or not.
        {kRasterTypeCMYKA40, 0, {0, 0, 0, 0, 100, 0, 0, 0, 0, 100, 0, 0, 0, 0, 100, 10, 20, 30, 40, 200}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true)", {0, 0, 0, 0, 125}},
        {kRasterTypeCMYKA40, 0, {0, 0, 0, 0, 100, 0, 0, 0, 0, 100, 10, 20, 30, 40, 250}, L"scale(Alg=Smooth, Xs=1, PreserveBackground=true)", {10, 20, 30, 40, 150}},
        // clang-format on
    };
    for (const Case& c : cases) {
        Raster* raster = Row(c.type, c.in);
        // Set in the case without PreserveBackground as well, which shows that the option, and not
        // the colour alone, turns the rule on.
        raster->backColor = c.back;
        ObjectPtr result = RunOn(raster, c.line);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(result.get())), c.out) << Narrow(c.line) << " type " << c.type;
    }
}

TEST_F(ScaleTest, ConstrainFitsTheImageAndPadsTheCanvas)
{
    // Constrain keeps the proportions: 400x300 into 200x200 is halved to 200x150, and the 50 spare
    // rows are split into 25 above and 25 below, so the image fills rows 25 to 174, both included.
    // With only one of Xs and Ys given, the other follows from the proportions (300 × 200 / 400 =
    // 150) and there is nothing to pad. The padding's alpha is the Transparency value, or 0
    // without one.
    struct Case {
        const wchar_t* line;
        int32_t width, height, imageTop, imageBottom;
        uint8_t paddingAlpha;
    } cases[] = {
        {L"scale(Xs=200, Ys=200, Constrain=true)", 200, 200, 25, 174, 0},
        {L"scale(Xs=200, Ys=200, Constrain=true, Transparency=128)", 200, 200, 25, 174, 128},
        {L"scale(Xs=200, Ys=200, Constrain=true, Alg=Best, PadColor=0x00FF00, Transparency=255)", 200, 200, 25, 174,
         255},
        {L"scale(Xs=200, Constrain=true)", 200, 150, 0, 149, 0},
        {L"scale(Ys=150, Constrain=true)", 200, 150, 0, 149, 0},
    };
    for (const Case& c : cases) {
        // A uniform picture stays at 0x80 under any averaging, so the alpha byte alone tells image
        // rows from padding where the two values differ.
        ObjectPtr result = RunOn(NewRaster(400, 300, kRasterTypeRGBA32, Bytes(400 * 300 * 4, 0x80)), c.line);
        auto* raster = static_cast<Raster*>(result.get());
        ASSERT_EQ(raster->width, c.width) << Narrow(c.line);
        ASSERT_EQ(raster->height, c.height) << Narrow(c.line);
        // The padding belongs to the raster's own pixels; it is not expressed as an offset of a
        // smaller raster.
        EXPECT_EQ(raster->left, 0);
        EXPECT_EQ(raster->top, 0);
        for (int32_t y = 0; y < raster->height; ++y) {
            bool image = y >= c.imageTop && y <= c.imageBottom;
            // One column is enough, because the scaled image spans the full width and only the
            // rows differ.
            const uint8_t* p = raster->pixelAddress(100, y);
            ASSERT_EQ(p[3], image ? 0x80 : c.paddingAlpha) << Narrow(c.line) << " row " << y;
        }
    }
}

TEST_F(ScaleTest, ConstrainOnMediaPadsTheFirstLayerAndMovesTheOthers)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 400, 300), kErrNone);
    PipeObj* held = media;
    // Owns the media from here on, so that an ASSERT that leaves the test early still frees it.
    ObjectPtr owned(held);
    Raster* ground = NewRaster(400, 300, kRasterTypeRGBA32, Bytes(400 * 300 * 4, 0x80));
    Raster* layer = NewRaster(40, 20, kRasterTypeRGBA32, Bytes(40 * 20 * 4, 0x40));
    layer->left = 100;
    layer->top = 60;
    ASSERT_EQ(media->appendLayer(ground), kErrNone);
    ASSERT_EQ(media->appendLayer(layer), kErrNone);
    ASSERT_EQ(RunLine(&held, L"scale(Xs=200, Ys=200, Constrain=true)"), kErrNone);
    // Ownership is dropped before the pointer is taken again: reset alone would delete the object
    // already owned, which may be the very one held still names.
    owned.release();
    owned.reset(held);
    EXPECT_EQ(held->width, 200);
    EXPECT_EQ(held->height, 200);
    // The layers are read through the original media pointer, so this test relies on the command
    // changing the media in place.
    auto* first = static_cast<Raster*>(media->layer(0));
    auto* second = static_cast<Raster*>(media->layer(1));
    EXPECT_EQ(first->width, 200);
    EXPECT_EQ(first->height, 200);
    // The second layer is halved like the picture, 40x20 to 20x10, but gets no padding of its own.
    // Its left edge is 100 / 2 = 50 with nothing added, as the image already fills the canvas
    // across.
    EXPECT_EQ(second->width, 20);
    EXPECT_EQ(second->height, 10);
    EXPECT_EQ(second->left, 50);
    EXPECT_EQ(second->top, 55); // 30 scaled, plus the centring 25
}

// A layer that shrinks below a pixel becomes one pixel, never its old size.
TEST_F(ScaleTest, LayersShrunkBelowAPixelKeepOne)
{
    // The layer shrinks by the factor of its canvas: 100 to 10 makes 4 pixels into 0.4, which
    // would round to nothing and is raised to 1, while 100 to 200 makes them 8. The axes are
    // treated separately, so one can sit at the minimum while the other grows.
    struct Case {
        const wchar_t* line;
        int32_t width, height;
    } cases[] = {
        {L"scale(Xs=10, Ys=10)", 1, 1},
        {L"scale(Xs=10, Ys=10, Alg=Smooth)", 1, 1},
        {L"scale(Xs=10, Ys=200, Alg=Best)", 1, 8},
        {L"scale(Xs=200, Ys=10)", 8, 1},
    };
    for (const Case& c : cases) {
        Media* media = nullptr;
        ASSERT_EQ(MediaCreate(&media, 100, 100), kErrNone);
        PipeObj* held = media;
        ObjectPtr owned(held);
        ASSERT_EQ(media->appendLayer(NewRaster(100, 100, kRasterTypeRGBA32, Bytes(100 * 100 * 4, 0x80))), kErrNone);
        ASSERT_EQ(media->appendLayer(NewRaster(4, 4, kRasterTypeRGBA32, Bytes(4 * 4 * 4, 0x40))), kErrNone);
        ASSERT_EQ(RunLine(&held, c.line), kErrNone);
        auto* second = static_cast<Raster*>(media->layer(1));
        EXPECT_EQ(second->width, c.width) << std::string(c.line, c.line + std::wcslen(c.line));
        EXPECT_EQ(second->height, c.height);
        // The value 0x40 marks the small layer's own content; the ground layer holds 0x80.
        EXPECT_EQ(second->pixelAddress(0, 0)[0], 0x40);
    }
}

TEST_F(ScaleTest, EveryFrameOfATrackBecomesTheCanvas)
{
    PipeObj* held = NewRaster(40, 30, kRasterTypeRGBA32, Bytes(40 * 30 * 4, 0x80));
    ObjectPtr second(NewRaster(40, 30, kRasterTypeRGBA32, Bytes(40 * 30 * 4, 0x40)));
    // The second raster reaches the command as text made by SourceOf, so it must stay alive until
    // the line has run; its ObjectPtr holds it to the end of the test. The command turns the
    // single raster into a track.
    ASSERT_EQ(RunLine(&held, L"frameAdd(source=" + SourceOf(second.get()) + L")"), kErrNone);
    ASSERT_EQ(RunLine(&held, L"scale(Xs=20, Ys=20, Constrain=true, Alg=Smooth)"), kErrNone);
    // Taken into ownership only after both commands, since either may replace the object that held
    // names.
    ObjectPtr owned(held);
    // The cast to Track below is valid only for this type, so a mismatch ends the test here.
    ASSERT_EQ(held->type, kPipeObjTrack);
    auto* track = static_cast<Track*>(held);
    EXPECT_EQ(held->width, 20);
    EXPECT_EQ(held->height, 20);
    // 40x30 fits into 20x20 as 20x15, which leaves 5 rows to share out. Row 0 is therefore padding
    // and row 10 well inside the image. The differing alpha values also show that the frames kept
    // their order.
    for (int i = 0; i < track->frameCount(); ++i) {
        auto* frame = static_cast<Raster*>(track->frameAt(i)->object.get());
        EXPECT_EQ(frame->width, 20);
        EXPECT_EQ(frame->height, 20);
        EXPECT_EQ(frame->pixelAddress(5, 0)[3], 0);                // padding above
        EXPECT_EQ(frame->pixelAddress(5, 10)[3], i ? 0x40 : 0x80); // the image at (0, 3)
    }
}

// Sums and cubic products that pass 32 bits on long lines are taken in 64 bits.
TEST_F(ScaleTest, LongLinesKeepTheirArithmetic)
{
    const int32_t longLine = 9000000; // 255 × 9000000 passes 2^31
    ObjectPtr reduced =
        RunOn(NewRaster(longLine, 1, kRasterTypeGray8, Bytes(longLine, 200)), L"scale(Alg=Smooth, Xs=3)");
    // On a uniform line a weighted mean must give back 200 whatever the weights, so an overflowing
    // sum shows up as another value.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(reduced.get())), Bytes(3, 200));
    ObjectPtr best = RunOn(NewRaster(longLine, 1, kRasterTypeGray8, Bytes(longLine, 200)), L"scale(Alg=Best, Xs=2)");
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(best.get())), Bytes(2, 200));
    // Enlarging past 92681 samples: u × v passes 32 bits.
    ObjectPtr enlarged = RunOn(Row(kRasterTypeGray8, {0, 255}), L"scale(Alg=Best, Xs=100000)");
    Bytes out = RawPixels(*static_cast<Raster*>(enlarged.get()));
    ASSERT_EQ(out.size(), 100000u);
    // From 0 to 255 the values may only rise; a product that wrapped around would show as a drop
    // somewhere along the line.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(out.back(), 255);
}

TEST_F(ScaleTest, SizesAndRectanglesAreReadAsGiven)
{
    // Rectangles include both edges, so X1=10 to X2=29 is 20 pixels wide. A size that is not given
    // is taken from the rectangle or, failing that, from the picture: Y1=20 to Y2=29 without Ys
    // gives 10 rows. 1% of 80 is 0.8 and becomes 1. The widest rectangle spans 2^32 columns, one
    // more than an unsigned 32-bit number holds, and 100 × 10 / 2^32 is what rounds to 0.
    struct Case {
        int32_t width, height;
        const wchar_t* line;
        int32_t outWidth, outHeight;
    } cases[] = {
        {201, 10, L"scale(Xs=50%)", 101, 10}, // 100.5 rounds up
        {100, 80, L"scale(X1=10, X2=29)", 20, 80},
        {100, 80, L"scale(X1=10, Y1=20, X2=29, Y2=29, Xs=40)", 40, 10},
        {100, 80, L"scale(Xs=1%, Ys=1%)", 1, 1},
        // A rectangle as wide as the integers: the picture's scaled width rounds to 0, so
        // it becomes one pixel on the canvas asked for.
        {100, 80, L"scale(X1=-2147483648, X2=2147483647, Xs=10, Ys=10)", 10, 10},
    };
    for (const Case& c : cases) {
        ObjectPtr result = RunOn(NewRaster(c.width, c.height, kRasterTypeRGB24), c.line);
        auto* raster = static_cast<Raster*>(result.get());
        EXPECT_EQ(raster->width, c.outWidth) << Narrow(c.line);
        EXPECT_EQ(raster->height, c.outHeight) << Narrow(c.line);
    }
}

TEST_F(ScaleTest, RefusalsNameTheirReason)
{
    // A null message means that only the code is checked. X1=20 with X2=10 gives a width of 10 -
    // 20 + 1 = -9. The huge percentage asks for about 2 × 10^19 columns from 20, which is past
    // even an unsigned 64-bit number.
    struct Case {
        RasterType type;
        const wchar_t* line;
        int code;
        const wchar_t* message;
    } cases[] = {
        {kRasterTypeRGB24, L"scale(Alg=Best)", kErrParameterBad,
         L"At least one of X1, X2, Y1, Y2, Xs or Ys must be specified"},
        {kRasterTypeRGB24, L"scale(X1=20, X2=10)", kErrParameterBad, L"Scale rectangle has negative width or height."},
        {kRasterTypeRGB24, L"scale(Alg=Outline, Xs=5)", kErrWrongRasterType, nullptr},
        {kRasterTypeRGBA32, L"scale(Xs=20, Ys=40, Constrain=true, PadIndex=3)", kErrWrongRasterType, nullptr},
        // A size past every raster is refused, never wrapped into a small picture.
        {kRasterTypeRGB24, L"scale(Xs=99999999999999999999%, Ys=1%)", kErrParameterBad, nullptr},
    };
    for (const Case& c : cases) {
        std::wstring message;
        ObjectPtr result = RunOn(NewRaster(20, 10, c.type), c.line, c.code, &message);
        if (c.message) {
            // Searches for the reason inside the message, so other text may stand around it.
            EXPECT_NE(message.find(c.message), std::wstring::npos) << Narrow(message);
        }
    }
}

TEST_F(ScaleTest, OutlineKeepsThinLinesWhenReducing)
{
    // Each output pixel covers 4 by 4 source pixels, and ink in column 5 falls into output column
    // 5 / 4 = 1. A plain mean there would fade the gray line to 3 × 255 / 4 = 191, but the full
    // ink value is expected. Ink is the smaller byte in the gray case and the larger in the
    // palette case, so taking a plain minimum or maximum of the bytes could not satisfy both.
    struct Case {
        RasterType type;
        uint8_t background, ink;
    } cases[] = {{kRasterTypeGray8, 255, 0}, {kRasterTypePal8, 0, 7}};
    for (const Case& c : cases) {
        Bytes pixels(16 * 16, c.background);
        for (int y = 0; y < 16; ++y)
            pixels[y * 16 + 5] = c.ink; // one column of ink
        ObjectPtr result = RunOn(NewRaster(16, 16, c.type, pixels), L"scale(Alg=Outline, Xs=4, Ys=4)");
        Bytes out = RawPixels(*static_cast<Raster*>(result.get()));
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(out[y * 4 + x], x == 1 ? c.ink : c.background) << "type " << c.type;
        }
    }
}

TEST_F(ScaleTest, OsMethodsFollowImageMagickFiltersAndHandPalettesToBest)
{
    Bytes source = MagickBgr("");
    // The field most is the largest difference allowed for a single byte, wider for the cubic
    // filter than for the triangle one.
    struct Case {
        const wchar_t* line;
        const char* magick;
        int most;
    } cases[] = {
        {L"scale(Alg=OS, Xs=25, Ys=17)", "-filter Triangle -resize 25x17!", 2},
        {L"scale(Alg=OSHQ, Xs=25, Ys=17)", "-filter Catrom -resize 25x17!", 16},
        {L"scale(Alg=OS, Xs=130, Ys=90)", "-filter Triangle -resize 130x90!", 2},
        {L"scale(Alg=OSHQ, Xs=130, Ys=90)", "-filter Catrom -resize 130x90!", 16},
    };
    for (const Case& c : cases) {
        ObjectPtr result = RunOn(NewRaster(60, 40, kRasterTypeRGB24, source), c.line);
        Bytes ours = RawPixels(*static_cast<Raster*>(result.get())), theirs = MagickBgr(c.magick);
        // The loop below indexes both buffers by the size of ours, so unequal sizes must stop the
        // test first.
        ASSERT_EQ(ours.size(), theirs.size()) << c.magick;
        // The intermediate row pass is held in 8 bits, ImageMagick's in 16: edges where
        // the cubic overshoots differ a little more than the rest.
        int most = 0;
        double total = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            most = std::max(most, std::abs(ours[i] - theirs[i]));
            total += std::abs(ours[i] - theirs[i]);
        }
        EXPECT_LE(most, c.most) << c.magick;
        // The mean also counts the unused fourth byte of each pixel. For 25x17 that is 1700 bytes,
        // so the differences may add up to 1020.
        EXPECT_LE(total / static_cast<double>(ours.size()), 0.6) << c.magick;
    }
    // Palette indexes are names of colours and cannot be blended as numbers, so here Alg=OS is
    // held to the bytes that Alg=Best gives. The fixed seed repeats the same 16 indexes in the
    // same order on every run.
    Bytes indexes(60 * 40);
    Lcg lcg{7};
    for (uint8_t& b : indexes)
        b = lcg.next() % 16;
    // Two rasters are built from the same indexes because each run uses up the one it is given.
    ObjectPtr os = RunOn(NewRaster(60, 40, kRasterTypePal8, indexes), L"scale(Alg=OS, Xs=25, Ys=17)");
    ObjectPtr best = RunOn(NewRaster(60, 40, kRasterTypePal8, indexes), L"scale(Alg=Best, Xs=25, Ys=17)");
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(os.get())), RawPixels(*static_cast<Raster*>(best.get())));
}

TEST_F(ScaleTest, EveryRasterTypeScalesWithEveryMethod)
{
    const RasterType types[] = {kRasterTypeRGB24,  kRasterTypeRGBA32, kRasterTypeCMYK32, kRasterTypeCMYKA40,
                                kRasterTypePal8,   kRasterTypeGray8,  kRasterTypeRGB15,  kRasterTypeRGB16,
                                kRasterTypeRGBA16, kRasterTypeRGB18,  kRasterTypeAlpha8, kRasterTypeHLS24,
                                kRasterTypeHSV24};
    // The lines mix directions on purpose of coverage: from 20x10, 31x7 enlarges across and
    // reduces down, while 13x17 does the reverse. With 13 types this makes 78 runs, which check
    // the type and the width but not the pixels.
    const wchar_t* lines[] = {
        L"scale(Alg=Fast, Xs=13, Ys=7)",  L"scale(Alg=Smooth, Xs=13, Ys=7)",
        L"scale(Alg=Best, Xs=31, Ys=17)", L"scale(Alg=OS, Xs=31, Ys=7)",
        L"scale(Alg=OSHQ, Xs=13, Ys=17)", L"scale(Alg=Best, Xs=13, Ys=7, PreserveBackground=true)"};
    for (RasterType type : types) {
        for (const wchar_t* line : lines) {
            Raster* raster = NewRaster(20, 10, type);
            Lcg lcg{3};
            for (uint64_t i = 0; i < raster->bufferBytes(); ++i)
                raster->pixels[i] = lcg.next();
            ObjectPtr result = RunOn(raster, line);
            auto* made = static_cast<Raster*>(result.get());
            EXPECT_EQ(made->rasterType, type);
            EXPECT_TRUE(made->width == 13 || made->width == 31) << Narrow(line) << " type " << type;
        }
    }
}

TEST_F(ScaleTest, TransparentCutoffMapsFaintPixelsToTheTransparentIndex)
{
    Raster* raster = NewRaster(4, 1, kRasterTypePal8, {1, 1, 1, 1});
    ObjectPtr result = RunOn(raster, L"scale(Alg=Smooth, Xs=2, TransparentCutoff=100)");
    auto* made = static_cast<Raster*>(result.get());
    // Checked before the next line reads through the pointer; there the 100 from the command line
    // must come back as the palette's transparentIndex.
    ASSERT_NE(made->palette, nullptr);
    EXPECT_EQ(made->palette->transparentIndex, 100);
}

// The same scale with one band thread and with several gives the same bytes.
TEST_F(ScaleTest, BandsGiveTheResultsOfOneThread)
{
    // Static, so that the lambda below can return its address without a capture and the table
    // outlives the test.
    static Props::PropertyTable root;
    const wchar_t* lines[] = {L"scale(Alg=Fast, Xs=301, Ys=411)", L"scale(Alg=Smooth, Xs=97, Ys=113)",
                              L"scale(Alg=Best, Xs=97, Ys=301)",  L"scale(Alg=Best, Xs=700, Ys=500)",
                              L"scale(Alg=OS, Xs=97, Ys=113)",    L"scale(Alg=OSHQ, Xs=301, Ys=411)"};
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeRGBA32, kRasterTypePal8}) {
        Raster* picture = NewRaster(640, 480, type);
        Lcg lcg{11};
        for (uint64_t i = 0; i < picture->bufferBytes(); ++i)
            picture->pixels[i] = lcg.next();
        ObjectPtr owned(picture);
        for (const wchar_t* line : lines) {
            Bytes results[2];
            for (int pass = 0; pass < 2; ++pass) {
                // The thread count is rewritten on each pass, 1 and then 7, before the table is
                // installed as the global root.
                Props::SetValue(&root, kImageThreadsKey, pass == 0 ? L"1" : L"7", false, true);
                Props::SetGlobalRootSource([] { return &root; });
                // Shows that the setting took effect. If both passes ran with the same count,
                // equal bytes would prove nothing.
                EXPECT_EQ(ImageThreadCount(), pass == 0 ? 1 : 7);
                // Works on a clone, because the run uses up its raster and the picture is needed
                // again for the second pass and the following lines.
                PipeObj* copy = picture->clone(0);
                ObjectPtr result = RunOn(static_cast<Raster*>(copy), line);
                // Takes the table away again so that later tests do not see its thread count. The
                // checks before it are EXPECTs, so a failed one still reaches this line.
                Props::SetGlobalRootSource(nullptr);
                results[pass] = RawPixels(*static_cast<Raster*>(result.get()));
            }
            EXPECT_TRUE(results[0] == results[1]) << Narrow(line) << " type " << type;
        }
    }
}

TEST(ResampleBytes, LinesFollowTheLinearAndCubicTables)
{
    // Linear results stay between their inputs, whereas the cubic may leave them: enlarging {10,
    // 21} starts at 7, below the smallest input. Halving {10, 20, 40, 80} with the cubic gives the
    // pair means 15 and 60.
    struct Case {
        bool cubic;
        Bytes in, out;
    } cases[] = {
        {false, {10, 20, 40}, {23}},
        {false, {10, 21}, {10, 15, 21, 21}},
        {true, {10, 20, 40, 80}, {15, 60}},
        {true, {10, 21}, {7, 12, 18, 21}},
    };
    for (const Case& c : cases) {
        // Twice the needed length, filled with a value that no case expects: results go to the
        // even places, and the odd ones must come through untouched.
        Bytes out(c.out.size() * 2, 0xEE);
        int32_t n = static_cast<int32_t>(c.in.size()), m = static_cast<int32_t>(c.out.size());
        if (c.cubic)
            ResampleBytesCubic(out.data(), 2, m, c.in.data(), 1, n);
        else
            ResampleBytesLinear(out.data(), 2, m, c.in.data(), 1, n);
        for (int32_t j = 0; j < m; ++j) {
            EXPECT_EQ(out[static_cast<size_t>(2 * j + 1)], 0xEE); // the step is kept
            EXPECT_EQ(out[static_cast<size_t>(2 * j)], c.out[static_cast<size_t>(j)]) << j;
        }
    }
}

// Every row pass (the unrolled ones, the paired one for four-byte pixels over many taps,
// the general one) gives the bytes the table defines: (bias + sum of weight x sample)
// / total, truncated, limited to 0 .. 255.
TEST(ResampleRows, EveryPassGivesTheTableSums)
{
    // Four kernels, six widths and one to five channels give 120 combinations, from equal widths
    // (97 to 97) through enlarging (33 to 90) to strong reduction (1000 to 17).
    const ResampleKernel kernels[] = {ResampleKernel::Linear, ResampleKernel::Cubic, ResampleKernel::Bilinear,
                                      ResampleKernel::CatmullRom};
    const int32_t widths[][2] = {{97, 97}, {200, 61}, {400, 100}, {400, 37}, {33, 90}, {1000, 17}};
    for (ResampleKernel kernel : kernels)
        for (const auto& size : widths)
            for (int channels = 1; channels <= 5; ++channels) {
                const int32_t n = size[0], m = size[1], rows = 3;
                // The same table feeds both the call and the expected values, so this test checks
                // the row passes against the table and not the table itself.
                const ResampleTable table = MakeResampleTable(kernel, n, m);
                Bytes in(static_cast<size_t>(n) * channels * rows), out(static_cast<size_t>(m) * channels * rows);
                Lcg lcg{static_cast<uint32_t>(n * 7 + channels)};
                for (uint8_t& byte : in)
                    byte = lcg.next();
                // The rows are packed, with a stride of width × channels. The key is
                // default-constructed, and the sums below accordingly leave no sample out.
                ResampleRows({out.data(), int64_t{m} * channels, m, rows}, {in.data(), int64_t{n} * channels, n, rows},
                             channels, table, ResampleKey{});
                int wrong = 0;
                for (int32_t y = 0; y < rows; ++y)
                    for (int32_t j = 0; j < m; ++j)
                        for (int c = 0; c < channels; ++c) {
                            // Output pixel j owns the weights from j × taps onwards, and first[j]
                            // is the source pixel under its first weight. Samples of one channel
                            // lie channels bytes apart: with n = 200, 3 channels, row 1, first 10,
                            // k = 2 and c = 1, the byte read is (200 + 10 + 2) × 3 + 1 = 637.
                            int64_t sum = table.bias;
                            for (int32_t k = 0; k < table.taps; ++k)
                                sum += int64_t{table.weights[static_cast<size_t>(j * table.taps + k)]} *
                                       in[static_cast<size_t>((int64_t{y} * n + table.first[j] + k) * channels + c)];
                            // The limits are applied in 64 bits before the cast, which would
                            // otherwise wrap a value such as 260 round to 4.
                            const auto expected =
                                static_cast<uint8_t>(sum <= 0 ? 0 : std::min<int64_t>(sum / table.totals[j], 255));
                            // Mismatches are counted, so a broken pass gives one message per
                            // combination instead of one for each wrong byte.
                            wrong += out[static_cast<size_t>((int64_t{y} * m + j) * channels + c)] != expected;
                        }
                EXPECT_EQ(wrong, 0) << "kernel " << static_cast<int>(kernel) << ", " << n << " to " << m << ", "
                                    << channels << " bytes, " << table.taps << " taps";
            }
}

} // namespace
