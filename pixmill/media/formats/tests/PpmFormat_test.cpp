/*
 * Checks how the PPM and PBM reader and writer treat binary and plain-text files, comparing
 * results with ImageMagick, Pillow or values worked out by hand. Loading covers P1, P3, P4 and P6,
 * and P2 and P5 must be refused. Samples with a maximum other than 255 are scaled to 0 to 255, and
 * the rounding differs between binary and text, so an expected value depends on which form the
 * file has. Probe and info are tested on files that end after the header.
 */
#include "pixmill/media/formats/Ppm.h"
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <string>

using namespace formattest;

namespace {

class PpmTest : public FormatFolderTest {};

// Takes a std::string so that zero bytes inside binary samples survive, provided the string was
// built with an explicit length.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(PpmTest, ToolFilesLoadWithImageMagicksPixels)
{
    // The deep file has a maximum of 65535, which is 255 * 257. An 8-bit sample v is stored as v *
    // 257 and scales back to exactly v, so no rounding disturbs the comparison.
    Shell("convert -seed 4 -size 13x7 plasma: -depth 8 p6.ppm && pnmtoplainpnm p6.ppm > p3.ppm"
          " && convert p6.ppm -monochrome p4.pbm && pnmtoplainpnm p4.pbm > p1.pbm"
          " && pamdepth 65535 p6.ppm | pnmtoplainpnm > deep.ppm");
    struct Case {
        const char* name;
        RasterType type;
    };
    for (const Case& c :
         {Case{"p6.ppm", kRasterTypeRGB24}, Case{"p3.ppm", kRasterTypeRGB24}, Case{"p4.pbm", kRasterTypePal8},
          Case{"p1.pbm", kRasterTypePal8}, Case{"deep.ppm", kRasterTypeRGB24}}) {
        SCOPED_TRACE(c.name);
        Raster* raster = nullptr;
        ASSERT_EQ(Load(c.name, &raster), kErrNone);
        ExpectRaster(raster, c.type, 13, 7);
        EXPECT_TRUE(Rgb(raster) == MagickPixels(Native(c.name), "rgb"));
    }
}

// Rows of 3,003 bytes over read-ahead blocks of 256 KiB: most rows are taken straight from
// the block, some start in one block and end in the next, and a file cut mid-row still fails.
TEST_F(PpmTest, RowsAcrossReadBlocksLoadWholeAndACutFileFails)
{
    // The full image holds 300 * 3,003 = 900,900 bytes of samples. Cutting the file at 600,000
    // bytes leaves 199 whole rows and part of the next.
    Shell("convert -seed 5 -size 1001x300 plasma: -depth 8 wide.ppm && head -c 600000 wide.ppm > cut.ppm");
    Raster* raster = nullptr;
    ASSERT_EQ(Load("wide.ppm", &raster), kErrNone);
    ExpectRaster(raster, kRasterTypeRGB24, 1001, 300);
    EXPECT_TRUE(Rgb(raster) == MagickPixels(Native("wide.ppm"), "rgb"));
    Raster* cut = nullptr;
    EXPECT_EQ(Load("cut.ppm", &cut), kErrFileTooShort);
}

TEST_F(PpmTest, SmallMaximumValuesScaleTruncatedInBinaryAndRoundedUpInText)
{
    struct Case {
        const char* text;
        Bytes expected;
    };
    // With a maximum of 100, the sample 1 scales to 2.55, which is 2 in binary and 3 in text; 50
    // gives 127.5, so 127 or 128. With 65535, the sample 257 is exactly 1.
    const Case cases[] = {
        {"P6 2 1 100\n\x01\x64\x32\x00\x63\x64", {2, 255, 127, 0, 252, 255}},
        {"P3 2 1 100\n1 100 50 0 99 100\n", {3, 255, 128, 0, 253, 255}},
        {"P3 1 1 65535\n65535 257 0", {255, 1, 0}},
        // Values above the maximum stay at full scale.
        {"P3 1 1 100 200 100 0\n", {255, 255, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The binary case contains a zero byte, where a length search would stop, so its length is
        // given: 11 header bytes and 6 samples make 17. Another P6 case of a different length
        // would need this number changed.
        std::string text(c.text, c.text[1] == '6' ? 17 : std::char_traits<char>::length(c.text));
        WriteBytes("s.ppm", Text(text));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("s.ppm", &raster), kErrNone);
        EXPECT_TRUE(Rgb(raster) == c.expected);
    }
}

TEST_F(PpmTest, PamdepthFilesFollowTheScalingRules)
{
    Shell("convert -seed 9 -size 6x5 plasma: -depth 8 src.ppm && pamdepth 100 src.ppm > b.ppm"
          " && pnmtoplainpnm b.ppm > t.ppm");
    Bytes binary = ReadNative(Native("b.ppm"));
    // The samples are the last 6 * 5 * 3 = 90 bytes, so the header need not be parsed.
    Bytes values(binary.end() - 6 * 5 * 3, binary.end());
    Bytes truncated, roundedUp;
    for (uint8_t v : values) {
        truncated.push_back(static_cast<uint8_t>(v * 255 / 100));
        // Adding 99 before dividing by 100 rounds up without passing full scale: a sample of 100
        // gives 25599 / 100, which is still 255.
        roundedUp.push_back(static_cast<uint8_t>((v * 255 + 99) / 100));
    }
    Raster* raster = nullptr;
    ASSERT_EQ(Load("b.ppm", &raster), kErrNone);
    EXPECT_TRUE(Rgb(raster) == truncated);
    ASSERT_EQ(Load("t.ppm", &raster), kErrNone);
    EXPECT_TRUE(Rgb(raster) == roundedUp);
}

TEST_F(PpmTest, BitmapTokensAndCommentsParse)
{
    struct Case {
        const char* text;
        Bytes expected;
    };
    // The last case also shows that a lower-case magic is accepted. Its 10 pixels use two bytes,
    // 11000000 and 01000000, so pixels 0, 1 and 9 are black and the last six bits are padding.
    const Case cases[] = {
        // Digits need no blanks between them; "0" is white, anything else black.
        {"P1 5 1\n01\n0 1x", {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0}},
        {"P1\n# a comment\n2 # width done\n# another\n1\n1 0", {0, 0, 0, 255, 255, 255}},
        {"p4 10 1 \xC0\x40", {0,   0,   0,   0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 255,
                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0,   0,   0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteBytes("b.pbm", Text(c.text));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("b.pbm", &raster), kErrNone);
        EXPECT_EQ(raster->rasterType, kRasterTypePal8);
        EXPECT_TRUE(Rgb(raster) == c.expected);
    }
}

TEST_F(PpmTest, DamagedFilesGiveTheirCodes)
{
    struct Case {
        std::string text;
        int code;
    };
    // A bad magic or header value gives the wrong-type code, while missing data gives too short,
    // even for the empty file. The huge sizes must end as too short as well, not fail through an
    // overflowing byte count. A maximum of 256 would need two-byte samples in binary, which are
    // refused, although text accepts up to 65535. A number with too many digits is mangled rather
    // than wrapped to a smaller value.
    const Case cases[] = {
        {"P5 1 1 255\n\x10", kErrFileTypeWrong},
        {"P2 1 1 255\n1", kErrFileTypeWrong},
        {"Q6 1 1 255\n...", kErrFileTypeWrong},
        {"P6 0 1 255\n...", kErrFileTypeWrong},
        {"P6 1 1 0\n...", kErrFileTypeWrong},
        {"P6 1 1", kErrFileTypeWrong},
        {"", kErrFileTooShort},
        {"P6 2 2 255\n12345", kErrFileTooShort},
        {"P6 30000 30000 255\n123", kErrFileTooShort},
        {"P6 2147483647 2147483647 255\n123", kErrFileTooShort}, // byte count past 64 bits
        {"P3 2147483647 2147483647 255\n1 2 3", kErrFileTooShort},
        {"P3 1 1 255\n1 2", kErrFileTooShort},
        {"P6 1 1 256\n123456", kErrFileMangled},
        {"P1 3 2\n010 # five pixels\n01", kErrFileTooShort},
        {"P6 1 123456789012345678901234567890123 255\n", kErrFileMangled},
        {"P3 1 1 255\n1 2 123456789", kErrFileMangled}, // a sample longer than any value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExpectLoadRefused("d.ppm", Text(c.text), c.code);
    }
}

TEST_F(PpmTest, SavesReadBackEqualInPillowImageMagickAndTheEngine)
{
    RasterPtr colour = MakeRaster(kRasterTypeRGB24, 37, 9);
    RasterPtr grey = MakeRaster(kRasterTypeGray8, 8, 5);
    // Binary rows go out in blocks of about 256 KB: this one spans several, the last short.
    RasterPtr tall = MakeRaster(kRasterTypeRGB24, 3001, 70);
    // The tall raster has 70 rows of 9,003 bytes, 630,210 in total, which is more than two blocks
    // of 256 KB.
    struct Case {
        Raster* raster;
        const wchar_t* binary;
        const char* magic;
    };
    // Grey is written as P6 with three samples per pixel, a form this reader accepts, unlike P5.
    for (const Case& c : {Case{colour.get(), L"true", "P6 37 9 255\n"}, Case{colour.get(), L"false", "P3 37 9 255\n"},
                          Case{grey.get(), L"true", "P6 8 5 255\n"}, Case{tall.get(), L"true", "P6 3001 70 255\n"}}) {
        SCOPED_TRACE(c.magic);
        ASSERT_EQ(Save(c.raster, "out.ppm", {{L"Binary", c.binary}}), kErrNone);
        Bytes file = ReadNative(Native("out.ppm"));
        std::string magic(c.magic);
        ASSERT_GE(file.size(), magic.size());
        EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<ptrdiff_t>(magic.size())), magic);
        Bytes expected = Rgb(c.raster);
        EXPECT_TRUE(PillowPixels(Native("out.ppm"), "RGB") == expected);
        EXPECT_TRUE(MagickPixels(Native("out.ppm"), "rgb") == expected);
        Raster* back = nullptr;
        ASSERT_EQ(Load("out.ppm", &back), kErrNone);
        // Compares colours instead of stored pixels, because the grey raster comes back from its
        // P6 file as RGB-24.
        EXPECT_TRUE(Rgb(back) == expected);
    }
}

TEST_F(PpmTest, WriteRefusesOtherTypesAndMissingRasters)
{
    RasterPtr colour = MakeRaster(kRasterTypeRGB24, 3, 2);
    struct Case {
        const wchar_t* params;
        bool withRaster;
        int code;
    };
    // The raster is RGB-24, so naming that type succeeds, naming Gray-8 is unsupported and an
    // unknown name is a bad parameter. The last case passes no raster at all.
    for (const Case& c : {Case{L"rtype=RGB-24", true, kErrNone}, Case{L"rtype=Gray-8", true, kErrUnsupportedFeatures},
                          Case{L"rtype=Nonsense", true, kErrParameterBad}, Case{L"", false, kErrNoMedia}}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.params)));
        EXPECT_EQ(WriteDirect(*PpmFormatDescriptor(), c.withRaster ? colour.get() : nullptr, "w.ppm", c.params),
                  c.code);
    }
}

TEST_F(PpmTest, ProbeAndInfoReadOnlyTheHeader)
{
    // Neither file has any pixel data, so a probe or info call that tried to read rows would run
    // out of file.
    WriteBytes("i.pbm", Text("P4 17 3\n"));
    WriteBytes("j.ppm", Text("P6 5 4 255\n"));
    FileFormatDescriptor& format = *PpmFormatDescriptor();
    int score = -1;
    EXPECT_EQ(Probe(format, "i.pbm", &score), kErrNone);
    EXPECT_EQ(score, FileFormatScoreLikely);
    std::map<std::wstring, std::wstring> info;
    EXPECT_EQ(Info(format, "i.pbm", &info), kErrNone);
    EXPECT_EQ(info,
              (std::map<std::wstring, std::wstring>{{L"Width", L"17"}, {L"Height", L"3"}, {L"Format", L"Gray-8"}}));
    // Empties the map so that the Format value checked next can come from the second file alone.
    info.clear();
    EXPECT_EQ(Info(format, "j.ppm", &info), kErrNone);
    EXPECT_EQ(info[L"Format"], L"RGB-24");
    WriteBytes("k.ppm", Text("P5 5 4 255\n"));
    EXPECT_EQ(Probe(format, "k.ppm", &score), kErrFileTypeWrong);
}

} // namespace
