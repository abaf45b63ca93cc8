/*
 * Tests the PCX reader and writer against other programs, hand-made files and a plain model of the
 * format. For reading, files from netpbm and ImageMagick, or a header from MakePcx with chosen
 * data, are loaded and compared as RGB bytes, so palette and plane layouts do not affect the
 * comparison. For writing, rasters are saved and then decoded by other readers and by the engine
 * itself. Random streams run through PlainDecode and PlainEncode check the fast and the plain code
 * paths, and fingerprints pin the exact bytes of a few files.
 */
#include "pixmill/media/formats/Pcx.h"
#include "pixmill/media/formats/tests/FormatTestSupport.h"
#include "pixmill/media/model/PixelRows.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

using namespace formattest;

namespace {

class PcxTest : public FormatFolderTest {
protected:
    // What pcxtoppm decodes: the last bytes of its binary pixmap.
    Bytes NetpbmPixels(const std::string& name, size_t bytes) const
    {
        // ppmtoppm brings bitmaps and greymaps to three bytes per pixel, so bytes is width *
        // height * 3 for each depth; tail then drops the text header in front.
        int status = 0;
        Bytes out =
            Capture("PATH=/usr/bin:/bin; pcxtoppm '" + Native(name) + "' | ppmtoppm | tail -c " + std::to_string(bytes),
                    &status);
        EXPECT_EQ(status, 0);
        return out;
    }
};

// The defaults describe a one-pixel picture: xMax and yMax are the last coordinates, so the width
// is xMax + 1. Tests change just the fields they are about.
struct Header {
    uint8_t manufacturer = 10, version = 5, bits = 8, planes = 1;
    uint16_t xMax = 0, yMax = 0, xDpi = 72, yDpi = 72, bytesPerLine = 2, paletteInfo = 1;
};

// Builds the 128-byte header, with 16-bit fields low byte first, and appends data unchanged, so
// the caller supplies bytes that are already run-length encoded. The left and top edges at 4 to 7
// and the 48 palette bytes from 16 stay zero.
Bytes MakePcx(const Header& h, const Bytes& data)
{
    Bytes b(128, 0);
    b[0] = h.manufacturer;
    b[1] = h.version;
    b[2] = 1;
    b[3] = h.bits;
    auto put16 = [&](size_t at, uint16_t v) {
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
    };
    put16(8, h.xMax);
    put16(10, h.yMax);
    put16(12, h.xDpi);
    put16(14, h.yDpi);
    b[65] = h.planes;
    put16(66, h.bytesPerLine);
    put16(68, h.paletteInfo);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(PcxTest, ToolFilesLoadWithTheReferencePixels)
{
    // The number of colours pnmquant leaves steers the depth and planes that ppmtopcx picks. The
    // commands are joined with &&, so a failing step stops the rest.
    Shell("convert -seed 4 -size 13x7 plasma: -depth 8 src.ppm"
          " && pnmquant 16 src.ppm | ppmtopcx > planes4.pcx && pnmquant 8 src.ppm | ppmtopcx > planes3.pcx"
          " && pnmquant 4 src.ppm | ppmtopcx -planes 2 > planes2.pcx && pnmquant 4 src.ppm | ppmtopcx -packed > "
          "packed2.pcx"
          " && pnmquant 200 src.ppm | ppmtopcx > pal8.pcx && ppmtopcx -24bit -xpos 5 -ypos 3 src.ppm > rgb.pcx"
          " && ppmtopgm src.ppm | ppmtopcx -8bit > grey.pcx && pnmquant 2 src.ppm | ppmtopcx > bits1.pcx"
          " && convert src.ppm im24.pcx && convert src.ppm -type palette impal.pcx");
    struct Case {
        const char* name;
        RasterType type;
        bool pillow; // one bit: black and white whatever the header palette, as Pillow reads it
    };
    const Case cases[] = {
        {"planes4.pcx", kRasterTypePal8, false}, {"planes3.pcx", kRasterTypePal8, false},
        {"planes2.pcx", kRasterTypePal8, false}, {"packed2.pcx", kRasterTypePal8, false},
        {"pal8.pcx", kRasterTypePal8, false},    {"rgb.pcx", kRasterTypeRGB24, false},
        {"grey.pcx", kRasterTypePal8, false},    {"bits1.pcx", kRasterTypePal8, true},
        {"im24.pcx", kRasterTypeRGB24, false},   {"impal.pcx", kRasterTypePal8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster* raster = nullptr;
        ASSERT_EQ(Load(c.name, &raster), kErrNone);
        ExpectRaster(raster, c.type, 13, 7);
        Bytes expected = c.pillow ? PillowPixels(Native(c.name), "RGB") : MagickPixels(Native(c.name), "rgb");
        EXPECT_TRUE(Rgb(raster) == expected);
    }
    // The picture's left and top edges become the raster's origin; the size stays 13 by 7, as
    // checked above.
    Raster* placed = nullptr;
    ASSERT_EQ(Load("rgb.pcx", &placed), kErrNone);
    EXPECT_EQ(placed->left, 5);
    EXPECT_EQ(placed->top, 3);
    // netpbm writes the size into the dpi fields; such values are not taken.
    EXPECT_FLOAT_EQ(placed->xDpi, 72.0f);
}

TEST_F(PcxTest, HandMadeFilesShowTheDecodingRules)
{
    struct Case {
        const char* what;
        Header header;
        Bytes palette; // the header's first entries
        Bytes data;
        Bytes expectedRgb;
    };
    // Four pixels of two bits fit in one byte; the second byte of the line is padding.
    Header twoBits;
    twoBits.bits = 2;
    twoBits.xMax = 3;
    twoBits.bytesPerLine = 2;
    // Two by two pixels in three planes of 2 bytes: 6 decoded bytes per row, 12 in all. With a
    // fourth plane a row takes 8.
    Header rgb;
    rgb.planes = 3;
    rgb.xMax = 1;
    rgb.yMax = 1;
    Header four = rgb;
    four.planes = 4;
    // 0x1B is 00 01 10 11 in bits, so it shows palette entries 0 to 3 in order. 0xE4 shows 3 to 0,
    // and as it is above 0xBF it needs the run mark 0xC1 before it. In the third case 0xC4 6 gives
    // four sixes: one ends the first row and three start the second, while 0xC0 9 adds nothing.
    // The last run offers three bytes where one is needed, and the surplus is ignored. In the
    // fourth, 0xC8 50 fills the whole second row of 8 bytes.
    const Case cases[] = {
        // All-grey 4-entry palettes are replaced by the fixed one.
        {"grey four entries",
         twoBits,
         {0, 0, 0, 9, 9, 9, 20, 20, 20, 30, 30, 30},
         {0x1B, 0},
         {0, 0, 0, 0x55, 0xFF, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0xFF, 0xFF}},
        {"coloured four entries",
         twoBits,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {0xC1, 0xE4, 0},
         {10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}},
        // A run of the next row's bytes starts in this one; a zero-length run writes nothing.
        {"run across rows",
         rgb,
         {},
         {1, 2, 3, 4, 0xC0, 9, 5, 0xC4, 6, 7, 8, 0xC3, 0xFF},
         {1, 3, 5, 2, 4, 6, 6, 6, 8, 6, 7, 0xFF}},
        {"fourth plane dropped",
         four,
         {},
         {0xC2, 10, 0xC2, 20, 0xC2, 30, 0xC2, 40, 0xC8, 50},
         {10, 20, 30, 10, 20, 30, 50, 50, 50, 50, 50, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = MakePcx(c.header, c.data);
        std::copy(c.palette.begin(), c.palette.end(), file.begin() + 16);
        WriteBytes("h.pcx", file);
        Raster* raster = nullptr;
        ASSERT_EQ(Load("h.pcx", &raster), kErrNone);
        EXPECT_TRUE(Rgb(raster) == c.expectedRgb);
    }
}

TEST_F(PcxTest, DamagedFilesGiveTheirCodes)
{
    // Starts from the default header, so a case differs only in the fields it changes.
    auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    // The size of a trailing palette, one marker byte and 256 triples, but with 11 where the
    // marker 12 belongs.
    Bytes tail(769, 0);
    tail[0] = 11;
    struct Case {
        const char* what;
        Bytes file;
        int code;
    };
    // The short header is made of tens, so its first byte is right and the length alone refuses
    // it. With xMax 40 a row needs 41 bytes but bytesPerLine says 2, which is a contradiction in
    // the file and not a missing feature. Two data bytes cannot hold a 769-byte palette, hence too
    // short.
    const Case cases[] = {
        {"short header", Bytes(40, 10), kErrFileTooShort},
        {"manufacturer 9", MakePcx(with([](Header& h) { h.manufacturer = 9; }), {}), kErrFileTypeWrong},
        {"version 4", MakePcx(with([](Header& h) { h.version = 4; }), {}), kErrFileTypeWrong},
        {"16 bits", MakePcx(with([](Header& h) { h.bits = 16; }), {}), kErrFileTypeWrong},
        {"no planes", MakePcx(with([](Header& h) { h.planes = 0; }), {}), kErrFileTypeWrong},
        {"five planes of one bit",
         MakePcx(with([](Header& h) {
                     h.bits = 1;
                     h.planes = 5;
                 }),
                 {}),
         kErrUnsupportedFeatures},
        {"one plane of three bits",
         MakePcx(with([](Header& h) {
                     h.bits = 3;
                     h.planes = 1;
                 }),
                 Bytes(64, 0)),
         kErrUnsupportedFeatures},
        {"rows longer than their bytes", MakePcx(with([](Header& h) { h.xMax = 40; }), Bytes(10, 0)), kErrFileMangled},
        {"palette marker missing", MakePcx(with([](Header& h) { h.xMax = 1; }), tail), kErrFileMangled},
        {"palette cut short", MakePcx(with([](Header& h) { h.xMax = 1; }), {0, 0}), kErrFileTooShort},
        {"huge picture",
         MakePcx(with([](Header& h) {
                     // Claims 60001 by 60001 pixels in a file of 128 + 769 bytes; the load must
                     // end with an error code despite the size claimed.
                     h.xMax = h.yMax = 60000;
                     h.bytesPerLine = 60002;
                 }),
                 tail),
         kErrFileTooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectLoadRefused("d.pcx", c.file, c.code);
    }
}

uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

TEST_F(PcxTest, SavesReadBackEqualInPillowNetpbmImageMagickAndTheEngine)
{
    struct Case {
        const char* name;
        RasterType type;
        int colours;
        uint8_t bits, planes;
        uint16_t paletteInfo;
        int32_t width;
        bool pillow; // Pillow misplaces the planes of 1-bit rows padded to an even length
    };
    // Three colours need 2 one-bit planes and 16 need 4, while 200 colours take one 8-bit plane. A
    // row of 37 one-bit pixels takes 5 bytes and is padded to 6, while 48 pixels fill 6 exactly,
    // which is why Pillow checks the planar files only at width 48.
    const Case cases[] = {
        {"rgb.pcx", kRasterTypeRGB24, 0, 8, 3, 1, 37, true},   {"grey.pcx", kRasterTypeGray8, 0, 8, 1, 2, 37, true},
        {"p3.pcx", kRasterTypePal8, 3, 1, 2, 1, 37, false},    {"p3w.pcx", kRasterTypePal8, 3, 1, 2, 1, 48, true},
        {"p16.pcx", kRasterTypePal8, 16, 1, 4, 1, 37, false},  {"p16w.pcx", kRasterTypePal8, 16, 1, 4, 1, 48, true},
        {"p200.pcx", kRasterTypePal8, 200, 8, 1, 1, 37, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterPtr raster = MakeRaster(c.type, c.width, 6, c.colours);
        // The origin must arrive in the field at 4, and 150.4 dpi in the whole-number field at 12
        // as 150.
        raster->left = 2;
        raster->xDpi = 150.4f;
        ASSERT_EQ(Save(raster.get(), c.name), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        ASSERT_GT(file.size(), 128u);
        EXPECT_EQ(file[3], c.bits);
        EXPECT_EQ(file[65], c.planes);
        EXPECT_EQ(Get16(file, 66) % 2, 0);
        EXPECT_EQ(Get16(file, 68), c.paletteInfo);
        EXPECT_EQ(Get16(file, 4), 2);
        EXPECT_EQ(Get16(file, 12), 150);
        Bytes expected = Rgb(raster.get());
        if (c.pillow) {
            EXPECT_TRUE(PillowPixels(Native(c.name), "RGB") == expected);
        }
        EXPECT_TRUE(MagickPixels(Native(c.name), "rgb") == expected);
        EXPECT_TRUE(NetpbmPixels(c.name, expected.size()) == expected);
        Raster* back = nullptr;
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_TRUE(Rgb(back) == expected);
        EXPECT_EQ(back->left, 2);
    }
}

TEST_F(PcxTest, TwoGreyColoursWriteOneBitAndKeepTheirIndexes)
{
    struct Case {
        const char* name;
        uint8_t first, second; // the grey palette
    };
    // Pillow shows one-bit files in plain black and white, so with white as the first entry the
    // stored bits must follow the colours, not the raster's indexes. Comparing colours lets both
    // palette orders use the same checks.
    for (const Case& c : {Case{"bw.pcx", 0, 255}, Case{"wb.pcx", 255, 0}}) {
        SCOPED_TRACE(c.name);
        RasterPtr raster = MakeRaster(kRasterTypePal8, 21, 4, 2);
        std::memset(raster->palette->entries, c.first, 3);
        std::memset(raster->palette->entries + 3, c.second, 3);
        ASSERT_EQ(Save(raster.get(), c.name), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        EXPECT_EQ(file[3], 1);
        EXPECT_EQ(file[65], 1);
        Bytes expected = Rgb(raster.get());
        std::string mode;
        EXPECT_TRUE(PillowPixels(Native(c.name), "RGB", &mode) == expected);
        EXPECT_EQ(mode, "1");
        // ImageMagick reads one-bit PCX files, netpbm's too, unlike netpbm and Pillow; those two check.
        EXPECT_TRUE(NetpbmPixels(c.name, expected.size()) == expected);
        Raster* back = nullptr;
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_TRUE(Rgb(back) == expected);
    }
}

TEST_F(PcxTest, GreyRasterEndsWithARampAndRunsStopAtSixtyThree)
{
    // 100 equal bytes split into 63 and 37, because a mark holds its count in six bits: 0xFF 0x21,
    // then 0xE5 0x21. The file is thus 128 header bytes, 4 of pixels and 769 of palette.
    RasterPtr raster = MakeRaster(kRasterTypeGray8, 100, 1);
    std::memset(raster->pixelAddress(0, 0), 0x21, 100);
    ASSERT_EQ(Save(raster.get(), "g.pcx"), kErrNone);
    Bytes file = ReadNative(Native("g.pcx"));
    ASSERT_EQ(file.size(), 128u + 4 + 769);
    EXPECT_TRUE(Bytes(file.begin() + 128, file.begin() + 132) == (Bytes{0xFF, 0x21, 0xC0 | 37, 0x21}));
    EXPECT_EQ(file[132], 12);
    // Entry i is the grey level i, so a reader that treats the pixels as palette indexes still
    // shows the right greys.
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(file[133 + 3 * i] == i && file[134 + 3 * i] == i && file[135 + 3 * i] == i);
}

TEST_F(PcxTest, WriteRefusesOtherTypes)
{
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 3, 2);
    struct Case {
        const wchar_t* params;
        int code;
    };
    // The 24-bit raster can be written as grey on request. RGB-15 is refused as unsupported, while
    // an unknown word is a bad parameter.
    for (const Case& c : {Case{L"rtype=Gray-8", kErrNone}, Case{L"rtype=RGB-15", kErrUnsupportedFeatures},
                          Case{L"rtype=nothing", kErrParameterBad}}) {
        EXPECT_EQ(WriteDirect(*PcxFormatDescriptor(), raster.get(), "w.pcx", c.params), c.code);
    }
    EXPECT_EQ(WriteDirect(*PcxFormatDescriptor(), nullptr, "w.pcx", L""), kErrNoMedia);
    // The origin and far edge must fit their 16-bit fields, or readers would see another size.
    struct OriginCase {
        int32_t left, top;
        int code;
    };
    // The raster is 3 wide, so the far edge is left + 2: 65533 gives 65535, which still fits, and
    // 65534 gives 65536. Negative origins have no place in the unsigned fields.
    for (const OriginCase& c :
         {OriginCase{65533, 7, kErrNone}, OriginCase{65534, 0, kErrUnsupportedFeatures},
          OriginCase{-1, 0, kErrUnsupportedFeatures}, OriginCase{0, -5, kErrUnsupportedFeatures}}) {
        raster->left = c.left;
        raster->top = c.top;
        EXPECT_EQ(WriteDirect(*PcxFormatDescriptor(), raster.get(), "w.pcx", L""), c.code) << c.left << "," << c.top;
    }
}

// The format's rules written plainly, one byte at a time: the decoded stream (past the
// end of the data every byte reads 0xFF), and the greedy encoding of a row.
Bytes PlainDecode(const Bytes& data, size_t count)
{
    Bytes out;
    size_t at = 0;
    // Past the end, 0xFF reads first as a mark for 63 copies and then as their value, so the
    // output keeps growing and the loop ends even on empty data.
    auto next = [&]() -> uint8_t { return at < data.size() ? data[at++] : 0xFF; };
    while (out.size() < count) {
        const uint8_t b = next();
        if (b < 0xC0) {
            out.push_back(b);
            continue;
        }
        // The value byte is read even when the count is 0, otherwise it would be taken for the
        // next token.
        const uint8_t value = next();
        out.insert(out.end(), b & 0x3F, value);
    }
    // The last run may go past count.
    out.resize(count);
    return out;
}

void PlainEncode(const uint8_t* row, size_t count, Bytes* out)
{
    for (size_t i = 0; i < count;) {
        size_t run = 1;
        while (i + run < count && run < 63 && row[i + run] == row[i])
            ++run;
        // A single byte from 0xC0 up needs a mark of its own, or it would be read as one: 0xC5
        // becomes 0xC1 0xC5, while a lone 5 stays 5 and two fives become 0xC2 5.
        if (run > 1 || row[i] >= 0xC0)
            out->push_back(static_cast<uint8_t>(0xC0 | run));
        out->push_back(row[i]);
        i += run;
    }
}

// Bytes in stretches of every kind: runs of 1 to 130 (past the 63 a pair holds), marker
// values, the values either side of the mark, and noise mostly above it.
Bytes Stretches(std::mt19937& random, size_t count)
{
    const uint8_t edges[] = {0, 0x3F, 0xBF, 0xC0, 0xC1, 0xFF};
    Bytes out;
    while (out.size() < count) {
        // A quarter of the stretches may reach 130 bytes, the others at most 20.
        const size_t length = 1 + random() % (random() % 4 == 0 ? 130 : 20);
        const int kind = static_cast<int>(random() % 4);
        for (size_t k = 0; k < length; ++k) {
            const uint8_t noise = static_cast<uint8_t>(random() % 2 ? 0xC0 + random() % 64 : random() % 256);
            // Few values: runs of two and three, and long stretches of bytes that need marks.
            const uint8_t few = edges[2 + random() % 4];
            out.push_back(kind == 0   ? noise
                          : kind == 1 ? edges[length % 6]
                          : kind == 2 ? static_cast<uint8_t>(length * 37)
                                      : few);
        }
    }
    out.resize(count);
    return out;
}

// Long enough to pass the reader's 256 KiB blocks a few times, with rows whose ends fall
// anywhere in the decoder's and encoder's wide steps; with the 64-byte vector steps and
// with the plain ones.
TEST_F(PcxTest, WideMixedRowsMatchThePlainRules)
{
    std::mt19937 random(11);
    // The switch outlives the test, so the destructor turns wide steps back on even when an ASSERT
    // returns early.
    struct WideSteps {
        ~WideSteps() { PcxUseWideSteps(true); }
    } restore;
    for (const bool wide : {true, false})
        for (const int32_t width : {1, 2, 15, 16, 17, 63, 64, 65, 1001}) {
            SCOPED_TRACE(testing::Message() << "width " << width << (wide ? ", 64-byte steps" : ", plain steps"));
            PcxUseWideSteps(wide);
            // Aims at about 600000 pixel bytes whatever the width: 1001 gives 199 + 2 = 201 rows.
            // Width 1 would give 200002, too many for the 16-bit yMax, hence the cap.
            const int32_t height = std::min(static_cast<int32_t>(600000 / (3 * width) + 2), 60000);
            // Reading: a token stream that ignores row ends (runs go on into the next row),
            // cut inside its last run or literals.
            Header h;
            h.planes = 3;
            h.xMax = static_cast<uint16_t>(width - 1);
            h.yMax = static_cast<uint16_t>(height - 1);
            h.bytesPerLine = static_cast<uint16_t>(width + width % 2);
            const size_t decoded = size_t{h.bytesPerLine} * 3 * static_cast<size_t>(height);
            Bytes data;
            // The whole picture is encoded as if it were one row, so runs cross row and plane ends
            // freely.
            PlainEncode(Stretches(random, decoded).data(), decoded, &data);
            // An insertion can also fall between a mark and its value and change what follows.
            // That does no harm, because the expected pixels are decoded from this same altered
            // data.
            for (size_t at = 0; at + 1 < data.size(); at += 1 + random() % 300) {
                if (data[at] >= 0xC0) // a zero-length run here and there
                    data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), {0xC0, 0x55});
            }
            // Drops 1 to 40 bytes; the reader must fill the gap with 0xFF, as PlainDecode does.
            data.resize(data.size() - 1 - random() % 40);
            WriteBytes("in.pcx", MakePcx(h, data));
            Raster* back = nullptr;
            ASSERT_EQ(Load("in.pcx", &back), kErrNone);
            Bytes planes = PlainDecode(data, decoded), expected;
            for (int32_t y = 0; y < height; ++y) {
                const uint8_t* red = planes.data() + size_t{h.bytesPerLine} * 3 * static_cast<size_t>(y);
                for (int32_t x = 0; x < width; ++x)
                    expected.insert(expected.end(), {red[x], red[x + h.bytesPerLine], red[x + 2 * h.bytesPerLine]});
            }
            EXPECT_TRUE(Rgb(back) == expected);

            // Writing: rows of the same stretches, 24-bit and grey.
            RasterPtr rgb = MakeRaster(kRasterTypeRGB24, width, height);
            RasterPtr grey = MakeRaster(kRasterTypeGray8, width, height);
            // The first 128 bytes stand in for the header and are left out of the comparison.
            Bytes rgbFile(128), greyFile(128);
            const size_t bytesPerLine = static_cast<size_t>(width + width % 2);
            for (int32_t y = 0; y < height; ++y) {
                Bytes line = Stretches(random, 3 * bytesPerLine);
                // For an odd width the last byte of each plane is padding, which the writer sets
                // to 0: at width 15 these are bytes 15, 31 and 47. For an even width it is a real
                // pixel and stays.
                for (size_t p = 1; p <= 3; ++p)
                    line[p * bytesPerLine - 1] = width % 2 ? 0 : line[p * bytesPerLine - 1];
                PixelRowFromPlanes(rgb->pixelAddress(0, y), line.data(), line.data() + bytesPerLine,
                                   line.data() + 2 * bytesPerLine, width);
                // Each row is encoded by itself, so runs end at the row but may cross from one
                // plane into the next.
                PlainEncode(line.data(), line.size(), &rgbFile);
                line.resize(bytesPerLine);
                std::memcpy(grey->pixelAddress(0, y), line.data(), static_cast<size_t>(width));
                PlainEncode(line.data(), line.size(), &greyFile);
            }
            ASSERT_EQ(WriteDirect(*PcxFormatDescriptor(), rgb.get(), "rgb.pcx", L""), kErrNone);
            ASSERT_EQ(WriteDirect(*PcxFormatDescriptor(), grey.get(), "grey.pcx", L"rtype=Gray-8"), kErrNone);
            Bytes savedRgb = ReadNative(Native("rgb.pcx")), savedGrey = ReadNative(Native("grey.pcx"));
            EXPECT_TRUE(Bytes(savedRgb.begin() + 128, savedRgb.end()) == Bytes(rgbFile.begin() + 128, rgbFile.end()));
            ASSERT_EQ(savedGrey.size(), greyFile.size() + 769);
            EXPECT_TRUE(Bytes(savedGrey.begin() + 128, savedGrey.end() - 769) ==
                        Bytes(greyFile.begin() + 128, greyFile.end()));
        }
}

TEST_F(PcxTest, ProbeAndInfoReadTheHeader)
{
    // No pixel data follows the header, so probing and info must work from the 128 bytes alone.
    // Four one-bit planes are reported as Pal-8.
    Header h;
    h.bits = 1;
    h.planes = 4;
    h.xMax = 9;
    h.yMax = 4;
    WriteBytes("i.pcx", MakePcx(h, {}));
    int score = -1;
    EXPECT_EQ(Probe(*PcxFormatDescriptor(), "i.pcx", &score), kErrNone);
    EXPECT_EQ(score, FileFormatScoreLikely);
    std::map<std::wstring, std::wstring> info;
    EXPECT_EQ(Info(*PcxFormatDescriptor(), "i.pcx", &info), kErrNone);
    EXPECT_EQ(
        info,
        (std::map<std::wstring, std::wstring>{
            {L"Width", L"10"}, {L"Height", L"5"}, {L"Format", L"Pal-8"}, {L"OffsetX", L"0"}, {L"OffsetY", L"0"}}));
    WriteBytes("j.pcx", Bytes(128, 0));
    EXPECT_EQ(Probe(*PcxFormatDescriptor(), "j.pcx", &score), kErrFileTypeWrong);
}

} // namespace

// FNV-1a over bytes: a short fingerprint of a file or of a raster's rows.
uint64_t Fingerprint(const uint8_t* data, size_t count, uint64_t hash = 14695981039346656037ull)
{
    for (size_t i = 0; i < count; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// Covers rowBytes of each row from the top down. The palette is not included, so for palette
// rasters this checks indexes and not colours.
uint64_t RasterFingerprint(const Raster* raster)
{
    uint64_t hash = 14695981039346656037ull;
    for (int32_t y = 0; y < raster->height; ++y)
        hash = Fingerprint(raster->pixelAddress(0, y), static_cast<size_t>(raster->rowBytes), hash);
    return hash;
}

// Fingerprints of the files the codec writes and the pixels it reads back, which change only
// when the format's output is meant to: wide rows of runs, marker values and noise across
// the codec's 16-byte blocks, each depth, and a file cut short inside a run.
TEST_F(PcxTest, SavedBytesAndLoadedPixelsStayAsTheyWere)
{
    struct Case {
        const char* name;
        RasterType type;
        int colours;
        int32_t width;
        uint64_t file, pixels;
    };
    const Case cases[] = {
        {"rgb.pcx", kRasterTypeRGB24, 0, 301, 0x331607b4d78930ba, 0x957c4353529aea46},
        {"rgbodd.pcx", kRasterTypeRGB24, 0, 17, 0xaae30422b1f41d3a, 0x84f49b742fe6768e},
        {"grey.pcx", kRasterTypeGray8, 0, 301, 0xcaf28508f289475d, 0x9bc306b5b6a7862d},
        {"p16.pcx", kRasterTypePal8, 16, 301, 0x27fa85624310c12a, 0xbbcf82da9da3ec5d},
        {"p200.pcx", kRasterTypePal8, 200, 301, 0x81a4e1fdd2a7380c, 0x6bf76db1f4c0d64d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterPtr raster = MakeRaster(c.type, c.width, 9, c.colours);
        ASSERT_EQ(Save(raster.get(), c.name), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        Raster* back = nullptr;
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_EQ(Fingerprint(file.data(), file.size()), c.file);
        EXPECT_EQ(RasterFingerprint(back), c.pixels);
    }
    // Cut inside the pixels: the rest decodes as 0xFF runs.
    Bytes whole = ReadNative(Native("rgb.pcx"));
    // The file comes from the loop above. keep counts the header too: 700 leaves 572 encoded
    // bytes. Loading still succeeds, since a 24-bit file has no palette at its end to be missed,
    // whereas a one-plane 8-bit file without its palette is refused.
    const struct {
        size_t keep;
        uint64_t pixels;
    } cuts[] = {{700, 0x33930bfc1b66788c}, {1401, 0x75207e0fba738c00}, {2000, 0x712e541bded7f89e}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.keep);
        WriteBytes("cut.pcx", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.keep)));
        Raster* back = nullptr;
        ASSERT_EQ(Load("cut.pcx", &back), kErrNone);
        EXPECT_EQ(RasterFingerprint(back), cut.pixels);
    }
}
