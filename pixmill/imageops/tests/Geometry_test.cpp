/*
 * Runs crop, rotate, flip, canvas and frame commands as text lines and checks the pixels, sizes
 * and error codes they leave. Expected values come from ImageMagick, from a separate rotation
 * reference, from mappings written out here, or from small hand-made pictures. A command gets the
 * address of the object pointer and may put another object there, so the tests read the result
 * through that pointer and hand it to a smart pointer. Random pixels come from generators with
 * fixed seeds, so a failure can be repeated.
 */
#include "pixmill/imageops/Collapse.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/imageops/TrackFrames.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <sstream>

using namespace opstest;

namespace {

// Fixture that gives each test two freshly made 300 x 200 pictures, rgb.bmp and pal.bmp, and a way
// to hold a command's result against ImageMagick's.
class GeometryTest : public bmptest::BmpFolderTest {
protected:
    void SetUp() override
    {
        BmpFolderTest::SetUp();
        StartImageOps();
        // A picture with detail everywhere, once true colour and once with a palette.
        Magick("-size 300x200 gradient:red-blue -fill yellow -draw 'circle 60,50 90,70' -fill green -draw 'rectangle "
               "200,120 280,190' -swirl 60 -type TrueColor",
               "bmp3:", "rgb.bmp");
        // Made from rgb.bmp, so that file has to exist first. It holds the same picture reduced to
        // 16 colours and stored as palette indexes.
        Magick("'" + Native("rgb.bmp") + "' -colors 16 -type Palette", "bmp3:", "pal.bmp");
    }

    // Runs a command on a loaded picture, saves the result and measures it against what
    // ImageMagick makes of the same picture: the absolute error count.
    std::string Compare(const std::string& picture, const std::wstring& command, const std::string& magickOps)
    {
        Raster* loaded = nullptr;
        EXPECT_EQ(Load(picture, &loaded), kErrNone);
        if (!loaded)
            return "not loaded";
        // Load leaves the raster owned by the last entry of m_loaded. The command may replace and
        // delete it, so ownership is taken out of the list first; otherwise the list would delete
        // it a second time.
        PipeObj* held = m_loaded.back().release();
        m_loaded.pop_back();
        // Read before the command runs, because loaded may point to a deleted raster afterwards.
        RasterType type = loaded->rasterType;
        std::wstring message;
        int code = RunLine(&held, command, &message);
        // Taken over only now, when held names the object that is left, and before the early
        // return, so that a failed command does not leak it.
        ObjectPtr owned(held);
        if (code != kErrNone)
            return "command failed with " + std::to_string(code);
        EXPECT_EQ(static_cast<Raster*>(held)->rasterType, type);
        EXPECT_EQ(Save(static_cast<Raster*>(held), "ours.bmp"), kErrNone);
        Magick("'" + Native(picture) + "' " + magickOps, "bmp3:", "theirs.bmp");
        int status = 0;
        // compare prints the number of differing pixels on standard error and ends with a non-zero
        // status when there are some, so the verdict is the returned text: "0" means equal
        // pictures.
        std::string out = Shell(
            "/usr/bin/compare -metric AE '" + Native("ours.bmp") + "' '" + Native("theirs.bmp") + "' null:", &status,
            true);
        return out;
    }
};

TEST_F(GeometryTest, CropRotateAndFlipEqualImageMagick)
{
    // crop without offsets centres the window: 100 x 100 in 300 x 200 starts at (300 - 100) / 2 =
    // 100 and (200 - 100) / 2 = 50. Angles count clockwise and wrap, so -90 is 270 and 450 is 90.
    // Where a turn names Xs or Ys, the value is the size the turned picture has anyway, for
    // example 200 x 300 after a quarter turn, so the result still has to match exactly.
    struct Case {
        const wchar_t* command;
        const char* magick;
    } cases[] = {
        {L"crop(Xs=100, Ys=100)", "-crop 100x100+100+50 +repage"},
        {L"crop(Xs=120, Ys=80, Xo=10, Yo=5)", "-crop 120x80+10+5 +repage"},
        {L"rotate(Angle=90)", "-rotate 90"},
        {L"rotate(Angle=180)", "-rotate 180"},
        {L"rotate(Angle=270)", "-rotate 270"},
        {L"rotate(Angle=-90)", "-rotate 270"},
        {L"rotate(Angle=450)", "-rotate 90"},
        // Right angles through the resampling path, and no turn at all, move pixels exactly.
        {L"rotate(Angle=0)", "-rotate 0"},
        {L"rotate(Angle=0, Smooth=true)", "-rotate 0"},
        {L"rotate(Angle=-360)", "-rotate 0"},
        {L"rotate(Angle=90, Xs=200)", "-rotate 90"},
        {L"rotate(Angle=90, Xs=200, Smooth=true)", "-rotate 90"},
        {L"rotate(Angle=180, Ys=200)", "-rotate 180"},
        {L"rotate(Angle=180, Xs=300, Smooth=true)", "-rotate 180"},
        {L"rotate(Angle=270, Ys=300)", "-rotate 270"},
        {L"flip(Axis=Horizontal)", "-flop"},
        {L"flip(Axis=Vertical)", "-flip"},
    };
    // With pal.bmp the indexes have to move unchanged and the palette has to go along, since
    // Compare also requires the raster type to stay the same.
    for (const char* picture : {"rgb.bmp", "pal.bmp"}) {
        for (const Case& c : cases)
            EXPECT_EQ(Compare(picture, c.command, c.magick), "0") << picture << " " << c.magick;
    }
}

TEST_F(GeometryTest, CropOutsideIsPaddedWithTransparentBackColour)
{
    // The window covers source columns 1 to 3 of a raster that is two wide, so result column 0 is
    // copied and columns 1 and 2 are padding.
    PipeObj* held = NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 200));
    ObjectPtr owned(held);
    ASSERT_EQ(RunLine(&held, L"crop(Xs=3, Ys=2, Xo=1, Yo=0)"), kErrNone);
    // held may name a new raster by now. release forgets the old pointer without deleting it;
    // reset alone would delete an object the command has already replaced, or the very one it is
    // about to own.
    owned.release();
    owned.reset(held);
    auto* raster = static_cast<Raster*>(held);
    ASSERT_EQ(raster->width, 3);
    Bytes pixels = RawPixels(*raster);
    EXPECT_EQ(pixels[0], 200);
    EXPECT_EQ(pixels[3], 200);
    EXPECT_EQ(pixels[4 + 3], 0); // outside: back colour, alpha 0
    EXPECT_EQ(pixels[8 + 3], 0);
}

TEST_F(GeometryTest, TrimmingModesCropToTheContent)
{
    // The content is a block at x 3 to 5 and y 2 to 6, hence 3 x 5. In the PadColor case the
    // block's 0x80 lies within 10 of 0x7F, but the surround does not, so no edge can be trimmed
    // and 10 x 8 stays.
    struct Case {
        const wchar_t* line;
        RasterType type;
        bool withContent;
        int32_t width, height;
    } cases[] = {
        {L"crop(Alg=BackColor)", kRasterTypeRGB24, true, 3, 5},
        {L"crop(Alg=BackColor)", kRasterTypeRGB24, false, 10, 8}, // only back colour: unchanged
        {L"crop(Alg=Alpha)", kRasterTypeRGB24, true, 10, 8},      // no alpha to measure
        {L"crop(Alg=Alpha)", kRasterTypeRGBA32, true, 3, 5},
        {L"crop(Alg=Color, PadColor=0x7F7F7F, Tolerance=10)", kRasterTypeRGB24, true, 10, 8},
        {L"crop(Alg=BackColor, Tolerance=10)", kRasterTypeGray8, true, 3, 5},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(10, 8, c.type);
        const int bpp = raster->bytesPerPixel;
        for (int32_t y = 0; y < 8; ++y) {
            for (int32_t x = 0; x < 10; ++x) {
                uint8_t* p = raster->pixelAddress(x, y);
                // The low bytes of the back colour are the pixel's bytes, so as many are copied as
                // a pixel of the type holds.
                std::memcpy(p, &raster->backColor, static_cast<size_t>(bpp));
                // Alpha 0 around the block gives Alg=Alpha something to trim; the block itself
                // gets alpha 0x80 from the memset below.
                if (c.type == kRasterTypeRGBA32)
                    p[3] = 0;
                bool inside = c.withContent && x >= 3 && x <= 5 && y >= 2 && y <= 6;
                if (inside)
                    std::memset(p, 0x80, static_cast<size_t>(bpp));
            }
        }
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.line), kErrNone);
        ObjectPtr owned(held);
        auto* result = static_cast<Raster*>(held);
        // The wide line is narrowed character by character for the message, which is enough
        // because these lines are plain ASCII.
        EXPECT_EQ(result->width, c.width) << std::string(c.line, c.line + std::wcslen(c.line)) << " type " << c.type;
        EXPECT_EQ(result->height, c.height) << std::string(c.line, c.line + std::wcslen(c.line)) << " type " << c.type;
    }
}

// The centred window starts at (100, 50) on the canvas. The upper layer covers x 80 to 129 and y
// 40 to 89, so 30 x 40 pixels of it remain, and its position becomes (0, 0) on the new canvas.
TEST_F(GeometryTest, CropOnMediaPadsTheFirstLayerAndClipsTheOthers)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 300, 200), kErrNone);
    PipeObj* held = media;
    ObjectPtr owned(held);
    Raster* ground = NewRaster(300, 200, kRasterTypeRGB24);
    Raster* upper = NewRaster(50, 50, kRasterTypeRGB24);
    upper->left = 80;
    upper->top = 40;
    ASSERT_EQ(media->appendLayer(ground), kErrNone);
    ASSERT_EQ(media->appendLayer(upper), kErrNone);
    // media is read after this call, so the test relies on crop changing the media in place.
    ASSERT_EQ(RunLine(&held, L"crop(Xs=100, Ys=100)"), kErrNone);
    EXPECT_EQ(media->width, 100);
    EXPECT_EQ(media->height, 100);
    auto* first = static_cast<Raster*>(media->layer(0));
    auto* second = static_cast<Raster*>(media->layer(1));
    EXPECT_EQ(first->width, 100);
    EXPECT_EQ(second->width, 30);  // 100 .. 129
    EXPECT_EQ(second->height, 40); // 50 .. 89
    EXPECT_EQ(second->left, 0);
    EXPECT_EQ(second->top, 0);
}

TEST_F(GeometryTest, RightAngleTurnsAndFlipsAreLosslessOnEveryType)
{
    // Each pair of steps undoes itself: two equal flips, 90 then 270, two half turns. The random
    // data also sets bits that carry no colour, such as the top bit of RGB-15, so a step that
    // drops them shows in the final comparison.
    for (RasterType type :
         {kRasterTypeRGB15, kRasterTypePal8, kRasterTypeRGBA32, kRasterTypeCMYKA40, kRasterTypeGray8}) {
        Lcg random{static_cast<uint32_t>(type)};
        Bytes start(static_cast<size_t>(7 * 3 * RasterTypeInfoByIndex(type).bytesPerPixel));
        for (uint8_t& b : start)
            b = random.next();
        Raster* raster = NewRaster(7, 3, type, start);
        PipeObj* held = raster;
        // held runs through all eight lines because a step may replace the raster; ownership is
        // taken only once the last one is done.
        for (const wchar_t* line :
             {L"flip(Axis=Horizontal)", L"flip(Axis=Horizontal)", L"flip(Axis=Vertical)", L"flip(Axis=Vertical)",
              L"rotate(Angle=90)", L"rotate(Angle=270)", L"rotate(Angle=180)", L"rotate(Angle=180)"})
            ASSERT_EQ(RunLine(&held, line), kErrNone) << type;
        ObjectPtr owned(held);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), start) << type;
    }
}

TEST_F(GeometryTest, QuarterTurnOfALayerTurnsTheCanvas)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 40, 20), kErrNone);
    PipeObj* held = media;
    ObjectPtr owned(held);
    const int bpp = RasterTypeInfoByIndex(kRasterTypeRGB24).bytesPerPixel;
    Bytes pixels(static_cast<size_t>(40 * 20 * bpp), 0);
    // The marker sits at column 0 of row 19. A clockwise quarter turn takes the bottom-left pixel
    // to the top-left, which is why (0, 0) holds 77 in the end.
    pixels[(19 * 40) * bpp] = 77; // bottom-left
    ASSERT_EQ(media->appendLayer(NewRaster(40, 20, kRasterTypeRGB24, pixels)), kErrNone);
    ASSERT_EQ(RunLine(&held, L"rotate(Angle=90)"), kErrNone);
    auto* layer = static_cast<Raster*>(media->layer(0));
    EXPECT_EQ(media->width, 20);
    EXPECT_EQ(media->height, 40);
    EXPECT_EQ(layer->width, 20);
    EXPECT_EQ(layer->height, 40);
    EXPECT_EQ(layer->left, 0);
    EXPECT_EQ(layer->top, 0);
    EXPECT_EQ(layer->pixelAddress(0, 0)[0], 77);
}

TEST_F(GeometryTest, FreeAngleKeepsTheCanvasOfALoneRaster)
{
    // The source is fully opaque, so an alpha of 0 in the result can only come from padding.
    // Without ResizeCanvas the raster keeps its 60 x 40 and the turned corners are cut off.
    PipeObj* held = NewRaster(60, 40, kRasterTypeRGBA32, Bytes(60 * 40 * 4, 255));
    ASSERT_EQ(RunLine(&held, L"rotate(Angle=30)"), kErrNone);
    ObjectPtr owned(held);
    auto* raster = static_cast<Raster*>(held);
    EXPECT_EQ(raster->width, 60);
    EXPECT_EQ(raster->height, 40);
    // Turned back by 30 degrees, the centre of this pixel falls outside the 60 x 40 source.
    EXPECT_EQ(raster->pixelAddress(0, 0)[3], 0);     // a corner in transparent back colour
    EXPECT_EQ(raster->pixelAddress(30, 20)[3], 255); // the middle stays
    EXPECT_EQ(RunLine(&held, L"rotate(Angle=30, Smooth=true, ResizeCanvas=true)"), kErrNone);
    raster = static_cast<Raster*>(held);
    // owned still names the raster from before the second turn, so it has to let go of that one
    // before it takes the new result.
    owned.release();
    owned.reset(held);
    // 60 cos 30 is 51.96 and 40 sin 30 is 20, so the sum with the half added is 72.46 and is cut
    // to 72.
    EXPECT_EQ(raster->width, 72); // trunc(60 cos 30 + 40 sin 30 + 0.5)
}

// Free angles, and right angles taken through the resampling path by an explicit canvas,
// against a reference written from the pixel-centre mapping; the source is opaque, so an
// alpha byte lost on the way shows as a difference.
TEST_F(GeometryTest, ResampledTurnsEqualTheReference)
{
    // Where extra names a size, it is the size of the turned picture, such as 6 x 9 for a 9 x 6
    // source after a quarter turn, so the canvas neither cuts nor pads it.
    struct Case {
        RasterType type;
        int32_t width, height;
        double degrees;
        bool smooth;
        const wchar_t* extra; // the canvas, so that the turned bounds are the whole result
    } cases[] = {
        {kRasterTypeCMYKA40, 9, 6, 30, true, L"ResizeCanvas=true"},
        {kRasterTypeCMYKA40, 9, 6, 30, false, L"ResizeCanvas=true"},
        {kRasterTypeCMYKA40, 9, 6, 90, true, L"Xs=6, Ys=9"},
        {kRasterTypeRGBA32, 9, 6, 45, true, L"ResizeCanvas=true"},
        {kRasterTypeRGBA32, 9, 6, 200, false, L"ResizeCanvas=true"},
        {kRasterTypeRGBA32, 7, 6, 90, false, L"Xs=6, Ys=7"},
        {kRasterTypeRGBA32, 7, 6, 180, true, L"Xs=7"},
        {kRasterTypeRGBA32, 7, 5, 0, true, L"ResizeCanvas=true"},
        {kRasterTypeRGBA32, 7, 5, 0, false, L"ResizeCanvas=true"},
    };
    // Every case adds one line to input and the reference runs once over the whole text, so
    // results and output lines are matched by their order.
    std::string input;
    std::vector<Bytes> results;
    for (const Case& c : cases) {
        const int bpp = RasterTypeInfoByIndex(c.type).bytesPerPixel;
        Lcg random{static_cast<uint32_t>(c.degrees) + static_cast<uint32_t>(c.type)};
        Bytes start(static_cast<size_t>(c.width * c.height * bpp));
        // The last byte of a pixel is its alpha in both types used here and is set to 255; the
        // other bytes are random.
        for (size_t i = 0; i < start.size(); ++i)
            start[i] = static_cast<int>(i % bpp) == bpp - 1 ? 255 : random.next();
        Raster* raster = NewRaster(c.width, c.height, c.type, start);
        // The reference is given eight zero bytes as the back colour, so the raster has to use 0
        // as well, or the padded corners would differ.
        raster->backColor = 0;
        PipeObj* held = raster;
        std::wstring line = L"rotate(Angle=" + std::to_wstring(c.degrees) + L", Smooth=" +
                            (c.smooth ? L"true, " : L"false, ") + c.extra + L")";
        ASSERT_EQ(RunLine(&held, line), kErrNone);
        ObjectPtr owned(held);
        auto* turned = static_cast<Raster*>(held);
        results.push_back(RawPixels(*turned));
        input += std::to_string(c.width) + " " + std::to_string(c.height) + " " + std::to_string(bpp) + " " +
                 std::to_string(c.degrees) + " " + (c.smooth ? "1 " : "0 ") + Hex(Bytes(8, 0)) + " " + Hex(start) +
                 "\n";
        // Width and height go in front of the pixels as one byte each, which works because no side
        // here comes near 256.
        results.back().insert(results.back().begin(),
                              {static_cast<uint8_t>(turned->width), static_cast<uint8_t>(turned->height)});
    }
    int status = 0;
    std::string output = RunReference(ROTATE_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t i = 0; i < std::size(cases); ++i) {
        int width = 0, height = 0;
        std::string hex;
        // An output line holds width, height and the pixels in hex. If a line is absent, the
        // values stay 0 and empty, and the comparisons below fail.
        lines >> width >> height >> hex;
        EXPECT_EQ(results[i][0], width) << i;
        EXPECT_EQ(results[i][1], height) << i;
        // begin() + 2 steps over the two size bytes put in front above.
        EXPECT_EQ(Hex(Bytes(results[i].begin() + 2, results[i].end())), hex) << "case " << i;
    }
}

TEST_F(GeometryTest, RotateRefusesANegativeCanvas)
{
    // One line takes a free angle and the other a right angle, so the refusal may not depend on
    // the kind of turn. The canvas still has to be 40 x 20 afterwards, which means the check must
    // come before the media is changed.
    for (const wchar_t* line : {L"rotate(Angle=33, Xs=-1)", L"rotate(Angle=90, Ys=-7)"}) {
        Media* media = nullptr;
        ASSERT_EQ(MediaCreate(&media, 40, 20), kErrNone);
        PipeObj* held = media;
        ObjectPtr owned(held);
        ASSERT_EQ(media->appendLayer(NewRaster(40, 20, kRasterTypeRGB24)), kErrNone);
        std::wstring message;
        EXPECT_EQ(RunLine(&held, line, &message), kErrParameterBad);
        EXPECT_NE(message.find(L"must not be negative"), std::wstring::npos);
        EXPECT_EQ(media->width, 40);
        EXPECT_EQ(media->height, 20);
    }
}

TEST_F(GeometryTest, CommandsRefuseWhatTheyCannotWorkOn)
{
    // flip and rotate have no default for their axis and angle. setTimebase is refused because the
    // object is a raster; the same line succeeds on a track in
    // FrameAddCentresLargerAndPadsSmallerImages.
    struct Case {
        const wchar_t* line;
        int code;
    } cases[] = {
        {L"flip()", kErrParameterMissing},
        {L"rotate()", kErrParameterMissing},
        {L"crop(PadIndex=3)", kErrWrongRasterType}, // no palette on RGBA-32
        {L"setTimebase(Timebase=25)", kErrParameterBad},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(4, 4, kRasterTypeRGBA32);
        // The length of the line tells the cases apart in a failure message: 6, 8, 16 or 24
        // characters.
        EXPECT_EQ(RunLine(&held, c.line), c.code) << std::wstring(c.line).size();
        // After a refusal held still points to an object that has to be deleted here.
        ObjectPtr owned(held);
    }
    // With no object at all the answer is kErrNoMedia, although the parameters themselves are
    // acceptable.
    PipeObj* nothing = nullptr;
    EXPECT_EQ(RunLine(&nothing, L"crop(Xs=3)"), kErrNoMedia);
    EXPECT_EQ(RunLine(&nothing, L"rotate(Angle=3)"), kErrNoMedia);
}

TEST_F(GeometryTest, MakeCanvasFillsWithTheColourAndAlpha)
{
    // One given side serves for both, and with neither the canvas is 1 x 1: the 3 x 3 media being
    // replaced lends no size. Pixels are stored blue first, so 0xFF0000 becomes 0, 0, 255.
    // Transparency=true gives alpha 0 but keeps the colour.
    struct Case {
        const wchar_t* line;
        RasterType type;
        int32_t width, height;
        Bytes pixel;
    } cases[] = {
        {L"makeCanvas(Xs=200)", kRasterTypeRGBA32, 200, 200, {0, 0, 0, 255}},
        {L"makeCanvas(Ys=3, FillColor=0xFF0000, Transparency=true)", kRasterTypeRGBA32, 3, 3, {0, 0, 255, 0}},
        {L"makeCanvas(Xs=2, Ys=5, FillColor=0x102030, Transparency=true, RType=RGB-24)",
         kRasterTypeRGB24,
         2,
         5,
         {0x30, 0x20, 0x10}},
        {L"makeCanvas()", kRasterTypeRGBA32, 1, 1, {0, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        Media* media = nullptr;
        ASSERT_EQ(MediaCreate(&media, 3, 3), kErrNone);
        PipeObj* held = media; // replaced and deleted by the command
        ASSERT_EQ(RunLine(&held, c.line), kErrNone);
        ObjectPtr owned(held);
        auto* raster = static_cast<Raster*>(held);
        ASSERT_EQ(held->type, kPipeObjRaster);
        EXPECT_EQ(raster->rasterType, c.type);
        EXPECT_EQ(raster->width, c.width);
        EXPECT_EQ(raster->height, c.height);
        // The last pixel is read because a fill that stops early would miss it. Only as many bytes
        // as the case lists are compared, which leaves out the fourth byte of RGB-24.
        Bytes last(raster->pixelAddress(c.width - 1, c.height - 1),
                   raster->pixelAddress(c.width - 1, c.height - 1) + c.pixel.size());
        EXPECT_EQ(last, c.pixel);
    }
}

TEST_F(GeometryTest, FrameAddCentresLargerAndPadsSmallerImages)
{
    PipeObj* held = NewRaster(4, 4, kRasterTypeRGBA32, Bytes(64, 9));
    Bytes bigger(6 * 6 * 4);
    // All four bytes of pixel n hold n, so a value tells where a pixel came from: (1, 1) in rows
    // of six is 1 * 6 + 1 = 7.
    for (size_t i = 0; i < bigger.size(); ++i)
        bigger[i] = static_cast<uint8_t>(i / 4);
    ObjectPtr large(NewRaster(6, 6, kRasterTypeRGBA32, bigger));
    ObjectPtr small(NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 50)));
    // The first frameAdd turns the lone raster into a track with that raster as frame 0, and its 4
    // x 4 is the size the added images are brought to. The 6 x 6 image loses (6 - 4) / 2 = 1 pixel
    // on each side, and the 2 x 2 image gets 1 pixel of padding all round.
    ASSERT_EQ(RunLine(&held, L"frameAdd(source=" + SourceOf(large.get()) + L")"), kErrNone);
    ASSERT_EQ(RunLine(&held, L"frameAdd(source=" + SourceOf(small.get()) + L", Duration=7)"), kErrNone);
    ObjectPtr owned(held);
    ASSERT_EQ(held->type, kPipeObjTrack);
    auto* track = static_cast<Track*>(held);
    ASSERT_EQ(track->frameCount(), 3);
    EXPECT_EQ(track->frameDuration(0), 100);
    EXPECT_EQ(track->frameDuration(2), 7);
    auto* cropped = static_cast<Raster*>(track->frameAt(1)->object.get());
    auto* padded = static_cast<Raster*>(track->frameAt(2)->object.get());
    EXPECT_EQ(cropped->width, 4);
    EXPECT_EQ(cropped->pixelAddress(0, 0)[0], 7); // source pixel (1, 1)
    EXPECT_EQ(padded->width, 4);
    EXPECT_EQ(padded->pixelAddress(1, 1)[0], 50);
    // All four bytes are compared with the back colour, so the alpha of the padding is covered as
    // well.
    Bytes corner(padded->pixelAddress(0, 0), padded->pixelAddress(0, 0) + 4);
    Bytes back(4);
    std::memcpy(back.data(), &padded->backColor, 4);
    EXPECT_EQ(corner, back);
    // track is read again right after this, so the command has to work on the track in place.
    EXPECT_EQ(RunLine(&held, L"setTimebase(Timebase=25)"), kErrNone);
    EXPECT_EQ(track->timeBase, 25);
    // Index 9 lies past the three frames and has to be refused.
    EXPECT_EQ(TrackSetFrame(track, 9, cropped, 1, true), kErrParameterBad);

    // The image may be the object itself.
    PipeObj* lone = NewRaster(3, 3, kRasterTypeRGBA32, Bytes(36, 4));
    // The same raster serves as the first frame and as the source, and two frames have to come
    // out.
    ASSERT_EQ(RunLine(&lone, L"frameAdd(source=" + SourceOf(lone) + L")"), kErrNone);
    ObjectPtr ownedLone(lone);
    ASSERT_EQ(lone->type, kPipeObjTrack);
    EXPECT_EQ(static_cast<Track*>(lone)->frameCount(), 2);
}

} // namespace

namespace {

// Every byte after a row's last pixel, over the whole raster.
bool RowPaddingIsZero(const Raster& raster)
{
    // Widened to 64 bits before the multiplication so that it cannot overflow. A Gray-8 row 4097
    // pixels wide takes 4100 bytes, so bytes 4097 to 4099 are checked; a row without a tail passes
    // with nothing to check.
    const int64_t used = int64_t{raster.width} * raster.bytesPerPixel;
    for (int32_t y = 0; y < raster.height; ++y) {
        const uint8_t* row = raster.pixelAddress(0, y);
        for (int64_t i = used; i < raster.rowBytes; ++i)
            if (row[i] != 0)
                return false;
    }
    return true;
}

TEST_F(GeometryTest, ResultsKeepRowPaddingZero)
{
    // The lines cover windows inside, across and wholly outside the raster, exact turns, flips and
    // resampling. The offset (20, 20) lies beyond 7 x 5, so that result is nothing but padding.
    struct Case {
        RasterType type;
        int32_t width, height;
        const wchar_t* line;
    } cases[] = {
        {kRasterTypeRGB24, 7, 5, L"crop(Xs=5, Ys=3)"},
        {kRasterTypeRGB24, 7, 5, L"crop(Xs=9, Ys=7, Xo=-1, Yo=-1)"},
        {kRasterTypeRGB24, 7, 5, L"crop(Xs=3, Ys=3, Xo=20, Yo=20)"},
        {kRasterTypeRGB24, 7, 5, L"crop(Alg=BackColor)"},
        {kRasterTypeRGB24, 7, 5, L"rotate(Angle=90)"},
        {kRasterTypeRGB24, 7, 5, L"rotate(Angle=180)"},
        {kRasterTypeRGB24, 7, 5, L"rotate(Angle=270)"},
        {kRasterTypeRGB24, 7, 5, L"flip(Axis=Horizontal)"},
        {kRasterTypeRGB24, 7, 5, L"flip(Axis=Vertical)"},
        {kRasterTypePal8, 5, 3, L"crop(Xs=3, Ys=2)"},
        {kRasterTypePal8, 5, 3, L"rotate(Angle=90)"},
        {kRasterTypeRGB15, 3, 5, L"rotate(Angle=270)"},
        {kRasterTypeCMYKA40, 3, 2, L"crop(Xs=5, Ys=1)"},
        {kRasterTypeRGB24, 7, 5, L"blur(Radius=2)"},
        {kRasterTypeGray8, 7, 5, L"crop(Xs=5, Ys=3, Xo=-1, Yo=1)"},
        {kRasterTypeGray8, 7, 5, L"flip(Axis=Horizontal)"},
        {kRasterTypeGray8, 7, 5, L"rotate(Angle=33)"},
        {kRasterTypeGray8, 7, 5, L"rotate(Angle=33, Smooth=true)"},
        {kRasterTypeGray8, 7, 5, L"scale(Xs=5, Ys=3, Alg=Smooth)"},
        {kRasterTypePal8, 7, 5, L"scale(Xs=9, Ys=7)"},
        {kRasterTypeRGB15, 7, 5, L"zoom(Xs=9, Ys=5)"},
        {kRasterTypeGray8, 7, 5, L"quadWarp(TLX=1)"},
        {kRasterTypeCMYKA40, 7, 5, L"rotate3d(AngleX=20)"},
    };
    for (const Case& c : cases) {
        const int bpp = RasterTypeInfoByIndex(c.type).bytesPerPixel;
        Bytes pixels(static_cast<size_t>(c.width * c.height * bpp));
        Lcg random{7};
        // Setting the lowest bit keeps every source byte non-zero, so a byte copied too far into a
        // row tail cannot pass for a zero.
        for (uint8_t& b : pixels)
            b = random.next() | 1;
        PipeObj* held = NewRaster(c.width, c.height, c.type, pixels);
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << c.type;
        ObjectPtr owned(held);
        EXPECT_TRUE(RowPaddingIsZero(*static_cast<Raster*>(held)))
            << std::string(c.line, c.line + std::wcslen(c.line)) << " type " << c.type;
    }
}

} // namespace

namespace {

TEST_F(GeometryTest, PaddingPixelsCarryNoBitsOutsideTheSamples)
{
    // A back colour whose spare bits are set (as a plug-in may store it) pads with a pixel
    // of the type: the fourth byte of RGB-24 and the top bit of RGB-15 stay clear.
    struct Case {
        RasterType type;
        uint64_t backColor;
        const wchar_t* line;
        Bytes padded; // the pixel at (0, 0) of the result
    } cases[] = {
        {kRasterTypeRGB24, 0xFF102030, L"crop(Xs=4, Ys=4, Xo=-2, Yo=-2)", {0x30, 0x20, 0x10, 0}},
        {kRasterTypeHLS24, 0xEE102030, L"crop(Xs=4, Ys=4, Xo=-2, Yo=-2)", {0x30, 0x20, 0x10, 0}},
        {kRasterTypeRGB15, 0xFFFF, L"crop(Xs=4, Ys=4, Xo=-2, Yo=-2)", {0xFF, 0x7F}},
        {kRasterTypeRGB24, 0xFF102030, L"rotate(Angle=45)", {0x30, 0x20, 0x10, 0}},
    };
    // Numbers are stored low byte first: 0xFF102030 gives 30 20 10, and its top byte FF has to
    // become 0. 0xFFFF in RGB-15 loses bit 15 and becomes 0x7FFF, stored as FF 7F. The crop
    // windows start at (-2, -2), so their pixel (0, 0) is padding.
    for (const Case& c : cases) {
        const int bpp = RasterTypeInfoByIndex(c.type).bytesPerPixel;
        // The all-zero source differs from every padded value listed, so a copied pixel cannot
        // pass for padding.
        Raster* raster = NewRaster(3, 3, c.type, Bytes(static_cast<size_t>(9 * bpp), 0));
        raster->backColor = c.backColor;
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << c.type;
        ObjectPtr owned(held);
        auto* result = static_cast<Raster*>(held);
        EXPECT_EQ(Hex(Bytes(result->pixelAddress(0, 0), result->pixelAddress(0, 0) + bpp)), Hex(c.padded))
            << std::string(c.line, c.line + std::wcslen(c.line)) << " type " << c.type;
    }
}

// Rasters of 16 MB and more reuse freed buffers: what a buffer held before never shows.
TEST_F(GeometryTest, ReusedBigBuffersCarryNothingOver)
{
    // 4100 x 4100 bytes are 16,810,000, just over 16 MB (16,777,216), and a quarter turn gives
    // 4100 x 4097 = 16,797,700, so the source and the turned result are both of the size whose
    // buffers are reused.
    constexpr int32_t kWidth = 4097, kHeight = 4100; // Gray-8 rows of 4100 bytes: 3-byte tails
    // Writes over the whole buffer, row tails included, and then frees it, so that the next raster
    // of this size may be given memory full of 0xA5.
    auto dirtyThenFree = [] {
        Raster* dirty = NewRaster(kWidth, kHeight, kRasterTypeGray8);
        std::memset(dirty->pixels, 0xA5, dirty->bufferBytes());
        DeletePipeObj(dirty);
    };
    dirtyThenFree();
    Raster* fresh = NewRaster(kWidth, kHeight, kRasterTypeGray8);
    ObjectPtr ownedFresh(fresh);
    Bytes zero(fresh->bufferBytes(), 0);
    // A new raster has to read as zeros throughout, tails included, although its buffer may just
    // have held 0xA5.
    EXPECT_EQ(std::memcmp(fresh->pixels, zero.data(), zero.size()), 0);

    Lcg random{11};
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            fresh->pixelAddress(x, y)[0] = random.next();
    for (const wchar_t* line :
         {L"flip(Axis=Horizontal)", L"rotate(Angle=90)", L"rotate(Angle=270)", L"crop(Xs=4097, Ys=4100, Xo=0, Yo=0)"}) {
        // The copy is made before the next buffer is filled and freed. The other way round, the
        // clone could take that buffer and overwrite it before the command asks for one.
        PipeObj* copy = fresh->clone(0);
        dirtyThenFree();
        ASSERT_EQ(RunLine(&copy, line), kErrNone);
        ObjectPtr owned(copy);
        auto* result = static_cast<Raster*>(copy);
        EXPECT_TRUE(RowPaddingIsZero(*result)) << std::string(line, line + std::wcslen(line));
        // Sixteen positions stand for the 16.8 million pixels: the four corners and points near
        // the edges and the middle.
        for (int32_t y : {0, 1, 2049, kHeight - 1}) {
            for (int32_t x : {0, 3, 2048, kWidth - 1}) {
                // Where source pixel (x, y) has to end up. For (3, 0) the flip gives (4093, 0),
                // the turn by 90 gives (4099, 3), the turn by 270 gives (0, 4093), and the
                // full-size crop leaves it in place.
                int32_t rx = x, ry = y;
                if (line[0] == L'f')
                    rx = kWidth - 1 - x;
                else if (std::wcscmp(line, L"rotate(Angle=90)") == 0)
                    rx = kHeight - 1 - y, ry = x;
                else if (std::wcscmp(line, L"rotate(Angle=270)") == 0)
                    rx = y, ry = kWidth - 1 - x;
                EXPECT_EQ(result->pixelAddress(rx, ry)[0], fresh->pixelAddress(x, y)[0])
                    << std::string(line, line + std::wcslen(line)) << " at " << x << "," << y;
            }
        }
    }
}

} // namespace

namespace {

// Sizes across a tile edge and off the 4 × 4 blocks, for every pixel width, against the
// turn written out pixel by pixel.
TEST_F(GeometryTest, QuarterTurnsPlaceEveryPixel)
{
    for (RasterType type : {kRasterTypePal8, kRasterTypeRGB15, kRasterTypeRGBA32, kRasterTypeCMYKA40}) {
        // None of these sides is a multiple of four, so every picture leaves rows and columns over
        // beside the 4 x 4 blocks, and each has at least one side longer than 256.
        for (auto [width, height] : {std::pair{261, 7}, std::pair{6, 263}, std::pair{259, 258}}) {
            const int bpp = RasterTypeInfoByIndex(type).bytesPerPixel;
            Bytes start(static_cast<size_t>(width) * height * bpp);
            Lcg random{static_cast<uint32_t>(width * height)};
            for (uint8_t& b : start)
                b = random.next();
            for (int angle : {90, 270}) {
                Raster* source = NewRaster(width, height, type, start);
                // The command takes the source raster over and may delete it, so the comparison
                // below reads an untouched clone.
                ObjectPtr ownedSource(source->clone(0));
                PipeObj* held = source;
                ASSERT_EQ(RunLine(&held, L"rotate(Angle=" + std::to_wstring(angle) + L")"), kErrNone);
                ObjectPtr owned(held);
                auto* turned = static_cast<Raster*>(held);
                auto* original = static_cast<Raster*>(ownedSource.get());
                ASSERT_EQ(turned->width, height);
                ASSERT_EQ(turned->height, width);
                // Counted instead of checked one by one, since a wrong turn of the 259 x 258
                // picture could otherwise report up to 66,822 failures.
                int wrong = 0;
                for (int32_t i = 0; i < turned->height; ++i) {
                    for (int32_t j = 0; j < turned->width; ++j) {
                        // Looks up where each result pixel came from. In the 261 x 7 picture,
                        // result pixel (0, 0) comes from (0, 6), the bottom-left, for 90 degrees
                        // and from (260, 0), the top-right, for 270.
                        int32_t sx = angle == 90 ? i : width - 1 - i, sy = angle == 90 ? height - 1 - j : j;
                        wrong += std::memcmp(turned->pixelAddress(j, i), original->pixelAddress(sx, sy),
                                             static_cast<size_t>(bpp)) != 0;
                    }
                }
                EXPECT_EQ(wrong, 0) << "type " << type << " " << width << "x" << height << " by " << angle;
            }
        }
    }
}

} // namespace

namespace {

// Crops of odd widths, inside the raster and across its edges, on rows with a tail (Gray-8)
// and on four-byte pixels whose spare byte is set (RGB-24, as a Targa load leaves it): the
// row tails stay 0, copied pixels keep all their bytes, and the picture is ImageMagick's
// crop of the same pixels (padded with black where it leaves the raster).
TEST_F(GeometryTest, OddWidthCropsEqualImageMagickAndKeepRowTailsZero)
{
    struct Crop {
        int width, height, left, top;
    };
    // Against the 13 x 9 source, 7 x 3 at (6, 6) ends exactly on the right and bottom edges, 15 x
    // 11 at (-1, -1) surrounds the whole picture by one pixel, 3 x 3 at (11, 7) leaves it by one
    // column and one row, and 5 x 2 at (20, 20) misses it altogether.
    const Crop crops[] = {{1, 1, 0, 0},   {3, 2, 1, 1},     {5, 7, 4, 1},  {7, 3, 6, 6},  {13, 9, 0, 0},
                          {9, 5, -2, -1}, {15, 11, -1, -1}, {3, 3, 11, 7}, {5, 2, 20, 20}};
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeGray8}) {
        const bool rgb = type == kRasterTypeRGB24;
        const int bpp = RasterTypeInfoByIndex(type).bytesPerPixel;
        constexpr int kWidth = 13, kHeight = 9;
        Bytes pixels(static_cast<size_t>(kWidth * kHeight * bpp));
        Lcg random{29};
        // No byte is 0, so the spare byte of each RGB-24 pixel is set, and a copy that clears it
        // differs from the source.
        for (uint8_t& b : pixels)
            b = random.next() | 1;
        Bytes file; // ImageMagick's raw form: red, green, blue or gray
        // The raster keeps blue first and the raw file red first, so the colour bytes change
        // places. The spare byte does not go into the file.
        for (size_t i = 0; i < pixels.size(); i += static_cast<size_t>(bpp)) {
            if (rgb)
                file.insert(file.end(), {pixels[i + 2], pixels[i + 1], pixels[i]});
            else
                file.push_back(pixels[i]);
        }
        const std::string map = rgb ? "rgb:" : "gray:";
        bmptest::WriteNative(Native("source.raw"), file);
        for (const Crop& c : crops) {
            const std::string what = std::string(rgb ? "RGB-24 " : "Gray-8 ") + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) + "+" + std::to_string(c.left) + "+" +
                                     std::to_string(c.top);
            Raster* source = NewRaster(kWidth, kHeight, type, pixels);
            ObjectPtr original(source->clone(0));
            PipeObj* held = source;
            ASSERT_EQ(RunLine(&held, L"crop(Xs=" + std::to_wstring(c.width) + L", Ys=" + std::to_wstring(c.height) +
                                         L", Xo=" + std::to_wstring(c.left) + L", Yo=" + std::to_wstring(c.top) + L")"),
                      kErrNone)
                << what;
            ObjectPtr owned(held);
            auto* cropped = static_cast<Raster*>(held);
            ASSERT_EQ(cropped->width, c.width) << what;
            ASSERT_EQ(cropped->height, c.height) << what;
            EXPECT_TRUE(RowPaddingIsZero(*cropped)) << what;

            Bytes ours;
            int copiedWrong = 0;
            for (int32_t y = 0; y < cropped->height; ++y) {
                for (int32_t x = 0; x < cropped->width; ++x) {
                    const uint8_t* p = cropped->pixelAddress(x, y);
                    if (rgb)
                        ours.insert(ours.end(), {p[2], p[1], p[0]});
                    else
                        ours.push_back(p[0]);
                    const int sx = x + c.left, sy = y + c.top;
                    // Inside the source all bytes have to match, the spare one included. Outside,
                    // only the spare byte is checked here; the colour of the padding is settled by
                    // the ImageMagick comparison below.
                    if (sx >= 0 && sy >= 0 && sx < kWidth && sy < kHeight)
                        copiedWrong += std::memcmp(p, static_cast<Raster*>(original.get())->pixelAddress(sx, sy),
                                                   static_cast<size_t>(bpp)) != 0;
                    else if (rgb)
                        copiedWrong += p[3] != 0; // a padding pixel carries no spare bits
                }
            }
            EXPECT_EQ(copiedWrong, 0) << what;
            bmptest::WriteNative(Native("ours.raw"), ours);
            const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
            // A negative number brings its own minus sign, so only the others need a plus: (-2,
            // -1) gives -2-1 and (4, 1) gives +4+1.
            const std::string offset =
                (c.left < 0 ? "" : "+") + std::to_string(c.left) + (c.top < 0 ? "" : "+") + std::to_string(c.top);
            int status = 0;
            // -extent cuts the window and fills what lies outside with the black background, so
            // the raster's back colour, left as NewRaster set it, has to be black too. Raw files
            // have no header, hence the size and depth on the command line.
            Shell("/usr/bin/convert -size 13x9 -depth 8 " + map + "'" + Native("source.raw") +
                      "' -background black -extent " + size + offset + " -depth 8 " + map + "'" + Native("theirs.raw") +
                      "'",
                  &status, true);
            // theirs.raw from the previous crop may still be there, so a failed convert has to
            // stop the test before the two files are compared.
            ASSERT_EQ(status, 0) << what;
            std::string out = Shell("/usr/bin/compare -metric AE -size " + size + " -depth 8 " + map + "'" +
                                        Native("ours.raw") + "' " + map + "'" + Native("theirs.raw") + "' null:",
                                    &status, true);
            EXPECT_EQ(out, "0") << what;
        }
    }
}

} // namespace
