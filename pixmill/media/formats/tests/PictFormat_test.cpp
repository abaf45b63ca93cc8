/*
 * Checks how PICT pictures load and save, comparing pixels with ImageMagick's reading or with
 * values worked out by hand. Input comes from three sources: command-line tools run through Shell,
 * byte streams assembled by PictBuilder, and rasters from MakeRaster that are saved first. Loads
 * go through a file, so each picture is written under a name before that name is read back.
 * Several tests index straight into the bytes, so their offsets hold only while the header layout
 * from PictBuilder or from the writer stays as it is.
 */
#include "pixmill/media/formats/Pict.h"
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <cmath>
#include <cstring>
#include <string>

using namespace formattest;

namespace {

class PictTest : public FormatFolderTest {};

// ImageMagick widens 5-bit samples with zero bits, the engine by repeating the top bits:
// only the stored bits are compared.
bool SameTopBits(const Bytes& a, const Bytes& b, int bits)
{
    if (a.size() != b.size())
        return false;
    // With bits at 5 the shift is 3, so 0xF8 and 0xFF both become 31 and count as equal. With bits
    // at 8 the shift is 0 and the bytes must match exactly.
    for (size_t i = 0; i < a.size(); ++i) {
        if ((a[i] >> (8 - bits)) != (b[i] >> (8 - bits)))
            return false;
    }
    return true;
}

TEST_F(PictTest, ToolFilesLoadWithImageMagicksPixels)
{
    // Fixed seeds make the plasma images repeatable. The 300-pixel files matter because PICT
    // stores the packed length of a row in two bytes once the row exceeds 250 bytes, while the
    // 13-pixel files use one-byte lengths.
    Shell("convert -seed 4 -size 13x7 plasma: -depth 8 src.ppm && convert -seed 2 -size 300x4 plasma: -depth 8 wide.ppm"
          " && convert src.ppm direct.pict && convert src.ppm -type palette pal.pict"
          " && pnmquant 256 src.ppm | ppmtopict > netpbm.pict && pnmquant 256 wide.ppm | ppmtopict > netpbmwide.pict"
          " && convert src.ppm -alpha set -channel A -fx 'i/w' +channel alpha.pict"
          " && convert wide.ppm widedirect.pict && convert src.ppm -monochrome mono.pict");
    struct Case {
        const char* name;
        RasterType type;
        const char* map;
    };
    const Case cases[] = {
        {"direct.pict", kRasterTypeRGB24, "rgb"}, {"pal.pict", kRasterTypePal8, "rgb"},
        {"netpbm.pict", kRasterTypePal8, "rgb"},  {"netpbmwide.pict", kRasterTypePal8, "rgb"},
        {"alpha.pict", kRasterTypeRGBA32, "rgb"}, {"widedirect.pict", kRasterTypeRGB24, "rgb"},
        {"mono.pict", kRasterTypePal8, "rgb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster* raster = nullptr;
        ASSERT_EQ(Load(c.name, &raster), kErrNone);
        EXPECT_EQ(raster->rasterType, c.type);
        EXPECT_TRUE(Rgb(raster) == MagickPixels(Native(c.name), c.map));
    }
    // ImageMagick drops the alpha plane when it reads; it wrote x / width in it.
    Raster* alpha = nullptr;
    // The pixel check above asks for "rgb" alone, so the fourth byte needs this separate look. The
    // formula i/w gives x / 13: at x = 1 that is 19.6, stored as 20, and at x = 12 it is 235.4,
    // stored as 235.
    ASSERT_EQ(Load("alpha.pict", &alpha), kErrNone);
    for (int32_t x = 0; x < 13; ++x)
        EXPECT_EQ(alpha->pixelAddress(x, 0)[3], std::lround(255.0 * x / 13)) << x;
}

// A version 2 picture built by hand, big-endian.
class PictBuilder {
public:
    // Lays down the fixed start of a picture: 512 zero bytes, the size word at 512, the frame at
    // 514, the version opcode at 522 with its 0x02FF at 524, and the header opcode at 526 with 24
    // bytes of data. The first drawing opcode therefore lands at 552, an offset the damaged-file
    // test relies on. The size word stays 0, and pictures built this way still have to load.
    PictBuilder(uint16_t height, uint16_t width) : m_bytes(512, 0)
    {
        u16(0);
        rect(0, 0, height, width);
        u16(0x0011);
        u16(0x02FF);
        u16(0x0C00);
        m_bytes.insert(m_bytes.end(), 24, 0);
    }
    // The append methods return the builder itself, so a picture can be written as one chain in
    // file order.
    PictBuilder& u8(uint8_t v)
    {
        m_bytes.push_back(v);
        return *this;
    }
    PictBuilder& u16(uint16_t v)
    {
        m_bytes.insert(m_bytes.end(), {uint8_t(v >> 8), uint8_t(v)});
        return *this;
    }
    PictBuilder& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    // PICT stores rectangles as top, left, bottom, right, so the vertical value comes first in
    // both corners.
    PictBuilder& rect(uint16_t top, uint16_t left, uint16_t bottom, uint16_t right)
    {
        return u16(top).u16(left).u16(bottom).u16(right);
    }
    PictBuilder& bytes(const Bytes& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    // An 8-bit packed pixel map (opcode 0x98) of one colour table entry per index.
    PictBuilder& pixMap8(uint16_t rows, uint16_t columns, uint16_t left, const std::vector<uint32_t>& colours,
                         const std::vector<Bytes>& packedRows, uint16_t top = 0)
    {
        // The 0x8000 bit marks a pixel map rather than a plain bitmap. The row length is fixed at
        // 8 bytes whatever columns says, so callers pass 8 columns and packed rows meant to expand
        // to 8 bytes.
        u16(0x98).u16(uint16_t(0x8000 | 8)).rect(0, 0, rows, columns);
        // The rest of the pixel map record: version, pack type and pack size are 0, both
        // resolutions are 72 in 16.16 fixed point, then pixel type 0 (indexed), 8 bits per pixel,
        // one component of 8 bits, and three zero longs.
        u16(0).u16(0).u32(0).u32(72u << 16).u32(72u << 16).u16(0).u16(8).u16(1).u16(8).u32(0).u32(0).u32(0);
        // The table stores its entry count less one, so colours must not be empty: a size of 0
        // would wrap to 0xFFFF.
        u32(0).u16(0).u16(uint16_t(colours.size() - 1));
        // Each entry is its index followed by three 16-bit samples. Multiplying by 257 repeats the
        // byte in both halves, so 0x30 becomes 0x3030 and the top byte gives back the original
        // value.
        for (size_t i = 0; i < colours.size(); ++i)
            u16(uint16_t(i))
                .u16(uint16_t((colours[i] >> 16 & 0xFF) * 257))
                .u16(uint16_t((colours[i] >> 8 & 0xFF) * 257))
                .u16(uint16_t((colours[i] & 0xFF) * 257));
        // The source rectangle covers the whole map and the destination has the same size, moved
        // to (left, top), so nothing is scaled. The closing 0 is the copy mode.
        rect(0, 0, rows, columns).rect(top, left, uint16_t(top + rows), uint16_t(left + columns)).u16(0);
        size_t start = m_bytes.size();
        // The one-byte length suits these 8-byte rows. It is the length of the packed data, so a
        // test can pass a row that is empty or too long to produce a damaged file.
        for (const Bytes& row : packedRows)
            u8(uint8_t(row.size())).bytes(row);
        // Opcodes in a version 2 picture start on even offsets, so the row data is padded as a
        // whole, length bytes included. Two rows of 1 + 2 bytes make 6 and need no pad; a single
        // one makes 3 and gets a zero byte.
        if ((m_bytes.size() - start) & 1)
            u8(0);
        return *this;
    }
    // Appends the end-of-picture opcode to the builder's own bytes and returns a copy, so a second
    // call would add a second end opcode.
    Bytes end()
    {
        u16(0x00FF);
        return m_bytes;
    }

private:
    Bytes m_bytes;
};

TEST_F(PictTest, HandMadePicturesShowTheDrawingRules)
{
    // Two 8-bit maps side by side. Each is drawn in its own colours: with tables that
    // differ the picture is RGB-24, with equal tables it keeps them as its palette.
    struct MapsCase {
        const char* what;
        std::vector<uint32_t> secondTable;
        RasterType type;
        Bytes rgb; // R, G, B, rows top first
    } mapsCases[] = {
        {"different tables", {0x000011, 0x000022}, kRasterTypeRGB24, {}},
        {"equal tables", {0xFF0000, 0x00FF00}, kRasterTypePal8, {}},
    };
    for (MapsCase& c : mapsCases) {
        SCOPED_TRACE(c.what);
        auto put = [&](uint32_t colour, int count) {
            for (int i = 0; i < count; ++i)
                c.rgb.insert(c.rgb.end(), {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour)});
        };
        // The packed byte 0xF9 repeats the next byte 257 - 249 = 8 times, one full row of a map.
        // The first map has index 1 above index 0, so green lies over red; the second has index 0
        // above index 1. Read across the 16-pixel frame, that gives these four runs of 8.
        put(0x00FF00, 8), put(c.secondTable[0], 8), put(0xFF0000, 8), put(c.secondTable[1], 8);
        Bytes twoMaps = PictBuilder(2, 16)
                            .pixMap8(2, 8, 0, {0xFF0000, 0x00FF00}, {{0xF9, 1}, {0xF9, 0}})
                            .u16(0x00A0)
                            .u16(7) // a short comment between them
                            .pixMap8(2, 8, 8, c.secondTable, {{0xF9, 0}, {0xF9, 1}})
                            .end();
        WriteBytes("two.pict", twoMaps);
        Raster* raster = nullptr;
        ASSERT_EQ(Load("two.pict", &raster), kErrNone);
        ExpectRaster(raster, c.type, 16, 2);
        EXPECT_TRUE(Rgb(raster) == c.rgb);
        EXPECT_TRUE(MagickPixels(Native("two.pict"), "rgb") == c.rgb);
    }
    Raster* raster = nullptr;

    // A plain 1-bit bitmap: index 0 white, index 1 black. (ImageMagick reads plain
    // bitmaps as all black, so it cannot check this one.)
    Bytes bitmap = PictBuilder(1, 8)
                       .u16(0x90)
                       .u16(2)
                       .rect(0, 0, 1, 8)
                       .rect(0, 0, 1, 8)
                       .rect(0, 0, 1, 8)
                       .u16(0)
                       .bytes({0xF0, 0})
                       .end();
    // A row length of 2 is below 8, so the row is stored unpacked with no length byte in front.
    // The bits of 0xF0 are 11110000, giving four black pixels and then four white; the second byte
    // is padding outside the 8-pixel bounds.
    WriteBytes("bits.pict", bitmap);
    ASSERT_EQ(Load("bits.pict", &raster), kErrNone);
    EXPECT_TRUE(Rgb(raster) == (Bytes{0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                      255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));
}

// A 1-bit pixel map carries a colour table like the deeper ones; an index past the end
// of a table shows, and is kept as, its last colour.
TEST_F(PictTest, OneBitPixelMapsAndIndexesPastTheTableKeepTheirColours)
{
    Bytes oneBit = PictBuilder(1, 8)
                       .u16(0x90)
                       .u16(0x8000 | 2)
                       .rect(0, 0, 1, 8)
                       .u16(0)
                       .u16(0)
                       .u32(0)
                       .u32(72u << 16)
                       .u32(72u << 16)
                       .u16(0)
                       .u16(1)
                       .u16(1)
                       .u16(1)
                       .u32(0)
                       .u32(0)
                       .u32(0)
                       .u32(0)
                       .u16(0)
                       .u16(1) // two entries: red, blue
                       .u16(0)
                       .u16(0xFFFF)
                       .u16(0)
                       .u16(0)
                       .u16(1)
                       .u16(0)
                       .u16(0)
                       .u16(0xFFFF)
                       .rect(0, 0, 1, 8)
                       .rect(0, 0, 1, 8)
                       .u16(0)
                       .bytes({0xF0, 0})
                       .end();
    WriteBytes("onebit.pict", oneBit);
    Raster* raster = nullptr;
    ASSERT_EQ(Load("onebit.pict", &raster), kErrNone);
    // The bits 11110000 select entry 1, blue, for the first four pixels and entry 0, red, for the
    // rest. Reading the map as a plain bitmap would give black and white instead.
    Bytes expected;
    for (int x = 0; x < 8; ++x)
        expected.insert(expected.end(), {uint8_t(x < 4 ? 0 : 255), 0, uint8_t(x < 4 ? 255 : 0)});
    EXPECT_TRUE(Rgb(raster) == expected);
    EXPECT_TRUE(MagickPixels(Native("onebit.pict"), "rgb") == expected);

    // The row unpacks in two steps: 0x01 copies the two bytes 0 and 1, then 0xFB repeats 9 for 257
    // - 251 = 6 pixels. Index 9 is past the two-entry table, so those six pixels must come back as
    // index 1.
    Bytes past = PictBuilder(1, 8).pixMap8(1, 8, 0, {0x102030, 0x405060}, {{0x01, 0, 1, 0xFB, 9}}).end();
    WriteBytes("past.pict", past);
    ASSERT_EQ(Load("past.pict", &raster), kErrNone);
    // With one byte per pixel, the address of pixel 8 is one past the end of the row and serves as
    // the end of the range.
    EXPECT_TRUE(Bytes(raster->pixelAddress(0, 0), raster->pixelAddress(8, 0)) == (Bytes{0, 1, 1, 1, 1, 1, 1, 1}));
    // Saving the loaded raster shows that the corrected indexes reach the file too, where another
    // reader sees the last colour.
    ASSERT_EQ(Save(raster, "again.pict"), kErrNone);
    Bytes shown = {0x10, 0x20, 0x30};
    for (int x = 1; x < 8; ++x)
        shown.insert(shown.end(), {0x40, 0x50, 0x60});
    EXPECT_TRUE(MagickPixels(Native("again.pict"), "rgb") == shown);
}

TEST_F(PictTest, DamagedPicturesGiveTheirCodes)
{
    std::vector<uint32_t> two = {0xFF0000, 0x00FF00};
    Bytes mixed = PictBuilder(2, 16).pixMap8(2, 8, 0, two, {{0xF9, 1}, {0xF9, 0}}).end();
    // Drops the two-byte end opcode so that another drawing opcode can follow the first map.
    mixed.resize(mixed.size() - 2);
    Bytes oneBit = PictBuilder(1, 8)
                       .u16(0x90)
                       .u16(2)
                       .rect(0, 0, 1, 8)
                       .rect(0, 0, 1, 8)
                       .rect(0, 0, 1, 8)
                       .u16(0)
                       .bytes({0xF0, 0})
                       .end();
    // Offset 552 skips the header of the second picture, so what is joined on begins at its 0x90
    // opcode. The result is one picture with an 8-bit map followed by a 1-bit bitmap.
    mixed.insert(mixed.end(), oneBit.begin() + 552, oneBit.end());
    Bytes badVersion = PictBuilder(1, 8).end();
    // Byte 525 is the low half of the version word, which turns 0x02FF into 0x0201.
    badVersion[525] = 0x01;
    struct Case {
        const char* what;
        Bytes file;
        int code;
    };
    // The row cases all concern rows of 8 bytes. A length of 17 is one above the limit of 16, and
    // 0xF0 asks for 257 - 240 = 17 copies, more than the row holds. In the overflow case 0xFFFF *
    // 0xFFFF is 4,294,836,225, beyond a signed 32-bit integer, and the file must be refused as
    // mangled rather than by way of a wrapped product.
    const Case cases[] = {
        {"second map of another depth", mixed, kErrUnsupportedFeatures},
        {"no bitmap", PictBuilder(1, 8).u16(0x00A0).u16(1).end(), kErrUnsupportedFeatures},
        {"pixel pattern", PictBuilder(1, 8).u16(0x0012).end(), kErrUnsupportedFeatures},
        {"reserved long opcode", PictBuilder(1, 8).u16(0x8300).end(), kErrUnsupportedFeatures},
        {"not version 2", badVersion, kErrFileTypeWrong},
        {"nothing after the header", Bytes(512, 0), kErrFileTypeWrong},
        {"row count above twice the row", PictBuilder(1, 8).pixMap8(1, 8, 0, two, {Bytes(17, 0)}).end(),
         kErrFileMangled},
        {"zero row count", PictBuilder(1, 8).pixMap8(1, 8, 0, two, {Bytes()}).end(), kErrFileMangled},
        {"run past the row", PictBuilder(1, 8).pixMap8(1, 8, 0, two, {{0xF0, 1}}).end(), kErrFileMangled},
        {"cut in a row",
         [&] {
             Bytes b = PictBuilder(1, 8).pixMap8(1, 8, 0, two, {{0xF9, 1}}).end();
             // The five bytes removed are the end opcode, the pad byte and both packed bytes. The
             // file then stops right after a row length of 2.
             b.resize(b.size() - 5);
             return b;
         }(),
         kErrFileTooShort},
        {"long comment past the end", PictBuilder(1, 8).u16(0x00A1).u16(1).u16(4000).end(), kErrFileTooShort},
        {"huge destination", PictBuilder(1, 8).pixMap8(1, 8, 30000, two, {{0xF9, 1}}, 30000).end(), kErrFileMangled},
        {"component counts whose product overflows",
         PictBuilder(1, 8)
             .u16(0x98)
             .u16(0x8008)
             .rect(0, 0, 1, 8)
             .u16(0)
             .u16(0)
             .u32(0)
             .u32(72u << 16)
             .u32(72u << 16)
             .u16(0)
             .u16(8)
             .u16(0xFFFF)
             .u16(0xFFFF)
             .u32(0)
             .u32(0)
             .u32(0)
             .end(),
         kErrFileMangled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectLoadRefused("d.pict", c.file, c.code);
    }
}

TEST_F(PictTest, SavesReadBackEqualInImageMagickAndTheEngine)
{
    struct Case {
        const char* name;
        RasterType type;
        int colours;
        int32_t width;
        RasterType readBack;
        bool magick; // ImageMagick reads no direct pixel map whose rows are under 8 bytes
    };
    // The widths pick the row storage: 300 pixels need two-byte packed lengths, while 1 and 3
    // pixels give rows too short to be packed. Grey comes back as Pal-8 because it is stored as
    // indexes into a grey table.
    const Case cases[] = {
        {"rgb.pict", kRasterTypeRGB24, 0, 37, kRasterTypeRGB24, true},
        {"rgbwide.pict", kRasterTypeRGB24, 0, 300, kRasterTypeRGB24, true},
        {"rgbone.pict", kRasterTypeRGB24, 0, 1, kRasterTypeRGB24, false},
        {"rgba.pict", kRasterTypeRGBA32, 0, 37, kRasterTypeRGBA32, true},
        {"rgb15.pict", kRasterTypeRGB15, 0, 37, kRasterTypeRGB15, true},
        {"rgb15wide.pict", kRasterTypeRGB15, 0, 300, kRasterTypeRGB15, true},
        {"grey.pict", kRasterTypeGray8, 0, 37, kRasterTypePal8, true},
        {"p4.pict", kRasterTypePal8, 4, 37, kRasterTypePal8, true},
        {"p16.pict", kRasterTypePal8, 16, 37, kRasterTypePal8, true},
        {"p200.pict", kRasterTypePal8, 200, 37, kRasterTypePal8, true},
        {"p200small.pict", kRasterTypePal8, 200, 3, kRasterTypePal8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterPtr raster = MakeRaster(c.type, c.width, 5, c.colours);
        ASSERT_EQ(Save(raster.get(), c.name), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        ASSERT_GT(file.size(), 600u);
        // The picture's size field has 16 bits and leaves out the 512-byte header, so it holds the
        // low half of the length: 70,000 bytes of picture would be stored as 4,464.
        EXPECT_EQ(file[512] << 8 | file[513], (file.size() - 512) & 0xFFFF);
        Bytes expected = Rgb(raster.get());
        if (c.magick) {
            EXPECT_TRUE(SameTopBits(MagickPixels(Native(c.name), "rgb"), expected, c.type == kRasterTypeRGB15 ? 5 : 8));
        }
        Raster* back = nullptr;
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_EQ(back->rasterType, c.readBack);
        // Compares stored pixel values, not colours, so indexes have to survive as well. Grey
        // passes because entry i of its table is grey level i.
        EXPECT_TRUE(RasterPixels(back) == RasterPixels(raster.get()));
    }
}

TEST_F(PictTest, GreyWritesARampColourTableAndOnlyBlackAndWhiteAPlainBitmap)
{
    RasterPtr grey = MakeRaster(kRasterTypeGray8, 9, 2);
    ASSERT_EQ(Save(grey.get(), "g.pict"), kErrNone);
    Bytes file = ReadNative(Native("g.pict"));
    // Header 512 + size 2 + frame 8 + version 6 + header op 24 + clip 12, then 0x0098.
    size_t at = 512 + 2 + 8 + 6 + 24 + 12;
    ASSERT_GT(file.size(), at + 60 + 256 * 8);
    EXPECT_EQ(file[at] << 8 | file[at + 1], 0x98);
    // From the opcode: 2 bytes for itself, 2 for the row length, 8 for the bounds and 36 for the
    // rest of the pixel map record. The table starts with a 4-byte seed and 2 bytes of flags, so
    // the entry count less one is at offset 6 and the entries begin at 8.
    size_t table = at + 2 + 2 + 8 + 36;
    EXPECT_EQ(file[table + 6] << 8 | file[table + 7], 255);
    // Steps of 51 sample six entries and include both ends, 0 and 255. Entry 51 must hold 51 * 257
    // = 13107, which is 0x3333.
    for (int i = 0; i < 256; i += 51) {
        const uint8_t* e = file.data() + table + 8 + 8 * i;
        EXPECT_EQ(e[0] << 8 | e[1], i);
        EXPECT_EQ(e[2] << 8 | e[3], i * 257);
        EXPECT_EQ(e[6] << 8 | e[7], i * 257);
    }
    // Two colours: a plain bitmap only when they are black and white, else a pixel map
    // with its colour table, so that the colours stay.
    struct TwoColours {
        const char* what;
        Bytes palette;
        uint16_t opcode;
    } twoCases[] = {
        {"white and black", {255, 255, 255, 0, 0, 0}, 0x90},
        {"black and white", {0, 0, 0, 255, 255, 255}, 0x90},
        {"red and green", {255, 0, 0, 0, 255, 0}, 0x98},
        {"one red", {255, 0, 0}, 0x98},
    };
    for (const TwoColours& c : twoCases) {
        SCOPED_TRACE(c.what);
        const int count = static_cast<int>(c.palette.size() / 3);
        RasterPtr twoColours = MakeRaster(kRasterTypePal8, 20, 3, count);
        // Replaces the generated palette with the case's colours. The raster was made with a
        // matching count, so the copy covers exactly its entries and the indexes still point
        // inside the table.
        std::memcpy(twoColours->palette->entries, c.palette.data(), c.palette.size());
        ASSERT_EQ(Save(twoColours.get(), "b.pict"), kErrNone);
        file = ReadNative(Native("b.pict"));
        EXPECT_EQ(file[at] << 8 | file[at + 1], c.opcode);
        if (c.opcode == 0x90) {
            // Twenty 1-bit pixels take 2.5 bytes, which rounds up to 3 and then to the even 4.
            EXPECT_EQ(file[at + 2] << 8 | file[at + 3], 4); // even row bytes, no pixel-map bit
        }
        Raster* back = nullptr;
        ASSERT_EQ(Load("b.pict", &back), kErrNone);
        // A bitmap reads as white 0, black 1: a black-first palette keeps its colours, not
        // its indexes.
        for (int32_t y = 0; y < 3 && c.palette[0] != 0; ++y)
            EXPECT_TRUE(
                std::equal(back->pixelAddress(0, y), back->pixelAddress(20, y), twoColours->pixelAddress(0, y)));
        // Colours must agree in each case, including the black-first palette, whose indexes come
        // back swapped.
        EXPECT_TRUE(Rgb(back) == Rgb(twoColours.get()));
        if (c.opcode != 0x90) {
            // ImageMagick reads plain bitmaps as all black, so it checks only the maps.
            EXPECT_TRUE(MagickPixels(Native("b.pict"), "rgb") == Rgb(twoColours.get()));
        }
    }
}

TEST_F(PictTest, ResolutionsBeyondTheFixedFieldAreWrittenAtItsLimits)
{
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 3, 2);
    raster->xDpi = 70000; // past 65535.99998, the largest 16.16 value
    raster->yDpi = -5;
    ASSERT_EQ(Save(raster.get(), "dpi.pict"), kErrNone);
    Bytes file = ReadNative(Native("dpi.pict"));
    // Header 512 + size 2 + frame 8 + version 6, then the header op's 0xFFFE and 0.
    size_t at = 512 + 2 + 8 + 6 + 4;
    ASSERT_GT(file.size(), at + 8);
    // The horizontal resolution comes first and is held at 0xFFFFFFFF; the negative vertical one
    // becomes 0. The load below shows that a file with such extremes is still accepted.
    EXPECT_TRUE(Bytes(file.begin() + at, file.begin() + at + 8) == (Bytes{255, 255, 255, 255, 0, 0, 0, 0}));
    Raster* back = nullptr;
    EXPECT_EQ(Load("dpi.pict", &back), kErrNone);
}

TEST_F(PictTest, WriteRefusesOtherTypesAndObjects)
{
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 3, 2);
    struct Case {
        const wchar_t* params;
        int code;
    };
    for (const Case& c : {Case{L"rtype=RGB-15", kErrNone}, Case{L"rtype=Pal-8", kErrUnsupportedFeatures},
                          Case{L"rtype=nothing", kErrParameterBad}}) {
        // The raster is RGB-24 throughout and the rtype parameter names the type to write. A known
        // type that does not fit gives a different code from a name that is no type.
        EXPECT_EQ(WriteDirect(*PictFormatDescriptor(), raster.get(), "w.pict", c.params), c.code);
    }
    EXPECT_EQ(WriteDirect(*PictFormatDescriptor(), nullptr, "w.pict", L""), kErrNoMedia);
}

TEST_F(PictTest, ProbeChecksFrameAndVersionAndInfoAddsNothing)
{
    // This picture has a header and an end opcode but no bitmap, so the probe must judge by the
    // header alone. The frame of zero height further down is enough to be turned away.
    WriteBytes("p.pict", PictBuilder(3, 4).end());
    int score = -1;
    EXPECT_EQ(Probe(*PictFormatDescriptor(), "p.pict", &score), kErrNone);
    EXPECT_EQ(score, FileFormatScoreLikely);
    std::map<std::wstring, std::wstring> info;
    EXPECT_EQ(Info(*PictFormatDescriptor(), "p.pict", &info), kErrNone);
    EXPECT_TRUE(info.empty());
    WriteBytes("q.pict", PictBuilder(0, 4).end());
    EXPECT_EQ(Probe(*PictFormatDescriptor(), "q.pict", &score), kErrFileTypeWrong);
}

} // namespace
