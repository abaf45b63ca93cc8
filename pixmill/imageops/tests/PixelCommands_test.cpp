/*
 * Drives the pixel commands by name and parameter text and checks the returned codes as well as
 * the bytes left in the raster. RunCommand is the shared path: it builds a context from the text,
 * looks the command up, runs it on the target and copies the answer into an Outcome, because the
 * context is gone once it returns. The rasters stay with their tests, so one raster takes several
 * commands in turn and later expectations build on earlier writes. The average colour is checked
 * against hand-worked sums and then against ImageMagick.
 */
#include "pixmill/imageops/PixelCommands.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"

#include <gtest/gtest.h>

using namespace opstest;

namespace {

// type stays empty when the command set no return type, and the two numbers are then still the
// zeros given here. When it is set, it tells which one to read: real for "double", integer for
// "int".
struct Outcome {
    int code = 0;
    std::wstring type;
    double real = 0;
    int integer = 0;
};

// Runs a command with its declaration and validation on target; the code and return value.
Outcome RunCommand(PipeObj* target, const wchar_t* name, const wchar_t* parameters)
{
    StartImageOps();
    PipeContext* raw = nullptr;
    EXPECT_EQ(PipeContextCreate(&raw, parameters), kErrNone);
    PipeContextPtr context(raw);
    context->params->setName(name);
    context->target = target;
    Outcome outcome;
    const PipeCommandRecord* command = FindPipeCommand(name);
    // EXPECT_NE only records the failure and goes on, and the ASSERT forms need a void function,
    // so a null command takes its own return before it would be dereferenced.
    EXPECT_NE(command, nullptr);
    if (!command)
        return outcome;
    outcome.code = RunPipeCommand(*command, context.get(), PipeRunOptions{});
    // A null returnType means the command answered nothing; building a wstring from it would be
    // undefined, hence the test.
    if (context->returnType) {
        outcome.type = context->returnType;
        outcome.real = context->returnValue.real;
        outcome.integer = context->returnValue.integer;
    }
    // The target belongs to the caller, so the context drops its pointer before PipeContextPtr
    // lets the context go.
    context->target = nullptr;
    return outcome;
}

TEST(PixelCommands, SetResolution)
{
    ObjectPtr raster(NewRaster(2, 2, kRasterTypeRGB24));
    auto& r = static_cast<Raster&>(*raster);
    // Dpi serves the axis that has no value of its own: x takes 300 from it, y takes 150 from
    // YDpi.
    EXPECT_EQ(RunCommand(raster.get(), L"setResolution", L"Dpi=300 YDpi=150").code, kErrNone);
    EXPECT_EQ(r.xDpi, 300.0f);
    EXPECT_EQ(r.yDpi, 150.0f);
    EXPECT_EQ(RunCommand(raster.get(), L"setResolution", L"").code, kErrParameterMissing);
    EXPECT_EQ(RunCommand(raster.get(), L"setResolution", L"XDpi=10001").code, kErrParameterBad);
    // NaN compares false with any bound, so a check that only asks "below the minimum or above the
    // maximum" would let it through.
    EXPECT_EQ(RunCommand(raster.get(), L"setResolution", L"XDpi=NaN").code, kErrParameterBad);
    // Zero is a legal resolution, and since x held 300 until now, the next line shows that it was
    // really stored.
    EXPECT_EQ(RunCommand(raster.get(), L"setResolution", L"XDpi=0").code, kErrNone);
    EXPECT_EQ(r.xDpi, 0.0f);
}

TEST(PixelCommands, SetAndGetPixel)
{
    // RGBA-32 pixel 0: B=1 G=2 R=3 A=4.
    ObjectPtr rgba(NewRaster(2, 1, kRasterTypeRGBA32, {1, 2, 3, 4, 9, 9, 9, 200}));
    auto& r = static_cast<Raster&>(*rgba);
    Outcome got = RunCommand(rgba.get(), L"getPixel", L"X=0 Y=0");
    EXPECT_EQ(got.type, L"double");
    // Red is the high byte and alpha stays out of the number: 3 * 65536 + 2 * 256 + 1 = 197121.
    EXPECT_EQ(got.real, 197121.0);
    // Reading outside the raster answers 0, for colour and transparency alike, whereas setPixel
    // outside it is refused further down.
    EXPECT_EQ(RunCommand(rgba.get(), L"getPixel", L"X=-1 Y=0").real, 0.0);
    got = RunCommand(rgba.get(), L"getPixelTransparency", L"X=1 Y=0");
    EXPECT_EQ(got.type, L"int");
    EXPECT_EQ(got.integer, 200);
    EXPECT_EQ(RunCommand(rgba.get(), L"getPixelTransparency", L"X=5 Y=0").integer, 0);

    // Without Transparency the pixel keeps the alpha it had, 200; only the three colour bytes
    // change, stored in the order B, G, R.
    EXPECT_EQ(RunCommand(rgba.get(), L"setPixel", L"X=1 Y=0 Color=0x00FF00").code, kErrNone);
    EXPECT_EQ(Bytes(r.pixelAddress(1, 0), r.pixelAddress(1, 0) + 4), (Bytes{0, 255, 0, 200}));
    // An explicit 0 must differ from an absent parameter: here the alpha does become 0.
    EXPECT_EQ(RunCommand(rgba.get(), L"setPixel", L"X=1 Y=0 Color=0x00FF00 Transparency=0").code, kErrNone);
    EXPECT_EQ(Bytes(r.pixelAddress(1, 0), r.pixelAddress(1, 0) + 4), (Bytes{0, 255, 0, 0}));
    // RGB is taken in place of Color. 0x102030 lands as 30 20 10, and the alpha 4 from the
    // raster's creation survives.
    EXPECT_EQ(RunCommand(rgba.get(), L"setPixel", L"X=0 Y=0 RGB=0x102030").code, kErrNone);
    EXPECT_EQ(Bytes(r.pixelAddress(0, 0), r.pixelAddress(0, 0) + 4), (Bytes{0x30, 0x20, 0x10, 4}));
    EXPECT_EQ(RunCommand(rgba.get(), L"setPixel", L"X=2 Y=0 RGB=1").code, kErrParameterBad);

    ObjectPtr rgb(NewRaster(1, 1, kRasterTypeRGB24, {1, 2, 3, 0}));
    // A type without alpha counts as opaque, so the answer is 255 although the pixel's fourth byte
    // is 0.
    EXPECT_EQ(RunCommand(rgb.get(), L"getPixelTransparency", L"X=0 Y=0").integer, 255);
    EXPECT_EQ(RunCommand(nullptr, L"getPixel", L"X=0 Y=0").code, kErrNoMedia);
}

TEST(PixelCommands, AverageColourTruncatesPerByte)
{
    // Blue and red each sum to 255 over two pixels, and 255 / 2 is cut to 127, or 0x7F; rounding
    // would give 0x80.
    ObjectPtr pair(NewRaster(2, 1, kRasterTypeRGB24, {0, 0, 255, 0, 255, 0, 0, 0}) /* RGB-24 keeps 4 bytes a pixel */);
    Outcome got = RunCommand(pair.get(), L"getAverageColor", L"");
    EXPECT_EQ(got.type, L"double");
    EXPECT_EQ(got.real, double(0x7F007F));
    // RGBA-32 drops its alpha; Gray-8 sums its one byte.
    ObjectPtr rgba(NewRaster(2, 1, kRasterTypeRGBA32, {10, 20, 30, 255, 11, 21, 31, 0}));
    // Blue is (10 + 11) / 2 = 10.5, cut to 10, and likewise green 20 and red 30. The alphas 255
    // and 0 leave no trace in the result.
    EXPECT_EQ(RunCommand(rgba.get(), L"getAverageColor", L"").real, double(30 << 16 | 20 << 8 | 10));
    ObjectPtr gray(NewRaster(3, 1, kRasterTypeGray8, {1, 2, 4}));
    // 7 / 3 is cut to 2, with nothing packed above the one byte.
    EXPECT_EQ(RunCommand(gray.get(), L"getAverageColor", L"").real, 2.0);
}

TEST(PixelCommands, AverageColourMatchesImageMagick)
{
    // A noisy 37 × 23 RGB-24 picture, written as PPM for the outside tool.
    const int width = 37, height = 23;
    Lcg lcg{7};
    Bytes bgr, rgb;
    for (int i = 0; i < width * height; ++i) {
        // The declarators are evaluated from left to right, so the generator's bytes fall to b, g
        // and r in a fixed order. Both buffers then describe the same pixel: bgr with the padding
        // byte a raster needs, rgb in the order PPM needs.
        uint8_t b = lcg.next(), g = lcg.next(), r = lcg.next();
        bgr.insert(bgr.end(), {b, g, r, 0});
        rgb.insert(rgb.end(), {r, g, b});
    }
    ObjectPtr raster(NewRaster(width, height, kRasterTypeRGB24, bgr));
    const double ours = RunCommand(raster.get(), L"getAverageColor", L"").real;
    const std::string path = ::testing::TempDir() + "average_XXXXXX";
    std::string name = path;
    // mkstemp writes the unique name over the six X's in place, so it gets the string's own
    // buffer. Only the name is wanted: the descriptor is closed and a stream opens the file again.
    int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary and closes at the end of the statement, so the whole picture is on
    // disk before the tool starts.
    std::ofstream(name, std::ios::binary) << "P6\n"
                                          << width << " " << height << "\n255\n"
                                          << std::string(rgb.begin(), rgb.end());
    int status = 0;
    // Scaling to a single pixel yields the mean of the picture. The exclamation mark makes the
    // tool ignore the aspect ratio and is escaped for the shell; tail drops the header line of the
    // text output.
    std::string out = Shell("/usr/bin/convert ppm:'" + name + "' -scale 1x1\\! -depth 8 txt:- | tail -1", &status);
    std::remove(name.c_str());
    ASSERT_EQ(status, 0);
    unsigned r = 0, g = 0, b = 0;
    // Without a parenthesis find gives npos, and npos + 1 wraps to 0: the scan then starts at the
    // beginning of the output and the count of 3 decides.
    ASSERT_EQ(std::sscanf(out.c_str() + out.find('(') + 1, "%u,%u,%u", &r, &g, &b), 3) << out;
    const auto value = static_cast<uint32_t>(ours);
    // A tolerance of 1 is needed because the command truncates each mean, while the tool may round
    // it.
    EXPECT_NEAR(double(value >> 16 & 255), r, 1) << out;
    EXPECT_NEAR(double(value >> 8 & 255), g, 1) << out;
    EXPECT_NEAR(double(value & 255), b, 1) << out;
}

} // namespace
