/*
 * Tests the BMP writer by saving generated rasters, then checking header fields at their byte
 * offsets and pixels as decoded by Pillow, ImageMagick and the engine's own loader. MakePalette
 * and MakeColour fill the rasters through Sample with fixed seeds, so a failing picture comes out
 * the same on the next run. Files are written either by Save, which goes through the save command,
 * or by WriteDirect, which calls BmpWrite alone and so gives the writer's own code and message.
 * The outside tools and Load open the result by name, so the write has to finish first.
 */
#include "pixmill/media/formats/Bmp.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"

#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/RasterType.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

using namespace bmptest;

namespace {

uint32_t Get32(const Bytes& b, size_t at)
{
    // Bytes promote to int, so the top one is widened to unsigned first: 0x80 or more shifted by
    // 24 would not fit a signed int. Indexing is unchecked, so the caller must know that the file
    // reaches at + 3.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t Get16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }

using RasterPtr = std::unique_ptr<Raster>;

// Pixel bytes with long runs, short runs and noise, so run-length rows use every code.
uint8_t Sample(std::mt19937& random, int32_t x, int32_t y, int most)
{
    // Bands are nine columns wide and shift by one every three rows. On row 0, columns 0 to 8 all
    // hold 0, columns 9 to 17 hold 4,5,5,6,6,7,7,8,8, and the next 18 are noise. Only the noise
    // bands draw from the generator, so changing the band layout also changes the noise after it.
    int band = (x / 9 + y / 3) % 4;
    if (band == 0)
        return static_cast<uint8_t>(y % most); // long run
    if (band == 1)
        return static_cast<uint8_t>((x / 2) % most); // runs of two
    return static_cast<uint8_t>(random() % most);
}

// The colour count must be 1 to 256: Sample takes its remainder by it, which also keeps every
// pixel index inside the palette.
RasterPtr MakePalette(int32_t width, int32_t height, int colours)
{
    Raster* raw = nullptr;
    EXPECT_EQ(RasterCreate(&raw, width, height, kRasterTypePal8), kErrNone);
    RasterPtr raster(raw);
    EXPECT_EQ(ImagePalCreate(&raster->palette, colours), kErrNone);
    for (int i = 0; i < colours; ++i) {
        uint8_t* rgb = raster->palette->entries + 3 * i;
        // The products wrap at 256, but 37 is odd, so no two of the 256 possible entries share a
        // red value. A wrong index therefore always shows up as a wrong colour. Entry 0 is 0,255,3
        // and entry 1 is 37,244,8.
        rgb[0] = static_cast<uint8_t>(i * 37);
        rgb[1] = static_cast<uint8_t>(255 - i * 11);
        rgb[2] = static_cast<uint8_t>(i * 5 + 3);
    }
    std::mt19937 random(7);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            *raster->pixelAddress(x, y) = Sample(random, x, y, colours);
    return raster;
}

// Pillow opens a 1-bit file as mode "1" only when its two colours are black and white.
RasterPtr BlackAndWhite(RasterPtr raster)
{
    // Overwrites entries 0 and 1, so the palette needs at least two colours; the pixel indices
    // stay as they are.
    uint8_t* entries = raster->palette->entries;
    std::fill(entries, entries + 3, 0);
    std::fill(entries + 3, entries + 6, 255);
    return raster;
}

RasterPtr MakeColour(int32_t width, int32_t height, RasterType type)
{
    Raster* raw = nullptr;
    EXPECT_EQ(RasterCreate(&raw, width, height, type), kErrNone);
    RasterPtr raster(raw);
    std::mt19937 random(11);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = raster->pixelAddress(0, y);
        // Fills by byte, not by pixel, so the runs from Sample are runs of equal bytes, and the
        // whole of rowBytes is covered whatever the pixel size.
        for (int32_t i = 0; i < raster->rowBytes; ++i)
            row[i] = Sample(random, i, y, 256);
    }
    return raster;
}

class BmpWriteTest : public BmpFolderTest {
protected:
    // Writes with the format's write function on a fresh file.
    int WriteDirect(Raster* raster, const std::string& name, const wchar_t* params = nullptr,
                    std::wstring* message = nullptr)
    {
        return WriteWith(BmpWrite, raster, name, params, message);
    }
};

TEST_F(BmpWriteTest, SavedFilesReadBackInPillowWithTheSamePixels)
{
    struct Case {
        const char* name;
        std::function<RasterPtr()> make;
        bool compressed;
        const char* mode; // the mode Pillow opens the file in
        uint16_t bitCount;
        uint32_t compression;
    };
    // The palette size picks the expected depth: 2 colours give 1 bit, 11 or 16 give 4, and 17 or
    // more give 8. Compression 1 is RLE8, 2 is RLE4 and 3 is bit masks. BMP has no run-length form
    // for 1-bit pixels, so p1c.bmp asks for compression and must still come out as 0. A width of
    // 37 makes rows need padding to four bytes: at 24 bits, 111 bytes become 112.
    const Case cases[] = {
        {"p1.bmp", [] { return BlackAndWhite(MakePalette(37, 23, 2)); }, false, "1", 1, 0},
        {"p1c.bmp", [] { return BlackAndWhite(MakePalette(37, 23, 2)); }, true, "1", 1, 0},
        {"p1colour.bmp", [] { return MakePalette(37, 23, 2); }, false, "P", 1, 0},
        {"p4.bmp", [] { return MakePalette(37, 23, 16); }, false, "P", 4, 0},
        {"p4c.bmp", [] { return MakePalette(37, 23, 16); }, true, "P", 4, 2},
        {"p4ce.bmp", [] { return MakePalette(300, 7, 11); }, true, "P", 4, 2},
        {"p8.bmp", [] { return MakePalette(37, 23, 17); }, false, "P", 8, 0},
        {"p8c.bmp", [] { return MakePalette(37, 23, 200); }, true, "P", 8, 1},
        {"p8cw.bmp", [] { return MakePalette(701, 5, 20); }, true, "P", 8, 1},
        {"t24.bmp", [] { return MakeColour(37, 23, kRasterTypeRGB24); }, false, "RGB", 24, 0},
        {"a32.bmp", [] { return MakeColour(37, 23, kRasterTypeRGBA32); }, false, "RGBA", 32, 3},
        // Rows go out in blocks of about 256 KB: these span several, the last one short.
        {"t24tall.bmp", [] { return MakeColour(3001, 70, kRasterTypeRGB24); }, false, "RGB", 24, 0},
        {"a32tall.bmp", [] { return MakeColour(2000, 70, kRasterTypeRGBA32); }, false, "RGBA", 32, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterPtr raster = c.make();
        std::vector<std::pair<const wchar_t*, const wchar_t*>> extra;
        if (c.compressed)
            extra.emplace_back(L"Compressed", L"true");
        ASSERT_EQ(Save(raster.get(), c.name, extra), kErrNone);
        Bytes file = ReadNative(Native(c.name));
        // 54 bytes are the 14-byte file header and the shortest info header expected here, 40
        // bytes. The test stops if they are missing, because the reads below do not check bounds.
        ASSERT_GE(file.size(), 54u);
        EXPECT_EQ(Get16(file, 28), c.bitCount);
        EXPECT_EQ(Get32(file, 30), c.compression);
        EXPECT_EQ(Get32(file, 2), file.size());
        // The image size must equal everything from the pixel offset to the end of the file, for
        // uncompressed files too, where the format would also allow 0.
        EXPECT_EQ(Get32(file, 34), file.size() - Get32(file, 10));

        std::string mode;
        Bytes pillow = PillowPixels(Native(c.name), "RGBA", &mode);
        EXPECT_EQ(mode, c.mode);
        Bytes ours = RasterPixels(raster.get());
        // Compared apart from the content, so a failure tells missing pixels from wrong ones.
        EXPECT_EQ(pillow.size(), ours.size());
        EXPECT_TRUE(pillow == ours);

        Raster* back = nullptr;
        // The fixture keeps ownership of the loaded raster in m_loaded, so it must not be deleted
        // here.
        ASSERT_EQ(Load(c.name, &back), kErrNone);
        EXPECT_TRUE(RasterPixels(back) == ours);
        if (c.bitCount <= 8) {
            // The 11-colour picture must come back with 11 entries, not the 16 that four bits
            // could address, so the count has to survive in the file.
            EXPECT_EQ(back->palette->count, raster->palette->count);
        }
        EXPECT_TRUE(MagickPixels(Native(c.name), "rgba") == ours);
    }
}

TEST_F(BmpWriteTest, SixteenBitFilesReadBackInImageMagickWithTheSamePixels)
{
    for (RasterType type : {kRasterTypeRGB15, kRasterTypeRGB16}) {
        SCOPED_TRACE(type);
        RasterPtr raster = MakeColour(37, 23, type);
        ASSERT_EQ(Save(raster.get(), "s.bmp"), kErrNone);
        Bytes file = ReadNative(Native("s.bmp"));
        EXPECT_EQ(Get16(file, 28), 16u);
        EXPECT_EQ(Get32(file, 30), 0u);
        Raster* back = nullptr;
        ASSERT_EQ(Load("s.bmp", &back), kErrNone);
        // Both source types end up as the same five-bits-a-channel file, so both load as RGB15.
        EXPECT_EQ(back->rasterType, kRasterTypeRGB15);
        Bytes magick = MagickPixels(Native("s.bmp"), "rgb");
        EXPECT_TRUE(RasterPixels(back, false) == magick);
        // An RGB16 source is changed by the save, so only the RGB15 one can be compared with its
        // own pixels; for the other, the two decoders must merely agree.
        if (type == kRasterTypeRGB15) {
            EXPECT_TRUE(RasterPixels(raster.get(), false) == magick);
        }
    }
}

TEST_F(BmpWriteTest, RgbaWritesTheLongHeaderWithMasksAndKeepsItsType)
{
    RasterPtr raster = MakeColour(5, 4, kRasterTypeRGBA32);
    raster->xDpi = 300.0f;
    raster->yDpi = 150.0f;
    ASSERT_EQ(Save(raster.get(), "a.bmp"), kErrNone);
    Bytes file = ReadNative(Native("a.bmp"));
    EXPECT_EQ(Get32(file, 14), 124u);
    // Read as little-endian words, these masks put the bytes of a pixel in the order blue, green,
    // red, alpha.
    EXPECT_EQ(Get32(file, 54), 0x00FF0000u);
    EXPECT_EQ(Get32(file, 58), 0x0000FF00u);
    EXPECT_EQ(Get32(file, 62), 0x000000FFu);
    EXPECT_EQ(Get32(file, 66), 0xFF000000u);
    EXPECT_EQ(Get32(file, 70), 0x57696E20u);
    EXPECT_EQ(Get32(file, 10), 14u + 124u + 12u);
    EXPECT_EQ(Get32(file, 38), 11811u); // 300 dpi in pixels per metre, truncated
    Raster* back = nullptr;
    ASSERT_EQ(Load("a.bmp", &back), kErrNone);
    EXPECT_EQ(back->rasterType, kRasterTypeRGBA32);
    // The loader has to make up for the truncation: 11811 pixels per metre converts back to about
    // 299.9994 dpi, which is too far from 300 for this float comparison.
    EXPECT_FLOAT_EQ(back->xDpi, 300.0f);
    EXPECT_FLOAT_EQ(back->yDpi, 150.0f);
    EXPECT_TRUE(RasterPixels(back) == RasterPixels(raster.get()));
    EXPECT_TRUE(MagickPixels(Native("a.bmp"), "rgba") == RasterPixels(raster.get()));
}

TEST_F(BmpWriteTest, RtypeChoosesTheFileForm)
{
    RasterPtr raster = MakeColour(6, 3, kRasterTypeRGBA32);
    struct Case {
        const wchar_t* params;
        int code;
        uint16_t bitCount;
    };
    const Case cases[] = {
        {L"rtype=RGB-24", kErrNone, 24},
        {L"rtype=RGB-15", kErrNone, 16},
        {L"rtype=RGBA-16", kErrNone, 24},
        {L"rtype=Gray-8", -1, 0}, // an RGBA raster has no palette
        {L"rtype=CMYK-32", kErrUnsupportedFeatures, 0},
        {L"rtype=Purple", kErrParameterBad, 0},
    };
    // Each case rewrites r.bmp, and the header is read only after a successful write, since a
    // refused one may leave too few bytes for Get16.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.params);
        std::wstring message;
        EXPECT_EQ(WriteDirect(raster.get(), "r.bmp", c.params, &message), c.code);
        if (c.code == kErrNone) {
            Bytes file = ReadNative(Native("r.bmp"));
            EXPECT_EQ(Get16(file, 28), c.bitCount);
        }
        if (c.code == -1) {
            EXPECT_EQ(message, L"Required image palette is missing.");
        }
    }
}

TEST_F(BmpWriteTest, UnwritableInputsGiveTheirCodes)
{
    RasterPtr hls = MakeColour(4, 4, kRasterTypeHLS24);
    EXPECT_EQ(WriteDirect(hls.get(), "h.bmp"), kErrUnsupportedFeatures);
    RasterPtr bare = MakePalette(4, 4, 4);
    // The raster keeps its Pal8 type and its pixels but loses the palette they index, which the
    // writer must notice before using it.
    ImagePalFree(&bare->palette);
    std::wstring message;
    EXPECT_EQ(WriteDirect(bare.get(), "b.bmp", nullptr, &message), -1);
    EXPECT_EQ(message, L"Required image palette is missing.");
    EXPECT_EQ(WriteDirect(nullptr, "n.bmp"), kErrNoMedia);
    // Through the save command the refusal sends the walk on; when no format takes the
    // picture the save fails with the writer's refusal, not "No format found".
    EXPECT_EQ(Save(hls.get(), "h2.bmp"), kErrUnsupportedFeatures);
}

// The resolution fields are signed 32-bit pixels per metre: beyond them the value is
// held at the limit, never wrapped to a negative count.
TEST_F(BmpWriteTest, ResolutionIsClampedToTheHeaderField)
{
    struct Case {
        float dpi;
        int32_t pixelsPerMetre;
    };
    // 72 dpi is 2834.6 pixels per metre, cut to 2834, while 1.0e9 dpi is about 3.9e10, far above
    // INT32_MAX. NaN needs its own case because it fails every ordered comparison, so a plain
    // range check can let it through to an undefined integer conversion.
    const Case cases[] = {
        {72.0f, 2834},
        {1.0e9f, INT32_MAX},
        {std::numeric_limits<float>::infinity(), INT32_MAX},
        {-1.0e9f, INT32_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        RasterPtr raster = MakeColour(2, 2, kRasterTypeRGB24);
        raster->xDpi = c.dpi;
        raster->yDpi = 72.0f;
        ASSERT_EQ(WriteDirect(raster.get(), "dpi.bmp"), kErrNone);
        Bytes file = ReadNative(Native("dpi.bmp"));
        EXPECT_EQ(static_cast<int32_t>(Get32(file, 38)), c.pixelsPerMetre);
        // The vertical value stays ordinary, so holding one axis at its limit must not disturb the
        // other.
        EXPECT_EQ(static_cast<int32_t>(Get32(file, 42)), 2834);
    }
}

TEST_F(BmpWriteTest, GraySavesAsEightBitPalette)
{
    // MakeColour attaches no palette itself, yet the file is an indexed one, so its colour table
    // has to map each stored byte to the matching grey for the pixels to agree.
    RasterPtr raster = MakeColour(9, 4, kRasterTypeGray8);
    ASSERT_EQ(Save(raster.get(), "g.bmp", {{L"Compressed", L"1"}}), kErrNone);
    Bytes file = ReadNative(Native("g.bmp"));
    EXPECT_EQ(Get16(file, 28), 8u);
    EXPECT_EQ(Get32(file, 30), 1u);
    std::string mode;
    EXPECT_TRUE(PillowPixels(Native("g.bmp"), "RGBA", &mode) == RasterPixels(raster.get()));
}

} // namespace
