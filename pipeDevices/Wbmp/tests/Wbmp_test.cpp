// The WBMP device loaded by the device host: files of netpbm's pbmtowbmp load as wbmptopbm
// decodes them, files it writes read back unchanged, the header bounds, the palettes it
// reads and writes, and damaged or oversized files give codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Runs each test against the loaded plug-in, through the load and save commands or the format's
// info function, so the functions in WbmpFormat.cpp are exercised only from outside.
class WbmpTest : public FormatDeviceFixture {
protected:
    void SetUp() override { StartDevice("Wbmp.pdv"); }
};

// A plain PBM (1 is black) of the given bits, rows of whole bytes.
std::string Pbm(int width, int height, const std::vector<uint8_t>& bits)
{
    // The binary body of a P4 file packs eight pixels to a byte, leftmost in the top bit, which is
    // how RandomBits lays them out, so the bytes are appended unchanged.
    return "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::string(bits.begin(), bits.end());
}

// Packs one random bit per pixel: x = 9 lands in byte 1 under mask 0x40. The padding bits at the
// end of a row stay zero, which matters because whole files are compared byte for byte. The same
// seed gives the same picture.
std::vector<uint8_t> RandomBits(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    const int rowBytes = (width + 7) / 8;
    std::vector<uint8_t> bits(size_t(rowBytes) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (random() & 1)
                bits[size_t(y) * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    return bits;
}

// A palette image of black and white (entries in the given order) with the pattern's bits.
std::unique_ptr<Raster> BlackAndWhite(int width, int height, bool whiteFirst, unsigned seed)
{
    auto raster = std::make_unique<Raster>(width, height, kRasterTypePal8);
    // The palette the raster came with is replaced by one of exactly two entries, since the writer
    // refuses more than two.
    ImagePalFree(&raster->palette);
    EXPECT_EQ(ImagePalCreate(&raster->palette, 2), kErrNone);
    const uint8_t first = whiteFirst ? 255 : 0;
    for (int i = 0; i < 3; ++i) {
        raster->palette->entries[i] = first;
        raster->palette->entries[3 + i] = uint8_t(255 - first);
    }
    // Indices are drawn, not colours, so the same seed with whiteFirst flipped gives the negative
    // picture.
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            *raster->pixelAddress(x, y) = uint8_t(random() & 1);
    return raster;
}

TEST_F(WbmpTest, NetpbmFilesLoadAsWbmptopbmDecodesThemAndSavesReadBackUnchanged)
{
    // The widths fall below, on and just past a byte boundary, and 200 and 130 exceed 127, so they
    // need two bytes in the header.
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {7, 3}, {8, 2}, {200, 5}, {9, 17}, {130, 1}};
    unsigned seed = 1;
    for (auto size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const std::vector<uint8_t> bits = RandomBits(size.width, size.height, seed++);
        FormatTestWriteFile(Path("source.pbm"), Pbm(size.width, size.height, bits));
        int status = 0;
        FormatTestShell("pbmtowbmp " + Path("source.pbm") + " > " + Path("tool.wbmp"), &status);
        ASSERT_EQ(status, 0);
        // The tool's output is turned into plain PBM, where each pixel is a readable digit.
        const std::string decoded = FormatTestShell("wbmptopbm " + Path("tool.wbmp") + " | pnmtoplainpnm");
        int code = 0;
        auto loaded = LoadBytes(FormatTestReadFile(Path("tool.wbmp")), "tool.wbmp", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        Raster* raster = FormatTestRaster(loaded);
        ASSERT_NE(raster, nullptr);
        ASSERT_EQ(raster->rasterType, kRasterTypePal8);
        ASSERT_EQ(raster->width, size.width);
        ASSERT_EQ(raster->height, size.height);
        // The tool's plain PBM lists 1 for black; our image shows black or white pixels.
        std::string ours;
        // The canonical form has four bytes per pixel, so stepping by four looks at red alone,
        // which is enough to tell black from white.
        const std::string pixels = FormatTestCanonical(*raster);
        for (size_t i = 0; i < pixels.size(); i += 4)
            ours += pixels[i] == 0 ? '1' : '0';
        std::string theirs;
        // Skips the two header lines, the magic and the size, whose digits 0 and 1 would otherwise
        // be counted as pixels.
        size_t bodyStart = decoded.find('\n', decoded.find('\n') + 1) + 1;
        for (size_t i = bodyStart; i < decoded.size(); ++i)
            if (decoded[i] == '0' || decoded[i] == '1')
                theirs += decoded[i];
        EXPECT_EQ(ours, theirs);

        std::string saved;
        ASSERT_EQ(SaveBytes(loaded.get(), "ours.wbmp", &saved, L" Type=WBMP"), kErrNone) << Message();
        FormatTestWriteFile(Path("ours.wbmp"), saved);
        // Two checks of the saved file: the tool decodes it to the source picture, and its bytes
        // equal the tool's own file, header and row padding included.
        EXPECT_EQ(FormatTestShell("wbmptopbm " + Path("ours.wbmp")), Pbm(size.width, size.height, bits));
        EXPECT_EQ(saved, FormatTestReadFile(Path("tool.wbmp")));
    }
}

TEST_F(WbmpTest, WritesTheBytesOfTheFormat)
{
    // The pixel is then forced to index 1, which is white in this palette order. The expected
    // bytes are two zeros, width 1, height 1 and 0x80, the one white pixel in the top bit of its
    // row.
    auto white = BlackAndWhite(1, 1, false, 0);
    *white->pixelAddress(0, 0) = 1;
    std::string bytes;
    ASSERT_EQ(SaveBytes(white.get(), "white.wbmp", &bytes, L" Type=WBMP"), kErrNone) << Message();
    EXPECT_EQ(bytes, std::string("\x00\x00\x01\x01\x80", 5));
    int code = 0;
    auto loaded = LoadBytes(bytes, "white.wbmp", &code);
    ASSERT_EQ(code, kErrNone);
    EXPECT_EQ(*FormatTestRaster(loaded)->pixelAddress(0, 0), 1);
    EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(loaded)), std::string("\xff\xff\xff\xff", 4));

    auto wide = BlackAndWhite(200, 1, false, 3);
    ASSERT_EQ(SaveBytes(wide.get(), "wide.wbmp", &bytes, L" Type=WBMP"), kErrNone);
    // Width 200 is 1 * 128 + 72, hence 0x81 (1 with the continuation bit) and 0x48; the height
    // follows as a single 0x01.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x00\x00\x81\x48\x01", 5));
}

TEST_F(WbmpTest, WhiteIsWrittenAsOneWhateverThePaletteOrder)
{
    for (bool whiteFirst : {false, true}) {
        auto raster = BlackAndWhite(13, 4, whiteFirst, 7);
        // Colours are compared, not indices: a loaded file has black at index 0, so for the
        // white-first image the indices come back swapped while the picture is the same.
        const std::string expected = FormatTestCanonical(*raster);
        std::string bytes;
        ASSERT_EQ(SaveBytes(raster.get(), "order.wbmp", &bytes, L" Type=WBMP"), kErrNone);
        int code = 0;
        auto loaded = LoadBytes(bytes, "order.wbmp", &code);
        ASSERT_EQ(code, kErrNone);
        EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(loaded)), expected) << whiteFirst;
    }
    // One entry: its red value says white (above 127) or black.
    for (uint8_t red : {uint8_t(200), uint8_t(100)}) {
        auto raster = std::make_unique<Raster>(3, 1, kRasterTypePal8);
        ImagePalFree(&raster->palette);
        ASSERT_EQ(ImagePalCreate(&raster->palette, 1), kErrNone);
        raster->palette->entries[0] = red;
        std::string bytes;
        ASSERT_EQ(SaveBytes(raster.get(), "one.wbmp", &bytes, L" Type=WBMP"), kErrNone);
        // Three pixels fill the top three bits of the row byte: red 200 counts as white and gives
        // 0xE0, red 100 counts as black and gives zero.
        EXPECT_EQ(uint8_t(bytes.back()), red > 127 ? 0xE0 : 0x00);
    }
}

TEST_F(WbmpTest, OnlyBlackAndWhiteIsWrittenAndAReducedImageIs)
{
    // A grey ramp in RGB-24, with values 0 to 240 in steps of 16: it is refused for its raster
    // type, whatever its colours.
    auto rgb = std::make_unique<Raster>(16, 8, kRasterTypeRGB24);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = rgb->pixelAddress(x, y);
            p[0] = p[1] = p[2] = uint8_t(x * 16);
        }
    // The device answers 8 with its message; no other format takes "WBMP", so the save
    // fails with the device's refusal.
    std::string bytes;
    EXPECT_EQ(SaveBytes(rgb.get(), "rgb.wbmp", &bytes, L" Type=WBMP"), kErrUnsupportedFeatures);
    EXPECT_NE(Message().find("reduce(BW @ true, dither @ 9)"), std::string::npos) << Message();

    // The command line works on the pointer it is given and may put another object there, so
    // ownership is released before the call and taken up again from held afterwards.
    PipeObj* held = rgb.release();
    ASSERT_EQ(Line(&held, L"reduce(BW=true Dither=9)"), kErrNone) << Message();
    std::unique_ptr<PipeObj> reduced(held);
    ASSERT_EQ(SaveBytes(reduced.get(), "reduced.wbmp", &bytes, L" Type=WBMP"), kErrNone) << Message();
    FormatTestWriteFile(Path("reduced.wbmp"), bytes);
    int status = 0;
    FormatTestShell("wbmptopbm " + Path("reduced.wbmp") + " > /dev/null", &status);
    EXPECT_EQ(status, 0);
    int code = 0;
    auto loaded = LoadBytes(bytes, "reduced.wbmp", &code);
    ASSERT_EQ(code, kErrNone);
    // held still points to the object that reduced owns, so it can be read here without being
    // freed twice.
    EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(loaded)), FormatTestCanonical(*dynamic_cast<Raster*>(held)));

    // No raster type can be asked for.
    auto bw = BlackAndWhite(4, 4, false, 1);
    // The image is Pal-8 already, yet naming that type is refused. An unknown name gets a
    // different code, so the two cases can be told apart.
    EXPECT_EQ(SaveBytes(bw.get(), "typed.wbmp", &bytes, L" Type=WBMP RType=Pal-8"), kErrUnsupportedFeatures);
    EXPECT_EQ(SaveBytes(bw.get(), "typed.wbmp", &bytes, L" Type=WBMP RType=NoSuchType"), kErrParameterBad);
}

TEST_F(WbmpTest, InfoGivesTheSizeAndThePaletteType)
{
    std::string facts;
    // The five bytes are a header without any rows: info reads no further than the size, so this
    // succeeds where a load would report a short file. The second input has 1 where the second
    // zero byte belongs.
    EXPECT_EQ(Info(L"WBMP", std::string("\x00\x00\x81\x48\x03", 5), &facts), kErrNone);
    EXPECT_EQ(facts, "200,3,Pal-8");
    EXPECT_EQ(Info(L"WBMP", std::string("\x00\x01\x01\x01", 4), &facts), kErrFileTypeWrong);
}

TEST_F(WbmpTest, WapLookGivesTheDarkGreyAndPaleGreenPalette)
{
    int code = 0;
    // Width 2, height 1, row byte 0x80: the first pixel's bit is set and takes the pale green
    // entry, the second is clear and takes the dark grey one.
    auto loaded = LoadBytes(std::string("\x00\x00\x02\x01\x80", 5), "look.wbmp", &code, L" WAPLook=true");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(loaded)), std::string("\xc0\xdc\xc0\xff\x04\x04\x04\xff", 8));
}

TEST_F(WbmpTest, HeadersAndDataOutsideTheFormatGiveCodes)
{
    // One row of 29999 pixels takes (29999 + 7) / 8 = 3750 bytes.
    const std::string row29999(3750, '\0');
    // The width bytes 0x81 0xEA 0x2F decode as (1 * 128 + 106) * 128 + 47 = 29999, and 0x30 in the
    // last place makes 30000, one past the bound. In "rows cut" 16 by 4 pixels need 8 bytes and 5
    // are there. "huge and empty" passes the header bounds on both sides and fails on the length.
    const struct {
        const char* what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"width 29999", std::string("\x00\x00\x81\xEA\x2F\x01", 6) + row29999, kErrNone},
        {"width 30000", std::string("\x00\x00\x81\xEA\x30\x01", 6) + row29999, kErrFileTypeWrong},
        {"width 0", std::string("\x00\x00\x00\x01\x00", 5), kErrFileTypeWrong},
        {"extension header", std::string("\x00\x80\x01\x01\x00", 5), kErrFileTypeWrong},
        {"endless width", std::string("\x00\x00") + std::string(64, '\xFF') + "\x01\x01", kErrFileTypeWrong},
        {"rows cut", std::string("\x00\x00\x10\x04\xFF\xFF\xFF\xFF\xFF", 9), kErrFileTooShort},
        {"huge and empty", std::string("\x00\x00\x81\xEA\x2F\x81\xEA\x2F", 8), kErrFileTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int code = -1;
        auto loaded = LoadBytes(c.bytes, "case.wbmp", &code);
        EXPECT_EQ(code, c.expected) << Message();
        // An object must come back exactly when the load is expected to succeed.
        EXPECT_EQ(loaded != nullptr, c.expected == kErrNone);
    }
}

TEST_F(WbmpTest, RastersOverThePixelLimitAreRefusedBeforeTheyAreMade)
{
    // The image has 16 * 16 = 256 pixels against a limit of 100. Its 32 data bytes are all the
    // rows need, so the short-file check passes and the refusal has to come from the pixel limit.
    SetProperty(L"global.MaxRasterPixels", L"100");
    int code = 0;
    auto loaded = LoadBytes(std::string("\x00\x00\x10\x10", 4) + std::string(32, '\x55'), "big.wbmp", &code);
    EXPECT_EQ(code, kErrRasterPixelLimit) << Message();
    EXPECT_EQ(loaded, nullptr);
}

TEST_F(WbmpTest, DamagedFilesGiveCodesNotCrashes)
{
    // 37 by 11 pixels make 4 header bytes and 11 rows of 5 bytes, 59 in all.
    auto raster = BlackAndWhite(37, 11, false, 9);
    std::string bytes;
    ASSERT_EQ(SaveBytes(raster.get(), "good.wbmp", &bytes, L" Type=WBMP"), kErrNone);
    std::mt19937 random(5);
    // Each cut leaves fewer bytes than the header and rows need, from the empty file up to 57 of
    // the 59 bytes, so every one of them must fail.
    for (size_t cut = 0; cut < bytes.size(); cut += 3) {
        int code = 0;
        LoadBytes(bytes.substr(0, cut), "cut.wbmp", &code);
        EXPECT_NE(code, kErrNone) << cut;
    }
    // Replaces one of the first eight bytes: the four of the header or the first four of the
    // pixels. Changed pixels still make a valid file, so no particular code is expected; the round
    // passes if the load returns.
    for (int round = 0; round < 200; ++round) {
        std::string damaged = bytes;
        damaged[random() % 8] = char(random());
        int code = 0;
        LoadBytes(damaged, "flip.wbmp", &code);
    }
}

} // namespace
