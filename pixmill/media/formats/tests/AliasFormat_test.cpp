/*
 * Checks reading, probing, info and saving of pictures made of a header of five big-endian 16-bit
 * numbers and then packets of a count and a value. MakePix builds such files byte by byte, the
 * fixture puts them in its folder, and Load, Info and Probe are judged by pixels, offsets and
 * error codes. Saves go the other way: the written bytes are compared with a known header or run
 * list, and the pictures are read back. ImageMagick is a second reader for 24-bit files only.
 */
#include "pixmill/media/formats/Alias.h"
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <cstring>
#include <string>

using namespace formattest;

namespace {

class AliasTest : public FormatFolderTest {
protected:
    // ImageMagick reads only the first picture of a file when asked for it by index; it
    // has no writer for this format, so our saves and hand-made files are checked this way.
    Bytes MagickRgb(const std::string& name)
    {
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns bytes. The output is raw: three bytes per pixel, no
        // header.
        int status = 0;
        Bytes out = Capture(std::string(bmptest::kConvert) + " 'pix:" + Native(name) + "[0]' -depth 8 rgb:-", &status);
        EXPECT_EQ(status, 0);
        return out;
    }
};

// A packet is a count and then one grey byte, or blue, green and red for 24 bits. Nothing is
// checked here, so a test can pass packets that do not fill the rows.
Bytes MakePix(uint16_t width, uint16_t height, uint16_t x, uint16_t y, uint16_t bits, const Bytes& packets)
{
    Bytes b;
    // High byte first: 300 becomes 1, 44. Five values make 10 bytes, so the packets start at byte
    // 10.
    for (uint16_t v : {width, height, x, y, bits})
        b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    b.insert(b.end(), packets.begin(), packets.end());
    return b;
}

TEST_F(AliasTest, HandMadeFilesReadWithTheirOffsetsAndPackets)
{
    struct Case {
        const char* what;
        Bytes file;
        RasterType type;
        Bytes expectedRgb;
        bool magick; // ImageMagick reads it the same way (its grey reading is broken)
    };
    // In the colour case counts 2 and 1 fill the first row of 3, and the stored bytes 1 2 3 show
    // as 3 2 1. A count of 0 still uses up its value byte, 99, but adds no pixel. When a later
    // row's value is cut after its blue byte 4, the missing green and red become 255.
    const Case cases[] = {
        {"colour",
         MakePix(3, 2, 7, 9, 24, {2, 1, 2, 3, 1, 4, 5, 6, 3, 7, 8, 9}),
         kRasterTypeRGB24,
         {3, 2, 1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 9, 8, 7, 9, 8, 7},
         true},
        {"grey with a zero count",
         MakePix(3, 2, 0, 0, 8, {1, 10, 0, 99, 2, 20, 3, 30}),
         kRasterTypeGray8,
         {10, 10, 10, 20, 20, 20, 20, 20, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30},
         false},
        // A later row's packet running past the row is cut there.
        {"excess dropped",
         MakePix(2, 2, 0, 0, 8, {2, 5, 9, 6}),
         kRasterTypeGray8,
         {5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6},
         false},
        {"missing value bytes",
         MakePix(1, 2, 0, 0, 24, {1, 1, 2, 3, 1, 4}),
         kRasterTypeRGB24,
         {3, 2, 1, 255, 255, 4},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes("h.pix", c.file);
        Raster* raster = nullptr;
        ASSERT_EQ(Load("h.pix", &raster), kErrNone);
        EXPECT_EQ(raster->rasterType, c.type);
        EXPECT_TRUE(Rgb(raster) == c.expectedRgb);
        if (c.magick) {
            EXPECT_TRUE(MagickRgb("h.pix") == c.expectedRgb);
        }
    }
    Raster* placed = nullptr;
    WriteBytes("o.pix", cases[0].file);
    ASSERT_EQ(Load("o.pix", &placed), kErrNone);
    EXPECT_EQ(placed->left, 7);
    EXPECT_EQ(placed->top, 9);
}

TEST_F(AliasTest, BadHeadersAreRefusedByReadInfoAndProbe)
{
    struct Case {
        const char* what;
        Bytes file;
        int readCode;
        int infoCode;
    };
    // The first row is held to stricter rules than later ones: its counts must add up to exactly
    // the width, so 2 and 2 + 2 both fail for a width of 3. Info looks no further than that row,
    // so a file that ends before its third row passes Info and Probe and fails only in Load.
    const Case cases[] = {
        {"first row too short", MakePix(3, 1, 0, 0, 8, {2, 1, 0, 0}), kErrFileTypeWrong, kErrFileTypeWrong},
        {"first row too long", MakePix(3, 1, 0, 0, 8, {2, 1, 2, 1}), kErrFileTypeWrong, kErrFileTypeWrong},
        {"first row cut", MakePix(3, 1, 0, 0, 24, {3, 1, 2}), kErrFileTypeWrong, kErrFileTypeWrong},
        {"16 bits", MakePix(1, 1, 0, 0, 16, {1, 1, 1}), kErrFileTypeWrong, kErrFileTypeWrong},
        {"width 30001", MakePix(30001, 1, 0, 0, 8, {255, 1}), kErrFileTypeWrong, kErrFileTypeWrong},
        {"short header", Bytes{0, 1, 0, 1}, kErrFileTooShort, kErrFileTooShort},
        {"later row ends at a count", MakePix(1, 3, 0, 0, 8, {1, 1, 1, 2}), kErrFileTooShort, kErrNone},
        {"huge picture", MakePix(30000, 30000, 0, 0, 24, {255, 1, 2, 3, 255, 1, 2, 3}), kErrFileTypeWrong,
         kErrFileTypeWrong},
        {"tall picture, small file", MakePix(1, 30000, 0, 0, 8, {1, 1, 1, 1}), kErrFileTooShort, kErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectLoadRefused("d.pix", c.file, c.readCode);
        std::map<std::wstring, std::wstring> info;
        EXPECT_EQ(Info(*AliasFormatDescriptor(), "d.pix", &info), c.infoCode);
        int score = -1;
        // Probe folds the reasons into one: a file of 4 bytes is too short for Load and Info, but
        // simply of the wrong type for Probe.
        EXPECT_EQ(Probe(*AliasFormatDescriptor(), "d.pix", &score),
                  c.infoCode == kErrNone ? kErrNone : kErrFileTypeWrong);
    }
}

TEST_F(AliasTest, SavesChooseGreyOrColourAndReadBack)
{
    RasterPtr grey = MakeRaster(kRasterTypeGray8, 41, 5);
    RasterPtr colour = MakeRaster(kRasterTypeRGB24, 41, 5);
    RasterPtr palette = MakeRaster(kRasterTypePal8, 41, 5, 9);
    RasterPtr greyPalette = MakeRaster(kRasterTypePal8, 41, 5, 9);
    // Equal red, green and blue in each entry, from 0 to 160, make this palette grey. It must then
    // be saved with 8 bits, while the other palette needs 24.
    for (int i = 0; i < 9; ++i)
        std::memset(greyPalette->palette->entries + 3 * i, i * 20, 3);
    struct Case {
        const char* name;
        Raster* raster;
        uint8_t bits;
    };
    for (const Case& c : {Case{"grey.pix", grey.get(), 8}, Case{"colour.pix", colour.get(), 24},
                          Case{"palette.pix", palette.get(), 24}, Case{"greypal.pix", greyPalette.get(), 8}}) {
        SCOPED_TRACE(c.name);
        c.raster->left = 4;
        c.raster->top = 300;
        ASSERT_EQ(Save(c.raster, c.name), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        ASSERT_GT(file.size(), 10u);
        // The top offset 300 needs both bytes of its field, 1 * 256 + 44, so a swapped or dropped
        // high byte shows here.
        EXPECT_TRUE(Bytes(file.begin(), file.begin() + 10) == (Bytes{0, 41, 0, 5, 0, 4, 1, 44, 0, c.bits}));
        Bytes expected = Rgb(c.raster);
        if (c.bits == 24) {
            EXPECT_TRUE(MagickRgb(c.name) == expected);
        }
        Raster* back = nullptr;
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_TRUE(Rgb(back) == expected);
        EXPECT_EQ(back->left, 4);
        EXPECT_EQ(back->top, 300);
    }
}

TEST_F(AliasTest, LongRunsSplitAtTwoHundredAndFiftyFour)
{
    RasterPtr raster = MakeRaster(kRasterTypeGray8, 600, 1);
    std::memset(raster->pixelAddress(0, 0), 77, 600);
    ASSERT_EQ(Save(raster.get(), "run.pix"), kErrNone);
    Bytes file = ReadNative(Native("run.pix"));
    // 600 = 254 + 254 + 92. The first 10 bytes are the header.
    EXPECT_TRUE(Bytes(file.begin() + 10, file.end()) == (Bytes{254, 77, 254, 77, 92, 77}));
}

TEST_F(AliasTest, WriteRefusesOtherTypes)
{
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 3, 2);
    struct Case {
        const wchar_t* params;
        int code;
    };
    // The source is RGB-24 each time. A requested type the format can hold is accepted, a known
    // type it cannot hold is unsupported, and an unknown name is a bad parameter.
    for (const Case& c : {Case{L"rtype=Gray-8", kErrNone}, Case{L"rtype=RGBA-32", kErrUnsupportedFeatures},
                          Case{L"rtype=nothing", kErrParameterBad}}) {
        EXPECT_EQ(WriteDirect(*AliasFormatDescriptor(), raster.get(), "w.pix", c.params), c.code);
    }
    EXPECT_EQ(WriteDirect(*AliasFormatDescriptor(), nullptr, "w.pix", L""), kErrNoMedia);
    // Sides past what the header holds for readers are refused, never wrapped.
    struct SizeCase {
        int32_t width, height;
        int code;
    };
    // 30001 would fit the 16-bit field, but the reader refuses that width. 70000 would wrap to
    // 4464, a height that looks valid.
    for (const SizeCase& c : {SizeCase{30000, 1, kErrNone}, SizeCase{30001, 1, kErrUnsupportedFeatures},
                              SizeCase{1, 70000, kErrUnsupportedFeatures}}) {
        RasterPtr large = MakeRaster(kRasterTypeGray8, c.width, c.height);
        EXPECT_EQ(WriteDirect(*AliasFormatDescriptor(), large.get(), "w.pix", L""), c.code)
            << c.width << "x" << c.height;
    }
}

TEST_F(AliasTest, InfoGivesSizeFormatAndOffsets)
{
    // Only the first of the two rows has a packet, which is enough for Info.
    WriteBytes("i.pix", MakePix(3, 2, 5, 6, 24, {3, 1, 2, 3}));
    std::map<std::wstring, std::wstring> info;
    EXPECT_EQ(Info(*AliasFormatDescriptor(), "i.pix", &info), kErrNone);
    EXPECT_EQ(
        info,
        (std::map<std::wstring, std::wstring>{
            {L"Width", L"3"}, {L"Height", L"2"}, {L"Format", L"RGB-24"}, {L"OffsetX", L"5"}, {L"OffsetY", L"6"}}));
}

} // namespace
