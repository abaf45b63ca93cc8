/*
 * Tests merging the layers of a media into one raster, and storing settings per layer with
 * setTrack. Run on a pipe object, collapse replaces the media with the raster; CollapseInto
 * instead lends a raster as the second object and keeps the media. Layers carry a place, an
 * opacity and a blend name, and attachments on them can hide them or run further commands during
 * the collapse. Expected pixels come from a reference script, from values worked out by hand, or
 * from collapsing a clone of the same media.
 */
#include "pixmill/imageops/Collapse.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace opstest;

namespace {

// The step from one RGB-24 pixel to the next. It is more than the three bytes of blue, green and
// red, so pixel offsets must use it and not 3.
const int kBpp = RasterTypeInfoByIndex(kRasterTypeRGB24).bytesPerPixel;

class CollapseTest : public bmptest::BmpFolderTest {
protected:
    void SetUp() override
    {
        // The base part has to be called by name, since this override takes its place and it would
        // otherwise not run.
        BmpFolderTest::SetUp();
        StartImageOps();
    }

    // Every byte is filled, the unused fourth one too, so a collapse that took it for alpha would
    // not match the reference, which is given 255.
    static Bytes Pattern(int32_t width, int32_t height, uint32_t seed)
    {
        Lcg random{seed};
        Bytes out(static_cast<size_t>(width * height * kBpp));
        for (uint8_t& b : out)
            b = random.next();
        return out;
    }
};

TEST_F(CollapseTest, LayeredMediaSavesFlattenedLikeTheReference)
{
    // The upper layer lies wholly inside the media: it covers x from 10 to 39 and y from 5 to 24
    // of 64 × 32.
    constexpr int32_t kW = 64, kH = 32, kUw = 30, kUh = 20, kUx = 10, kUy = 5, kOpacity = 200;
    Bytes ground = Pattern(kW, kH, 1), upper = Pattern(kUw, kUh, 2);
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, kW, kH), kErrNone);
    ObjectPtr owned(media);
    Raster* bottom = NewRaster(kW, kH, kRasterTypeRGB24, ground);
    RasterSetHandleNames(bottom, L"Left", L"Top");
    ASSERT_EQ(media->appendLayer(bottom), kErrNone);
    Raster* top = NewRaster(kUw, kUh, kRasterTypeRGB24, upper);
    // With the handle at Left and Top, this is the place of the layer's first pixel, which the
    // inside test below counts on.
    top->left = kUx;
    top->top = kUy;
    top->opacity = kOpacity;
    std::wcscpy(top->blend, L"Multiply");
    RasterSetHandleNames(top, L"Left", L"Top");
    ASSERT_EQ(media->appendLayer(top), kErrNone);

    PipeObj* held = media;
    {
        // Collapse is tried on a clone, since it would replace the media that the save needs.
        // Pixel (0, 0) lies outside the upper layer, so its first byte is still the ground's.
        PipeObj* copy = media->clone(0);
        std::wstring message;
        EXPECT_EQ(RunLine(&copy, L"collapse()", &message), kErrNone) << std::string(message.begin(), message.end());
        EXPECT_EQ(static_cast<Raster*>(copy)->pixelAddress(0, 0)[0], ground[0]);
        DeletePipeObj(copy);
    }
    // The save flattens the layers into the file by itself; no collapse has been run on this
    // media.
    ASSERT_EQ(RunLine(&held, L"save(Name=flat.bmp)"), kErrNone);
    ASSERT_EQ(held, media); // the media itself stays as it was

    // The reference, one row at a time: the ground, then the upper layer multiplied where
    // it lies (transparent elsewhere, so nothing happens there).
    std::string input;
    for (int32_t y = 0; y < kH; ++y) {
        Bytes target, source;
        for (int32_t x = 0; x < kW; ++x) {
            const uint8_t* g = &ground[(y * kW + x) * kBpp];
            target.insert(target.end(), {g[0], g[1], g[2], 255});
            bool inside = x >= kUx && x < kUx + kUw && y >= kUy && y < kUy + kUh;
            // Outside the layer the source repeats the ground's colour with alpha 0. Inside, the
            // offset is taken within the layer: x = 12, y = 6 reads upper pixel 1 * 30 + 2 = 32.
            const uint8_t* u = inside ? &upper[((y - kUy) * kUw + (x - kUx)) * kBpp] : g;
            source.insert(source.end(), {u[0], u[1], u[2], static_cast<uint8_t>(inside ? 255 : 0)});
        }
        // The layer's opacity travels in a field of its own, so the source alpha stays 255 and the
        // opacity is not applied twice.
        input += "7 " + std::to_string(kOpacity) + " 0 " + Hex(target) + " " + Hex(source) + "\n";
    }
    std::string inputPath = Native("rows.txt");
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the script reads it.
    std::ofstream(inputPath) << input;
    int status = 0;
    std::string reference =
        Shell(std::string("/usr/bin/python3 '") + BLEND_REFERENCE + "' < '" + inputPath + "'", &status, true);
    ASSERT_EQ(status, 0) << reference;
    Bytes expected;
    // Eight hex digits make one pixel and a newline ends each row. The bound keeps substr inside
    // the text and ends the loop at the last newline.
    for (size_t at = 0; at + 8 <= reference.size();) {
        if (reference[at] == '\n') {
            ++at;
            continue;
        }
        // B, G, R, A in the reference; R, G, B from Pillow.
        auto byte = [&](size_t i) {
            return static_cast<uint8_t>(std::stoi(reference.substr(at + 2 * i, 2), nullptr, 16));
        };
        // The alpha digits are passed over, as Pillow is asked for RGB and gives three bytes per
        // pixel.
        expected.insert(expected.end(), {byte(2), byte(1), byte(0)});
        at += 8;
    }
    std::string mode;
    Bytes pillow = bmptest::PillowPixels(Native("flat.bmp"), "RGB", &mode);
    EXPECT_EQ(pillow.size(), expected.size());
    size_t differ = 0;
    // Walks to the first mismatch, so that a failure names one pixel and not thousands of bytes.
    // Dividing by 3 turns the byte index into a pixel index: byte 100 belongs to pixel 33.
    while (differ < std::min(pillow.size(), expected.size()) && pillow[differ] == expected[differ])
        ++differ;
    EXPECT_EQ(differ, expected.size()) << "first difference at pixel " << differ / 3 << ": " << int(pillow[differ])
                                       << " against " << int(expected[differ]);
}

TEST_F(CollapseTest, CollapseFollowsLayerMarksAndSelections)
{
    // The values 10 and 40 fill the alpha bytes as well. The first layer drawn gives its colour
    // unmixed and the result is opaque, so a lone layer yields 10 or 40. With both, the upper one
    // mixes in at alpha 40: 10 + 30 * 40 / 255 = 14.7, expected as 14. Layers=1 counts from 0 and
    // so selects the upper layer.
    struct Case {
        const wchar_t* line;
        bool hideUpper; // an "ALCommand" on the upper layer
        uint8_t expected;
    } cases[] = {
        {L"collapse()", false, 14},
        {L"collapse()", true, 10},
        {L"collapse(Layers=1)", false, 40},
    };
    for (const Case& c : cases) {
        Media* media = nullptr;
        ASSERT_EQ(MediaCreate(&media, 2, 2), kErrNone);
        PipeObj* held = media;
        Raster* lower = NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 10));
        RasterSetHandleNames(lower, L"Left", L"Top");
        ASSERT_EQ(media->appendLayer(lower), kErrNone);
        Raster* upper = NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 40));
        RasterSetHandleNames(upper, L"Left", L"Top");
        upper->setName(L"upper");
        ASSERT_EQ(media->appendLayer(upper), kErrNone);
        if (c.hideUpper) {
            // The attachment alone keeps the layer out of the result; its hidden flag is not set.
            ASSERT_EQ(PipeObjSetTextAttachment(upper, L"ALCommand", L"x"), kErrNone);
        }
        ASSERT_EQ(RunLine(&held, c.line), kErrNone);
        // From here on held is the raster that took the media's place.
        ObjectPtr owned(held);
        ASSERT_EQ(held->type, kPipeObjRaster);
        auto* result = static_cast<Raster*>(held);
        EXPECT_EQ(result->pixelAddress(1, 1)[0], c.expected);
        EXPECT_EQ(result->pixelAddress(1, 1)[3], 255);
    }
}

TEST_F(CollapseTest, MixedColourModelsAreRefused)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 2, 2), kErrNone);
    PipeObj* held = media;
    ASSERT_EQ(media->appendLayer(NewRaster(2, 2, kRasterTypeRGB24)), kErrNone);
    ASSERT_EQ(media->appendLayer(NewRaster(2, 2, kRasterTypeCMYK32)), kErrNone);
    std::wstring message;
    // RGB and CMYK layers cannot share one result. After the refusal held must still be a valid
    // object, as it is freed below.
    EXPECT_EQ(RunLine(&held, L"collapse()", &message), kErrNoMedia);
    EXPECT_EQ(message, L"Media contains elements in different colorspaces");
    ObjectPtr owned(held);
}

} // namespace

namespace {

// Makes two opaque layers of 2 × 1 pixels, the left pixel gray at the given value and the right
// one black, so that a mirrored layer can be told apart. The caller owns the media. The upper
// layer's name is there for commands that look layers up by name.
Media* TwoLayerMedia(uint8_t lowerValue, uint8_t upperValue)
{
    Media* media = nullptr;
    EXPECT_EQ(MediaCreate(&media, 2, 1), kErrNone);
    Raster* lower = NewRaster(2, 1, kRasterTypeRGBA32, {lowerValue, lowerValue, lowerValue, 255, 0, 0, 0, 255});
    Raster* upper = NewRaster(2, 1, kRasterTypeRGBA32, {upperValue, upperValue, upperValue, 255, 0, 0, 0, 255});
    RasterSetHandleNames(lower, L"Left", L"Top");
    RasterSetHandleNames(upper, L"Left", L"Top");
    upper->setName(L"upper");
    EXPECT_EQ(media->appendLayer(lower), kErrNone);
    EXPECT_EQ(media->appendLayer(upper), kErrNone);
    return media;
}

TEST_F(CollapseTest, DeferredLayerCommandsRunBeforeTheLayerIsPlaced)
{
    // The upper layer is mirrored on a copy before it is placed; the media's own layer
    // keeps its pixels until the media goes.
    Media* media = TwoLayerMedia(10, 90);
    PipeObj* held = media;
    ParamSet* raw = nullptr;
    ASSERT_EQ(ParamSetNew(&raw), 0);
    ParamSetPtr fx(raw);
    // The set's name is the command to run and its values are the arguments. The attachment name,
    // FXCommand, makes collapse run it on the layer.
    fx->setName(L"flip");
    fx->setText(L"Axis", L"Horizontal");
    ASSERT_EQ(ParamSetAttachToObject(fx.get(), media->layer(1), L"FXCommand"), 0);
    ASSERT_EQ(RunLine(&held, L"collapse()"), kErrNone);
    ObjectPtr owned(held);
    auto* result = static_cast<Raster*>(held);
    // The upper layer is opaque and hides the lower one. Mirrored, its 90, 0 becomes 0, 90;
    // without the flip the two checks would fail.
    EXPECT_EQ(result->pixelAddress(0, 0)[0], 0);
    EXPECT_EQ(result->pixelAddress(1, 0)[0], 90);
}

// Deferred commands run as direct calls do: their values are checked and settings named
// by text take effect, and a "CPCommand" composite may take the layer as its source.
TEST_F(CollapseTest, DeferredLayerCommandsAreCheckedAndMayTakeTheLayer)
{
    // A vertical flip brings the row of 30 to the top. The composite multiplies to 100 * 90 / 255
    // = 35, whereas a normally placed upper layer would show 90.
    struct Case {
        const char* what;
        const wchar_t* attachment;
        const wchar_t* command;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> values;
        uint8_t upperOpacity;
        int code;
        uint8_t topLeft; // of the result
    } cases[] = {
        {"flip by the axis name", L"FXCommand", L"flip", {{L"Axis", L"Vertical"}}, 255, kErrNone, 30},
        {"flip with an unknown axis", L"FXCommand", L"flip", {{L"Axis", L"Diagonal"}}, 255, kErrParameterBad, 0},
        // The upper layer itself is placed at opacity 0: only the deferred composite shows.
        {"composite of the layer onto the result",
         L"CPCommand",
         L"composite",
         {{L"Blend", L"Multiply"}},
         0,
         kErrNone,
         100 * 90 / 255},
        {"composite with opacity out of range",
         L"CPCommand",
         L"composite",
         {{L"Opacity", L"300"}},
         0,
         kErrParameterBad,
         0},
    };
    for (const Case& c : cases) {
        Media* media = nullptr;
        ASSERT_EQ(MediaCreate(&media, 2, 2), kErrNone);
        PipeObj* held = media;
        Raster* lower = NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 100));
        Bytes upperPixels(16, 255);
        for (int i = 0; i < 16; ++i)
            upperPixels[i] = i % 4 == 3 ? 255 : (i < 8 ? 90 : 30); // rows 90 and 30, opaque
        Raster* upper = NewRaster(2, 2, kRasterTypeRGBA32, upperPixels);
        upper->opacity = c.upperOpacity;
        RasterSetHandleNames(lower, L"Left", L"Top");
        RasterSetHandleNames(upper, L"Left", L"Top");
        ASSERT_EQ(media->appendLayer(lower), kErrNone);
        ASSERT_EQ(media->appendLayer(upper), kErrNone);
        ParamSet* raw = nullptr;
        ASSERT_EQ(ParamSetNew(&raw), 0);
        ParamSetPtr deferred(raw);
        deferred->setName(c.command);
        // Values are stored as text even where the command wants a number, as with Opacity, so the
        // deferred call has to convert and check them.
        for (const auto& [name, value] : c.values)
            deferred->setText(name, value);
        ASSERT_EQ(ParamSetAttachToObject(deferred.get(), upper, c.attachment), 0);
        std::wstring message;
        EXPECT_EQ(RunLine(&held, L"collapse()", &message), c.code) << c.what;
        ObjectPtr owned(held);
        // After an error there is no result to look at, and topLeft is only a filler.
        if (c.code == kErrNone) {
            ASSERT_EQ(held->type, kPipeObjRaster) << c.what;
            EXPECT_EQ(static_cast<Raster*>(held)->pixelAddress(0, 0)[0], c.topLeft) << c.what;
        }
    }
}

// Collapse run through the Pipe suite's context slot with a raster in the second object,
// as a device does: it draws into that raster and leaves the media as it was. The
// context's params are the command's.
int CollapseInto(Media* media, PipeObj** output, bool likePs, std::wstring* message = nullptr)
{
    StartImageOps();
    PipeContextPtr context(PipeContextSuite().New());
    EXPECT_TRUE(context);
    // EXPECT_TRUE records the failure but goes on, so the null case has to return by itself.
    if (!context)
        return kErrInsufficientMemory;
    context->params->setName(L"collapse");
    if (likePs)
        context->params->setBool(L"LikePS", true);
    // Both objects are only lent to the context. The raster in output goes in, and whatever the
    // second object is afterwards goes back to the caller.
    context->target = media;
    context->secondObject = *output;
    const int code = PipeSuite().ExecuteContext(context.get());
    EXPECT_EQ(context->target, media) << "the media stays the caller's";
    *output = context->secondObject;
    // Copied while the context is still alive, since it is destroyed on return.
    if (message && context->errorMessage)
        *message = context->errorMessage;
    // Cleared before the context is destroyed, so that it keeps no hold on objects the caller
    // frees.
    context->target = nullptr;
    context->secondObject = nullptr;
    return code;
}

// Drawing into a given raster makes the same pixels as collapsing a copy of the media:
// blends, opacity, layers reaching past each edge, a hidden layer, each colour model.
TEST_F(CollapseTest, CollapseIntoAGivenRasterEqualsTheCollapseOfACopy)
{
    struct Case {
        RasterType type;
        const wchar_t* blend;
        uint8_t opacity;
        bool hideMiddle, likePs;
    } cases[] = {
        {kRasterTypeRGBA32, L"Normal", 255, false, true},     {kRasterTypeRGBA32, L"Multiply", 128, false, true},
        {kRasterTypeRGBA32, L"Screen", 200, true, true},      {kRasterTypeRGBA32, L"Overlay", 77, false, false},
        {kRasterTypeRGBA32, L"Difference", 255, false, true}, {kRasterTypeRGBA32, L"HardLight", 30, false, true},
        {kRasterTypeRGB24, L"Multiply", 128, false, true},    {kRasterTypeRGB24, L"Darken", 255, true, false},
        {kRasterTypeCMYK32, L"Multiply", 180, false, true},   {kRasterTypeCMYKA40, L"Screen", 99, false, true},
        {kRasterTypeGray8, L"Lighten", 140, false, true},
    };
    constexpr int32_t kW = 13, kH = 9;
    // Counts on across layers and cases, so no two layers start from the same seed.
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const std::string what = std::to_string(int(c.type)) + " " + std::string(c.blend, c.blend + wcslen(c.blend));
        Media* media = nullptr;
        ASSERT_EQ(MediaCreate(&media, kW, kH), kErrNone);
        ObjectPtr owned(media);
        // The lower layer covers the media; the middle one reaches past the top left, the
        // upper one past the bottom right.
        const struct {
            // On the 13 × 9 media the middle layer shows at x 0 to 4 and y 0 to 3, the upper one
            // at x 6 to 12 and y 5 to 8. Each is therefore clipped on two sides.
            int32_t left, top, width, height;
        } places[] = {{0, 0, kW, kH}, {-3, -2, 8, 6}, {6, 5, 9, 7}};
        std::vector<Raster*> layers;
        for (const auto& place : places) {
            Raster* layer = NewRaster(place.width, place.height, c.type);
            layers.push_back(layer);
            Lcg random{seed++};
            // Filled row by row through pixelAddress, so nothing here assumes that rows follow
            // each other without a gap.
            for (int32_t y = 0; y < place.height; ++y)
                for (int32_t x = 0; x < place.width * layer->bytesPerPixel; ++x)
                    layer->pixelAddress(0, y)[x] = random.next();
            layer->left = place.left;
            layer->top = place.top;
            RasterSetHandleNames(layer, L"Left", L"Top");
            ASSERT_EQ(media->appendLayer(layer), kErrNone);
        }
        // Only the two upper layers get the blend and opacity; the bottom one keeps what NewRaster
        // gave it.
        for (int i = 1; i < 3; ++i) {
            std::wcscpy(layers[i]->blend, c.blend);
            layers[i]->opacity = c.opacity;
        }
        if (c.hideMiddle)
            layers[1]->flags |= kPipeObjHidden;

        // The clone is used up by its collapse, while the media is needed again for the second
        // way.
        PipeObj* copy = media->clone(0);
        ASSERT_EQ(RunLine(&copy, c.likePs ? L"collapse likeps" : L"collapse"), kErrNone) << what;
        ObjectPtr expected(copy);
        ASSERT_EQ(copy->type, kPipeObjRaster) << what;

        PipeObj* output = NewRaster(kW, kH, c.type);
        std::wstring message;
        EXPECT_EQ(CollapseInto(media, &output, c.likePs, &message), kErrNone) << what;
        ObjectPtr drawn(output);
        ASSERT_EQ(output->type, kPipeObjRaster) << what;
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(output)), RawPixels(*static_cast<Raster*>(copy))) << what;
        // All three layers, a hidden one included, must still be in the media.
        EXPECT_EQ(media->layerCount(), 3) << what;
    }
}

// A deferred command that replaces the given raster deletes it; the caller gets the new
// one back in the second object, and nothing is freed twice.
TEST_F(CollapseTest, GivenRasterReplacedByADeferredCommandComesBack)
{
    Media* media = TwoLayerMedia(10, 90);
    ObjectPtr owned(media);
    ParamSet* raw = nullptr;
    ASSERT_EQ(ParamSetNew(&raw), 0);
    ParamSetPtr canvas(raw);
    // As a CPCommand, makeCanvas works on the raster being drawn and puts a 3 × 3 one in its
    // place.
    canvas->setName(L"makeCanvas");
    canvas->setText(L"Xs", L"3");
    canvas->setText(L"Ys", L"3");
    ASSERT_EQ(ParamSetAttachToObject(canvas.get(), media->layer(1), L"CPCommand"), 0);
    PipeObj* given = NewRaster(2, 1, kRasterTypeRGBA32);
    PipeObj* output = given;
    EXPECT_EQ(CollapseInto(media, &output, true), kErrNone);
    // Only output may be used from here on, because given still holds the address of the old
    // raster.
    ObjectPtr drawn(output);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->type, kPipeObjRaster);
    EXPECT_EQ(static_cast<Raster*>(output)->width, 3);
    EXPECT_EQ(media->layerCount(), 2);
}

TEST_F(CollapseTest, SetTrackKeepsEarlierSettingsAndFindsLayersByNameOrNumber)
{
    Media* media = TwoLayerMedia(10, 90);
    PipeObj* held = media;
    ObjectPtr owned(held);
    // Looks the settings up anew on each call, as setTrack may replace the attachment. Null means
    // that the layer has none.
    auto settings = [&](int layer) {
        return static_cast<const ParamSet*>(
            PipeObjGetAttachmentItem(media->layer(layer)->attachments, L"composite", 0));
    };
    // A number picks the layer by index from 0, and a name is matched without regard to case. The
    // second call changes Opacity from 100 to 50 and must keep Blend and X. Y was not given and
    // must stay absent, not turn into 0.
    ASSERT_EQ(RunLine(&held, L"setTrack(Track=1, Blend=Multiply, Opacity=100, X=3)"), kErrNone);
    ASSERT_EQ(RunLine(&held, L"setTrack(Track=UPPER, Opacity=50)"), kErrNone);
    const ParamSet* kept = settings(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->getText(L"Blend"), L"Multiply");
    EXPECT_EQ(kept->getInt(L"Opacity"), 50);
    EXPECT_EQ(kept->getInt(L"X"), 3);
    EXPECT_FALSE(kept->has(L"Y"));
    // A call that names a layer but no settings succeeds and leaves no empty set behind.
    ASSERT_EQ(RunLine(&held, L"setTrack(Track=0)"), kErrNone);
    EXPECT_EQ(settings(0), nullptr);
    // A Track that matches no layer is a different error from no Track at all.
    EXPECT_EQ(RunLine(&held, L"setTrack(Track=nothing)"), kErrObjectNotFound);
    EXPECT_EQ(RunLine(&held, L"setTrack()"), kErrParameterMissing);
}

} // namespace
