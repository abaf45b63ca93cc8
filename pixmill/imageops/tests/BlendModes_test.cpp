/*
 * Runs composite command lines on tiny rasters and compares the raw pixel bytes, result codes and
 * messages. The blend arithmetic is checked against a separate reference program and against a few
 * pixels worked out by hand; the other tests cover painting with a colour, masks, errors, Onto and
 * tiling. RunLine receives the address of the target pointer and may put another object there, so
 * a test has to take ownership of whatever the pointer holds after the call. Pixel bytes are
 * written blue, green, red, alpha.
 */
#include "pixmill/imageops/BlendModes.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace opstest;

namespace {

// A multiple of four, so the alpha pattern in Pixels fits evenly: 24 pixels with alpha 0, 24 with
// 255 and 48 with a random one.
constexpr int kRowPixels = 96;

// One composite of a source row onto a target row at (0, 0).
Bytes Composite(const Bytes& target, const Bytes& source, const wchar_t* mode, int opacity, int* code = nullptr)
{
    // Four bytes to a pixel; target and source must be equally long, since both rasters are made
    // with this width.
    int32_t width = static_cast<int32_t>(target.size() / 4);
    PipeObj* held = NewRaster(width, 1, kRasterTypeRGBA32, target);
    ObjectPtr second(NewRaster(width, 1, kRasterTypeRGBA32, source));
    std::wstring line = L"composite(source=" + SourceOf(second.get()) + L", Blend=" + mode + L", Opacity=" +
                        std::to_wstring(opacity) + L", X=0, Y=0, HandleX=Left, HandleY=Top, Saturation=100)";
    int result = RunLine(&held, line);
    // Only a caller that passes code learns of a refusal; for the others it shows up as pixels
    // that differ from the expected ones.
    if (code)
        *code = result;
    // Ownership is taken after RunLine, so it is the object held points to now that gets freed,
    // not one that may have been replaced.
    ObjectPtr owned(held);
    return RawPixels(*static_cast<Raster*>(held));
}

// Makes one row of random colours. An alphaKind of 0 or more is the alpha of every pixel; -1 mixes
// 0, 255 and random values in a fixed cycle.
Bytes Pixels(Lcg& random, int alphaKind)
{
    Bytes row;
    for (int i = 0; i < kRowPixels; ++i) {
        for (int c = 0; c < 3; ++c)
            row.push_back(random.next());
        // Every corner value, then anything.
        uint8_t alpha = alphaKind >= 0 ? static_cast<uint8_t>(alphaKind)
                        : i % 4 == 0   ? 0
                        : i % 4 == 1   ? 255
                                       : random.next();
        row.push_back(alpha);
    }
    // White on white and black on black among them.
    for (int c = 0; c < 3; ++c) {
        // Sets the colours of pixel 0 to white and of pixel 1 to black. Target and source rows are
        // both made here, so equal extremes meet at the same positions. Alpha is left alone.
        row[c] = 255;
        row[4 + c] = 0;
    }
    return row;
}

// Composites every mode with four opacities and four kinds of target alpha, then sends all the
// cases to the reference program in one run and compares the rows as hex text.
TEST(BlendModes, EveryModeEqualsTheReferenceBitForBit)
{
    struct Case {
        std::wstring mode;
        int value;
        int opacity;
        Bytes target, source, result;
    };
    std::vector<Case> cases;
    // The fixed seed gives the same rows on every run, so a mismatch can be reproduced.
    Lcg random{2024};
    const int opacities[] = {255, 200, 128, 1};
    const int targetAlphas[] = {0, 255, 128, -1}; // transparent, opaque, half, mixed
    for (const ParamEnumItem* item = BlendModeNames(); item->name; ++item) {
        for (int opacity : opacities) {
            for (int alpha : targetAlphas) {
                // Braced values are evaluated from left to right, so the target row is always
                // drawn from the generator before the source row.
                Case c{item->name, static_cast<int>(item->value), opacity, Pixels(random, alpha), Pixels(random, -1),
                       {}};
                c.result = Composite(c.target, c.source, item->name, opacity);
                cases.push_back(std::move(c));
            }
        }
    }
    // 30 modes by 4 opacities by 4 alphas make 480 cases. A mode added to or removed from the name
    // list fails here until the count is changed with it.
    ASSERT_EQ(cases.size(), 30u * 4 * 4);
    std::string input;
    for (const Case& c : cases)
        input += std::to_string(c.value) + " " + std::to_string(c.opacity) + " 100 " + Hex(c.target) + " " +
                 Hex(c.source) + "\n";
    int status = 0;
    std::string output = RunReference(BLEND_REFERENCE, input, &status);
    // Checked before any line is read: if the program failed, its output is shown as the reason
    // instead of hundreds of mismatches.
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::string expected;
    for (const Case& c : cases) {
        // The reference must answer with one line for each case, in the order sent. Too few lines
        // end the test, while a wrong line is reported and the comparison goes on.
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(Hex(c.result), expected) << std::string(c.mode.begin(), c.mode.end()) << " at opacity " << c.opacity;
    }
}

// Pins results that are easy to change by accident: Multiply turns white on white into 254, Normal
// at opacity 128 puts white on black as 128, a transparent target takes over the source's colour
// and alpha, and Copy carries the source's colour even where its alpha is 0.
TEST(BlendModes, KnownPixelsBlendAsDocumented)
{
    struct Case {
        const wchar_t* mode;
        int opacity;
        Bytes target, source, expected;
    } cases[] = {
        {L"Multiply", 255, {255, 255, 255, 255}, {255, 255, 255, 255}, {254, 254, 254, 255}},
        {L"Normal", 128, {0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}},
        {L"Normal", 255, {9, 9, 9, 0}, {10, 20, 30, 77}, {10, 20, 30, 77}},
        {L"Dodge", 255, {40, 90, 200, 255}, {255, 255, 255, 255}, {40, 90, 200, 255}},
        {L"Burn", 255, {40, 90, 200, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},
        {L"ColorBurn", 255, {40, 90, 200, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},
        {L"LinearBurn", 128, {0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}},
        {L"DarkerColor", 128, {0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}},
        {L"Copy", 255, {1, 2, 3, 255}, {10, 20, 30, 0}, {10, 20, 30, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Composite(c.target, c.source, c.mode, c.opacity), c.expected) << std::wstring(c.mode).size();
}

// The pattern must repeat from call to call, so Dissolve cannot depend on a generator whose state
// moves on between calls.
TEST(BlendModes, DissolveGivesTheSamePatternOnEveryCall)
{
    Lcg random{7};
    Bytes target = Pixels(random, 255), source = Pixels(random, 255);
    Bytes first = Composite(target, source, L"Dissolve", 128);
    EXPECT_EQ(Composite(target, source, L"Dissolve", 128), first);
    // Both rows are opaque, so Normal at 255 would give the plain source. Differing from that and
    // from the target shows that only some of the pixels were replaced.
    EXPECT_NE(first, target);
    EXPECT_NE(first, Composite(target, source, L"Normal", 255));
}

TEST(BlendModes, ModesWithoutAnInkFormAreRefusedOnCmyk)
{
    struct Case {
        const wchar_t* mode;
        int code;
    } cases[] = {{L"Hue", kErrCmykUnsupported}, {L"Colorize", kErrCmykUnsupported}, {L"Multiply", kErrNone}};
    // Multiply is the counterexample: it must work on CMYK, so a blanket refusal of that colour
    // space would fail too.
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(2, 2, kRasterTypeCMYKA40);
        ObjectPtr owned(held);
        ObjectPtr second(NewRaster(2, 2, kRasterTypeCMYKA40));
        std::wstring message;
        int code = RunLine(
            &held, std::wstring(L"composite(source=") + SourceOf(second.get()) + L", Blend=" + c.mode + L")", &message);
        // Released first, because the line may have replaced the object and freed the old one; a
        // plain reset would then delete it a second time. If held is unchanged, this just takes it
        // back.
        owned.release();
        owned.reset(held);
        EXPECT_EQ(code, c.code);
        // The text is compared only for the refused modes.
        if (c.code == kErrCmykUnsupported) {
            EXPECT_EQ(message, L"The specified blend mode is not supported on CMYK images");
        }
    }
}

TEST(BlendModes, ColourPaintingFollowsModeAndFlags)
{
    // A colour painted through a coverage source, with and without PreserveAlpha; Copy
    // with an 0xRRGGBB colour clears alpha; a mask of 0 protects even in Copy mode.
    PipeObj* held = NewRaster(2, 1, kRasterTypeRGBA32, {0, 0, 0, 100, 0, 0, 0, 100});
    ObjectPtr owned(held);
    ObjectPtr coverage(NewRaster(2, 1, kRasterTypeAlpha8, {255, 0}));
    ASSERT_EQ(RunLine(&held, L"composite(source=" + SourceOf(coverage.get()) +
                                 L", Color=0xFF0000, X=0, Y=0, HandleX=Left, HandleY=Top, PreserveAlpha=true)"),
              kErrNone);
    // Coverage 255 paints the first pixel red and coverage 0 leaves the second black.
    // PreserveAlpha keeps both alphas at 100.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), (Bytes{0, 0, 255, 100, 0, 0, 0, 100}));
    ASSERT_EQ(RunLine(&held, L"composite(Color=0x00FF00, Blend=Copy)"), kErrNone);
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), (Bytes{0, 255, 0, 0, 0, 255, 0, 0}));

    Raster* target = NewRaster(2, 1, kRasterTypeRGBA32, {1, 2, 3, 4, 1, 2, 3, 4});
    ObjectPtr ownedTarget(target);
    Raster* mask = NewRaster(2, 1, kRasterTypeGray8, {0, 255});
    ObjectPtr ownedMask(mask);
    ParamSetPtr params;
    ParamSet* raw = nullptr;
    ASSERT_EQ(ParamSetNew(&raw), 0);
    params.reset(raw);
    // Set as a parameter, the colour has an alpha byte of its own, FF, which Copy writes to the
    // target; compare the colour without one above, which left alpha 0.
    params->setColor(L"Color", 0xFF112233);
    params->setString(L"Blend", L"Copy");
    // Called directly, with no source raster, because here the mask is passed as an argument.
    ASSERT_EQ(PlaceRaster(target, nullptr, mask, params.get()), kErrNone);
    EXPECT_EQ(RawPixels(*target), (Bytes{1, 2, 3, 4, 0x33, 0x22, 0x11, 0xFF}));
}

// Each row is one line with the code it must give. A sourceType of 0 means that no second raster
// is made, and such lines contain no %s to fill in.
TEST(BlendModes, PlacementErrorsHaveTheirCodes)
{
    struct Case {
        const wchar_t* line;
        RasterType sourceType;
        int code;
    } cases[] = {
        {L"composite(Color=1, Index=2)", 0, kErrParametersClash},
        {L"composite(Color=1, Onto=true)", 0, kErrParametersClash},
        {L"composite(Blend=Normal)", 0, kErrParameterMissing},
        {L"composite(source=%s)", kRasterTypeCMYKA40, kErrMixedColorSpaces},
        {L"composite(source=%s)", kRasterTypeAlpha8, kErrNone},
        {L"composite(source=%s, X=5000)", kRasterTypeRGBA32, kErrNone}, // fully outside
        {L"composite(source=%s, Opacity=300)", kRasterTypeRGBA32, kErrParameterBad},
        {L"composite(source=0x1234)", 0, kErrParameterBad}, // names no live object
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(4, 4, kRasterTypeRGBA32);
        ObjectPtr second(c.sourceType ? NewRaster(2, 2, c.sourceType) : nullptr);
        std::wstring line = c.line;
        // Puts the live second raster's reference in place of %s, which cannot be written in the
        // table because the raster is made anew for each case.
        if (size_t at = line.find(L"%s"); at != std::wstring::npos)
            line.replace(at, 2, SourceOf(second.get()));
        EXPECT_EQ(RunLine(&held, line), c.code) << std::string(line.begin(), line.end());
        // Owned only after the line has run, so that whatever held points to by then is freed
        // before the next case makes its own target.
        ObjectPtr owned(held);
    }
}

TEST(BlendModes, ASecondImageThatDoesNotLoadIsNamedWithTheCause)
{
    PipeObj* held = NewRaster(4, 4, kRasterTypeRGBA32);
    std::wstring message;
    EXPECT_EQ(RunLine(&held, L"composite(Name=no-such-picture.bmp)", &message), kErrParameterMissing);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    ObjectPtr owned(held);
    // The load's own message, naming the file by its virtual path and mount (here, where no
    // mount is set up, that there is none).
    EXPECT_EQ(message.rfind(L"Could not load the image: ", 0), 0u) << std::string(message.begin(), message.end());
    EXPECT_NE(message.find(L"read:/no-such-picture.bmp ("), std::wstring::npos)
        << std::string(message.begin(), message.end());
}

TEST(BlendModes, OntoPlacesEachRasterOnACopyOfTheSecondImageWithoutItsMask)
{
    PipeObj* held = NewRaster(1, 1, kRasterTypeRGBA32, {1, 2, 3, 255});
    ObjectPtr owned(held);
    // A mask of another size would refuse a plain composite; Onto uses none.
    ASSERT_EQ(PipeObjSetAttachment(&held->attachments, L"Selection", NewRaster(5, 5, kRasterTypeGray8),
                                   ClonePipeObjAttachment, DeletePipeObjAttachment),
              kErrNone);
    ObjectPtr ground(NewRaster(3, 1, kRasterTypeRGBA32, {9, 9, 9, 255, 9, 9, 9, 255, 9, 9, 9, 255}));
    const std::wstring source = SourceOf(ground.get());
    // Shows that the mask really is in the way without Onto; otherwise the success below would
    // prove nothing. held stays usable after the refusal.
    EXPECT_EQ(RunLine(&held, L"composite(source=" + source + L")"), kErrSelectionMismatch);
    ASSERT_EQ(RunLine(&held, L"composite(source=" + source + L", Onto=true)"), kErrNone);
    // Onto leaves a new raster in held, so the old pointer is let go without deleting it and the
    // new one is taken over.
    owned.release();
    owned.reset(held);
    // The result has the size of the second image, 3 by 1, and with no position given the single
    // pixel lands in the middle.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), (Bytes{9, 9, 9, 255, 1, 2, 3, 255, 9, 9, 9, 255}));
}

TEST(BlendModes, OntoItselfPlacesFromACopyOfTheSecondImage)
{
    // The second image is the target itself (a lone raster, then the layer of a media):
    // the replaced raster must not be read or unmarked once it is freed.
    PipeObj* held = NewRaster(2, 1, kRasterTypeRGBA32, {1, 2, 3, 255, 4, 5, 6, 255});
    ObjectPtr owned(held);
    ASSERT_EQ(RunLine(&held, L"composite(source=" + SourceOf(held) + L", Onto=true)"), kErrNone);
    owned.release();
    owned.reset(held);
    // Source and target have the same size, so the placed raster covers its copy completely and
    // the pixels must come back unchanged.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));

    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 2, 1), kErrNone);
    // The media stays the same object and only its layer is exchanged, so ownedMedia needs no new
    // pointer and the layer is fetched again through media.
    PipeObj* layered = media;
    ObjectPtr ownedMedia(layered);
    ASSERT_EQ(media->appendLayer(NewRaster(2, 1, kRasterTypeRGBA32, {7, 8, 9, 255, 10, 11, 12, 255})), kErrNone);
    ASSERT_EQ(RunLine(&layered, L"composite(source=" + SourceOf(layered) + L", Onto=true)"), kErrNone);
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(media->layer(0))), (Bytes{7, 8, 9, 255, 10, 11, 12, 255}));
    // The layer now in place must not be left with the mark set once the command is over.
    EXPECT_EQ(static_cast<Raster*>(media->layer(0))->flags & kPipeObjIterationMark, 0);
}

TEST(BlendModes, TileRepeatsTheSourceFromItsPosition)
{
    PipeObj* held = NewRaster(5, 1, kRasterTypeGray8);
    ObjectPtr owned(held);
    ObjectPtr second(NewRaster(2, 1, kRasterTypeGray8, {10, 20}));
    ASSERT_EQ(RunLine(&held, L"composite(source=" + SourceOf(second.get()) +
                                 L", Tile=true, X=1, Y=0, HandleX=Left, HandleY=Top)"),
              kErrNone);
    // The source's first pixel, 10, lands at X = 1 and repeats from there in both directions, so
    // position 0 gets the second pixel, 20, of the tile to its left.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), (Bytes{20, 10, 20, 10, 20}));
}

} // namespace
