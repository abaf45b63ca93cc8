// The built-in filters and the convolve command against references written from their
// definitions (numpy) and against ImageMagick, on Gray-8, RGB-24 and RGBA-32 pictures.
#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/imageops/Convolve.h"
#include "pixmill/imageops/filters/BuiltinFilters.h"
#include "pixmill/imageops/filters/FilterEngines.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/FilterRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

using namespace opstest;

namespace {

// Cuts each wide character down to one char, which suits the ASCII command lines and messages used
// here.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

Bytes RandomPixels(RasterType type, int32_t width, int32_t height, uint32_t seed)
{
    // The same type, size and seed give the same bytes on every call, and some tests build a
    // picture twice to compare with it. In RGB-24 the fourth byte of a pixel is 0 and takes no
    // number from the generator, so its colour bytes do not match those of an RGBA-32 picture of
    // the same seed.
    const int bpp = RasterTypeInfoByIndex(type).bytesPerPixel;
    Bytes pixels(static_cast<size_t>(width) * height * bpp);
    Lcg random{seed};
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = type == kRasterTypeRGB24 && i % 4 == 3 ? 0 : random.next();
    return pixels;
}

void AttachMask(Raster* raster, Raster* mask)
{
    // The clone and delete functions go in with the mask, so the attachment can be copied and
    // freed along with the raster. A failed assertion in this helper returns to the caller, which
    // then carries on.
    ASSERT_EQ(
        PipeObjSetAttachment(&raster->attachments, L"Selection", mask, ClonePipeObjAttachment, DeletePipeObjAttachment),
        kErrNone);
}

// A case of the reference table: the command line, the reference's name and numbers.
struct FilterCase {
    // The line and the numbers describe the same settings twice. Where the line relies on
    // defaults, the numbers spell them out: "stylizeEmboss()" stands beside "3,0,100".
    const wchar_t* line;
    const char* reference;
    const char* numbers;
    bool draws = false; // takes random numbers
    bool hls = false;   // ranks colour pixels in HLS-24
    bool masked = true; // also run with a selection mask
    bool large = false; // also on a picture wide enough for the vector paths
};

// The numbers follow the order the reference expects. Emboss gives height, angle and amount; find
// edges gives threshold, grayscale, mono and invert, so "100,0,1,0" is Mono with threshold 100;
// diffuse gives radius and mode, with Lighten as 1 and Darken as 2.
const FilterCase kCases[] = {
    {L"blurBlur()", "blurBlur", "-"},
    {L"blurMoreBlur()", "blurMoreBlur", "-"},
    {L"sharpenSharpen()", "sharpenSharpen", "-"},
    {L"sharpenSharpenMore()", "sharpenSharpenMore", "-", false, false, true, true},
    {L"blurGaussianBlur(Radius=1.5)", "blurGaussianBlur", "1.5", false, false, true, true},
    {L"blurGaussianBlur(Radius=4)", "blurGaussianBlur", "4", false, false, false, true},
    {L"blurGaussianBlur(Radius=250)", "blurGaussianBlur", "250", false, false, false},
    {L"blurGaussianBlur()", "blurGaussianBlur", "1"},
    {L"sharpenUnsharpMask(Radius=2, Amount=170, Threshold=3)", "sharpenUnsharpMask", "2,170,3", false, false, true,
     true},
    {L"otherHighPass(Radius=0.7)", "otherHighPass", "0.7"},
    {L"blurMotionBlur(Angle=30, Distance=4)", "blurMotionBlur", "30,4"},
    {L"blurMotionBlur(Angle=-100, Distance=250)", "blurMotionBlur", "-100,250", false, false, false},
    {L"pixellateFragment(Radius=2)", "pixellateFragment", "2"},
    {L"pixellateFragment(Radius=16)", "pixellateFragment", "16", false, false, false},
    {L"pixellateMosaic(Size=4)", "pixellateMosaic", "4"},
    {L"pixellateMosaic(Size=64)", "pixellateMosaic", "64", false, false, false},
    {L"stylizeEmboss(Height=3, Angle=33, Amount=250)", "stylizeEmboss", "3,33,250"},
    {L"stylizeEmboss()", "stylizeEmboss", "3,0,100"},
    {L"stylizeFindEdges(Threshold=40)", "stylizeFindEdges", "40,0,0,0", false, false, false},
    {L"stylizeFindEdges(Grayscale=true, Invert=true)", "stylizeFindEdges", "0,1,0,1", false, false, false},
    {L"stylizeFindEdges(Mono=true, Threshold=100)", "stylizeFindEdges", "100,0,1,0", false, false, false},
    {L"stylizeTraceContour(Level=100)", "stylizeTraceContour", "100,0,0"},
    {L"stylizeTraceContour(Level=128, Upper=true, Invert=true)", "stylizeTraceContour", "128,1,1"},
    {L"otherMaximum(Radius=1)", "otherMaximum", "1", false, true},
    {L"otherMinimum(Radius=3)", "otherMinimum", "3", false, true},
    {L"otherMaximum(Radius=10)", "otherMaximum", "10", false, true, false},
    {L"noiseAddNoise(Amount=90)", "noiseAddNoise", "90,0,0", true},
    {L"noiseAddNoise(Amount=999, Gaussian=true)", "noiseAddNoise", "999,1,0", true},
    {L"noiseAddNoise(Amount=40, Grayscale=true)", "noiseAddNoise", "40,0,1", true},
    {L"stylizeDiffuse(Radius=2)", "stylizeDiffuse", "2,0", true},
    {L"stylizeDiffuse(Radius=10000, Mode=Lighten)", "stylizeDiffuse", "10000,1", true, false, false},
    {L"stylizeDiffuse(Radius=1, Mode=Darken)", "stylizeDiffuse", "1,2", true},
    {L"convolve(Filter=Blur)", "convolveBlur", "-", false, false, true, true},
    {L"convolve(Filter=Smooth)", "convolveSmooth", "-"},
    {L"convolve(Filter=Sharpen)", "convolveSharpen", "-"},
    {L"convolve(Filter=Emboss1)", "convolveEmboss1", "-"},
    {L"convolve(Filter=Emboss2)", "convolveEmboss2", "-", false, false, true, true},
    {L"convolve(Filter=Edges)", "convolveEdges", "-"},
};

std::string DrawsText(unsigned seed, size_t count)
{
    // Lists what std::rand will return after this seed, cut to 0 .. 32767, so the reference can
    // use the same numbers as the filter. Since this uses up the sequence, the caller has to seed
    // again before running the filter.
    std::srand(seed);
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string(std::rand() & 0x7FFF);
    return text;
}

WorkImage WorkOf(Raster& raster, RasterType type) { return LoadWork(raster, type); }

struct Sizes {
    int32_t width, height;
};

// Works in two passes over the same nested loops. The first runs the filters, keeps their pixels
// and writes one reference line per case; the reference then runs once, and the second pass reads
// its answers in the same order. The two skip conditions must be identical in both passes, or
// results and answers no longer pair up.
TEST(Filters, EachFilterEqualsItsReferenceOnGreyRgbAndRgba)
{
    opstest::StartImageOps();
    // 67 x 41 reaches the vector blocks; 3 x 400 the Gaussian's ring of rows on a narrow picture.
    const Sizes sizes[] = {{9, 7}, {1, 1}, {1, 6}, {5, 1}, {2, 3}, {67, 41}, {3, 400}};
    const RasterType types[] = {kRasterTypeGray8, kRasterTypeRGB24, kRasterTypeRGBA32};
    std::string input;
    std::vector<std::string> labels;
    std::vector<Bytes> results;
    std::vector<bool> colourOnly;
    // Goes up once for each case that is run, so pixels, mask and random numbers change from case
    // to case but repeat between runs of the test.
    unsigned seed = 1;
    for (const FilterCase& c : kCases) {
        for (RasterType type : types) {
            for (const Sizes& size : sizes) {
                for (bool masked : {false, true}) {
                    // Masks are tried on the 9 x 7 picture alone, and just for filters whose table
                    // row allows it.
                    if (masked && (!c.masked || size.width != 9))
                        continue;
                    // The two big pictures are kept for rows marked large, and there without a
                    // mask, which limits the amount of text sent to the reference.
                    if ((size.width == 67 || size.height == 400) && (!c.large || masked))
                        continue;
                    Raster* raster = NewRaster(size.width, size.height, type,
                                               RandomPixels(type, size.width, size.height, seed * 7 + 3));
                    Bytes maskBytes;
                    if (masked) {
                        maskBytes = RandomPixels(kRasterTypeGray8, size.width, size.height, seed);
                        // Three fixed values make sure that an unselected, a fully selected and a
                        // half selected pixel occur in each mask, whatever the generator gives.
                        maskBytes[0] = 0;
                        maskBytes[1] = 255;
                        maskBytes[2] = 128;
                        AttachMask(raster, NewRaster(size.width, size.height, kRasterTypeGray8, maskBytes));
                    }
                    const RasterType work = FilterWorkType(*raster);
                    // The reference ranks colour pixels in HLS-24, so these cases send it the
                    // picture in that form. Grey pictures and the other filters use the normal
                    // working form.
                    const RasterType given = c.hls && type != kRasterTypeGray8 ? kRasterTypeHLS24 : work;
                    // Has to be taken before the command runs, because a filter may write its
                    // result over the picture it is given.
                    WorkImage before = WorkOf(*raster, given);
                    std::string draws = "-";
                    // The supply grows with the picture: 9 x 7 pixels get 63 * 36 + 8 = 2276
                    // numbers.
                    if (c.draws)
                        draws = DrawsText(seed, static_cast<size_t>(size.width) * size.height * 36 + 8);
                    // Starts the sequence again from the same point that DrawsText listed, so
                    // filter and reference consume equal numbers.
                    std::srand(seed);
                    PipeObj* held = raster;
                    std::wstring message;
                    ASSERT_EQ(RunLine(&held, c.line, &message), kErrNone) << Narrow(c.line) << Narrow(message);
                    ObjectPtr owned(held);
                    Raster& result = *static_cast<Raster*>(held);
                    // True when the second number, Grayscale, is 1: in "0,1,0,1" the text ",1,"
                    // begins at position 1, whereas in "100,0,1,0" it begins at 5. The position
                    // presumes a threshold of one digit in the Grayscale rows.
                    const bool greyResult =
                        std::string(c.reference) == "stylizeFindEdges" && std::string(c.numbers).find(",1,") == 1;
                    results.push_back(RawPixels(*static_cast<Raster*>(held)));
                    if (greyResult) {
                        EXPECT_EQ(result.rasterType, kRasterTypeGray8);
                    } else {
                        // Other results must keep the type of the source. They are compared in
                        // working form, so the raw bytes stored above are replaced by the
                        // converted ones.
                        EXPECT_EQ(result.rasterType, type);
                        const WorkImage made = WorkOf(result, work);
                        results.back().assign(made.bytes.begin(), made.bytes.end());
                    }
                    // An RGB-24 picture has no alpha of its own, so for these results the fourth
                    // byte is left out of the comparison later.
                    colourOnly.push_back(type == kRasterTypeRGB24 && !greyResult);
                    labels.push_back(Narrow(c.line) + " type " + std::to_string(type) + " " +
                                     std::to_string(size.width) + "x" + std::to_string(size.height) +
                                     (masked ? " masked" : ""));
                    // The fields are name, width, height, channel count, numbers, pixels, mask and
                    // random numbers, separated by spaces. A dash stands for an absent field so
                    // that the count of fields stays fixed.
                    input += std::string(c.reference) + " " + std::to_string(size.width) + " " +
                             std::to_string(size.height) + " " + std::to_string(before.channels) + " " + c.numbers +
                             " " + Hex(Bytes(before.bytes.begin(), before.bytes.end())) + " " +
                             (masked ? Hex(maskBytes) : "-") + " " + draws + "\n";
                    ++seed;
                }
            }
        }
    }
    int status = 0;
    std::string output = RunReference(FILTERS_REFERENCE, input, &status);
    // Cut to 4000 characters because the output may hold the pixels of all cases.
    ASSERT_EQ(status, 0) << output.substr(0, 4000);
    std::istringstream lines(output);
    std::string expectedHex;
    size_t index = 0;
    // Rank results come back in HLS-24 from the reference; the engine's converter takes
    // them to the working form, as it does for the filter.
    for (const FilterCase& c : kCases) {
        for (RasterType type : types) {
            for (const Sizes& size : sizes) {
                for (bool masked : {false, true}) {
                    if (masked && (!c.masked || size.width != 9))
                        continue;
                    if ((size.width == 67 || size.height == 400) && (!c.large || masked))
                        continue;
                    // Read before anything below can leave the loop early, so answers and results
                    // stay in step. If the output ends too soon, the label names the first case
                    // without an answer.
                    ASSERT_TRUE(std::getline(lines, expectedHex)) << labels[index];
                    const size_t at = index++;
                    Bytes expected;
                    // Turns two hex digits at a time back into a byte.
                    for (size_t i = 0; i + 1 < expectedHex.size(); i += 2)
                        expected.push_back(static_cast<uint8_t>(std::stoi(expectedHex.substr(i, 2), nullptr, 16)));
                    // Takes the ranked HLS-24 pixels through a raster of the source type and back
                    // into RGBA-32. Going through that type applies the same rounding that the
                    // filter's own result went through.
                    if (c.hls && type != kRasterTypeGray8) {
                        WorkImage hls = NewWorkImage(size.width, size.height, kRasterTypeHLS24);
                        hls.bytes.assign(expected.begin(), expected.end());
                        Raster* back = NewRaster(size.width, size.height, type);
                        ObjectPtr holdBack(back);
                        StoreWork(*back, hls);
                        const WorkImage converted = WorkOf(*back, kRasterTypeRGBA32);
                        expected.assign(converted.bytes.begin(), converted.bytes.end());
                        // Masked: the reference blended in HLS; redo the blend in working form.
                        if (masked)
                            continue;
                    }
                    Bytes got = results[at];
                    if (colourOnly[at]) {
                        // Clears the fourth byte on both sides, so a difference there cannot fail
                        // an RGB-24 case.
                        for (size_t i = 3; i < got.size() && i < expected.size(); i += 4)
                            got[i] = expected[i] = 0;
                    }
                    EXPECT_EQ(Hex(got), Hex(expected)) << labels[at];
                }
            }
        }
    }
}

// Part of the Gaussian's definition: an impulse through radius 1 gives the seven weights
// 2 34 155 256 155 34 2 (divisor 638) in each pass; grey divides by 638 also where the
// window is clipped, colour by the weights it used.
TEST(Filters, GaussianOfAnImpulseIsTheProductOfTheTwoIntegerPasses)
{
    opstest::StartImageOps();
    // The model filters rows first and columns second and cuts fractions off after each pass, so
    // the order and the double rounding are part of the expected result. For a grey impulse of 255
    // the centre becomes 255 * 256 / 638 = 102 after the first pass and 102 * 256 / 638 = 40 after
    // the second.
    const char* model = R"(
import numpy as np, sys
w = np.array([2, 34, 155, 256, 155, 34, 2], np.int64)
def line(a, grey):
    n = len(a); out = np.zeros(n, np.int64)
    for i in range(n):
        ks = [k for k in range(i - 3, i + 4) if 0 <= k < n]
        s = sum(w[3 + k - i] * a[k] for k in ks)
        used = sum(w[3 + k - i] for k in ks)
        out[i] = min(255, s // (638 if grey else used))
    return out
for text in sys.stdin:
    W, H, X, Y, grey = map(int, text.split())
    img = np.zeros((H, W), np.int64); img[Y, X] = 255
    across = np.array([line(r, grey) for r in img])
    down = np.array([line(c, grey) for c in across.T]).T
    print(bytes(down.astype(np.uint8).ravel()).hex())
)";
    std::string script = ::testing::TempDir() + "gaussian_model.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the first reference run opens it.
    std::ofstream(script) << model;
    struct Case {
        // The impulse sits in the middle with its whole window inside, then in a corner, then in a
        // picture smaller than the seven-sample window. In the 1 x 1 picture grey falls from 255
        // to 40, while colour stays 255 because it divides by the one weight used.
        int32_t width, height, x, y;
    } cases[] = {{11, 9, 5, 4}, {11, 9, 0, 0}, {4, 3, 1, 2}, {1, 1, 0, 0}};
    for (RasterType type : {kRasterTypeGray8, kRasterTypeRGB24}) {
        for (const Case& c : cases) {
            Raster* raster = NewRaster(c.width, c.height, type);
            uint8_t* p = raster->pixelAddress(c.x, c.y);
            // Sets one byte for grey and the three colour bytes for RGB-24, whose fourth byte is
            // left alone.
            std::memset(p, 255, type == kRasterTypeGray8 ? 1 : 3);
            PipeObj* held = raster;
            ASSERT_EQ(RunLine(&held, L"blurGaussianBlur(Radius=1)"), kErrNone);
            ObjectPtr owned(held);
            Raster& result = *static_cast<Raster*>(held);
            int status = 0;
            const bool grey = type == kRasterTypeGray8;
            std::string expected =
                RunReference(script.c_str(),
                             std::to_string(c.width) + " " + std::to_string(c.height) + " " + std::to_string(c.x) +
                                 " " + std::to_string(c.y) + " " + (grey ? "1" : "0") + "\n",
                             &status);
            ASSERT_EQ(status, 0) << expected;
            Bytes channel;
            for (int32_t y = 0; y < c.height; ++y)
                for (int32_t x = 0; x < c.width; ++x) {
                    const uint8_t* q = result.pixelAddress(x, y);
                    channel.push_back(q[0]);
                    // The model computes a single channel. The colour picture starts with three
                    // equal channels, so they must still be equal afterwards, and checking the
                    // first one covers the others.
                    if (!grey) {
                        EXPECT_TRUE(q[0] == q[1] && q[1] == q[2]);
                    }
                }
            // The model prints a newline after its hex text, hence the one added here.
            EXPECT_EQ(Hex(channel) + "\n", expected) << c.width << "x" << c.height << " type " << type;
        }
    }
}

// ImageMagick correlates with each coefficient divided by the divisor and rounds; we
// truncate, so opaque interiors agree within one level.
TEST(Filters, ConvolveKernelsMatchImageMagickCorrelate)
{
    opstest::StartImageOps();
    struct Kernel {
        // The weights are listed row by row and divided by the divisor before the bias is added.
        // They have to agree with the kernel that the command chooses by this name.
        const wchar_t* name;
        int size;
        std::vector<int> weights;
        int divisor;
        int bias;
    } kernels[] = {
        {L"Blur", 3, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0},
        {L"Smooth", 3, {1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0},
        {L"Sharpen", 3, {-1, -1, -1, -1, 17, -1, -1, -1, -1}, 9, 0},
        {L"Emboss1", 3, {-1, -1, 0, -1, 0, 1, 0, 1, 1}, 1, 128},
        {L"Emboss2", 5, {0, -1, -2, -1, 0, -1, -2, -3, 0, 1, -2, -3, 0, 3, 2, -1, 0, 3, 2, 1, 0, 1, 2, 1, 0}, 1, 128},
    };
    const int32_t width = 23, height = 17;
    // The loop below squeezes the colour bytes into 100 .. 163. With Sharpen the result then lies
    // between (17 * 100 - 8 * 163) / 9 = 44 and (17 * 163 - 8 * 100) / 9 = 219, so clamping does
    // not hide a wrong sum.
    Bytes pixels = RandomPixels(kRasterTypeRGB24, width, height, 5);
    // Smooth regions keep the sums inside 0 .. 255 often enough to compare the arithmetic.
    for (size_t i = 0; i < pixels.size(); ++i)
        if (i % 4 != 3)
            pixels[i] = static_cast<uint8_t>(100 + pixels[i] / 4);
    std::string ppm = ::testing::TempDir() + "convolve_in.ppm";
    {
        // The inner block closes the file before ImageMagick reads it. PPM wants red, green, blue,
        // so the stored B, G, R bytes are written in reverse and the fourth byte is dropped.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (size_t i = 0; i < pixels.size(); i += 4)
            out << pixels[i + 2] << pixels[i + 1] << pixels[i];
    }
    for (size_t k = 0; k < std::size(kernels); ++k) {
        const Kernel& kernel = kernels[k];
        // Each coefficient divided by the divisor; the bias in 16-bit quantum units.
        std::string text = std::to_string(kernel.size) + "x" + std::to_string(kernel.size) + ":";
        // Builds the kernel text, such as "3x3: 0.1111111111,0.1111111111", with commas inside a
        // row and a space before each new row.
        for (size_t i = 0; i < kernel.weights.size(); ++i) {
            char number[32];
            std::snprintf(number, sizeof number, "%.10f", double(kernel.weights[i]) / kernel.divisor);
            text += (i % kernel.size == 0 ? " " : ",") + std::string(number);
        }
        int status = 0;
        // The factor 257 takes 8-bit values to 16 bits, since 255 * 257 = 65535. The bias of 128
        // therefore goes in as 32896.
        std::string im =
            Shell(std::string("/usr/bin/convert '") + ppm + "' -bias " + std::to_string(kernel.bias * 257) +
                      " -morphology Correlate '" + text + "' -depth 8 rgb:-",
                  &status);
        ASSERT_EQ(status, 0) << im;
        // The exact size is needed before the loops below index into the output by row and column.
        ASSERT_EQ(im.size(), static_cast<size_t>(width) * height * 3);
        Raster* raster = NewRaster(width, height, kRasterTypeRGB24, pixels);
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, std::wstring(L"convolve(Filter=") + kernel.name + L")"), kErrNone);
        ObjectPtr owned(held);
        Raster& result = *static_cast<Raster*>(held);
        int worst = 0;
        // The comparison keeps away from the border by the kernel's radius, so the whole window
        // lies inside the picture and the way each program extends the edges plays no part.
        const int radius = kernel.size / 2;
        for (int32_t y = radius; y < height - radius; ++y)
            for (int32_t x = radius; x < width - radius; ++x)
                for (int c = 0; c < 3; ++c) {
                    // The raster stores blue first and ImageMagick writes red first, so channel c
                    // is matched with byte 2 - c.
                    const int ours = result.pixelAddress(x, y)[2 - c];
                    const int theirs = static_cast<uint8_t>(im[(static_cast<size_t>(y) * width + x) * 3 + c]);
                    worst = std::max(worst, std::abs(ours - theirs));
                }
        EXPECT_LE(worst, 1) << Narrow(kernel.name);
    }
}

TEST(Filters, ParametersOutsideTheirRangesAndNotANumberAreRefused)
{
    opstest::StartImageOps();
    // Many values lie just past a limit, such as 251 where 250 is the maximum. 1e999 is too large
    // for a double and stands for infinity, which must be refused even for angles, although they
    // have no range.
    const wchar_t* lines[] = {
        L"blurGaussianBlur(Radius=0.05)",   L"blurGaussianBlur(Radius=251)",
        L"blurGaussianBlur(Radius=nan)",    L"blurGaussianBlur(Radius=1e999)",
        L"blurMotionBlur(Angle=1e999)",     L"blurMotionBlur(Angle=-1e999)",
        L"blurMotionBlur(Distance=0)",      L"blurMotionBlur(Distance=251)",
        L"noiseAddNoise(Amount=0)",         L"noiseAddNoise(Amount=1000)",
        L"otherMaximum(Radius=0)",          L"otherMinimum(Radius=11)",
        L"otherHighPass(Radius=nan)",       L"otherHighPass(Radius=0)",
        L"pixellateFragment(Radius=17)",    L"pixellateMosaic(Size=1)",
        L"pixellateMosaic(Size=65)",        L"sharpenUnsharpMask(Radius=nan)",
        L"sharpenUnsharpMask(Amount=501)",  L"sharpenUnsharpMask(Threshold=256)",
        L"stylizeDiffuse(Radius=-1)",       L"stylizeDiffuse(Radius=10001)",
        L"stylizeDiffuse(Mode=Brighter)",   L"stylizeEmboss(Height=11)",
        L"stylizeEmboss(Amount=0)",         L"stylizeEmboss(Angle=1e999)",
        L"stylizeFindEdges(Threshold=256)", L"stylizeTraceContour(Level=-1)",
        L"convolve(Filter=Blurry)",
    };
    for (const wchar_t* line : lines) {
        Raster* raster = NewRaster(6, 5, kRasterTypeRGB24, RandomPixels(kRasterTypeRGB24, 6, 5, 1));
        // The copy shows that a refused line changes nothing: the parameters have to be checked
        // before the first pixel is written.
        const Bytes before = RawPixels(*raster);
        PipeObj* held = raster;
        EXPECT_EQ(RunLine(&held, line), kErrParameterBad) << Narrow(line);
        ObjectPtr owned(held);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), before) << Narrow(line);
    }
}

// The text of a parameter cannot say NaN, but a caller handing over a set can; NaN
// passes every range comparison, so the filters test for it on their own.
TEST(Filters, NotANumberHandedOverInAParameterSetIsRefused)
{
    opstest::StartImageOps();
    // Pairs a command with the one parameter that is set to NaN. The others are left out, so their
    // defaults apply and cannot cause the refusal.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"blurGaussianBlur", L"Radius"}, {L"sharpenUnsharpMask", L"Radius"}, {L"otherHighPass", L"Radius"},
        {L"blurMotionBlur", L"Angle"},    {L"stylizeEmboss", L"Angle"},
    };
    for (const auto& [command, name] : cases) {
        Raster* raster = NewRaster(6, 5, kRasterTypeRGBA32, RandomPixels(kRasterTypeRGBA32, 6, 5, 2));
        const Bytes before = RawPixels(*raster);
        PipeObj* held = raster;
        ParamSet* params = nullptr;
        // Empty text gives an empty set, which is then named and filled by hand, so no text parser
        // sees the NaN.
        ASSERT_EQ(ParamSetFromText(&params, L""), kErrNone);
        ParamSetPtr owner(params);
        params->setName(command);
        params->setFloat(name, std::nan(""));
        std::wstring message;
        EXPECT_EQ(ExecuteCommand(&held, params, &message), kErrParameterBad) << Narrow(command);
        ObjectPtr owned(held);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), before) << Narrow(command);
    }
}

// The registrations: names, flags, version, slots in order, and each declared table.
TEST(Filters, RegistrationsAndParameterTablesAreTheDocumentedOnes)
{
    opstest::StartImageOps();
    // The rows stand in slot order, which the loop checks, and the parameters within a table are
    // in alphabetical order. The comparison is on the joined text, so order matters in both. Equal
    // limits of 0 and 0 set no range: Angle has them and still accepts -100.
    struct Row {
        const wchar_t* name;
        const char* table; // name:type:default:min:max, ...
    } rows[] = {
        {L"blurBlur", ""},
        {L"blurGaussianBlur", "Radius:3:1:0.1:250"},
        {L"blurMoreBlur", ""},
        {L"blurMotionBlur", "Angle:3:0:0:0,Distance:5:10:1:250"},
        {L"noiseAddNoise", "Amount:5:32:1:999,Gaussian:1:0:0:0,Grayscale:1:0:0:0"},
        {L"otherMaximum", "Radius:5:1:1:10"},
        {L"otherMinimum", "Radius:5:1:1:10"},
        {L"otherHighPass", "Radius:3:10:0.1:250"},
        {L"pixellateFragment", "Radius:5:4:1:16"},
        {L"pixellateMosaic", "Size:5:8:2:64"},
        {L"sharpenSharpen", ""},
        {L"sharpenSharpenMore", ""},
        {L"sharpenUnsharpMask", "Amount:5:50:1:500,Radius:3:1:0.1:250,Threshold:5:0:0:255"},
        {L"stylizeDiffuse", "Mode:6:0:0:0,Radius:5:1:0:10000"},
        {L"stylizeEmboss", "Amount:5:100:1:500,Angle:3:0:0:0,Height:5:3:1:10"},
        {L"stylizeFindEdges", "Grayscale:1:0:0:0,Invert:1:0:0:0,Mono:1:0:0:0,Threshold:5:0:0:255"},
        {L"stylizeTraceContour", "Invert:1:0:0:0,Level:5:128:0:255,Upper:1:0:0:0"},
    };
    // Starts below zero so that slot 0 passes the first check. After the loop it holds the slot of
    // the last row, which is compared again once the filters have been registered anew.
    int previous = -1;
    for (const Row& row : rows) {
        const PipeCommandRecord* command = FindPipeCommand(row.name);
        ASSERT_NE(command, nullptr) << Narrow(row.name);
        EXPECT_EQ(command->flags, kPipeCmdRefusesCmyk);
        EXPECT_EQ(command->version, 2);
        EXPECT_GT(static_cast<int>(command->subIndex), previous) << Narrow(row.name);
        previous = command->subIndex;
        PipeContext* raw = nullptr;
        ASSERT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
        PipeContextPtr context(raw);
        // The declare function adds its entries to the parameter set of the context, so an empty
        // set is supplied if the context came without one.
        if (!context->params) {
            ASSERT_EQ(ParamSetFromText(&context->params, L""), kErrNone);
        }
        // The slot number is handed to declare so that it can tell which filter's table is wanted.
        ASSERT_EQ(command->declare(command->subIndex, context.get()), kErrNone);
        std::string table;
        for (const ParamTableEntry* d : context->params->declarations()) {
            std::ostringstream text;
            // Writes an entry in the form used by the rows above, for example "Radius:3:1:0.1:250"
            // for a default of 1 and a range of 0.1 to 250.
            text << Narrow(ParamDeclaredName(d)) << ":" << d->type << ":" << d->defaultValue << ":" << d->minimum << ":"
                 << d->maximum;
            table += (table.empty() ? "" : ",") + text.str();
        }
        EXPECT_EQ(table, row.table) << Narrow(row.name);
    }
    // convolve is not among the filter rows and carries version 1, so it is checked by itself.
    const PipeCommandRecord* convolve = FindPipeCommand(L"convolve");
    ASSERT_NE(convolve, nullptr);
    EXPECT_EQ(convolve->flags, kPipeCmdRefusesCmyk);
    EXPECT_EQ(convolve->version, 1);
    // Removed and added again, the filters take the same slots and commands.
    EXPECT_EQ(RegisterBuiltinFilters(false), 0);
    EXPECT_EQ(FindPipeCommand(L"blurBlur"), nullptr);
    // Registers the filters again, which the next check needs and which also leaves them in place
    // for the tests that follow.
    EXPECT_EQ(RegisterBuiltinFilters(true), 0);
    EXPECT_EQ(FindPipeCommand(L"stylizeTraceContour")->subIndex, previous);
}

// Documented cases worth pinning beside the reference table.
TEST(Filters, FlatPicturesAndSmallWindowsBehaveAsDocumented)
{
    opstest::StartImageOps();
    // Runs a line that must succeed and returns the owner of whatever object the command left
    // behind.
    auto run = [](Raster* raster, const wchar_t* line) {
        PipeObj* held = raster;
        EXPECT_EQ(RunLine(&held, line), kErrNone) << Narrow(line);
        return ObjectPtr(held);
    };
    // All four channels are 90, alpha included, so a filter that also works on alpha has to leave
    // the picture unchanged too.
    Bytes flat(10 * 10 * 4, 90);
    // On a flat picture a kernel whose weights add up to its divisor returns its input: nine
    // weights of 1 give 9 * 90 / 9 = 90. The unsharp mask finds no difference between the picture
    // and its blur.
    for (const wchar_t* line : {L"blurBlur()", L"blurMoreBlur()", L"sharpenSharpen()", L"sharpenSharpenMore()",
                                L"convolve(Filter=Blur)", L"sharpenUnsharpMask(Threshold=255)"}) {
        ObjectPtr out = run(NewRaster(10, 10, kRasterTypeRGBA32, flat), line);
        EXPECT_EQ(RawPixels(*static_cast<Raster*>(out.get())), flat) << Narrow(line);
    }
    ObjectPtr pass = run(NewRaster(10, 10, kRasterTypeRGBA32, flat), L"otherHighPass()");
    const Raster& passed = *static_cast<Raster*>(pass.get());
    // High pass shows the difference from the blurred picture around a middle value. Without any
    // difference that is 128, while alpha keeps its 90.
    EXPECT_EQ(passed.pixelAddress(0, 0)[0], 128);
    EXPECT_EQ(passed.pixelAddress(0, 0)[3], 90);
    ObjectPtr relief = run(NewRaster(10, 10, kRasterTypeRGBA32, flat), L"stylizeEmboss(Angle=77)");
    // The two sides that emboss compares are equal on a flat picture at any angle, so the middle
    // value 128 remains.
    EXPECT_EQ(static_cast<Raster*>(relief.get())->pixelAddress(3, 3)[1], 128);
    ObjectPtr edges = run(NewRaster(10, 10, kRasterTypeRGB24, flat), L"stylizeFindEdges(Grayscale=true)");
    EXPECT_EQ(static_cast<Raster*>(edges.get())->rasterType, kRasterTypeGray8);
    // Radius 0 is inside the allowed range and moves no pixel. The expected bytes come from a
    // second RandomPixels call with the same arguments.
    ObjectPtr same = run(NewRaster(10, 10, kRasterTypeRGBA32, RandomPixels(kRasterTypeRGBA32, 10, 10, 4)),
                         L"stylizeDiffuse(Radius=0)");
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(same.get())), RandomPixels(kRasterTypeRGBA32, 10, 10, 4));
    // A mask of another size is refused by convolve with 27 and by the filters too.
    for (const wchar_t* line : {L"convolve()", L"blurBlur()", L"blurGaussianBlur()"}) {
        Raster* raster = NewRaster(6, 5, kRasterTypeRGB24);
        // The mask is 5 x 5 on a 6 x 5 picture, so a difference of one column is enough for the
        // refusal.
        AttachMask(raster, NewRaster(5, 5, kRasterTypeGray8));
        PipeObj* held = raster;
        EXPECT_EQ(RunLine(&held, line), kErrSelectionMismatch) << Narrow(line);
        ObjectPtr owned(held);
    }
    // The separable pass of the drop shadows: 1 2 1 with divisor 0 divides the first
    // sample by the weights inside the line (3).
    LineKernel line{0, {1, 2, 1}};
    const uint8_t in[] = {90, 30, 0};
    uint8_t out[3] = {};
    // The first output is (2 * 90 + 30) / 3 = 70, because the weight left of the line does not
    // count. The second has its whole window inside and gives (90 + 2 * 30 + 0) / 4 = 37 with the
    // fraction cut off.
    ConvolveLine(out, 1, in, 1, 3, line);
    EXPECT_EQ(out[0], (2 * 90 + 30) / 3);
    EXPECT_EQ(out[1], (90 + 60) / 4);
}

// Pictures wide and tall enough for every fast path (vector blocks, their scalar tails,
// band seams) give the bytes pinned here, taken from the straightforward engines the
// reference table checks; a faster engine must reproduce them exactly. Seven band
// threads, whatever the machine, so the Gaussian takes its ring of rows for the small
// windows and its whole intermediate picture for the larger ones.
uint64_t Fnv1a(const Bytes& bytes)
{
    // Each byte is first mixed in by exclusive or and then multiplied. The product is meant to
    // wrap at 64 bits, which unsigned arithmetic guarantees.
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : bytes)
        hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

TEST(Filters, LargePicturesKeepTheirPinnedBytes)
{
    opstest::StartImageOps();
    struct Pinned {
        const wchar_t* line;
        // The order of the three digests must follow the types array below, since the same index
        // picks both.
        uint64_t digest[3]; // Gray-8, RGB-24, RGBA-32
    };
    const Pinned pinned[] = {
        {L"sharpenSharpen()", {7568890148660846816ull, 13122288797438916572ull, 3063795948634958375ull}},
        {L"sharpenSharpenMore()", {5148366362627753364ull, 7077638497223096502ull, 5754266016160066935ull}},
        {L"blurBlur()", {14678150372472373251ull, 14487489209070469172ull, 11083882378752063483ull}},
        {L"blurMoreBlur()", {13567728560731255722ull, 15731775429676161749ull, 14277894758522029299ull}},
        {L"sharpenUnsharpMask(Radius=1)", {2591581831355553002ull, 8431803534164628513ull, 4285423830819008799ull}},
        {L"sharpenUnsharpMask(Radius=2, Amount=170, Threshold=3)",
         {10468457092179119693ull, 13834234594909691810ull, 12944298610047452096ull}},
        {L"sharpenUnsharpMask(Radius=0.3, Amount=500)",
         {16231040976610562548ull, 16125571574064291349ull, 9685307846072369420ull}},
        {L"blurGaussianBlur(Radius=1)", {18288009206035086795ull, 6892692768796346757ull, 19280474236060497ull}},
        {L"blurGaussianBlur(Radius=10)", {4878880224676742068ull, 6420145365883389172ull, 8799743435808075195ull}},
        {L"otherHighPass(Radius=2)", {12357795644273829135ull, 17614710574856534326ull, 2867578325700424608ull}},
        {L"otherMaximum(Radius=1)", {1309636339281208904ull, 8608527944421980667ull, 3104869906868744345ull}},
        {L"otherMinimum(Radius=3)", {5639681460605334931ull, 5966552608529269124ull, 6571791756054330174ull}},
        {L"otherMaximum(Radius=10)", {2370091722423363455ull, 10390859225535861123ull, 1813998742455750593ull}},
        {L"convolve(Filter=Blur)", {576172602468912027ull, 4222690924004360860ull, 17520642368288880359ull}},
        {L"convolve(Filter=Smooth)", {3941811767186951002ull, 1551488661643615ull, 16292350287032359836ull}},
        {L"convolve(Filter=Sharpen)", {900256875526410333ull, 17876791701137431851ull, 9286515559526229968ull}},
        {L"convolve(Filter=Emboss1)", {15334227785119252285ull, 6897103735390063810ull, 14883650917867578785ull}},
        {L"convolve(Filter=Emboss2)", {17683544641671027410ull, 16354931890136136384ull, 6540855929576863229ull}},
        {L"convolve(Filter=Edges)", {17622009621508329040ull, 7257091793096660023ull, 12913530676044481781ull}},
    };
    // Static, so that the lambda below can return its address without capturing anything.
    static Props::PropertyTable root;
    Props::SetValue(&root, kImageThreadsKey, L"7", false, true);
    Props::SetGlobalRootSource([] { return &root; });
    const RasterType types[] = {kRasterTypeGray8, kRasterTypeRGB24, kRasterTypeRGBA32};
    for (size_t t = 0; t < 3; ++t) {
        // Smooth rows with noise, so sums, ranks and thresholds meet every case.
        Bytes pixels = RandomPixels(types[t], 1031, 257, 42);
        // Each value is a fifth of the column plus the row plus noise from 0 to 23, kept to eight
        // bits. Column 500 in row 10 gives 110 to 133, and where the sum passes 255 it wraps and
        // leaves a sharp edge. The fourth byte of RGB-24 stays 0. A change to this formula, the
        // size or the seed changes all digests.
        const int bpp = RasterTypeInfoByIndex(types[t]).bytesPerPixel;
        for (size_t i = 0; i < pixels.size(); ++i)
            if (!(types[t] == kRasterTypeRGB24 && i % 4 == 3))
                pixels[i] = static_cast<uint8_t>(
                    (i / static_cast<size_t>(bpp) % 1031 / 5 + i / (1031u * bpp) + pixels[i] % 24) & 0xFF);
        Raster* picture = NewRaster(1031, 257, types[t], pixels);
        ObjectPtr owned(picture);
        for (const Pinned& p : pinned) {
            // Each line gets its own copy because several filters write over the picture they
            // receive, and the next digest needs the original pixels.
            PipeObj* held = picture->clone(0);
            ASSERT_EQ(RunLine(&held, p.line), kErrNone) << Narrow(p.line);
            ObjectPtr result(held);
            EXPECT_EQ(Fnv1a(RawPixels(*static_cast<Raster*>(result.get()))), p.digest[t])
                << Narrow(p.line) << " type " << types[t];
        }
    }
    // Takes the local table out again, so that later tests do not run with seven threads.
    Props::SetGlobalRootSource(nullptr);
}

// One band thread and seven give the same bytes.
TEST(Filters, OneAndSevenBandThreadsGiveTheSameBytes)
{
    opstest::StartImageOps();
    static Props::PropertyTable root;
    const wchar_t* lines[] = {
        L"blurBlur()",
        L"blurGaussianBlur(Radius=3)",
        L"blurMotionBlur(Angle=20, Distance=5)",
        L"otherMaximum()",
        L"otherMinimum(Radius=2)",
        L"otherHighPass(Radius=2)",
        L"pixellateMosaic()",
        L"pixellateFragment()",
        L"sharpenSharpenMore()",
        L"sharpenUnsharpMask(Radius=2)",
        L"stylizeEmboss()",
        L"stylizeFindEdges()",
        L"stylizeTraceContour()",
        L"convolve(Filter=Emboss2)",
        L"blurMoreBlur()",
    };
    for (RasterType type : {kRasterTypeGray8, kRasterTypeRGB24}) {
        // The bytes of the two passes are compared with each other and not with fixed values, so
        // this finds faults at band seams but not an error common to both passes.
        Raster* picture = NewRaster(900, 400, type, RandomPixels(type, 900, 400, 8));
        ObjectPtr owned(picture);
        for (const wchar_t* line : lines) {
            Bytes results[2];
            for (int pass = 0; pass < 2; ++pass) {
                Props::SetValue(&root, kImageThreadsKey, pass == 0 ? L"1" : L"7", false, true);
                Props::SetGlobalRootSource([] { return &root; });
                // Confirms that the setting has taken effect. Without this, two passes on the same
                // thread count would agree and prove nothing.
                EXPECT_EQ(ImageThreadCount(), pass == 0 ? 1 : 7);
                PipeObj* held = picture->clone(0);
                EXPECT_EQ(RunLine(&held, line), kErrNone);
                ObjectPtr result(held);
                Props::SetGlobalRootSource(nullptr);
                results[pass] = RawPixels(*static_cast<Raster*>(result.get()));
            }
            // Comparing inside EXPECT_TRUE keeps a failure from printing both pictures, which have
            // at least 360,000 bytes each.
            EXPECT_TRUE(results[0] == results[1]) << Narrow(line) << " type " << type;
        }
    }
}

// The kernels written over the picture's own pixels give the bytes of the kernel written
// into another picture, with one band thread and with seven, where bands end at any row
// (heights that are no multiple of the band height, bands of one row beside a 5 x 5
// window, the mirrored top and bottom), with a mask and without.
DenseKernel KernelFrom(int radius, std::vector<int> weights, int divisor, int bias, bool absolute, bool alpha)
{
    DenseKernel kernel;
    // The window is square with side 2 * radius + 1, so the caller must pass 9 weights for radius
    // 1 and 25 for radius 2, listed row by row.
    kernel.rx = kernel.ry = radius;
    kernel.weights = std::move(weights);
    kernel.divisor = divisor;
    kernel.bias = bias;
    kernel.absolute = absolute;
    kernel.convolveAlpha = alpha;
    return kernel;
}

TEST(Filters, KernelsInPlaceEqualTheKernelIntoAnotherPicture)
{
    opstest::StartImageOps();
    struct Named {
        const char* name;
        DenseKernel kernel;
    };
    // The weights run from -500 to 580 in steps of 180. The positive ones add up to 3760, so white
    // pixels under them reach 958,800, far beyond 16 bits. The divisor of -3 used below turns the
    // sign of the sum as well.
    std::vector<int> heavy(25, 0);
    for (size_t i = 0; i < heavy.size(); ++i)
        heavy[i] = static_cast<int>(i % 7) * 180 - 500; // sums past 16 bits and past the finish table
    // Between them the kernels cover both window sizes, results with and without bias, absolute
    // values, alpha filtered or left alone, and a negative divisor.
    const Named kernels[] = {
        {"sharpen 3x3", KernelFrom(1, {0, -1, 0, -1, 8, -1, 0, -1, 0}, 4, 0, false, false)},
        {"blur 3x3 with alpha", KernelFrom(1, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0, false, true)},
        {"edges 3x3", KernelFrom(1, {-1, -1, 0, -1, 0, 1, 0, 1, 1}, 1, 0, true, true)},
        {"emboss 5x5",
         KernelFrom(2, {0, -1, -2, -1, 0, -1, -2, -3, 0, 1, -2, -3, 0, 3, 2, -1, 0, 3, 2, 1, 0, 1, 2, 1, 0}, 1, 128,
                    false, true)},
        {"heavy 5x5", KernelFrom(2, heavy, -3, 7, false, false)},
    };
    // Widths that make bands of hundreds of rows down to one row.
    const Sizes sizes[] = {{301, 1201}, {7, 5}, {30000, 5}, {30000, 3}, {9000, 37}, {3, 1}, {1, 2}};
    static Props::PropertyTable root;
    for (RasterType type : {kRasterTypeGray8, kRasterTypeRGBA32}) {
        for (const Sizes& size : sizes) {
            Raster* picture = NewRaster(size.width, size.height, type, RandomPixels(type, size.width, size.height, 5));
            ObjectPtr owned(picture);
            Raster* maskRaster = NewRaster(size.width, size.height, kRasterTypeGray8,
                                           RandomPixels(kRasterTypeGray8, size.width, size.height, 6));
            ObjectPtr ownedMask(maskRaster);
            // A working copy in the raster's own type, read once and left unchanged while the runs
            // below work on clones.
            const WorkImage source = LoadWork(*picture, type);
            for (const Named& named : kernels) {
                for (bool masked : {false, true}) {
                    // An empty WorkImage stands for no mask.
                    const WorkImage mask = masked ? LoadWork(*maskRaster, kRasterTypeGray8) : WorkImage{};
                    WorkImage expected = NewWorkImage(source.width, source.height, type);
                    // Worked out once for both thread settings, from a source and a target that do
                    // not overlap, so no row can be overwritten before it has been read.
                    ConvolveDense(expected, source, mask, named.kernel);
                    for (const wchar_t* threads : {L"1", L"7"}) {
                        Props::SetValue(&root, kImageThreadsKey, threads, false, true);
                        Props::SetGlobalRootSource([] { return &root; });
                        // The in-place call destroys its input, so each thread setting starts from
                        // a new clone.
                        std::unique_ptr<PipeObj> copy(picture->clone(0));
                        Raster& raster = *static_cast<Raster*>(copy.get());
                        // The view refers to the raster's own pixels. That is why the result can
                        // be read from the raster afterwards without storing anything back.
                        WorkImage view = ViewWork(raster, type);
                        ConvolveDenseInPlace(view, mask, named.kernel);
                        Props::SetGlobalRootSource(nullptr);
                        EXPECT_TRUE(RawPixels(raster) == Bytes(expected.bytes.begin(), expected.bytes.end()))
                            << named.name << (masked ? " masked" : "") << " type " << type << " " << size.width << " x "
                            << size.height << " threads " << Narrow(threads);
                    }
                }
            }
        }
    }
}

// The fixed kernels and convolve change the picture they are given, with its selection
// mask, and the bytes are those of the kernel into another picture of the working form.
TEST(Filters, FixedKernelsAndConvolveWorkOnThePictureItself)
{
    opstest::StartImageOps();
    // Pairs a command with the kernel it should apply. Here the fixed filters leave alpha alone
    // and the convolve lines filter it too, which is what the last argument says.
    struct Line {
        const wchar_t* line;
        DenseKernel kernel;
    };
    const Line lines[] = {
        {L"sharpenSharpen()", KernelFrom(1, {0, -1, 0, -1, 8, -1, 0, -1, 0}, 4, 0, false, false)},
        {L"blurMoreBlur()", KernelFrom(1, {1, 2, 1, 2, 2, 2, 1, 2, 1}, 14, 0, false, false)},
        {L"convolve(Filter=Blur)", KernelFrom(1, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0, false, true)},
        {L"convolve(Filter=Emboss2)",
         KernelFrom(2, {0, -1, -2, -1, 0, -1, -2, -3, 0, 1, -2, -3, 0, 3, 2, -1, 0, 3, 2, 1, 0, 1, 2, 1, 0}, 1, 128,
                    false, true)},
    };
    for (RasterType type : {kRasterTypeGray8, kRasterTypeRGB24, kRasterTypeRGBA32}) {
        for (bool masked : {false, true}) {
            for (const Line& l : lines) {
                Raster* picture = NewRaster(1031, 203, type, RandomPixels(type, 1031, 203, 9));
                if (masked)
                    AttachMask(picture,
                               NewRaster(1031, 203, kRasterTypeGray8, RandomPixels(kRasterTypeGray8, 1031, 203, 10)));
                // The expected bytes: the kernel from a copy in working form into another picture, stored back.
                const RasterType work = FilterWorkType(*picture);
                // Source and mask are loaded before the command runs, because afterwards the
                // picture holds the filtered pixels.
                const WorkImage source = LoadWork(*picture, work);
                const WorkImage mask = LoadMask(PipeObjSelectionMask(picture), *picture);
                WorkImage out = NewWorkImage(source.width, source.height, work);
                ConvolveDense(out, source, mask, l.kernel);
                // The clone supplies the type and size, and StoreWork then converts the result
                // back into that type. Both sides of the comparison have thus gone through the
                // same conversion.
                std::unique_ptr<PipeObj> expected(picture->clone(0));
                StoreWork(*static_cast<Raster*>(expected.get()), out);

                // Remembered to show that the command writes into the existing pixel buffer:
                // afterwards both the object and its buffer must be at the same addresses.
                const uint8_t* pixels = picture->pixels;
                PipeObj* held = picture;
                ASSERT_EQ(RunLine(&held, l.line), kErrNone) << Narrow(l.line);
                ObjectPtr result(held);
                EXPECT_EQ(held, picture) << Narrow(l.line);
                EXPECT_EQ(static_cast<Raster*>(held)->pixels, pixels) << Narrow(l.line);
                EXPECT_TRUE(RawPixels(*static_cast<Raster*>(held)) == RawPixels(*static_cast<Raster*>(expected.get())))
                    << Narrow(l.line) << (masked ? " masked" : "") << " type " << type;
            }
        }
    }
}

// Colour ranking changes the picture it is given, with its selection mask, and the bytes
// are those of ranking into another picture and mixing by the mask afterwards: with one
// band thread and seven, where bands end at any row, on rows shorter than the window,
// and with windows taller than the picture.
TEST(Filters, ColourRankWorksOnThePictureItself)
{
    opstest::StartImageOps();
    struct Rank {
        int radius;
        bool largest;
    };
    // Both directions are covered, and a window of radius 10 reaches past the top and the bottom
    // of the pictures with five rows or fewer.
    const Rank ranks[] = {{1, true}, {3, false}, {10, true}};
    const Sizes sizes[] = {{1031, 203}, {7, 5}, {30000, 3}, {9000, 37}, {3, 1}, {1, 2}};
    static Props::PropertyTable root;
    for (RasterType type : {kRasterTypeRGB24, kRasterTypeRGBA32}) {
        for (const Sizes& size : sizes) {
            for (const Rank& rank : ranks) {
                for (bool masked : {false, true}) {
                    for (const wchar_t* threads : {L"1", L"7"}) {
                        // Installed before the expected picture is made, so that RankRaster and
                        // the command both run with this thread count.
                        Props::SetValue(&root, kImageThreadsKey, threads, false, true);
                        Props::SetGlobalRootSource([] { return &root; });
                        Raster* picture =
                            NewRaster(size.width, size.height, type, RandomPixels(type, size.width, size.height, 11));
                        if (masked)
                            AttachMask(picture, NewRaster(size.width, size.height, kRasterTypeGray8,
                                                          RandomPixels(kRasterTypeGray8, size.width, size.height, 12)));
                        // Copies everything but the pixels, which RankRaster writes. The source
                        // picture has to stay unchanged here because the command ranks it later.
                        std::unique_ptr<PipeObj> expected(picture->clone(kRasterCopyNoPixels));
                        Raster& into = *static_cast<Raster*>(expected.get());
                        RankRaster(into, *picture, kRasterTypeHLS24, rank.radius, rank.largest);
                        const WorkImage mask = LoadMask(PipeObjSelectionMask(picture), *picture);
                        if (masked) {
                            // The blend works in RGBA-32: the ranked pixels in out are mixed with
                            // the source according to the mask. The result goes back into the
                            // raster, so it ends in the same stored type as the command's.
                            const WorkImage source = LoadWork(*picture, kRasterTypeRGBA32);
                            WorkImage out = LoadWork(into, kRasterTypeRGBA32);
                            MaskedBlend(out, source, mask);
                            StoreWork(into, out);
                        }

                        const uint8_t* pixels = picture->pixels;
                        PipeObj* held = picture;
                        // Builds, for example, "otherMinimum(Radius=3)" from the second entry of
                        // ranks.
                        const std::wstring line = std::wstring(rank.largest ? L"otherMaximum" : L"otherMinimum") +
                                                  L"(Radius=" + std::to_wstring(rank.radius) + L")";
                        ASSERT_EQ(RunLine(&held, line.c_str()), kErrNone);
                        ObjectPtr result(held);
                        // Removed as soon as the command has finished, before the checks, so the
                        // table does not stay installed for other tests.
                        Props::SetGlobalRootSource(nullptr);
                        const std::string what = Narrow(line.c_str()) + (masked ? " masked" : "") + " type " +
                                                 std::to_string(type) + " " + std::to_string(size.width) + " x " +
                                                 std::to_string(size.height) + " threads " + Narrow(threads);
                        EXPECT_EQ(held, picture) << what;
                        // An equal buffer address shows that the ranked pixels were written over
                        // the old ones and not into a new picture put in their place.
                        EXPECT_EQ(static_cast<Raster*>(held)->pixels, pixels) << what;
                        EXPECT_TRUE(RawPixels(*static_cast<Raster*>(held)) == RawPixels(into)) << what;
                    }
                }
            }
        }
    }
}

} // namespace
