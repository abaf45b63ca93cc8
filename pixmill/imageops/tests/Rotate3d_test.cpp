/*
 * Tests the turning of a raster about its horizontal axis (AngleX, worked on rows) or its vertical
 * one (AngleY, worked on columns) as seen from a distance. Most tests run a command line on a held
 * object, which the command may replace, and then take ownership of what is held. Flat sources
 * with back colour 0 show which pixels come from outside; noisy ones go with comparisons byte for
 * byte, among them one against a Python reference. Lower down, the row, column and byte resampling
 * functions are called directly, with values and weights that a command line could not show so
 * plainly.
 */
#include "pixmill/imageops/Rotate3d.h"
#include "pixmill/imageops/WarpSupport.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

using namespace opstest;

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A raster of one value in every byte but the back colour set to 0, so the parts read
// from outside the source show.
Raster* Flat(int32_t width, int32_t height, RasterType type, uint8_t value)
{
    Raster* raster = NewRaster(width, height, type);
    // Each byte takes the value, padding and alpha included. Lit looks for a non-zero first byte,
    // so a value of 0 would pass for back colour.
    for (int32_t y = 0; y < height; ++y)
        std::memset(raster->pixelAddress(0, y), value, static_cast<size_t>(width) * raster->bytesPerPixel);
    raster->backColor = 0;
    return raster;
}

// Pixels of a row (or column) that are not the back colour 0.
int64_t Lit(const Raster& raster, int32_t index, bool column)
{
    // Only the first byte of a pixel is examined, so the source needs a non-zero one there. index
    // names the column when column is true and the row otherwise, and has to lie inside the
    // raster.
    int64_t lit = 0;
    int32_t count = column ? raster.height : raster.width;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = column ? raster.pixelAddress(index, i) : raster.pixelAddress(i, index);
        lit += p[0] != 0;
    }
    return lit;
}

TEST(Rotate3dTest, ForeshortenedSizeFollowsAngleAndDistance)
{
    // The sizes follow n * cos(a) * d / (d + n * sin|a|), cut to a whole number, plus one. n is
    // the side that shrinks, and d defaults to twice the larger side. For 100 pixels at 45 degrees
    // and d = 200 this is 70.71 * 200 / 270.71 = 52.2, hence 53; at 0 degrees it is 100 + 1. The
    // sign of the angle does not matter.
    struct Case {
        const wchar_t* line;
        int32_t width, height, resultWidth, resultHeight;
    } cases[] = {
        {L"rotate3d(AngleX=45)", 100, 100, 100, 53},
        {L"rotate3d(AngleX=-45)", 100, 100, 100, 53},
        {L"rotate3d(AngleY=45)", 100, 100, 53, 100},
        {L"rotate3d(AngleY=-45, Alg=Best)", 100, 100, 53, 100},
        {L"rotate3d(AngleX=0)", 100, 100, 100, 101},
        {L"rotate3d(AngleX=30, Alg=Smooth)", 300, 200, 300, 149},
        {L"rotate3d(AngleY=60, Distance=50)", 300, 200, 25, 200},
        // Hostile but allowed: the nearest and the farthest viewer, the steepest angles.
        {L"rotate3d(AngleX=1, Distance=1, Alg=Best)", 300, 200, 300, 45},
        {L"rotate3d(AngleX=89, Distance=1, Alg=Smooth)", 300, 200, 300, 1},
        {L"rotate3d(AngleY=89, Distance=2147483647)", 300, 200, 6, 200},
        {L"rotate3d(AngleX=-89)", 100, 100, 100, 2},
    };
    for (const Case& c : cases) {
        PipeObj* held = Flat(c.width, c.height, kRasterTypeRGB24, 90);
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << Narrow(c.line);
        // Ownership is taken only now, as the command may have put a new object into held.
        ObjectPtr owned(held);
        auto* raster = static_cast<Raster*>(held);
        EXPECT_EQ(raster->width, c.resultWidth) << Narrow(c.line);
        EXPECT_EQ(raster->height, c.resultHeight) << Narrow(c.line);
        EXPECT_EQ(raster->rasterType, kRasterTypeRGB24);
    }
}

TEST(Rotate3dTest, ParametersThatCannotBeHadAreRefused)
{
    // Angles end short of 90 degrees, where the picture would be seen edge on. -2147483648 is the
    // one int whose negation does not fit in an int, so taking its absolute value before the range
    // check would overflow.
    struct Case {
        const wchar_t* line;
        int code;
    } cases[] = {
        {L"rotate3d(AngleX=0, AngleY=10)", kErrParametersClash}, // presence counts, not the value
        {L"rotate3d(AngleX=10, AngleY=10, Distance=5)", kErrParametersClash},
        {L"rotate3d()", kErrParameterMissing},
        {L"rotate3d(Distance=100)", kErrParameterMissing},
        {L"rotate3d(AngleX=90)", kErrParameterBad},
        {L"rotate3d(AngleY=-2147483648)", kErrParameterBad},
        {L"rotate3d(AngleX=10, Distance=0)", kErrParameterBad},
        {L"rotate3d(AngleX=10, Alg=Sharp)", kErrParameterBad},
    };
    for (const Case& c : cases) {
        PipeObj* held = Flat(20, 10, kRasterTypeRGB24, 90);
        ObjectPtr owned(held);
        EXPECT_EQ(RunLine(&held, c.line), c.code) << Narrow(c.line);
        // held may or may not still be the object given in. release lets go of the old pointer
        // without deleting it, so reset can take over the current one without freeing the very
        // object it receives.
        owned.release();
        owned.reset(held);
        // A refused command must leave the picture at its old size.
        EXPECT_EQ(held->width, 20) << Narrow(c.line);
        EXPECT_EQ(held->height, 10) << Narrow(c.line);
    }
}

TEST(Rotate3dTest, UncheckedValuesGiveCodesNotCrashes)
{
    PipeContext* raw = nullptr;
    ASSERT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
    PipeContextPtr context(raw);
    ASSERT_EQ(DeclareRotate3dParams(0, context.get()), kErrNone);
    context->target = Flat(30, 20, kRasterTypeRGBA32, 90);
    // Written after the declaration and without validation, so the execution has to check the
    // range itself.
    context->params->setInt(L"AngleX", 100000);
    EXPECT_EQ(ExecuteRotate3d(0, context.get()), kErrParameterBad);
    // The angle is made legal again, which leaves the negative distance as the only cause of the
    // second refusal.
    context->params->setInt(L"AngleX", 20);
    context->params->setInt(L"Distance", -5);
    EXPECT_EQ(ExecuteRotate3d(0, context.get()), kErrParameterBad);
    DeletePipeObj(context->target);
    context->target = nullptr;
    EXPECT_EQ(ExecuteRotate3d(0, context.get()), kErrNoMedia);

    // The line functions themselves: angles and distances no declaration allows.
    Raster* source = Flat(30, 20, kRasterTypeRGB24, 90);
    ObjectPtr owned(source);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Angles are in radians here. Near pi the cosine is -1 and no positive size is left. 1e6 is
    // far out but still a usable angle, as its cosine is about 0.94. 4294967296 is 2 to the 32nd,
    // so the distance must not pass through a 32-bit integer; INT64_MAX is refused.
    struct Case {
        double angle;
        int64_t distance;
        int code;
    } cases[] = {
        {nan, 40, kErrParameterBad},
        {inf, 40, kErrParameterBad},
        {-inf, 40, kErrParameterBad},
        {0.5, 0, kErrParameterBad},
        {0.5, -1, kErrParameterBad},
        {0.5, INT64_MAX, kErrParameterBad},
        {3.14159265, 40, kErrParameterBad}, // turned away: nothing left to show
        {1e6, 40, kErrNone},
        {0.5, 4294967296, kErrNone},
    };
    for (const Case& c : cases) {
        for (bool columns : {false, true}) {
            for (int alg : {kPerspectiveFast, kPerspectiveBest}) {
                // Starts as null so that the last check can tell: a result exists exactly when the
                // code is kErrNone. The source is only read, and serves all 36 calls.
                Raster* made = nullptr;
                ErrorCode code = columns ? PerspectiveColumns(&made, source, c.angle, c.distance, alg)
                                         : PerspectiveRows(&made, source, c.angle, c.distance, alg);
                ObjectPtr result(made);
                EXPECT_EQ(code, c.code) << c.angle << " " << c.distance << " " << columns;
                EXPECT_EQ(made != nullptr, c.code == kErrNone);
            }
        }
    }
}

TEST(Rotate3dTest, NoAngleAddsOneLineOfBackColour)
{
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeRGBA32, kRasterTypeGray8, kRasterTypeCMYKA40, kRasterTypePal8,
                            kRasterTypeRGB16}) {
        for (bool columns : {false, true}) {
            Raster* raster = NewRaster(7, 5, type);
            Lcg random{static_cast<uint32_t>(type)};
            for (int32_t y = 0; y < 5; ++y)
                for (int32_t i = 0; i < 7 * raster->bytesPerPixel; ++i)
                    raster->pixelAddress(0, y)[i] = random.next();
            // Five different bytes, enough for the widest pixel in this list, so a shifted or
            // shortened back colour would be noticed.
            raster->backColor = 0x0102030405ull;
            Bytes before = RawPixels(*raster);
            // Outside reads as the row access shows it; for most types the raw value (RGB-24
            // without its unused fourth byte).
            uint8_t back[8] = {};
            // Asked before the line runs, while raster still points at the source.
            BackColourIn(*raster, 0, back);
            if (type != kRasterTypePal8 && type != kRasterTypeRGB16)
                EXPECT_EQ(std::memcmp(back, &raster->backColor, type == kRasterTypeRGB24 ? 3 : raster->bytesPerPixel),
                          0)
                    << type;
            PipeObj* held = raster;
            ASSERT_EQ(RunLine(&held, columns ? L"rotate3d(AngleY=0)" : L"rotate3d(AngleX=0)"), kErrNone);
            ObjectPtr owned(held);
            raster = static_cast<Raster*>(held);
            ASSERT_EQ(raster->width, columns ? 8 : 7);
            ASSERT_EQ(raster->height, columns ? 5 : 6);
            const int bpp = raster->bytesPerPixel;
            for (int32_t y = 0; y < raster->height; ++y) {
                for (int32_t x = 0; x < raster->width; ++x) {
                    // The extra line is the last one, column 7 or row 5, so all other pixels keep
                    // their coordinates.
                    bool outside = columns ? x == 7 : y == 5;
                    // The copy still has rows of 7 pixels, so the factor stays 7 even where the
                    // result is 8 wide.
                    const uint8_t* expected = outside ? back : before.data() + (int64_t{y} * 7 + x) * bpp;
                    EXPECT_EQ(std::memcmp(raster->pixelAddress(x, y), expected, static_cast<size_t>(bpp)), 0)
                        << "type " << type << " at " << x << "," << y << " columns " << columns;
                }
            }
        }
    }
}

TEST(Rotate3dTest, FarEdgeIsNarrower)
{
    struct Case {
        const wchar_t* line;
        bool columns;
        bool farIsLast; // the narrow edge is the last row (column), else the first
    } cases[] = {
        {L"rotate3d(AngleX=45)", false, true},
        {L"rotate3d(AngleX=-45)", false, false},
        {L"rotate3d(AngleX=45, Alg=Smooth)", false, true},
        {L"rotate3d(AngleX=-45, Alg=Best)", false, false},
        {L"rotate3d(AngleY=45)", true, true},
        {L"rotate3d(AngleY=-45, Alg=Smooth)", true, false},
    };
    for (const Case& c : cases) {
        PipeObj* held = Flat(100, 100, kRasterTypeRGB24, 200);
        ASSERT_EQ(RunLine(&held, c.line), kErrNone);
        ObjectPtr owned(held);
        const Raster& raster = *static_cast<Raster*>(held);
        int32_t lines = c.columns ? raster.width : raster.height;
        // 53 as worked out for the sizes above; the indexes below depend on it.
        ASSERT_EQ(lines, 53) << Narrow(c.line);
        // The near edge shows the whole source; the far one (one line in from the edge
        // that reads past the source) a narrower, centred part, back colour around it.
        int32_t nearIndex = c.farIsLast ? 0 : lines - 1, farIndex = c.farIsLast ? lines - 2 : 1;
        EXPECT_EQ(Lit(raster, nearIndex, c.columns), 100) << Narrow(c.line);
        // At the far edge the picture lies 70.7 deeper, so its 100 pixels shrink by 200 / 270.7 to
        // about 74. The bounds 60 and 85 leave room for the algorithms to differ, yet exclude an
        // edge that did not shrink.
        int64_t far = Lit(raster, farIndex, c.columns);
        EXPECT_LT(far, 85) << Narrow(c.line);
        EXPECT_GT(far, 60) << Narrow(c.line);
        // Pixel 50 of the far line must still be lit, which a part pushed to one side by the
        // shrinking could fail.
        const uint8_t* middle = c.columns ? raster.pixelAddress(farIndex, 50) : raster.pixelAddress(50, farIndex);
        EXPECT_EQ(middle[0], 200) << Narrow(c.line);
    }
}

TEST(Rotate3dTest, SmoothingKeepsEveryChannel)
{
    // Every channel has its own value, so a skipped or exchanged one shows. Types with four bytes
    // take the first four.
    const uint8_t cmyka[5] = {10, 60, 110, 160, 210};
    struct Case {
        RasterType type;
        const wchar_t* line;
    } cases[] = {
        {kRasterTypeCMYKA40, L"rotate3d(AngleX=30, Alg=Smooth)"},
        {kRasterTypeCMYKA40, L"rotate3d(AngleY=-30, Alg=Smooth)"},
        {kRasterTypeCMYKA40, L"rotate3d(AngleY=20, Alg=Best)"},
        {kRasterTypeCMYK32, L"rotate3d(AngleY=30, Alg=Smooth)"},
        {kRasterTypeRGBA32, L"rotate3d(AngleX=-40, Alg=Best)"},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(40, 30, c.type);
        const int bpp = raster->bytesPerPixel;
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 40; ++x)
                std::memcpy(raster->pixelAddress(x, y), cmyka, static_cast<size_t>(bpp));
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << Narrow(c.line);
        ObjectPtr owned(held);
        raster = static_cast<Raster*>(held);
        ASSERT_EQ(raster->rasterType, c.type);
        // Turning about the vertical axis keeps the height at 30, while the cases with AngleX end
        // up lower, so the height tells which way the lines run.
        bool columns = raster->height == 30;
        int32_t lines = columns ? raster->width : raster->height;
        // Inside the source (all lines but the one past its far edge) the middle of
        // every line is the source's colour, every channel of it.
        for (int32_t i = 0; i + 1 < lines; ++i) {
            int32_t index = i == 0 && std::wstring(c.line).find(L"=-") != std::wstring::npos ? lines - 1 : i;
            const uint8_t* p = columns ? raster->pixelAddress(index, 15) : raster->pixelAddress(20, index);
            EXPECT_EQ(std::memcmp(p, cmyka, static_cast<size_t>(bpp)), 0)
                << Narrow(c.line) << " line " << index << " " << Hex(Bytes(p, p + bpp));
        }
    }
}

TEST(Rotate3dTest, GrayResultsEqualTheReference)
{
    struct Case {
        int32_t width, height;
        int degrees, distance;
        const char* axis;
        const char* alg;
    } cases[] = {
        {23, 17, 45, 46, "x", "fast"},          {23, 17, -45, 46, "x", "fast"},  {23, 17, 30, 46, "y", "fast"},
        {23, 17, -30, 46, "y", "fast"},         {23, 17, 40, 46, "x", "smooth"}, {23, 17, -40, 46, "y", "smooth"},
        {23, 17, 70, 10, "y", "best"},          {23, 17, -70, 10, "x", "best"},  {23, 17, 10, 3, "x", "smooth"},
        {23, 17, -5, 1, "y", "best"},           {31, 9, 89, 100, "y", "fast"},   {16, 16, 0, 32, "x", "best"},
        {40, 3, 60, 2147483647, "x", "smooth"},
    };
    // Every case in one run of the reference: ours and its answer, a line a case.
    std::string input, ours;
    for (const Case& c : cases) {
        Raster* raster = NewRaster(c.width, c.height, kRasterTypeGray8);
        // The offset keeps the seed positive for negative angles, and the same case gets the same
        // noise in each run.
        Lcg random{static_cast<uint32_t>(c.degrees + 1000)};
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                *raster->pixelAddress(x, y) = random.next();
        // The 7 has to match the one written into the reference's input line below.
        raster->backColor = 7;
        // The reference needs the source as it was, and raster may be gone after the line has run.
        Bytes source = RawPixels(*raster);
        const std::string name = c.alg;
        const std::string alg = name == "fast" ? "Fast" : name == "smooth" ? "Smooth" : "Best";
        std::string line = std::string("rotate3d(Angle") + (c.axis[0] == 'x' ? "X" : "Y") + "=" +
                           std::to_string(c.degrees) + ", Distance=" + std::to_string(c.distance) + ", Alg=" + alg +
                           ")";
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, std::wstring(line.begin(), line.end())), kErrNone) << line;
        ObjectPtr owned(held);
        const Raster& result = *static_cast<Raster*>(held);
        // One line a case: width, height, degrees, distance, axis, algorithm, back colour and the
        // source bytes in hex. The script has to read the fields in this order.
        input += std::to_string(c.width) + " " + std::to_string(c.height) + " " + std::to_string(c.degrees) + " " +
                 std::to_string(c.distance) + " " + c.axis + " " + c.alg + " 7 " + Hex(source) + "\n";
        // Same form as the reference's output: width, height and bytes in hex, with a newline
        // after each case, because the two texts are compared whole.
        ours +=
            std::to_string(result.width) + " " + std::to_string(result.height) + " " + Hex(RawPixels(result)) + "\n";
    }
    // The process number keeps test processes that run at the same time from sharing a file.
    const std::string casesFile = testing::TempDir() + "perspective_cases_" + std::to_string(getpid()) + ".txt";
    std::ofstream(casesFile) << input;
    int status = 0;
    // ROTATE3D_REFERENCE has to be defined as a string literal, since it is joined to its
    // neighbours at compile time.
    std::string expected = Shell("/usr/bin/python3 " ROTATE3D_REFERENCE " < '" + casesFile + "'", &status, true);
    std::remove(casesFile.c_str());
    // Tested before the comparison, so that a script that fails to run shows its output instead of
    // a long mismatch.
    ASSERT_EQ(status, 0) << expected;
    EXPECT_EQ(ours, expected);
}

TEST(Rotate3dTest, EveryRasterTypeKeepsItsType)
{
    for (RasterType type = kRasterTypeRGB24; type < kRasterTypeSentinel; ++type) {
        // Both axes, both signs and all three algorithms appear, with Fast as the default of the
        // first line. Nothing but the type is checked.
        for (const wchar_t* line : {L"rotate3d(AngleX=25)", L"rotate3d(AngleY=-25, Alg=Smooth)",
                                    L"rotate3d(AngleX=-60, Alg=Best)", L"rotate3d(AngleY=5, Alg=Best, Distance=3)"}) {
            PipeObj* held = Flat(17, 13, type, 0x55);
            ASSERT_EQ(RunLine(&held, line), kErrNone) << Narrow(line) << " type " << type;
            ObjectPtr owned(held);
            EXPECT_EQ(static_cast<Raster*>(held)->rasterType, type) << Narrow(line);
        }
    }
}

TEST(Rotate3dTest, LineResamplersFollowTheirWeights)
{
    using Resampler = void (*)(uint8_t*, int64_t, int64_t, const uint8_t*, int64_t, int64_t);
    // Resampler takes the output, its step and count, then the input, its step and count. Reducing
    // five to two by area gives each output 2.5 inputs: (0 + 50 + 100 / 2) / 2.5 = 40 and (100 / 2
    // + 150 + 200) / 2.5 = 160. Enlarging {10, 31} gives 41 / 2, cut to 20, in between. In the
    // last case -21 and 276 would turn into 235 and 20 if merely cast to a byte.
    struct Case {
        const char* name;
        Resampler resample;
        Bytes source;
        Bytes expected;
    } cases[] = {
        {"linear mean of three", PerspectiveBytesLinear, {10, 20, 60}, {30}},
        {"linear a, (a+b)/2, b, b", PerspectiveBytesLinear, {10, 31}, {10, 20, 31, 31}},
        {"linear equal copies", PerspectiveBytesLinear, {1, 2, 3}, {1, 2, 3}},
        {"linear five into two by area", PerspectiveBytesLinear, {0, 50, 100, 150, 200}, {40, 160}},
        {"cubic equal copies", PerspectiveBytesCubic, {9, 250, 3}, {9, 250, 3}},
        {"cubic reducing squares the edge weights", PerspectiveBytesCubic, {0, 50, 100, 150, 200}, {25, 175}},
        {"cubic enlarging a constant keeps it", PerspectiveBytesCubic, {77, 77}, {77, 77, 77, 77, 77}},
        // Unclamped the step would give -21 and 276.
        {"cubic overshoot is clamped",
         PerspectiveBytesCubic,
         {0, 0, 255, 255},
         {0, 0, 0, 0, 0, 85, 170, 255, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        // Every other byte, as a channel of a two-byte pixel is read.
        Bytes in(c.source.size() * 2, 0xEE), out(c.expected.size() * 2, 0xEE);
        // The gaps keep 0xEE, so a resampler that ignored the input step would mix 238 into its
        // sums.
        for (size_t i = 0; i < c.source.size(); ++i)
            in[i * 2] = c.source[i];
        c.resample(out.data(), 2, static_cast<int64_t>(c.expected.size()), in.data(), 2,
                   static_cast<int64_t>(c.source.size()));
        Bytes got;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            got.push_back(out[i * 2]);
            // The bytes between the outputs belong to other channels and must come back untouched.
            EXPECT_EQ(out[i * 2 + 1], 0xEE) << c.name;
        }
        EXPECT_EQ(Hex(got), Hex(c.expected)) << c.name;
    }
}

TEST(Rotate3dTest, EveryLayerOfAMediaIsTurned)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 60, 40), kErrNone);
    PipeObj* held = media;
    ASSERT_EQ(media->appendLayer(Flat(60, 40, kRasterTypeRGB24, 90)), kErrNone);
    ASSERT_EQ(media->appendLayer(Flat(20, 10, kRasterTypeGray8, 90)), kErrNone);
    ASSERT_EQ(RunLine(&held, L"rotate3d(AngleX=20, Alg=Smooth)"), kErrNone);
    ObjectPtr owned(held);
    auto* turned = static_cast<Media*>(held);
    // The default distance is twice the media's larger side, 120, for both layers.
    auto* first = static_cast<Raster*>(turned->layer(0));
    auto* second = static_cast<Raster*>(turned->layer(1));
    EXPECT_EQ(first->height, 34);
    // Shows that the distance is shared: with 120 the layer gets 9.40 * 120 / 123.42 = 9.1, hence
    // 10 rows, whereas twice its own larger side, 40, would give 8.7 and so 9 rows.
    EXPECT_EQ(second->height, 10);
    EXPECT_EQ(second->rasterType, kRasterTypeGray8);
}

} // namespace
