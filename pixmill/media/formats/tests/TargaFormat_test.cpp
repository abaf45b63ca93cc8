/*
 * Exercises the TGA reader, writer, probe and info calls through files placed in the fixture's
 * folder. Loading tests either let outside tools produce the files or build them byte by byte with
 * MakeTga, so that a case states only the header fields it changes. Saving tests write a raster,
 * look at raw header or packet bytes, and compare the pixels seen by outside readers and by a
 * reload with those of the raster. Expected colours are written top row first as R, G, B while the
 * files store B, G, R, so the triples appear reversed between input and expectation.
 */
#include "pixmill/media/formats/Targa.h"
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <cstring>
#include <string>

using namespace formattest;

namespace {

class TargaTest : public FormatFolderTest {};

// Gives two lower-case digits a byte, so that a failed EXPECT_EQ prints both pixel rows in
// readable form: {30, 20} becomes 1e14.
std::string Hex(const Bytes& bytes)
{
    std::string out;
    for (uint8_t b : bytes)
        out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
}

// Fields stand in file order, but the struct is not copied into the file: it has padding after
// imageType and the host's byte order. The defaults describe a single uncompressed pixel of 24
// bits, stored bottom-up.
struct Header {
    uint8_t idLength = 0, mapType = 0, imageType = 2;
    uint16_t firstEntry = 0, mapLength = 0;
    uint8_t entrySize = 0;
    uint16_t x = 0, y = 0, width = 1, height = 1;
    uint8_t depth = 24, descriptor = 0;
};

// Writes the 18 header bytes, 16-bit fields low byte first: a width of 40000 (0x9C40) becomes
// 0x40, 0x9C at offsets 12 and 13. Nothing checks that rest fits the header, which is what lets
// the damaged-file cases pass too few bytes.
Bytes MakeTga(const Header& h, const Bytes& rest)
{
    Bytes b = {h.idLength,
               h.mapType,
               h.imageType,
               uint8_t(h.firstEntry),
               uint8_t(h.firstEntry >> 8),
               uint8_t(h.mapLength),
               uint8_t(h.mapLength >> 8),
               h.entrySize,
               uint8_t(h.x),
               uint8_t(h.x >> 8),
               uint8_t(h.y),
               uint8_t(h.y >> 8),
               uint8_t(h.width),
               uint8_t(h.width >> 8),
               uint8_t(h.height),
               uint8_t(h.height >> 8),
               h.depth,
               h.descriptor};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Files from several encoders, made from one small picture, must load with the raster type in the
// table and with the pixels ImageMagick itself reads from them.
TEST_F(TargaTest, ToolFilesLoadWithImageMagicksPixels)
{
    // The fixed seed makes the plasma picture repeatable, and && stops the chain at the first step
    // that fails. The alpha ramp runs along x in the plain 32-bit file and along y in the
    // run-length one, so both directions are covered.
    Shell("convert -seed 4 -size 13x7 plasma: -depth 8 src.ppm"
          " && ppmtotga -rgb src.ppm > rle24.tga && ppmtotga -rgb -norle src.ppm > raw24.tga"
          " && pnmquant 20 src.ppm | ppmtotga -cmap > map.tga && ppmtopgm src.ppm | ppmtotga -mono > grey.tga"
          " && convert src.ppm -alpha set -channel A -fx 'i/w' +channel a32.tga"
          " && convert src.ppm -type palette pal.tga && convert src.ppm -compress RLE im24.tga"
          " && convert src.ppm -alpha set -channel A -fx 'j/h' +channel -compress RLE a32rle.tga"
          " && python3 -c \"from PIL import Image; Image.open('src.ppm').save('top.tga', orientation=1, "
          "compression='tga_rle')\"");
    struct Case {
        const char* name;
        RasterType type;
    };
    const Case cases[] = {
        {"rle24.tga", kRasterTypeRGB24}, {"raw24.tga", kRasterTypeRGB24},   {"map.tga", kRasterTypePal8},
        {"grey.tga", kRasterTypeGray8},  {"a32.tga", kRasterTypeRGBA32},    {"pal.tga", kRasterTypePal8},
        {"im24.tga", kRasterTypeRGB24},  {"a32rle.tga", kRasterTypeRGBA32}, {"top.tga", kRasterTypeRGB24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster* raster = nullptr;
        ASSERT_EQ(Load(c.name, &raster), kErrNone);
        EXPECT_EQ(raster->rasterType, c.type);
        // Buffers are compared inside EXPECT_TRUE so that a mismatch does not print every pixel;
        // SCOPED_TRACE already names the file.
        EXPECT_TRUE(RasterPixels(raster) == MagickOriented(Native(c.name), "rgba"));
    }
}

// The same stored bytes are read under three descriptors. Bit 0x20 makes the first stored row the
// top one, bit 0x10 makes rows run right to left. Pixel A, stored 1, 2, 3, shows as 3, 2, 1: in
// the lower left corner with 0x00, the upper left with 0x20 and the upper right with 0x30.
TEST_F(TargaTest, HandMadeOrientationsAndSixteenBitKinds)
{
    // 2 x 2 pixels, 24 bits: stored rows A B / C D.
    Bytes rows24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        const char* what;
        uint8_t descriptor;
        Bytes expectedRgb; // top row first
    };
    const Case cases[] = {
        {"bottom-up", 0x00, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
        {"top-down", 0x20, {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
        {"top-down right-to-left", 0x30, {6, 5, 4, 3, 2, 1, 12, 11, 10, 9, 8, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header h;
        h.width = h.height = 2;
        h.descriptor = c.descriptor;
        WriteBytes("o.tga", MakeTga(h, rows24));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("o.tga", &raster), kErrNone);
        EXPECT_TRUE(Rgb(raster) == c.expectedRgb);
    }
    // The descriptor's low bits give the number of alpha bits, and that alone decides between the
    // two 16-bit raster types here.
    for (uint8_t alphaBits : {0, 1}) {
        SCOPED_TRACE(alphaBits);
        Header h;
        h.depth = 16;
        h.descriptor = alphaBits;
        // Low byte first, these two bytes form the word 0xFC1F. It must arrive unchanged in both
        // types, so the top bit stays set even in RGB-15, where it is no alpha.
        WriteBytes("s.tga", MakeTga(h, {0x1F, 0xFC}));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("s.tga", &raster), kErrNone);
        EXPECT_EQ(raster->rasterType, alphaBits ? kRasterTypeRGBA16 : kRasterTypeRGB15);
        EXPECT_EQ(*reinterpret_cast<uint16_t*>(raster->pixelAddress(0, 0)), 0xFC1F);
    }
}

TEST_F(TargaTest, ColourMapEntriesOfEverySizeAndTheForeColour)
{
    struct Case {
        uint8_t entrySize;
        Bytes map;
        Bytes expected; // the two entries as R, G, B
    };
    // Entries of 15 and 16 bits are words with five bits a channel: 0x1F, 0x7C is 0x7C1F, so red
    // 31 and blue 31 widen to 255. For 0x8000 the top bit must not reach the colour, and in 0x0421
    // each channel is 1 and widens to 8. The fourth byte of a 32-bit entry, 99, is dropped.
    const Case cases[] = {
        {15, {0x1F, 0x7C, 0xE0, 0x03}, {255, 0, 255, 0, 255, 0}},
        {16, {0x00, 0x80, 0x21, 0x04}, {0, 0, 0, 8, 8, 8}},
        {24, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {32, {1, 2, 3, 99, 4, 5, 6, 99}, {3, 2, 1, 6, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.entrySize));
        Header h;
        h.mapType = 1;
        h.imageType = 1;
        h.mapLength = 2;
        h.entrySize = c.entrySize;
        h.depth = 8;
        h.width = 2;
        Bytes rest = c.map;
        // The map comes straight after the header and the pixels after the map: two of them,
        // indexes 1 and 0.
        rest.insert(rest.end(), {1, 0});
        WriteBytes("m.tga", MakeTga(h, rest));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("m.tga", &raster), kErrNone);
        ASSERT_EQ(raster->palette->count, 2);
        EXPECT_TRUE(Bytes(raster->palette->entries, raster->palette->entries + 6) == c.expected);
        // The foreground colour is expected to be the map's last index, 2 - 1 = 1 here.
        EXPECT_EQ(raster->foreColor, 1u);
    }
}

// Colour maps that start past index 0, and pixels that index past the map's end: the
// engine shows what Pillow and ImageMagick show, and a save of what it loaded is a file
// they read back alike.
TEST_F(TargaTest, ColourMapOriginAndIndexesPastTheMapReadLikeOtherReaders)
{
    // With origin 2 the palette grows to four entries: 0 and 1, which the file does not define,
    // must be black, and index 2 is the first stored colour. An index past the end takes the last
    // entry, so 7 and 200 both show as 60, 50, 40.
    struct Case {
        const char* what;
        uint16_t firstEntry;
        Bytes indexes;   // one row
        Bytes expected;  // R, G, B per pixel
        bool fromOthers; // the file itself is read alike by the outside tools
    } cases[] = {
        {"origin 2", 2, {0, 1, 2, 3}, {0, 0, 0, 0, 0, 0, 30, 20, 10, 60, 50, 40}, true},
        {"origin 0", 0, {0, 1, 1, 0}, {30, 20, 10, 60, 50, 40, 60, 50, 40, 30, 20, 10}, true},
        {"indexes past the map", 0, {0, 1, 7, 200}, {30, 20, 10, 60, 50, 40, 60, 50, 40, 60, 50, 40}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header h;
        h.mapType = 1;
        h.imageType = 1;
        h.firstEntry = c.firstEntry;
        h.mapLength = 2;
        h.entrySize = 24;
        h.depth = 8;
        h.width = 4;
        h.descriptor = 0x20;
        Bytes rest = {10, 20, 30, 40, 50, 60};
        rest.insert(rest.end(), c.indexes.begin(), c.indexes.end());
        WriteBytes("origin.tga", MakeTga(h, rest));
        Raster* raster = nullptr;
        ASSERT_EQ(Load("origin.tga", &raster), kErrNone);
        ASSERT_EQ(raster->palette->count, c.firstEntry + 2);
        EXPECT_EQ(raster->foreColor, c.firstEntry + 1u);
        EXPECT_EQ(Hex(Rgb(raster)), Hex(c.expected));
        if (c.fromOthers) {
            EXPECT_EQ(Hex(PillowPixels(Native("origin.tga"), "RGB")), Hex(c.expected));
            EXPECT_EQ(Hex(MagickOriented(Native("origin.tga"), "rgb")), Hex(c.expected));
        }
        // The save is checked in every case, so even the file with indexes past its map must turn
        // into one that outside readers show with the same colours as the loaded raster.
        ASSERT_EQ(Save(raster, "again.tga"), kErrNone);
        EXPECT_EQ(Hex(PillowPixels(Native("again.tga"), "RGB")), Hex(c.expected));
        EXPECT_EQ(Hex(MagickOriented(Native("again.tga"), "rgb")), Hex(c.expected));
    }
    // The map reaches past 256 entries only through its origin.
    Header h;
    h.mapType = 1;
    h.imageType = 1;
    // 250 + 7 is 257 entries, one more than an 8-bit index can reach. The 22 bytes that follow are
    // the full map and one pixel, so the refusal cannot come from a short file.
    h.firstEntry = 250;
    h.mapLength = 7;
    h.entrySize = 24;
    h.depth = 8;
    ExpectLoadRefused("long.tga", MakeTga(h, Bytes(7 * 3 + 1, 0)), kErrColorMapTooBig);

    // A map of no entries from index 0 leaves nothing to clear (a fuzz finding: the clear
    // was handed the empty palette's null entries).
    h.firstEntry = 0;
    h.mapLength = 0;
    WriteBytes("empty.tga", MakeTga(h, Bytes{0}));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("empty.tga", &raster), kErrNone);
    // Both no palette at all and a palette without entries are accepted.
    EXPECT_EQ(raster->palette ? raster->palette->count : 0, 0);
}

// Sides are unsigned 16-bit numbers: a picture 40000 pixels wide is legal and loads.
TEST_F(TargaTest, WidthsOf32768AndMoreLoad)
{
    Header h;
    h.imageType = 3;
    h.depth = 8;
    // Read as a signed 16-bit number this width would be -25536.
    h.width = 40000;
    Bytes row(40000, 0);
    // Only the last pixel differs from zero, so a row that is cut short or wrapped shows at index
    // 39999.
    row[39999] = 200;
    WriteBytes("wide.tga", MakeTga(h, row));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("wide.tga", &raster), kErrNone);
    EXPECT_EQ(raster->width, 40000);
    EXPECT_EQ(*raster->pixelAddress(39999, 0), 200);
    std::map<std::wstring, std::wstring> info;
    ASSERT_EQ(Info(*TargaFormatDescriptor(), "wide.tga", &info), kErrNone);
    EXPECT_EQ(info[L"Width"], L"40000");
}

TEST_F(TargaTest, DamagedFilesGiveTheirCodes)
{
    // Starts from the default header and applies one change, so each table row shows just its
    // damage. The parameter is generic because each lambda has its own type.
    auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    struct Case {
        const char* what;
        Bytes file;
        int code;
    };
    Bytes pixel = {1, 2, 3};
    // Unknown depths, alpha counts and image types are expected as kErrFileTypeWrong, a pixel kind
    // and map that do not go together as kErrUnsupportedFeatures, and missing bytes as
    // kErrFileTooShort. A width of 32769 is legal in itself, so that case fails only for want of
    // pixels.
    const Case cases[] = {
        {"short header", Bytes(10, 0), kErrFileTooShort},
        {"depth 12", MakeTga(with([](Header& h) { h.depth = 12; }), pixel), kErrFileTypeWrong},
        {"alpha bits 4", MakeTga(with([](Header& h) { h.descriptor = 4; }), pixel), kErrFileTypeWrong},
        {"image type 4", MakeTga(with([](Header& h) { h.imageType = 4; }), pixel), kErrFileTypeWrong},
        {"width 32769 without its pixels", MakeTga(with([](Header& h) { h.width = 0x8001; }), pixel), kErrFileTooShort},
        {"mapped without map",
         MakeTga(with([](Header& h) {
                     // Type 1 means indexes into a map, but mapType stays 0, so there is no map to
                     // look them up in.
                     h.imageType = 1;
                     h.depth = 8;
                 }),
                 pixel),
         kErrUnsupportedFeatures},
        {"grey of 24 bits", MakeTga(with([](Header& h) { h.imageType = 3; }), pixel), kErrUnsupportedFeatures},
        {"map of 300 entries",
         MakeTga(with([](Header& h) {
                     h.mapType = 1;
                     h.imageType = 1;
                     h.depth = 8;
                     // 901 bytes hold 300 entries of three bytes and one pixel, so the entry count
                     // is the only thing wrong.
                     h.mapLength = 300;
                     h.entrySize = 24;
                 }),
                 Bytes(901, 0)),
         kErrColorMapTooBig},
        {"map entries of 8 bits",
         MakeTga(with([](Header& h) {
                     h.mapType = 1;
                     h.imageType = 1;
                     h.depth = 8;
                     h.mapLength = 2;
                     // The three bytes would be two one-byte entries and a pixel: the data is
                     // complete and just the entry size is refused.
                     h.entrySize = 8;
                 }),
                 Bytes(3, 0)),
         kErrUnsupportedFeatures},
        {"short plain rows", MakeTga(with([](Header& h) { h.width = 2; }), pixel), kErrFileTooShort},
        {"huge run-length picture",
         MakeTga(with([](Header& h) {
                     // The only packet, 0xFF, is a run of 128 pixels while the header asks for 900
                     // million. Unlike a last packet that is merely cut, this must be refused.
                     h.imageType = 10;
                     h.width = h.height = 30000;
                 }),
                 {0xFF, 1, 2, 3}),
         kErrFileTooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectLoadRefused("d.tga", c.file, c.code);
    }
}

// Covers two things a row-by-row decoder gets wrong easily: a packet that continues in the next
// row, and data that ends inside a packet.
TEST_F(TargaTest, RunLengthPacketsCrossRowsAndACutLastPacketReadsAsWhite)
{
    Header h;
    h.imageType = 10;
    h.width = 3;
    h.height = 2;
    h.descriptor = 0x20;
    // A run of 4 spans both rows; a raw packet of 2 pixels loses its last byte.
    WriteBytes("r.tga", MakeTga(h, {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8}));
    Raster* raster = nullptr;
    ASSERT_EQ(Load("r.tga", &raster), kErrNone);
    // 0x83 means 3 + 1 = 4 equal pixels: three fill the first row and one opens the second. 0x01
    // announces two raw pixels, six bytes, but five follow. The last pixel has blue 7 and green 8,
    // and its missing red byte reads as 255.
    EXPECT_TRUE(Rgb(raster) == (Bytes{3, 2, 1, 3, 2, 1, 3, 2, 1, 3, 2, 1, 6, 5, 4, 255, 8, 7}));
}

TEST_F(TargaTest, SavesReadBackEqualInPillowNetpbmImageMagickAndTheEngine)
{
    // The last two fields are the raw bytes expected at offsets 2 and 17. Compression adds 8 to
    // the image type (2, 1 and 3 become 10, 9 and 11), TopToBottom sets 0x20, and RGBA-32 puts its
    // 8 alpha bits in the low part of the descriptor.
    struct Case {
        const char* name;
        RasterType type;
        int colours;
        const wchar_t* compressed;
        const wchar_t* topDown;
        uint8_t imageType;
        uint8_t descriptor;
    };
    const Case cases[] = {
        {"c24.tga", kRasterTypeRGB24, 0, L"false", L"false", 2, 0},
        {"c24r.tga", kRasterTypeRGB24, 0, L"true", L"true", 10, 0x20},
        {"c32.tga", kRasterTypeRGBA32, 0, L"true", L"false", 10, 8},
        {"p8.tga", kRasterTypePal8, 77, L"false", L"true", 1, 0x20},
        {"p8r.tga", kRasterTypePal8, 200, L"true", L"false", 9, 0},
        {"g8.tga", kRasterTypeGray8, 0, L"true", L"false", 11, 0},
        {"g8p.tga", kRasterTypeGray8, 0, L"false", L"false", 3, 0},
        // Uncompressed rows go out in blocks of about 256 KB: the tall ones span several.
        {"c24tall.tga", kRasterTypeRGB24, 0, L"false", L"false", 2, 0},
        {"c24tallr.tga", kRasterTypeRGB24, 0, L"false", L"true", 2, 0x20},
        {"c32tall.tga", kRasterTypeRGBA32, 0, L"false", L"false", 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tall case has 3001 x 70 pixels, 630,210 bytes at 24 bits, which is more than two
        // blocks of 256 KB. Small cases have five rows of 300.
        const bool tall = std::strstr(c.name, "tall") != nullptr;
        RasterPtr raster = MakeRaster(c.type, tall ? 3001 : 300, tall ? 70 : 5, c.colours);
        // The position has to survive the file. A left of -3 is stored as 0xFFFD and comes back
        // only if the reader takes the origin as signed.
        raster->left = -3;
        raster->top = 12;
        ASSERT_EQ(Save(raster.get(), c.name, {{L"Compressed", c.compressed}, {L"TopToBottom", c.topDown}}), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        ASSERT_GT(file.size(), 18u);
        EXPECT_EQ(file[2], c.imageType);
        EXPECT_EQ(file[17], c.descriptor);
        Bytes rgba = RasterPixels(raster.get());
        bool alpha = c.type == kRasterTypeRGBA32;
        EXPECT_TRUE(PillowPixels(Native(c.name), "RGBA") == rgba);
        EXPECT_TRUE(MagickOriented(Native(c.name), "rgba") == rgba);
        // The PPM that tgatoppm writes has colour only, so pictures with alpha skip this reader.
        if (!alpha) {
            int status = 0;
            // pnmtoplainpnm turns the picture into text, tail drops the three header lines, and tr
            // and grep leave one number a line, the same shape as the string built from the
            // raster.
            Bytes netpbm = Capture("PATH=/usr/bin:/bin; tgatoppm '" + Native(c.name) +
                                       "' | pnmtoplainpnm | tail -n +4 | tr -s ' \\n' '\\n'"
                                       " | grep . ",
                                   &status);
            std::string expected;
            for (uint8_t v : Rgb(raster.get()))
                expected += std::to_string(v) + "\n";
            EXPECT_TRUE(std::string(netpbm.begin(), netpbm.end()) == expected);
        }
        Raster* back = nullptr;
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_EQ(back->rasterType, c.type);
        EXPECT_EQ(back->left, -3);
        EXPECT_EQ(back->top, 12);
        EXPECT_TRUE(RasterPixels(back) == rgba);
    }
}

// A packet's length has seven bits and is stored less one, so a run ends at 128 pixels. The 300
// equal pixels need 128 + 128 + 44, hence headers 0xFF, 0xFF and 0x80 | 43.
TEST_F(TargaTest, RunsSplitAtOneHundredAndTwentyEightPixels)
{
    RasterPtr raster = MakeRaster(kRasterTypeRGBA32, 300, 1);
    for (int32_t x = 0; x < 300; ++x)
        std::memcpy(raster->pixelAddress(x, 0), "\x10\x20\x30\x40", 4);
    ASSERT_EQ(Save(raster.get(), "run.tga", {{L"Compressed", L"true"}}), kErrNone);
    Bytes file = ReadNative(Native("run.tga"));
    // Everything behind the 18 header bytes is compared, so the packets must also be the last
    // thing in the file.
    Bytes packets(file.begin() + 18, file.end());
    Bytes pixel = {0x10, 0x20, 0x30, 0x40};
    Bytes expected;
    for (uint8_t header : {0xFF, 0xFF, 0x80 | 43}) {
        expected.push_back(header);
        expected.insert(expected.end(), pixel.begin(), pixel.end());
    }
    EXPECT_TRUE(packets == expected);
}

// The origin is a signed 16-bit field: 40000 is above 32767 and is refused, -32767 fits. A raster
// type that is known but cannot be written is an unsupported feature, while a name that means
// nothing is a bad parameter.
TEST_F(TargaTest, WriteRefusesWhatTheHeaderCannotHold)
{
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 3, 2);
    struct Case {
        const char* what;
        int32_t left;
        const wchar_t* params;
        int code;
    };
    const Case cases[] = {
        {"origin 40000", 40000, L"", kErrUnsupportedFeatures},
        {"origin -32767", -32767, L"", kErrNone},
        {"rtype RGB-15", 0, L"rtype=RGB-15", kErrNone},
        {"rtype Alpha-8", 0, L"rtype=Alpha-8", kErrUnsupportedFeatures},
        {"rtype nonsense", 0, L"rtype=xyz", kErrParameterBad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raster->left = c.left;
        EXPECT_EQ(WriteDirect(*TargaFormatDescriptor(), raster.get(), "w.tga", c.params), c.code);
    }
    // A null raster must be answered with a code of its own, not dereferenced.
    EXPECT_EQ(WriteDirect(*TargaFormatDescriptor(), nullptr, "w.tga", L""), kErrNoMedia);
}

// Found by fuzzing: files of width 0 read rows that do not exist, and saving such a
// picture packed pixels from them.
TEST_F(TargaTest, ZeroWidthPictureLoadsAndSavesWithoutPixels)
{
    Header h;
    h.imageType = 10;
    h.width = 0;
    h.height = 18;
    h.depth = 32;
    h.descriptor = 8;
    // The packet announces a run of 16 pixels although the picture has room for none. The load
    // must still succeed and keep the width at 0.
    WriteBytes("empty.tga", MakeTga(h, {0x8F, 0x01, 0x02, 0x03, 0x04}));
    h.imageType = 2;
    WriteBytes("empty-plain.tga", MakeTga(h, {}));
    Raster* loaded = nullptr;
    ASSERT_EQ(Load("empty-plain.tga", &loaded), kErrNone);
    EXPECT_EQ(loaded->width, 0);
    // This second load replaces the pointer, so the saves below start from the run-length file.
    ASSERT_EQ(Load("empty.tga", &loaded), kErrNone);
    EXPECT_EQ(loaded->width, 0);
    for (const wchar_t* compressed : {L"true", L"false"}) {
        SCOPED_TRACE(compressed);
        ASSERT_EQ(Save(loaded, "empty-out.tga", {{L"Compressed", compressed}}), kErrNone);
        Bytes file = ReadNative(Native("empty-out.tga"));
        ASSERT_GE(file.size(), 18u);
        // Both sides are put together low byte first: the empty picture keeps its 0 x 18 size in
        // either form of save.
        EXPECT_EQ(file[12] | file[13] << 8, 0);
        EXPECT_EQ(file[14] | file[15] << 8, 18);
    }
}

// The file is a bare header without pixels, so probe and info have to work from those 18 bytes
// alone.
TEST_F(TargaTest, ProbeScoresWeakAndInfoNamesTheType)
{
    Header h;
    h.width = 4;
    h.height = 3;
    h.depth = 16;
    h.descriptor = 1;
    WriteBytes("p.tga", MakeTga(h, {}));
    int score = -1;
    EXPECT_EQ(Probe(*TargaFormatDescriptor(), "p.tga", &score), kErrNone);
    // TGA has no signature at its start, so plausible header fields are only weak evidence.
    EXPECT_EQ(score, FileFormatScoreWeak);
    std::map<std::wstring, std::wstring> info;
    EXPECT_EQ(Info(*TargaFormatDescriptor(), "p.tga", &info), kErrNone);
    EXPECT_EQ(info,
              (std::map<std::wstring, std::wstring>{{L"Width", L"4"}, {L"Height", L"3"}, {L"Format", L"RGBA-16"}}));
    // Five bytes cannot hold a header. The probe answers that the type is wrong, where a load of a
    // short file reports kErrFileTooShort.
    WriteBytes("q.tga", Bytes(5, 0));
    EXPECT_EQ(Probe(*TargaFormatDescriptor(), "q.tga", &score), kErrFileTypeWrong);
}

} // namespace
