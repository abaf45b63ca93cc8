/*
 * Tests the reduce command, which turns a raster or the layers of a media into palette rasters,
 * and the reader for ACT and RIFF palette files. The command tests build pixels in memory, run a
 * command line through RunLine on a held object, then check the palette entries and the index byte
 * of the pixels. The dithering test calls DitherRasterToPalette directly and compares the result
 * with a reference program. Palette files are put together byte by byte, so that sizes and counts
 * can disagree, and are read first from memory and then by name through reduce.
 */
#include "pixmill/imageops/ColorReduce.h"
#include "pixmill/imageops/PaletteFile.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace opstest;

namespace {

// Channels stand in the order palette entries use, red first. Raster pixels are stored blue first,
// so code that compares the two has to swap them.
struct Rgb {
    uint8_t r, g, b;
};

// RGB-24 pixels (B, G, R, 0) of the colours, each repeated as often as its count says.
Bytes PixelsOf(const std::vector<std::pair<Rgb, int>>& colours)
{
    // The runs follow one another in list order, so a test knows the colour at a given position:
    // {{250, 10, 10}, 2} gives the bytes 10, 10, 250, 0 twice, then the next colour.
    Bytes out;
    for (const auto& [c, n] : colours)
        for (int i = 0; i < n; ++i)
            out.insert(out.end(), {c.b, c.g, c.r, 0});
    return out;
}

// Copies the palette out three bytes at a time, so entry 2 starts at byte 6. The raster must have
// a palette, because the pointer is followed without a check.
std::vector<Rgb> Entries(const Raster& raster)
{
    std::vector<Rgb> out;
    for (int i = 0; i < raster.palette->count; ++i) {
        const uint8_t* e = raster.palette->entries + 3 * i;
        out.push_back({e[0], e[1], e[2]});
    }
    return out;
}

// The weighted sum by which reduce is expected to order its palette. For (250, 10, 10) it is 20000
// + 1280 + 480 = 21760, for (12, 248, 10) 33184 and for (10, 250, 10) 33280, which is the order
// the tests below expect for these three.
int Key(const Rgb& c) { return 80 * c.r + 128 * c.g + 48 * c.b; }

// The cast is unchecked, so the caller must know that the object is a raster and not a media.
Raster& AsRaster(PipeObj* object) { return *static_cast<Raster*>(object); }

class ReduceTest : public bmptest::BmpFolderTest {
protected:
    // The override hides the base fixture's SetUp, so that has to be called by hand, and it runs
    // before the image operations are started.
    void SetUp() override
    {
        BmpFolderTest::SetUp();
        opstest::StartImageOps();
    }
};

// The counts add up to 50, which fills the 10 by 5 raster of the next test exactly. They differ
// widely, down to a single pixel, so a rare colour has to survive as well.
const std::vector<std::pair<Rgb, int>> kTenColours = {
    {{250, 10, 10}, 7}, {{10, 250, 10}, 3}, {{10, 10, 250}, 9}, {{0, 0, 0}, 4},       {{255, 255, 255}, 5},
    {{128, 128, 0}, 6}, {{0, 128, 128}, 2}, {{90, 30, 200}, 8}, {{200, 180, 160}, 1}, {{60, 60, 60}, 5},
};

// Ten colours fit into the default palette size, so the reduction must lose nothing: each pixel
// looked up through the palette gives back its source colour, both in memory and after a round
// trip through a saved file.
TEST_F(ReduceTest, TenColoursGiveASortedTenEntryPaletteThatPillowReadsBack)
{
    const Bytes pixels = PixelsOf(kTenColours); // 50 pixels
    PipeObj* held = NewRaster(10, 5, kRasterTypeRGB24, pixels);
    ASSERT_EQ(RunLine(&held, L"reduce()"), kErrNone);
    // Ownership is taken only after the command, because RunLine gets the address of held and the
    // object there afterwards is the one to free.
    ObjectPtr owned(held);
    Raster& reduced = AsRaster(held);
    ASSERT_EQ(reduced.rasterType, kRasterTypePal8);
    const std::vector<Rgb> entries = Entries(reduced);
    ASSERT_EQ(entries.size(), 10u);
    // Neighbours may have equal keys, so the check is for an order that does not fall, not for one
    // that rises strictly.
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LE(Key(entries[i - 1]), Key(entries[i])) << i;
    // Pixel i lies at column i % 10 and row i / 10, and its source bytes start at 4 * i. Pixel 23
    // is therefore column 3 of row 2 and starts at byte 92. The fourth byte is left out, as a
    // palette entry has no counterpart for it.
    for (int32_t i = 0; i < 50; ++i) {
        const Rgb& e = entries[reduced.pixelAddress(i % 10, i / 10)[0]];
        EXPECT_EQ((Bytes{e.b, e.g, e.r}), Bytes(pixels.begin() + 4 * i, pixels.begin() + 4 * i + 3)) << i;
    }
    ASSERT_EQ(RunLine(&held, L"save(Name=reduced.bmp)"), kErrNone);
    std::string mode;
    const Bytes pillow = bmptest::PillowPixels(Native("reduced.bmp"), "RGB", &mode);
    EXPECT_EQ(mode, "P");
    Bytes expected;
    // Pillow is asked for RGB, so the expected bytes are the source pixels with red and blue
    // swapped and the fourth byte dropped.
    for (size_t i = 0; i < pixels.size(); i += 4)
        expected.insert(expected.end(), {pixels[i + 2], pixels[i + 1], pixels[i]});
    EXPECT_EQ(pillow, expected);
}

// Runs one row of twelve pixels, four of each colour, through different options. The position of a
// pixel tells its colour: 0 to 3 are red, 4 to 7 are the back colour and 8 to 11 are the near one.
TEST_F(ReduceTest, PaletteOptionsShapeThePaletteAndTheMapping)
{
    const Rgb back{10, 250, 10};
    const Bytes threeColours = PixelsOf({{{250, 10, 10}, 4}, {back, 4}, {{12, 248, 10}, 4}}); // the last is near back
    // In the Pad case three colours and Colors=8 leave five entries to fill. The black padding
    // goes at the end although its key of 0 is the lowest, so the sorted order holds only for the
    // real colours.
    struct Case {
        const char* what;
        const wchar_t* line;
        RasterType type;
        std::vector<Rgb> entries; // empty: not checked
        std::vector<int> indexes; // per pixel, empty: not checked
        bool transparent;
    } cases[] = {
        {"Pad fills with black",
         L"reduce(Colors=8 Pad=true)",
         kRasterTypeRGB24,
         {{250, 10, 10}, {12, 248, 10}, {10, 250, 10}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {},
         false},
        {"PreserveBackground reserves entry 0 for the back colour alone",
         L"reduce(PreserveBackground=true)",
         kRasterTypeRGB24,
         {back, {250, 10, 10}, {12, 248, 10}},
         {1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 2, 2},
         false},
        {"NotBackColor stands in for PreserveBackground",
         L"reduce(NotBackColor=true)",
         kRasterTypeRGB24,
         {back, {250, 10, 10}, {12, 248, 10}},
         {1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 2, 2},
         false},
        {"one colour with a reserved entry holds only the back colour",
         L"reduce(Colors=1 PreserveBackground=true)",
         kRasterTypeRGB24,
         {back},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         false},
        {"UseAlpha on RGB-24 reserves entry 0 but maps against the whole palette",
         L"reduce(UseAlpha=true Colors=2)",
         kRasterTypeRGB24,
         {back, {12, 248, 10}}, // the one box's colour nearest its mean
         {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
         false},
        {"UseAlpha on RGBA-32: transparent pixels take the back entry",
         L"reduce(UseAlpha=true AlphaCutoff=127)",
         kRasterTypeRGBA32,
         {back, {250, 10, 10}, {12, 248, 10}, back}, // opaque back pixels were counted too
         {1, 0, 1, 0, 3, 0, 3, 0, 2, 0, 2, 0},
         true},
        {"BW gives black and white", L"reduce(BW=true)", kRasterTypeRGB24, {{0, 0, 0}, {255, 255, 255}}, {}, false},
    };
    for (const Case& c : cases) {
        // The pixels are copied for each case, because the alpha bytes written below must not
        // carry over into the next one.
        Bytes pixels = threeColours;
        // Even pixels get alpha 128 and stay opaque, odd ones get 127 and count as transparent, so
        // AlphaCutoff=127 includes the value itself. Pixels 4 and 5 share the back colour, yet 4
        // maps to the counted entry 3 and 5 to the reserved entry 0.
        if (c.type == kRasterTypeRGBA32)
            for (size_t p = 0; p < 12; ++p)
                pixels[4 * p + 3] = p % 2 ? 127 : 128; // every other pixel at the cut-off
        Raster* raster = NewRaster(12, 1, c.type, pixels);
        // The back colour is packed with red in the high byte, so (10, 250, 10) becomes 0x0AFA0A.
        raster->backColor = uint64_t{back.r} << 16 | uint64_t{back.g} << 8 | back.b;
        PipeObj* held = raster;
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << c.what;
        ObjectPtr owned(held);
        Raster& reduced = AsRaster(held);
        if (!c.entries.empty()) {
            std::vector<Rgb> entries = Entries(reduced);
            ASSERT_EQ(entries.size(), c.entries.size()) << c.what;
            for (size_t i = 0; i < entries.size(); ++i)
                EXPECT_EQ(Key(entries[i]), Key(c.entries[i])) << c.what << " entry " << i;
        }
        // An empty index list makes the loop run zero times, which is how a case skips this check.
        for (size_t x = 0; x < c.indexes.size(); ++x)
            EXPECT_EQ(reduced.pixelAddress(static_cast<int32_t>(x), 0)[0], c.indexes[x]) << c.what << " pixel " << x;
        // The flag is compared in both directions: it must be set when the source had transparent
        // pixels, and must stay clear for UseAlpha on RGB-24, where there is no alpha to read.
        EXPECT_EQ((reduced.flags & kPipeObjTransparentBack) != 0, c.transparent) << c.what;
    }
}

// Each layer has four pixels, so neither could supply six colours alone. Six entries without Pad
// therefore mean that the colours of both layers were counted together.
TEST_F(ReduceTest, EveryLayerSharesOnePaletteBuiltFromThemAll)
{
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 4, 1), kErrNone);
    PipeObj* held = media;
    // The media is owned before the command runs, and the layers are then read through the same
    // media pointer, so this test relies on reduce changing the layers in place.
    ObjectPtr owned(held);
    ASSERT_EQ(media->appendLayer(NewRaster(4, 1, kRasterTypeRGB24, PixelsOf({{{200, 0, 0}, 2}, {{0, 0, 200}, 2}}))),
              kErrNone);
    Bytes noise(4 * 4);
    Lcg random{5};
    for (uint8_t& b : noise)
        b = random.next();
    // The second layer has another raster type, so the shared palette must be built across RGB-24
    // and RGBA-32 alike.
    ASSERT_EQ(media->appendLayer(NewRaster(4, 1, kRasterTypeRGBA32, noise)), kErrNone);
    ASSERT_EQ(RunLine(&held, L"reduce(Colors=6 Dither=10)"), kErrNone);
    for (int i = 0; i < 2; ++i) {
        Raster& layer = AsRaster(media->layer(i));
        ASSERT_EQ(layer.rasterType, kRasterTypePal8) << i;
        EXPECT_EQ(layer.palette->count, 6) << i;
        // Six entries of three bytes make 18. The bytes are compared, not the pointers, so layers
        // may hold separate copies of the palette.
        EXPECT_EQ(std::memcmp(layer.palette->entries, AsRaster(media->layer(0)).palette->entries, 18), 0) << i;
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_LT(layer.pixelAddress(x, 0)[0], 6) << i;
    }
}

// The web palette has six levels per channel, 0x33 apart, which makes 6 * 6 * 6 = 216 entries. The
// first pixel is red 0xF0, green 0x70, blue 0x10; the nearest levels are 0xFF, 0x66 and 0x00.
TEST_F(ReduceTest, NetscapeGivesTheWebPaletteAndNoWarpPlainDistance)
{
    PipeObj* held = NewRaster(2, 1, kRasterTypeRGB24, {0x10, 0x70, 0xF0, 0, 0x00, 0x00, 0x00, 0});
    ASSERT_EQ(RunLine(&held, L"reduce(Netscape=true NoWarp=true)"), kErrNone);
    ObjectPtr owned(held);
    Raster& reduced = AsRaster(held);
    ASSERT_EQ(reduced.palette->count, 216);
    EXPECT_TRUE(reduced.palette->flags & kImagePalPlainDistance);
    const uint8_t* e = reduced.palette->entries + 3 * reduced.pixelAddress(0, 0)[0];
    EXPECT_EQ((Bytes{e[0], e[1], e[2]}), (Bytes{0xFF, 0x66, 0x00}));
}

// A palette without a cache answers every pixel by the exact search the reference makes.
TEST_F(ReduceTest, DitheringMatchesTheReference)
{
    constexpr int32_t kW = 17, kH = 6;
    Bytes pixels(static_cast<size_t>(kW) * kH * 4);
    Lcg random{3};
    // Alpha is fixed at 255, so transparency plays no part, and the generator does not advance for
    // those bytes.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = i % 4 == 3 ? 255 : random.next();
    // Black and white come first because the grey cases take just the first two entries, that is
    // the first 6 of these 18 bytes.
    const Bytes palette = {0, 0, 0, 255, 255, 255, 200, 40, 40, 40, 200, 40, 40, 40, 200, 128, 128, 128};
    struct Case {
        bool grey;
        int dither, top;
        bool plain;
        size_t entries;
    } cases[] = {
        {false, 10, 10, false, 6}, {false, 1, 10, false, 6}, {false, 5, 0, false, 6},
        {false, 4, 9, true, 6},    {true, 10, 10, false, 2}, {true, 3, 10, false, 2},
    };
    // The cases are gathered into one input, a line for each, so that the reference program is
    // started once. Its output lines must come in the same order, as they are matched by position.
    std::string input;
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        Raster* source = NewRaster(kW, kH, kRasterTypeRGBA32, pixels);
        Raster* target = nullptr;
        ASSERT_EQ(RasterNewFrom(&target, source, kW, kH, kRasterTypePal8), kErrNone);
        ImagePal* pal = nullptr;
        ASSERT_EQ(ImagePalCreate(&pal, static_cast<int>(c.entries)), kErrNone);
        std::memcpy(pal->entries, palette.data(), 3 * c.entries);
        if (c.plain)
            pal->flags |= kImagePalPlainDistance;
        // The palette that the new raster may already have is freed before its pointer is
        // overwritten.
        ImagePalFree(&target->palette);
        target->palette = pal;
        ReduceOptions options;
        options.grey = c.grey;
        options.dither = c.dither;
        options.ditherTop = c.top;
        ASSERT_EQ(DitherRasterToPalette(*target, *source, options), kErrNone);
        ours.push_back(Hex(RawPixels(*target)));
        // The fields are grey, dither, top, width, height, pixels in hex, palette in hex and plain
        // distance. The last must agree with the flag set on the palette above, or the two sides
        // would measure distance differently.
        input += std::string("reduce ") + (c.grey ? "1 " : "0 ") + std::to_string(c.dither) + " " +
                 std::to_string(c.top) + " " + std::to_string(kW) + " " + std::to_string(kH) + " " + Hex(pixels) + " " +
                 Hex(Bytes(palette.begin(), palette.begin() + 3 * static_cast<ptrdiff_t>(c.entries))) +
                 (c.plain ? " 1\n" : " 0\n");
        DeletePipeObj(source);
        DeletePipeObj(target);
    }
    int status = 0;
    std::string output = RunReference(CONVERT_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t n = 0; n < std::size(cases); ++n) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(ours[n], expected) << "case " << n;
    }
}

// Both a null object and a media without layers count as having no media. A refused raster must
// keep its type, and it still has to be deleted here.
TEST_F(ReduceTest, RefusalsGiveTheirCodes)
{
    PipeObj* nothing = nullptr;
    EXPECT_EQ(RunLine(&nothing, L"reduce()"), kErrNoMedia);
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 2, 2), kErrNone);
    PipeObj* empty = media;
    EXPECT_EQ(RunLine(&empty, L"reduce()"), kErrNoMedia);
    DeletePipeObj(empty);
    PipeObj* cmyk = NewRaster(2, 2, kRasterTypeCMYK32);
    EXPECT_EQ(RunLine(&cmyk, L"reduce()"), kErrMixedColorSpaces);
    EXPECT_EQ(AsRaster(cmyk).rasterType, kRasterTypeCMYK32);
    DeletePipeObj(cmyk);
    // The values lie just outside the limits where the other tests show the limit itself to work:
    // Colors=1 and Dither=10 are accepted, Colors=0 and Dither=11 are not.
    for (const wchar_t* line : {L"reduce(Colors=0)", L"reduce(Colors=257)", L"reduce(Dither=11)",
                                L"reduce(AlphaCutoff=-1)", L"reduce(DitherTop=-3)"}) {
        PipeObj* held = NewRaster(2, 2, kRasterTypeRGB24);
        EXPECT_EQ(RunLine(&held, line), kErrParameterBad) << std::string(line, line + std::wcslen(line));
        DeletePipeObj(held);
    }
    // A zero-sized raster still gets a (black) palette.
    PipeObj* none = NewRaster(0, 0, kRasterTypeRGB24);
    EXPECT_EQ(RunLine(&none, L"reduce(Dither=10)"), kErrNone);
    EXPECT_EQ(AsRaster(none).rasterType, kRasterTypePal8);
    DeletePipeObj(none);
}

// ---- palette files ----

Bytes Act(int colours, int countField, int transparency, size_t size)
{
    // The table takes 768 bytes, 256 entries of three. The loop bound lets a shorter file end
    // inside it: with 767 bytes, entry 255 would need byte 767 and is left out.
    Bytes out(size, 0);
    for (int i = 0; i < colours && 3 * static_cast<size_t>(i) + 2 < std::min<size_t>(size, 768); ++i) {
        out[3 * i] = static_cast<uint8_t>(i);
        out[3 * i + 1] = static_cast<uint8_t>(255 - i);
        out[3 * i + 2] = 7;
    }
    // Both trailing fields are stored high byte first, so 300 becomes 01 2C. A field is written
    // only if the file has room for both its bytes, which leaves the single extra byte of a
    // 769-byte file at zero.
    if (size >= 770) {
        out[768] = static_cast<uint8_t>(countField >> 8);
        out[769] = static_cast<uint8_t>(countField);
    }
    if (size >= 772) {
        out[770] = static_cast<uint8_t>(transparency >> 8);
        out[771] = static_cast<uint8_t>(transparency);
    }
    return out;
}

// Appends the low byte first, as RIFF sizes are stored: 1000 becomes E8 03 00 00.
void Put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> 8 * i));
}

// A RIFF palette; chunkSize and riffSize of -1 are the honest ones.
Bytes Riff(uint32_t count, size_t entriesWritten, int64_t chunkSize = -1, int64_t riffSize = -1,
           const Bytes& before = {})
{
    // The data starts with two fixed bytes and the count, low byte first. The count is independent
    // of the entries written, so a test can make them disagree. An honest chunk of 16 entries is 4
    // + 4 * 16 = 68 bytes.
    Bytes data = {0x00, 0x03, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    for (size_t i = 0; i < entriesWritten; ++i)
        data.insert(data.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 9, 0});
    Bytes body = {'P', 'A', 'L', ' '};
    body.insert(body.end(), before.begin(), before.end());
    body.insert(body.end(), {'d', 'a', 't', 'a'});
    Put32(body, static_cast<uint32_t>(chunkSize < 0 ? data.size() : static_cast<uint64_t>(chunkSize)));
    body.insert(body.end(), data.begin(), data.end());
    Bytes out = {'R', 'I', 'F', 'F'};
    // The form size covers what follows it, from the PAL tag on, and not the first eight bytes of
    // the file.
    Put32(out, static_cast<uint32_t>(riffSize < 0 ? body.size() : static_cast<uint64_t>(riffSize)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(PaletteFile, CountsAreCheckedAgainstTheFile)
{
    Bytes otherChunk = {'J', 'U', 'N', 'K'};
    // Six is an even size, so the chunk needs no RIFF padding byte and the data chunk follows at
    // once.
    Put32(otherChunk, 6);
    otherChunk.insert(otherChunk.end(), 6, 0xEE);
    Bytes noData = {'R', 'I', 'F', 'F'};
    Put32(noData, 4);
    noData.insert(noData.end(), {'P', 'A', 'L', ' '});
    Bytes lying = noData;
    lying[4] = 0xE8; // a form of 1000 bytes in a file of 12
    lying[5] = 0x03;
    Bytes riffCut = Riff(16, 16);
    // The sizes in the headers were written before the last byte is dropped, so they still promise
    // the full 16 entries.
    riffCut.resize(riffCut.size() - 1);
    // The codes keep three failures apart: a wrong form or count is a wrong type, bytes missing at
    // the end make the file too short, and a chunk of 67 bytes declaring 16 entries, which need
    // 68, is mangled.
    struct Case {
        const char* what;
        Bytes file;
        bool act;
        ErrorCode code;
        int count;
    } cases[] = {
        {"ACT of 768 bytes", Act(256, 0, 0, 768), true, kErrNone, 256},
        {"ACT of 772 bytes ending 00 10 FF FF", Act(16, 16, 0xFFFF, 772), true, kErrNone, 16},
        {"ACT with a transparency index", Act(16, 16, 5, 772), true, kErrFileTypeWrong, 0},
        {"ACT declaring 0 colours", Act(16, 0, 0xFFFF, 772), true, kErrFileTypeWrong, 0},
        {"ACT declaring 300 colours", Act(256, 300, 0xFFFF, 772), true, kErrNone, 256},
        {"ACT cut inside the table", Act(256, 0, 0, 767), true, kErrFileTypeWrong, 0},
        {"ACT with one byte past the table", Act(256, 0, 0, 769), true, kErrFileTypeWrong, 0},
        {"ACT with a count but no index", Act(16, 16, 0, 770), true, kErrFileTypeWrong, 0},
        {"empty ACT", {}, true, kErrFileTypeWrong, 0},
        {"RIFF of 16 entries", Riff(16, 16), false, kErrNone, 16},
        {"RIFF of 300 entries is cut to 256", Riff(300, 300), false, kErrNone, 256},
        {"RIFF with a chunk before the data", Riff(3, 3, -1, -1, otherChunk), false, kErrNone, 3},
        {"RIFF declaring 0 entries", Riff(0, 0), false, kErrFileTypeWrong, 0},
        {"RIFF data chunk shorter than its entries", Riff(16, 16, 4 * 16 + 3), false, kErrFileMangled, 0},
        {"RIFF ending inside the entries", riffCut, false, kErrFileTooShort, 0},
        {"RIFF without a data chunk", noData, false, kErrFileTypeWrong, 0},
        {"RIFF form claiming more than the file", lying, false, kErrFileTooShort, 0},
        {"not a RIFF", Bytes{'R', 'I', 'F', 'X', 4, 0, 0, 0, 'P', 'A', 'L', ' '}, false, kErrFileTypeWrong, 0},
        {"RIFF of another form", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, kErrFileTypeWrong,
         0},
        {"RIFF header cut", Bytes{'R', 'I', 'F', 'F', 4, 0}, false, kErrFileTooShort, 0},
    };
    for (const Case& c : cases) {
        PaletteMemorySource source(c.file);
        ImagePal* palette = nullptr;
        EXPECT_EQ(ReadPaletteFile(&palette, source, c.act), c.code) << c.what;
        // A null palette counts as 0 entries, so one field serves both success and failure.
        EXPECT_EQ(palette ? palette->count : 0, c.count) << c.what;
        if (palette && c.act) {
            // Entry 1 shows that the table is read from its first byte and in the right channel
            // order: Act writes 1, 255 - 1 and 7 there.
            EXPECT_EQ((Bytes{palette->entries[3], palette->entries[4], palette->entries[5]}), (Bytes{1, 254, 7}));
        }
        ImagePalFree(&palette);
    }
}

// Here the reader is chosen from the name alone. The capital .ACT must still be read as an ACT
// file, since its bytes do not begin with a RIFF tag.
TEST_F(ReduceTest, PaletteFilesAreReadThroughTheVirtualFileSystem)
{
    bmptest::WriteNative(Native("sixteen.ACT"), Act(16, 16, 0xFFFF, 772));
    bmptest::WriteNative(Native("indexed.act"), Act(16, 16, 3, 772));
    bmptest::WriteNative(Native("big.pal"), Riff(300, 300));
    struct Case {
        const wchar_t* line;
        int code;
        int count;
    } cases[] = {
        {L"reduce(Name=sixteen.ACT)", kErrNone, 16},
        {L"reduce(Name=indexed.act)", kErrFileTypeWrong, 0},
        {L"reduce(Name=big.pal)", kErrNone, 256},
        {L"reduce(Name=missing.pal)", kErrFileNotFound, 0},
        {L"reduce(Name=../outside.pal)", kErrDotDotInPath, 0},
        {L"reduce(Name=nowhere:/x.pal)", kErrUndefinedFileSystem, 0},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(3, 1, kRasterTypeRGB24, {1, 2, 3, 0, 4, 5, 6, 0, 200, 200, 200, 0});
        EXPECT_EQ(RunLine(&held, c.line), c.code) << std::string(c.line, c.line + std::wcslen(c.line));
        ObjectPtr owned(held);
        if (c.code == kErrNone)
            EXPECT_EQ(AsRaster(held).palette->count, c.count);
        else
            EXPECT_EQ(AsRaster(held).rasterType, kRasterTypeRGB24);
    }
}

} // namespace
