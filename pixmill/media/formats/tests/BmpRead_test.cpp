/*
 * Checks BMP loading, probing and info against ImageMagick, Pillow and pixel values worked out by
 * hand. Files come either from ImageMagick or from a Made description, which MakeBmp and
 * MakeMaskedBmp turn into bytes; tests then patch, cut or reorder those bytes. The fixture writes
 * them to its folder, Load decodes them, and RasterPixels gives the shown pixels, top row first,
 * for comparison. Two tests also call BmpProbe and BmpInfo directly on an open file. The last test
 * runs a table of damaged files through both loading and info.
 */
#include "pixmill/media/formats/Bmp.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace bmptest;

namespace {

// Little-endian writers for files made byte by byte.
void Put16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes& b, uint32_t v)
{
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
// Overwrites four bytes in place, low byte first. It never grows the buffer, so at + 3 must lie
// inside it.
void Set32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at)
{
    // The top byte is widened before its shift: a uint8_t is promoted to int, and 0x80 << 24 does
    // not fit a signed int. The caller must make sure that at + 3 is inside the bytes.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Describes one BMP for MakeBmp, which copies the values unchecked, so impossible sizes and depths
// can be written too.
struct Made {
    // A negative height marks a file stored top row first.
    int32_t width = 0, height = 0;
    uint16_t bits = 8;
    uint32_t compression = 0;
    // Counts the information header alone, without the 14 bytes of the file header before it.
    uint32_t headerSize = 40;
    std::vector<uint32_t> palette; // 0x00RRGGBB
    // Callers add the padding themselves: uncompressed rows must fill a multiple of 4 bytes, so a
    // row of three 8-bit pixels is written as four bytes.
    Bytes pixels;                  // as stored
    // Pixels per metre: 2835 * 0.0254 = 72.009, which a load is expected to give as 72 dpi.
    int32_t ppm = 2835;
};

// A BMP of a 40-byte (or longer, zero-filled) information header.
Bytes MakeBmp(const Made& m)
{
    Bytes b;
    // The pixels start after both headers and the colour table: with a 40-byte header and two
    // colours, 14 + 40 + 8 = 62. Later tests patch fields by their place in this layout: offset
    // 10, header size 14, width 18, height 22, planes 26, compression 30, colour count 46.
    uint32_t offset = 14 + m.headerSize + 4 * static_cast<uint32_t>(m.palette.size());
    Put16(b, 0x4D42);
    Put32(b, offset + static_cast<uint32_t>(m.pixels.size()));
    Put32(b, 0);
    Put32(b, offset);
    Put32(b, m.headerSize);
    Put32(b, static_cast<uint32_t>(m.width));
    Put32(b, static_cast<uint32_t>(m.height));
    Put16(b, 1);
    Put16(b, m.bits);
    Put32(b, m.compression);
    Put32(b, static_cast<uint32_t>(m.pixels.size()));
    Put32(b, static_cast<uint32_t>(m.ppm));
    Put32(b, static_cast<uint32_t>(m.ppm));
    Put32(b, static_cast<uint32_t>(m.palette.size()));
    Put32(b, 0);
    // The fields above end at byte 54. A longer header is filled with zeros up to its size; a size
    // of 12 cuts the block after the height, which is enough for the probe test.
    b.resize(14 + m.headerSize, 0);
    for (uint32_t c : m.palette)
        Put32(b, c);
    b.insert(b.end(), m.pixels.begin(), m.pixels.end());
    return b;
}

// A bit-field BMP: the masks follow a 40-byte header (the pixels move past them) or lie
// inside a longer one, which from 56 bytes on also carries the alpha mask.
Bytes MakeMaskedBmp(Made m, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha = 0)
{
    // m is a copy, so the caller's description keeps its own compression and pixels. The header
    // must be 40 bytes or at least 52, or the masks would not fit inside it.
    m.compression = 3;
    Bytes masks;
    Put32(masks, red);
    Put32(masks, green);
    Put32(masks, blue);
    // The masks travel as the first 12 pixel bytes, so that MakeBmp counts them in the file size.
    if (m.headerSize == 40)
        m.pixels.insert(m.pixels.begin(), masks.begin(), masks.end());
    Bytes bytes = MakeBmp(m);
    if (m.headerSize == 40) {
        // MakeBmp pointed at the masks; the real pixels start at 14 + 40 + 12 = 66. This counts no
        // colour table, so m.palette must be empty.
        Set32(bytes, 10, 14 + 40 + 12);
        return bytes;
    }
    std::copy(masks.begin(), masks.end(), bytes.begin() + 14 + 40);
    // The alpha mask takes header bytes 52 to 55, which a 52-byte header does not have; there, and
    // with 40 bytes, the alpha argument is ignored.
    if (m.headerSize >= 56)
        Set32(bytes, 14 + 52, alpha);
    return bytes;
}

// Sixteen colours that all differ, so a wrong index shows as a wrong colour. Entry 5 has red 80,
// green 175 and blue 35, or 0x50AF23.
std::vector<uint32_t> Ramp16()
{
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < 16; ++i)
        p.push_back((i * 16) << 16 | (255 - i * 16) << 8 | (i * 7));
    return p;
}

// An RLE4 picture written by hand: encoded runs of odd and even counts, an absolute run
// of odd length with its pad byte, a delta that crosses a row, and an early end.
Made HandRle4()
{
    // The rows are stored from the bottom up. After C D C the column is 3, and the delta of 4 and
    // 1 moves to column 7 of the row above, where E F lands. Seven absolute indexes take four
    // bytes, with the low half of 0xB0 unused. HandWrittenRle4DecodesLikeImageMagick spells out
    // the rows this must give, so change both together.
    Made m;
    m.width = 11;
    m.height = 5;
    m.bits = 4;
    m.compression = 2;
    m.palette = Ramp16();
    m.pixels = {
        5, 0x12, 6,    0x34, 0,    0,                   // bottom row: 1 2 1 2 1 3 4 3 4 3 4
        0, 7,    0x56, 0x78, 0x9A, 0xB0, 0, 0,          // absolute 5 6 7 8 9 A B, rest 0
        3, 0xCD, 0,    2,    4,    1,    2, 0xEF, 0, 0, // C D C, delta to x 7 of the next row, E F
        2, 0x11, 0,    1,                               // 1 1, then end of bitmap
        0, 0,                                           // ImageMagick reads two bytes past the end
    };
    return m;
}

class BmpReadTest : public BmpFolderTest {
protected:
    void WriteBytes(const std::string& name, const Bytes& bytes) const { WriteNative(Native(name), bytes); }

    // Loads and compares with ImageMagick's decoding of the same file.
    void ExpectLikeMagick(const std::string& name, RasterType expectedType)
    {
        SCOPED_TRACE(name);
        Raster* raster = nullptr;
        ASSERT_EQ(Load(name, &raster), kErrNone);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->rasterType, expectedType);
        Bytes magick = MagickPixels(Native(name), "rgba");
        // The sizes are checked first, so a failed or partial conversion is reported as such and
        // not as a difference of pixels. A fatal assertion here leaves only this helper; the
        // calling test goes on with its next file.
        ASSERT_EQ(magick.size(), size_t(raster->width) * raster->height * 4);
        EXPECT_TRUE(RasterPixels(raster) == magick);
    }
};

TEST_F(BmpReadTest, FilesMadeByImageMagickLoadWithItsPixels)
{
    // The fixed seed gives the same picture on every run. A width of 37 makes rows that need
    // padding: 37 * 3 = 111 bytes, stored as 112.
    Magick("-seed 3 -size 37x23 plasma: -depth 8", "src.png");
    // Alpha grows with the column, from 0 at the left to 36/37 at the right, so the 32-bit file
    // has a fourth byte that is really used.
    Magick("'" + Native("src.png") + "' -alpha set -channel A -fx 'i/w' +channel", "alpha.png");
    const std::string src = "'" + Native("src.png") + "' ";
    struct Case {
        std::string name, arguments;
        RasterType type;
    };
    // The 1-bit, 4-bit and grey files are all expected as Pal8: the raster keeps one index per
    // byte, whatever the depth in the file.
    const Case cases[] = {
        {"t24.bmp", src + "-type truecolor bmp3:", kRasterTypeRGB24},
        {"t24v5.bmp", src + "-type truecolor", kRasterTypeRGB24},
        {"p8.bmp", src + "-colors 200 -type palette -compress none", kRasterTypePal8},
        {"r8.bmp", src + "-colors 200 -type palette -compress rle", kRasterTypePal8},
        {"p4.bmp", src + "-colors 12 -type palette -compress none", kRasterTypePal8},
        {"p1.bmp", src + "-monochrome", kRasterTypePal8},
        {"os2p.bmp", src + "-colors 200 -type palette bmp2:", kRasterTypePal8},
        {"os2t.bmp", src + "-type truecolor bmp2:", kRasterTypeRGB24},
        {"s565.bmp", src + "-type truecolor -define bmp:subtype=RGB565", kRasterTypeRGB16},
        {"s555.bmp", src + "-type truecolor -define bmp:subtype=RGB555", kRasterTypeRGB15},
        {"a32.bmp", "'" + Native("alpha.png") + "' ", kRasterTypeRGBA32},
        {"gray.bmp", src + "-colorspace gray -type palette -compress none", kRasterTypePal8},
    };
    for (const Case& c : cases) {
        std::string arguments = c.arguments;
        // A format prefix belongs to the output name.
        std::string prefix;
        // For "-type truecolor bmp3:" the last word is cut off and put before the path, giving
        // 'bmp3:<path>'. Arguments that do not end in a colon stay as they are and the extension
        // chooses the format.
        if (auto at = arguments.rfind(' '); at != std::string::npos && arguments.back() == ':') {
            prefix = arguments.substr(at + 1);
            arguments.erase(at);
        }
        int status = 0;
        Capture(std::string(kConvert) + " " + arguments + " '" + prefix + Native(c.name) + "'", &status);
        ASSERT_EQ(status, 0) << c.name;
        ExpectLikeMagick(c.name, c.type);
    }
}

TEST_F(BmpReadTest, HeaderKindsFromImageMagickAreTheOnesMeant)
{
    // The cases above only prove something when ImageMagick wrote these forms.
    Magick("-seed 3 -size 9x5 plasma: -depth 8", "src.png");
    int status = 0;
    Capture(std::string(kConvert) + " '" + Native("src.png") + "' -colors 200 -type palette bmp2:'" + Native("o.bmp") +
                "'",
            &status);
    Capture(std::string(kConvert) + " '" + Native("src.png") + "' -type truecolor -define bmp:subtype=RGB555 '" +
                Native("s.bmp") + "'",
            &status);
    Bytes os2 = ReadNative(Native("o.bmp"));
    Bytes s555 = ReadNative(Native("s.bmp"));
    // Get32 does not check its range, so the lengths are asserted before the reads, which reach as
    // far as byte 57.
    ASSERT_GE(os2.size(), 30u);
    ASSERT_GE(s555.size(), 70u);
    EXPECT_EQ(Get32(os2, 14), 12u);
    EXPECT_EQ(Get32(s555, 30), 3u);      // bit fields
    EXPECT_EQ(Get32(s555, 54), 0x7C00u); // masks inside a long header
}

TEST_F(BmpReadTest, TopDownFileHasItsFirstStoredRowAtTheTop)
{
    Magick("-seed 5 -size 7x6 plasma: -depth 8 -type truecolor", "bmp3:", "up.bmp");
    Bytes bytes = ReadNative(Native("up.bmp"));
    uint32_t offset = Get32(bytes, 10);
    // 7 * 3 = 21 bytes of pixels, rounded up to 24.
    size_t row = (7 * 3 + 3) / 4 * 4;
    Bytes down(bytes.begin(), bytes.begin() + offset);
    // The header is kept and the rows are appended from the last stored, which is the top one, to
    // the first. With the height set to -6 as well, the file must show the same picture; only one
    // of the two changes would turn it upside down.
    for (int y = 5; y >= 0; --y)
        down.insert(down.end(), bytes.begin() + offset + y * row, bytes.begin() + offset + (y + 1) * row);
    Set32(down, 22, static_cast<uint32_t>(-6));
    WriteBytes("down.bmp", down);
    Raster* up = nullptr;
    Raster* flipped = nullptr;
    ASSERT_EQ(Load("up.bmp", &up), kErrNone);
    ASSERT_EQ(Load("down.bmp", &flipped), kErrNone);
    EXPECT_TRUE(RasterPixels(flipped) == RasterPixels(up));
    EXPECT_TRUE(RasterPixels(flipped) == MagickPixels(Native("down.bmp"), "rgba"));
}

TEST_F(BmpReadTest, HandWrittenRle4DecodesLikeImageMagick)
{
    WriteBytes("hand4.bmp", MakeBmp(HandRle4()));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("hand4.bmp", &raster), kErrNone);
    EXPECT_EQ(raster->rasterType, kRasterTypePal8);
    Bytes magick = MagickPixels(Native("hand4.bmp"), "rgba");
    EXPECT_TRUE(RasterPixels(raster) == magick);
    // Index view, top row first; the delta crosses into the second row.
    const uint8_t* top = raster->pixelAddress(0, 0);
    const uint8_t* third = raster->pixelAddress(0, 2);
    const uint8_t* second = raster->pixelAddress(0, 1);
    // The length is given because the zeros would end a plain string literal. Pixels that no code
    // reaches, after an end of row or around the delta, are expected to be index 0.
    EXPECT_EQ(std::string(top, top + 11), std::string("\x1\x1\0\0\0\0\0\0\0\0\0", 11));
    EXPECT_EQ(std::string(second, second + 11), std::string("\0\0\0\0\0\0\0\xE\xF\0\0", 11));
    EXPECT_EQ(std::string(third, third + 11), std::string("\xC\xD\xC\0\0\0\0\0\0\0\0", 11));
    const uint8_t* fourth = raster->pixelAddress(0, 3);
    EXPECT_EQ(std::string(fourth, fourth + 11), std::string("\x5\x6\x7\x8\x9\xA\xB\0\0\0\0", 11));
}

TEST_F(BmpReadTest, Rle4WithoutDeltaDecodesLikePillow)
{
    Made m = HandRle4();
    // Pillow mis-reads deltas and odd absolute runs, so this picture keeps to what it reads.
    // Nor does it fill rows that an end of bitmap leaves out.
    m.pixels = {5, 0x12, 6,    0x34, 0, 0, 0,    8, 0x56, 0x78, 0x9A, 0xBC, 0,
                0, 11,   0xEF, 0,    0, 2, 0x11, 0, 0,    11,   0x22, 0,    1};
    WriteBytes("pil4.bmp", MakeBmp(m));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("pil4.bmp", &raster), kErrNone);
    std::string mode;
    Bytes pil = PillowPixels(Native("pil4.bmp"), "RGBA", &mode);
    // Mode P shows that Pillow took the file as a paletted picture before its pixels were turned
    // into RGBA.
    EXPECT_EQ(mode, "P");
    EXPECT_TRUE(RasterPixels(raster) == pil);
}

TEST_F(BmpReadTest, Rle8DeltaLeavesSkippedPixelsAtIndexZero)
{
    Made m;
    m.width = 10;
    m.height = 3;
    m.compression = 1;
    m.palette = {0x000000, 0xFF0000, 0x00FF00};
    // Bottom-up: a delta of (2, 1) at the start of the bottom row, then four 1s.
    m.pixels = {0, 2, 2, 1, 4, 1, 0, 0, 10, 2, 0, 1};
    WriteBytes("d8.bmp", MakeBmp(m));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("d8.bmp", &raster), kErrNone);
    const uint8_t* bottom = raster->pixelAddress(0, 2);
    const uint8_t* middle = raster->pixelAddress(0, 1);
    const uint8_t* top = raster->pixelAddress(0, 0);
    EXPECT_EQ(std::string(bottom, bottom + 10), std::string(10, '\0'));
    EXPECT_EQ(std::string(middle, middle + 10), std::string("\0\0\x1\x1\x1\x1\0\0\0\0", 10));
    EXPECT_EQ(std::string(top, top + 10), std::string(10, '\x2'));
    EXPECT_TRUE(RasterPixels(raster) == MagickPixels(Native("d8.bmp"), "rgba"));
}

TEST_F(BmpReadTest, BitFieldMasksChooseTheSixteenBitType)
{
    struct Case {
        uint32_t red, green, blue;
        int code;
        RasterType type;
    };
    // Only the 5-5-5 and 5-6-5 layouts have a raster type here; 4-4-4 masks are refused and not
    // converted.
    const Case cases[] = {
        {0x7C00, 0x03E0, 0x001F, kErrNone, kRasterTypeRGB15},
        {0xF800, 0x07E0, 0x001F, kErrNone, kRasterTypeRGB16},
        {0x0F00, 0x00F0, 0x000F, kErrUnsupportedFeatures, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.red);
        Made m;
        m.width = 2;
        m.height = 1;
        m.bits = 16;
        // Two little-endian pixels, 0xFFFF and 0x001F: white, and full blue under either accepted
        // mask set. They fill four bytes, so the row needs no padding.
        m.pixels = {0xFF, 0xFF, 0x1F, 0x00};
        WriteBytes("m.bmp", MakeMaskedBmp(m, c.red, c.green, c.blue));
        Raster* raster = nullptr;
        EXPECT_EQ(Load("m.bmp", &raster), c.code);
        if (c.code == kErrNone) {
            ASSERT_NE(raster, nullptr);
            EXPECT_EQ(raster->rasterType, c.type);
            EXPECT_TRUE(RasterPixels(raster) == MagickPixels(Native("m.bmp"), "rgba"));
        }
    }
}

TEST_F(BmpReadTest, ThirtyTwoBitMasksAfterAShortHeaderPlaceTheColours)
{
    // Masks name where red, green and blue lie, whichever order the triple gives.
    for (uint32_t red : {0x00FF0000u, 0x000000FFu}) {
        SCOPED_TRACE(red);
        Made m;
        m.width = 3;
        m.height = 2;
        m.bits = 32;
        for (int i = 0; i < 6; ++i)
            m.pixels.insert(m.pixels.end(), {uint8_t(10 * i), uint8_t(100 + i), uint8_t(200 + i), 255});
        // The exclusive or swaps red and blue: 0x00FF0000 gives 0x000000FF and the reverse, while
        // green stays in the middle byte. So red is read from the 200 + i byte in the first round
        // and from 10 * i in the second.
        WriteBytes("m32.bmp", MakeMaskedBmp(m, red, 0x0000FF00, red ^ 0x00FF00FF));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("m32.bmp", &raster), kErrNone);
        EXPECT_TRUE(RasterPixels(raster, false) == MagickPixels(Native("m32.bmp"), "rgb"));
    }
}

// Without an alpha mask in the header the fourth byte is alpha only when some pixel uses
// it: a file whose fourth bytes are all 0 loads opaque as RGB-24, as other tools show it.
TEST_F(BmpReadTest, ThirtyTwoBitsWithoutAlphaMaskAndZeroFourthBytesLoadOpaque)
{
    struct Case {
        const char* name;
        uint32_t headerSize; // 40: masks after the header; 52 and 56: masks inside it
        uint32_t red;        // 0x00FF0000 (b8g8r8 order) or 0x000000FF (r8g8b8)
        uint32_t alphaMask;  // written only by headers of 56 bytes and more
        uint8_t fourth;      // the fourth byte of the second pixel (the others are 0)
        RasterType type;
    };
    // An alpha mask field in the header settles the matter whatever the pixels hold: mask 0 gives
    // RGB-24 even though one fourth byte is 0x80, and a set mask gives RGBA-32 even when all
    // fourth bytes are 0. The pixels decide only for headers of 40 and 52 bytes.
    const Case cases[] = {
        {"40, no alpha mask, pad 0", 40, 0x00FF0000, 0, 0, kRasterTypeRGB24},
        {"40, red first, pad 0", 40, 0x000000FF, 0, 0, kRasterTypeRGB24},
        {"40, one pixel uses the byte", 40, 0x00FF0000, 0, 0x80, kRasterTypeRGBA32},
        {"52, no alpha mask, pad 0", 52, 0x00FF0000, 0, 0, kRasterTypeRGB24},
        {"52, one pixel uses the byte", 52, 0x000000FF, 0, 1, kRasterTypeRGBA32},
        {"56, alpha mask 0", 56, 0x00FF0000, 0, 0x80, kRasterTypeRGB24},
        {"56, alpha mask set, all 0", 56, 0x00FF0000, 0xFF000000, 0, kRasterTypeRGBA32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        m.width = 3;
        m.height = 2;
        m.bits = 32;
        m.headerSize = c.headerSize;
        for (int i = 0; i < 6; ++i)
            m.pixels.insert(m.pixels.end(),
                            {uint8_t(10 * i), uint8_t(100 + i), uint8_t(200 + i), uint8_t(i == 1 ? c.fourth : 0)});
        WriteBytes("a32.bmp", MakeMaskedBmp(m, c.red, 0x0000FF00, c.red ^ 0x00FF00FF, c.alphaMask));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("a32.bmp", &raster), kErrNone);
        EXPECT_EQ(raster->rasterType, c.type);
        // Colours alone are compared with ImageMagick; alpha is checked against the stored byte
        // below.
        EXPECT_TRUE(RasterPixels(raster, false) == MagickPixels(Native("a32.bmp"), "rgb"));
        if (c.type == kRasterTypeRGBA32) {
            Bytes rgba = RasterPixels(raster);
            // A shown row is 3 * 4 = 12 bytes, so pixel 1 of the second row starts at 16 and its
            // alpha is byte 19.
            EXPECT_EQ(rgba[3 + 4 * 3 + 4], c.fourth) << "stored bottom row first: pixel 1 is in the second shown row";
        }
    }
}

// A colour table shorter than the indexes shows them as its last entry; the raster holds
// them so, and a save and reload keeps what was shown.
TEST_F(BmpReadTest, IndexesPastTheColourTableBecomeItsLastEntry)
{
    Made m;
    m.width = 5;
    m.height = 1;
    m.bits = 8;
    m.palette = {0x102030, 0xA0B0C0};
    // Five indexes and three bytes of padding. With two colours, 2, 15 and 255 are all past the
    // table and must be held as 1.
    m.pixels = {0, 1, 2, 15, 255, 0, 0, 0};
    WriteBytes("short.bmp", MakeBmp(m));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("short.bmp", &raster), kErrNone);
    ASSERT_EQ(raster->rasterType, kRasterTypePal8);
    EXPECT_EQ(Bytes(raster->pixelAddress(0, 0), raster->pixelAddress(0, 0) + 5), (Bytes{0, 1, 1, 1, 1}));
    const Bytes shown = RasterPixels(raster, false);
    EXPECT_EQ(shown, (Bytes{0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0, 0xA0, 0xB0, 0xC0, 0xA0, 0xB0, 0xC0, 0xA0, 0xB0, 0xC0}));
    // The raster itself must hold the corrected indexes: if only the display limited them, the
    // saved file could depend again on how a reader treats indexes past the table.
    ASSERT_EQ(Save(raster, "again.bmp"), kErrNone);
    Raster* again = nullptr;
    ASSERT_EQ(Load("again.bmp", &again), kErrNone);
    EXPECT_TRUE(RasterPixels(again, false) == shown);
}

TEST_F(BmpReadTest, HeaderSizesBetweenTheKnownOnesAreRead)
{
    // A 64-byte header (the long OS/2 form) keeps its colour table after the whole header.
    for (uint32_t size : {40u, 52u, 56u, 64u, 108u, 124u}) {
        SCOPED_TRACE(size);
        Made m;
        m.width = 3;
        m.height = 2;
        m.headerSize = size;
        m.palette = {0x102030, 0x405060, 0x708090};
        // Two rows of three indexes, each padded to four bytes; the bottom row 0 1 2 comes first.
        m.pixels = {0, 1, 2, 0, 2, 1, 0, 0};
        WriteBytes("h.bmp", MakeBmp(m));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("h.bmp", &raster), kErrNone);
        Bytes px = RasterPixels(raster, false);
        ASSERT_EQ(px.size(), 18u);
        EXPECT_EQ(px[0], 0x70); // top row first: stored second
        // Three pixels of three bytes make a row, so byte 9 is the red of the bottom row's first
        // pixel, index 0. Reading the table from the wrong place after a longer header would
        // change these values.
        EXPECT_EQ(px[3 * 3 + 0], 0x10);
        EXPECT_EQ(raster->palette->count, 3);
        EXPECT_EQ(raster->foreColor, 2u);
        EXPECT_FLOAT_EQ(raster->xDpi, 72.0f);
    }
}

TEST_F(BmpReadTest, ProbeClaimsOnlyCoreAndLongestHeaders)
{
    struct Case {
        uint32_t headerSize;
        int code;
    };
    for (const Case& c :
         {Case{12, kErrNone}, Case{124, kErrNone}, Case{40, kErrFileTypeWrong}, Case{108, kErrFileTypeWrong}}) {
        SCOPED_TRACE(c.headerSize);
        Made m;
        m.width = 1;
        m.height = 1;
        m.headerSize = c.headerSize;
        m.bits = 24;
        m.pixels = {1, 2, 3, 0};
        WriteBytes("p.bin", MakeBmp(m));
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, L"p.bin", L"rb"), kErrNone);
        int score = -1;
        EXPECT_EQ(BmpProbe(nullptr, file, &score), c.code);
        // The score is set to 1 even when the probe refuses the file.
        EXPECT_EQ(score, 1);
        // The probe must leave the file at its start, so that whatever reads next begins at the
        // first byte.
        EXPECT_EQ(file->kind->tell(file), 0);
        VirtualFileSystem::close(file);
    }
    // Right first letters but no header size to read: the probe must answer with a wrong type and
    // not with a read error.
    WriteBytes("short.bin", {'B', 'M', 1});
    PiffHandle* file = nullptr;
    ASSERT_EQ(VirtualFileSystem::open(&file, L"short.bin", L"rb"), kErrNone);
    int score = -1;
    EXPECT_EQ(BmpProbe(nullptr, file, &score), kErrFileTypeWrong);
    VirtualFileSystem::close(file);
}

TEST_F(BmpReadTest, FortyByteHeaderLoadsByExtensionAndTypeButNotByDetection)
{
    Made m;
    m.width = 1;
    m.height = 1;
    m.bits = 24;
    m.pixels = {1, 2, 3, 0};
    WriteBytes("a.bmp", MakeBmp(m));
    WriteBytes("a.bin", MakeBmp(m));
    Raster* raster = nullptr;
    EXPECT_EQ(Load("a.bmp", &raster), kErrNone);
    // Naming the type skips the probe, which turns down 40-byte headers; the .bin name gives no
    // hint of its own.
    EXPECT_EQ(Load("a.bin", &raster, L"bmp"), kErrNone);
    PipeContext* raw = nullptr;
    ASSERT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
    PipeContextPtr context(raw);
    context->params->setString(L"Name", L"a.bin");
    // With detection the probe has to claim the file. It does not, so no format is found and no
    // target is set.
    context->params->setBool(L"Detect", true);
    EXPECT_EQ(ExecuteLoad(0, context.get()), kErrNoFormatFound);
    EXPECT_EQ(context->target, nullptr);
}

TEST_F(BmpReadTest, InfoGivesSizeFormatAndResolution)
{
    Made m;
    m.width = 5;
    // Stored top row first; info must give the height as 3, without the sign.
    m.height = -3;
    m.bits = 32;
    // 3780 * 0.0254 = 96.012, reported as the whole number 96.
    m.ppm = 3780; // 96.012 dpi
    m.pixels.assign(5 * 3 * 4, 0);
    WriteBytes("i.bmp", MakeBmp(m));
    PiffHandle* file = nullptr;
    ASSERT_EQ(VirtualFileSystem::open(&file, L"i.bmp", L"rb"), kErrNone);
    StringDict* info = StringDictNew(1);
    EXPECT_EQ(BmpInfo(nullptr, file, info), kErrNone);
    EXPECT_STREQ(StringDictGet(info, L"Width", L""), L"5");
    EXPECT_STREQ(StringDictGet(info, L"Height", L""), L"3");
    EXPECT_STREQ(StringDictGet(info, L"Format", L""), L"RGB-24");
    EXPECT_STREQ(StringDictGet(info, L"XDpi", L""), L"96");
    EXPECT_STREQ(StringDictGet(info, L"YDpi", L""), L"96");
    StringDictFree(info);
    VirtualFileSystem::close(file);
}

// Damaged files: each must give an error code, never a read or write out of bounds
// (the sanitizers watch every case).
TEST_F(BmpReadTest, DamagedFilesGiveErrors)
{
    // A row is 9 indexes and 3 bytes of padding. The whole file is 14 + 40 + 8 + 48 = 110 bytes,
    // which the cuts below rely on: 10 ends inside the file header, 30 inside the information
    // header and 58 between the two colours. Taking 5 bytes off the end removes the last padding
    // and two real pixels.
    Made good;
    good.width = 9;
    good.height = 4;
    good.palette = {0x000000, 0xFFFFFF};
    good.pixels.assign(12 * 4, 1);
    Made rle = good;
    rle.compression = 1;
    rle.pixels = {9, 1, 0, 0, 9, 1, 0, 0, 9, 1, 0, 0, 9, 1, 0, 1};
    Made rle4 = good;
    rle4.bits = 4;
    rle4.compression = 2;
    rle4.pixels = {9, 0x11, 0, 0, 9, 0x11, 0, 0, 9, 0x11, 0, 0, 9, 0x11, 0, 1};

    // Changes a copy of the description and builds the file again, so offsets and sizes follow the
    // change.
    auto with = [](Made m, auto change) {
        change(m);
        return MakeBmp(m);
    };
    // Changes one field of finished bytes and nothing else, for headers that contradict the rest
    // of the file. For example, 0x00080002 at 26 writes 2 planes and keeps the 8 bits, since both
    // fields share the four bytes.
    auto patched = [](Bytes b, size_t at, uint32_t value) {
        Set32(b, at, value);
        return b;
    };
    Bytes goodBytes = MakeBmp(good);
    struct Case {
        const char* what;
        Bytes bytes;
        int code;
    };
    const Case cases[] = {
        {"not a bmp", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kErrFileTypeWrong},
        {"file header cut", Bytes(goodBytes.begin(), goodBytes.begin() + 10), kErrFileTypeWrong},
        {"info header cut", Bytes(goodBytes.begin(), goodBytes.begin() + 30), kErrFileTooShort},
        {"colour table cut", Bytes(goodBytes.begin(), goodBytes.begin() + 58), kErrFileTooShort},
        {"rows cut", Bytes(goodBytes.begin(), goodBytes.end() - 5), kErrFileTooShort},
        {"header size 3", patched(goodBytes, 14, 3), kErrUnsupportedFeatures},
        {"header size 125", patched(goodBytes, 14, 125), kErrUnsupportedFeatures},
        {"header size past the file", patched(goodBytes, 14, 124), kErrFileTooShort},
        {"width 0", with(good, [](Made& m) { m.width = 0; }), kErrUnsupportedFeatures},
        {"width too large", with(good, [](Made& m) { m.width = 30001; }), kErrUnsupportedFeatures},
        {"height too large", with(good, [](Made& m) { m.height = -20001; }), kErrUnsupportedFeatures},
        {"height of the smallest int", patched(goodBytes, 22, 0x80000000u), kErrUnsupportedFeatures},
        {"huge but allowed size, few bytes",
         with(good,
              [](Made& m) {
                  // Both sides are at the largest allowed value, so the size check passes; the
                  // rows would need 1.8 GB and only 48 bytes follow.
                  m.width = 30000;
                  m.height = 20000;
                  m.bits = 24;
                  m.palette.clear();
              }),
         kErrFileTooShort},
        {"planes 2", patched(goodBytes, 26, 0x00080002), kErrUnsupportedFeatures},
        {"bit count 7", with(good, [](Made& m) { m.bits = 7; }), kErrUnsupportedFeatures},
        {"compression 4", with(good, [](Made& m) { m.compression = 4; }), kErrUnsupportedFeatures},
        {"rle8 on 4-bit rows", with(rle4, [](Made& m) { m.compression = 1; }), kErrUnsupportedFeatures},
        {"rle4 on 8-bit rows", with(rle, [](Made& m) { m.compression = 2; }), kErrUnsupportedFeatures},
        {"bit fields on 24-bit rows",
         with(good,
              [](Made& m) {
                  m.bits = 24;
                  m.compression = 3;
                  m.palette.clear();
              }),
         kErrUnsupportedFeatures},
        {"more colours than the depth holds", patched(goodBytes, 46, 300), kErrUnsupportedFeatures},
        {"pixel offset past the end", patched(goodBytes, 10, 0x7FFFFFF0), kErrFileTooShort},
        {"pixel offset inside the header", patched(goodBytes, 10, 20), kErrUnsupportedFeatures},
        {"rle8 cut inside a row", with(rle, [](Made& m) { m.pixels.resize(m.pixels.size() - 7); }), kErrFileTooShort},
        {"rle8 absolute run cut",
         with(rle,
              [](Made& m) {
                  // The run promises 200 indexes and the data ends after three.
                  m.pixels = {0, 200, 1, 2, 3};
              }),
         kErrFileTooShort},
        {"rle8 run past the row", with(rle, [](Made& m) { m.pixels = {255, 1, 255, 1, 0, 0}; }), kErrFileTooShort},
        {"rle8 absolute run past the row",
         with(rle,
              [](Made& m) {
                  // The run is complete, 255 bytes and one of padding, but the row is only 9 wide.
                  // The data then ends without an end code.
                  m.pixels.assign(2 + 255 + 1, 7);
                  m.pixels[0] = 0;
                  m.pixels[1] = 255;
              }),
         kErrFileTooShort},
        {"rle8 deltas far past the image",
         with(rle, [](Made& m) { m.pixels = {0, 2, 255, 255, 0, 2, 255, 255, 5, 1}; }), kErrNone},
        {"rle8 end of bitmap before the last row",
         with(rle,
              [](Made& m) {
                  // One row and then an explicit end of bitmap: the three rows left out are
                  // accepted. Data that merely runs out, as in the cases around this one, is an
                  // error.
                  m.pixels = {9, 1, 0, 1};
              }),
         kErrNone},
        {"rle8 delta cut",
         with(rle,
              [](Made& m) {
                  // A delta needs two bytes, across and up; only the first is there.
                  m.pixels = {0, 2, 3};
              }),
         kErrFileTooShort},
        {"rle4 run past the row",
         with(rle4,
              [](Made& m) {
                  m.pixels = {255, 0x12, 0, 255};
                  // 255 half-byte indexes take 128 bytes, already an even number, so the run
                  // itself is whole and only its length goes past the row.
                  m.pixels.resize(4 + 128, 0x34);
              }),
         kErrFileTooShort},
        {"rle4 absolute run of odd length cut",
         with(rle4,
              [](Made& m) {
                  // Nine half-byte indexes need five bytes and one of padding; two are given.
                  m.pixels = {0, 9, 0x12, 0x34};
              }),
         kErrFileTooShort},
        {"rle without any code", with(rle, [](Made& m) { m.pixels.clear(); }), kErrFileTooShort},
        {"rle8 header of a huge picture over one end code",
         with(rle,
              [](Made& m) {
                  // About 268 million pixels claimed by a stream that holds only an end code. The
                  // same stream is accepted for 2048 x 2048 below, so an early end is judged by
                  // the size of the picture too.
                  m.width = 16626;
                  m.height = 16163;
                  m.pixels = {0, 1};
              }),
         kErrFileTooShort},
        {"rle4 header of a huge picture over a few runs",
         with(rle4,
              [](Made& m) {
                  // 600 million pixels against eight bytes of codes, this time with real runs
                  // before the end code.
                  m.width = 30000;
                  m.height = 20000;
                  m.pixels = {255, 0x12, 0, 0, 255, 0x12, 0, 1};
              }),
         kErrFileTooShort},
        {"rle8 end code in a picture too small to matter",
         with(rle,
              [](Made& m) {
                  // About 4.2 million pixels, few enough that a picture left wholly unwritten is
                  // still accepted. Together with the huge case above this brackets the limit; a
                  // change of that limit must stay between the two.
                  m.width = 2048;
                  m.height = 2048;
                  m.pixels = {0, 1};
              }),
         kErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes("bad.bmp", c.bytes);
        Raster* raster = nullptr;
        // The type is named, so every case reaches the BMP reader, even the one whose first bytes
        // are not those of a BMP.
        EXPECT_EQ(Load("bad.bmp", &raster, L"BMP"), c.code);
        if (c.code != kErrNone) {
            // A failed load must not hand out a partly filled raster.
            EXPECT_EQ(raster, nullptr);
        }
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, L"bad.bmp", L"rb"), kErrNone);
        StringDict* info = StringDictNew(1);
        int infoCode = BmpInfo(nullptr, file, info);
        // Info is run on every case, but its code is fixed only for files that are not BMP at all.
        // It may accept a file whose header is good and whose pixels are cut, so its result need
        // not match the load.
        if (c.code == kErrFileTypeWrong) {
            EXPECT_EQ(infoCode, kErrFileTypeWrong);
        }
        StringDictFree(info);
        VirtualFileSystem::close(file);
    }
}

} // namespace
