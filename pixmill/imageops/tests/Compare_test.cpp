/*
 * Tests the equal and diff commands and the CompareRasters function beneath them. RunCommand runs
 * a command directly in a context of its own and gathers its code, returned text and statistics
 * into an Outcome, while RunLine goes through the registry, where a difference becomes the error
 * code itself. Rasters are built from 0xRRGGBB colours and handed to a command as a source
 * parameter. The statistics are checked against a worked value, a flat pair and a reference
 * program.
 */
#include "pixmill/foundation/StringDict.h"
#include "pixmill/imageops/Compare.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace opstest;

namespace {

// What a command left behind. The code and the text are separate because equal can succeed as a
// command, with kErrNone, and still report a difference in its text.
struct Outcome {
    int code = 0;
    std::wstring text; // a string return value
    std::map<std::wstring, double> stats;
};

// Takes the target by address, because a command such as diff may put another object in its place.
// The caller keeps ownership and must free what the pointer holds afterwards.
Outcome RunCommand(PipeObj** target, const wchar_t* name, const std::wstring& parameters)
{
    StartImageOps();
    PipeContext* raw = nullptr;
    EXPECT_EQ(PipeContextCreate(&raw, parameters.c_str()), kErrNone);
    PipeContextPtr context(raw);
    context->params->setName(name);
    context->target = *target;
    Outcome outcome;
    outcome.code = RunPipeCommand(*FindPipeCommand(name), context.get(), PipeRunOptions{});
    if (const wchar_t* text = PipeContextReturnedString(context.get()))
        outcome.text = text;
    if (PipeContextReturnedIs(context.get(), L"dict")) {
        auto* dict = static_cast<StringDict*>(context->returnValue.pointer);
        // A missing key is read as NaN, which fails the comparisons in the tests, so it cannot
        // pass for a real 0.
        for (const wchar_t* key : {L"diffs", L"min", L"max", L"avg"})
            outcome.stats[key] = std::wcstod(StringDictGet(dict, key, L"nan"), nullptr);
    }
    *target = context->target;
    // The target has gone back to the caller, so the context lets go of it before it is destroyed
    // at the end of this function.
    context->target = nullptr;
    return outcome;
}

// Turns 0xRRGGBB into stored pixels by taking the low byte first: 0x102030 becomes 30 20 10 00.
Bytes Rgb24(const std::vector<uint32_t>& colours)
{
    Bytes out;
    for (uint32_t c : colours)
        out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
    return out;
}

std::wstring Source(PipeObj* object) { return L"source=" + SourceOf(object); }

// The second raster repeats the first, and the third differs by one step of blue in one pixel.
// That is enough for a difference without a threshold, and little enough to vanish under 0.01.
TEST(Equal, VerdictsAndThresholds)
{
    ObjectPtr a(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0x102030, 0x405060, 0x708090, 0xA0B0C0})));
    ObjectPtr same(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0x102030, 0x405060, 0x708090, 0xA0B0C0})));
    ObjectPtr bluer(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0x102031, 0x405060, 0x708090, 0xA0B0C0})));
    PipeObj* target = a.get();
    Outcome got = RunCommand(&target, L"equal", Source(same.get()));
    EXPECT_EQ(got.code, kErrNone);
    EXPECT_EQ(got.text, L"No Error");
    got = RunCommand(&target, L"equal", Source(bluer.get()));
    EXPECT_EQ(got.code, kErrNone);
    EXPECT_EQ(got.text, L"Objects have different contents");
    EXPECT_EQ(RunCommand(&target, L"equal", Source(bluer.get()) + L" Threshold=0.01").text, L"No Error");
    // Through the registry a difference is the command's result.
    std::wstring message;
    EXPECT_EQ(RunLine(&target, L"equal(" + Source(bluer.get()) + L")", &message), kErrDifferentContents);

    // These are the colours of the first raster with an alpha of 9 added, so only the type and the
    // alpha can tell them apart. IgnoreAlpha must lift both differences.
    ObjectPtr rgba(NewRaster(2, 2, kRasterTypeRGBA32,
                             {0x30, 0x20, 0x10, 9, 0x60, 0x50, 0x40, 9, 0x90, 0x80, 0x70, 9, 0xC0, 0xB0, 0xA0, 9}));
    EXPECT_EQ(RunCommand(&target, L"equal", Source(rgba.get())).text, L"Objects are different types");
    EXPECT_EQ(RunCommand(&target, L"equal", Source(rgba.get()) + L" IgnoreAlpha=true").text, L"No Error");
    ObjectPtr wide(NewRaster(3, 2, kRasterTypeRGB24));
    EXPECT_EQ(RunCommand(&target, L"equal", Source(wide.get())).text, L"Objects are different dimensions");
    EXPECT_EQ(RunCommand(&target, L"equal", L"").code, kErrParameterMissing);
}

// Unlike a difference in pixels, a different number of layers is an error code even when the
// command is run directly. The layers are alike, so only their number can cause it.
TEST(Equal, DifferentLayerCountsFail)
{
    auto media = [](int layers) {
        Media* raw = nullptr;
        EXPECT_EQ(MediaCreate(&raw, 2, 2), kErrNone);
        PipeObj* media = raw;
        // MediaAddLayer gets the address of the pointer, so ownership is taken from it after the
        // last layer is added.
        for (int i = 0; i < layers; ++i)
            EXPECT_EQ(MediaAddLayer(&media, NewRaster(2, 2, kRasterTypeRGB24)), kErrNone);
        return ObjectPtr(media);
    };
    ObjectPtr three = media(3), two = media(2);
    PipeObj* target = three.get();
    Outcome got = RunCommand(&target, L"equal", Source(two.get()));
    EXPECT_EQ(got.code, kErrDifferentContents);
    EXPECT_EQ(got.text, L"Objects have different contents");
}

TEST(Equal, ReturnStatsKeepsTheDictionary)
{
    ObjectPtr red(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000})));
    ObjectPtr blue(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF})));
    PipeObj* target = red.get();
    Outcome got = RunCommand(&target, L"equal", Source(blue.get()) + L" ReturnStats=true Regression=true");
    EXPECT_EQ(got.code, kErrNone);
    ASSERT_EQ(got.stats.size(), 4u);
    // All four pixels differ and the value is 100, so diffs is a percentage, whereas
    // CompareRasters below reports the plain count of 4.
    EXPECT_EQ(got.stats[L"diffs"], 100);
    // Red against blue differs by 255 in two channels, one weighted three times as much as the
    // other: sqrt(1 + 9) * 0.147442 is about 0.466. The four pixels are the same pair, so minimum,
    // maximum and average agree.
    const double expected = std::sqrt(std::pow(255 * 0.00392157, 2) + std::pow(255 * 0.01176471, 2)) * 0.147442;
    EXPECT_NEAR(got.stats[L"max"], expected, 1e-5);
    EXPECT_NEAR(got.stats[L"min"], expected, 1e-5);
    EXPECT_NEAR(got.stats[L"avg"], expected, 1e-5);
    // The dictionary is no "No Error": the registry's verdict is a difference.
    EXPECT_EQ(RunLine(&target, L"equal(" + Source(blue.get()) + L" ReturnStats=true)"), kErrDifferentContents);

    // A flat pair has no regression line: every statistic is 0, never NaN.
    int64_t count = 0;
    double minimum = 0, maximum = 0, average = 0;
    uint8_t pair[8] = {};
    // The fields start at 1, so the zeros expected below must have been written by the call.
    RegressionStats stats{1, 1, 1, 1};
    CompareOutputs outputs{&count, &minimum, &maximum, pair, &stats, &average};
    ObjectPtr grey(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0x808080, 0x808080, 0x808080, 0x808080})));
    ObjectPtr dark(NewRaster(2, 2, kRasterTypeRGB24, Rgb24({0x404040, 0x404040, 0x404040, 0x404040})));
    ASSERT_EQ(CompareRasters(static_cast<Raster*>(grey.get()), static_cast<Raster*>(dark.get()), nullptr, false, 0,
                             true, outputs, false, 1, 1),
              kErrNone);
    EXPECT_EQ(stats.slope, 0);
    EXPECT_EQ(stats.correlation, 0);
    EXPECT_EQ(stats.standardError, 0);
    // With a slope of 0 the line lies flat at the level of the second raster, and 0x40 is 64.
    EXPECT_EQ(stats.intercept, 64);
    EXPECT_GT(maximum, 0);
    EXPECT_EQ(count, 4);
}

// Compares two pairs with the reference: one picture against itself with low bits flipped, and
// against itself moved on by one pixel, where the colours are the same but hardly a pixel matches.
TEST(Equal, StatisticsMatchTheReference)
{
    const int width = 19, height = 11;
    Lcg lcg{3};
    std::vector<uint32_t> base, noisy, shifted;
    for (int i = 0; i < width * height; ++i)
        base.push_back(uint32_t{lcg.next()} << 16 | uint32_t{lcg.next()} << 8 | lcg.next());
    for (int i = 0; i < width * height; ++i) {
        uint32_t c = base[i];
        noisy.push_back(c ^ (lcg.next() & 0x070307));
        // The remainder wraps the last of the 209 pixels round to the first.
        shifted.push_back(base[(i + 1) % (width * height)]);
    }
    for (const auto* other : {&noisy, &shifted}) {
        auto a = NewRaster(width, height, kRasterTypeRGB24, Rgb24(base));
        auto b = NewRaster(width, height, kRasterTypeRGB24, Rgb24(*other));
        ObjectPtr ownA(a), ownB(b);
        int64_t count = 0;
        double minimum = 0, maximum = 0, average = 0;
        uint8_t pair[8] = {};
        RegressionStats stats;
        CompareOutputs outputs{&count, &minimum, &maximum, pair, &stats, &average};
        ASSERT_EQ(CompareRasters(a, b, nullptr, false, 0.01, true, outputs, false, 1, 1), kErrNone);
        std::string hexA, hexB;
        for (uint32_t c : base)
            hexA += Hex({uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
        for (uint32_t c : *other)
            hexB += Hex({uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
        int status = 0;
        std::string out = RunReference(
            COMPARE_REFERENCE,
            std::to_string(width) + " " + std::to_string(height) + " 0.01\n" + hexA + "\n" + hexB + "\n", &status);
        ASSERT_EQ(status, 0) << out;
        std::istringstream in(out);
        // The eight numbers are read in a fixed order: count, minimum, maximum, average, slope,
        // intercept, correlation and standard error.
        double ref[8] = {};
        for (double& v : ref)
            in >> v;
        EXPECT_EQ(count, static_cast<int64_t>(ref[0]));
        EXPECT_NEAR(minimum, ref[1], 1e-9);
        EXPECT_NEAR(maximum, ref[2], 1e-9);
        EXPECT_NEAR(average, ref[3], 1e-9);
        EXPECT_NEAR(stats.slope, ref[4], 1e-9);
        EXPECT_NEAR(stats.intercept, ref[5], 1e-6);
        EXPECT_NEAR(stats.correlation, ref[6], 1e-9);
        EXPECT_NEAR(stats.standardError, ref[7], 1e-6);
    }
}

TEST(Diff, DistancePictures)
{
    ObjectPtr same(NewRaster(2, 1, kRasterTypeRGB24, Rgb24({0x112233, 0x445566})));
    // For equal rasters the smallest and largest distance are both 0, so stretching has no range
    // to scale by. It must still give opaque black, the same as without stretching.
    for (const wchar_t* stretch : {L" Stretch=true", L" Stretch=false"}) {
        PipeObj* target = NewRaster(2, 1, kRasterTypeRGB24, Rgb24({0x112233, 0x445566}));
        Outcome got = RunCommand(&target, L"diff", Source(same.get()) + stretch);
        // The result is RGBA-32 where the target was RGB-24, so ownership is taken from the
        // pointer after the command.
        ObjectPtr owner(target);
        EXPECT_EQ(got.code, kErrNone);
        EXPECT_EQ(got.text, L"No Error");
        auto* out = static_cast<Raster*>(target);
        EXPECT_EQ(out->rasterType, kRasterTypeRGBA32);
        EXPECT_EQ(RawPixels(*out), (Bytes{0, 0, 0, 255, 0, 0, 0, 255}));
    }
    // White against black: the stretched picture spans 0 to 255.
    ObjectPtr other(NewRaster(2, 1, kRasterTypeRGB24, Rgb24({0x000000, 0x808080})));
    PipeObj* target = NewRaster(2, 1, kRasterTypeRGB24, Rgb24({0x000000, 0xFFFFFF}));
    Outcome got = RunCommand(&target, L"diff", Source(other.get()));
    ObjectPtr owner(target);
    EXPECT_EQ(got.code, kErrNone);
    // The first pixel has distance 0 and stays black. The second is 0xFFFFFF against 0x808080,
    // only about half the full range, but as the largest distance present it is stretched to 255.
    // No Stretch parameter is given, so this is the default.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(target)), (Bytes{0, 0, 0, 255, 255, 255, 255, 255}));
    // A media is no raster.
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 2, 1), kErrNone);
    PipeObj* mediaTarget = media;
    ObjectPtr mediaOwner(media);
    EXPECT_EQ(RunCommand(&mediaTarget, L"diff", Source(other.get())).code, kErrParameterBad);
}

} // namespace
