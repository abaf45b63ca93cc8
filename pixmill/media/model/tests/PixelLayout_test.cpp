/*
 * Drives layout strings through parsing and through FXF row walks, then checks the result against
 * bytes worked out by hand or against a second walk. External rows go into a raster by
 * nextWriteRow and come out by nextReadRow, so most tests feed rows in, look at raster pixels, and
 * write the rows back. A raster that init created goes away with close(1), while one passed in or
 * taken out of the FXF has to be disposed by the test. The later tests cover access by row number,
 * rows placed by the caller, and layouts that init must refuse although they parse.
 */
#include "pixmill/media/model/PixelLayout.h"

#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies one wide character to one char, which is enough for the ASCII layouts used in failure
// messages. The text must not be null, so the test with a null layout checks for that before
// calling.
std::string Narrow(const wchar_t* text) { return std::string(text, text + std::wcslen(text)); }

TEST(PixelLayout, LayoutsGiveTheirRasterTypes)
{
    struct Case {
        const wchar_t* layout;
        RasterType type;
        int bits;
        bool little;
    };
    // The bits column is the distance from one pixel to the next, not the sum of the colour
    // widths. Skipped bits count, so b8g8r8o8 has 32 bits yet still gives RGB24. A comma rounds up
    // to a whole byte: b5g5r5 goes from 15 to 16, and in r3,+g2 red ends at 3, the comma moves on
    // to 8, and green ends at 10.
    const Case cases[] = {
        {L"b5g5r5,<", kRasterTypeRGB15, 16, true},   {L"b5g6r5,<", kRasterTypeRGB16, 16, true},
        {L"b8g8r8", kRasterTypeRGB24, 24, false},    {L"B8 G8 R8 A8", kRasterTypeRGBA32, 32, false},
        {L"b8g8r8o8", kRasterTypeRGB24, 32, false},  {L"w1", kRasterTypePal8, 1, false},
        {L"w8", kRasterTypeGray8, 8, false},         {L"W-8", kRasterTypeGray8, 8, false},
        {L"p4", kRasterTypePal8, 4, false},          {L"p8", kRasterTypePal8, 8, false},
        {L"c8m8y8k8", kRasterTypeCMYK32, 32, false}, {L"k8y8m8c8a8", kRasterTypeCMYKA40, 40, false},
        {L"a1r5g5b5", kRasterTypeRGBA16, 16, false}, {L"b6g6r6", kRasterTypeRGB18, 18, false},
        {L"/r8g8b8", kRasterTypeRGB24, 24, false},   {L">r5g5b5,", kRasterTypeRGB15, 16, false},
        {L"r3,+g2", kRasterTypeRGB24, 10, false},    {L"b5r5g7a8", kRasterTypeRGBA32, 25, false},
    };
    for (const Case& c : cases) {
        PixelLayout layout{};
        ASSERT_EQ(PixelLayoutParse(c.layout, &layout), kErrNone) << Narrow(c.layout);
        EXPECT_EQ(layout.rasterType, c.type) << Narrow(c.layout);
        EXPECT_EQ(layout.bits, c.bits) << Narrow(c.layout);
        EXPECT_EQ(layout.littleEndian != 0, c.little) << Narrow(c.layout);
        // The shortcut that returns only the type has to agree with the full parse for the same
        // string.
        int type = 0;
        EXPECT_EQ(PixelLayoutRasterType(c.layout, &type), kErrNone);
        EXPECT_EQ(type, c.type);
    }

    PixelLayout inverted{};
    // The o2 skips two bits, so red starts at offset 2. The minus sign sets the channel's
    // inversion mask to 0xFF. Two skipped bits plus five of red make 7, and the comma rounds that
    // up to 8.
    ASSERT_EQ(PixelLayoutParse(L"o2r-5,>", &inverted), kErrNone);
    EXPECT_EQ(inverted.offsets[kLayoutSlotRed], 2);
    EXPECT_EQ(inverted.widths[kLayoutSlotRed], 5);
    EXPECT_EQ(inverted.inverted[kLayoutSlotRed], 0xFF);
    EXPECT_EQ(inverted.bits, 8);
}

TEST(PixelLayout, UnsupportedLayoutsAreRefused)
{
    // Besides unknown letters, the list holds the edge cases: empty and null strings, a channel
    // without a width, skipped bits with no channel, an index or gray channel mixed with colour
    // ones, and very large widths.
    const wchar_t* bad[] = {L"h8",  L"l8",      L"s8",   L"v8",   L"b5g7r5", L"",         L"o8",  L"b",
                            L"b8x", L"r8g8b8?", L"p8r8", L"w8g8", L"b9999",  L"b200g200", nullptr};
    for (const wchar_t* layout : bad) {
        // The odd start value shows that a refused layout leaves the caller's output untouched; a
        // zero could be mistaken for a written result.
        int type = -7;
        EXPECT_EQ(PixelLayoutRasterType(layout, &type), kErrParameterBad) << (layout ? Narrow(layout) : "null");
        EXPECT_EQ(type, -7);
    }
}

// Builds a raster from external rows through nextWriteRow.
Raster* ReadRows(const wchar_t* layout, int width, int height, const std::vector<Bytes>& rows, int flags = 0)
{
    FXF fxf;
    EXPECT_EQ(fxf.init(layout, nullptr, width, height, 0, kFXFCreateRaster | flags), kErrNone) << Narrow(layout);
    uint8_t* row = nullptr;
    size_t next = 0;
    int result;
    while ((result = fxf.nextWriteRow(&row)) != 0) {
        // Only 1 means that a row is waiting to be filled. Between planes the walk returns another
        // nonzero value, and taking a source row then would shift the rows that follow.
        if (result != 1)
            continue;
        EXPECT_LT(next, rows.size());
        // EXPECT_LT only records a failure and carries on, so the checked at() is what stops a
        // walk that asks for more rows than were given.
        Bytes copy = rows.at(next++);
        std::memcpy(row, copy.data(), copy.size());
    }
    EXPECT_EQ(next, rows.size());
    // The raster is taken out of the FXF before close, which leaves it with the caller, who must
    // pass it to Dispose.
    Raster* raster = fxf.raster;
    fxf.raster = nullptr;
    fxf.close(0);
    return raster;
}

std::vector<Bytes> WriteRows(const wchar_t* layout, Raster* raster, int flags = 0)
{
    // Size arguments of 0 are fine here because the raster passed in supplies the width and
    // height. The FXF merely borrows that raster, and close(0) leaves it alive. Each row is copied
    // out at once, since the comparison happens after the walk has moved on.
    FXF fxf;
    EXPECT_EQ(fxf.init(layout, raster, 0, 0, 0, flags), kErrNone) << Narrow(layout);
    std::vector<Bytes> rows;
    int result;
    while ((result = fxf.nextReadRow()) != 0)
        if (result == 1)
            rows.emplace_back(fxf.externalRow, fxf.externalRow + fxf.rowBytes);
    fxf.close(0);
    return rows;
}

void Dispose(Raster* raster)
{
    // The dispose call takes the address of a PipeObj pointer, so it clears just this local copy.
    // The caller's Raster pointer keeps its old value and must not be used afterwards.
    PipeObj* object = raster;
    PipeObjDisposeAndClear(&object);
}

// Random rows of the layout, with the bits no pixel uses left 0 so that they survive.
std::vector<Bytes> RandomRows(int width, int height, int bitsPerPixel, std::mt19937& random, Bytes pattern = {})
{
    if (bitsPerPixel < 0) {
        // Bit planes of an index row, each a whole number of bytes.
        std::vector<Bytes> plane = RandomRows(width, height * -bitsPerPixel, 1, random);
        std::vector<Bytes> rows(static_cast<size_t>(height));
        for (size_t i = 0; i < plane.size(); ++i)
            rows[i / static_cast<size_t>(-bitsPerPixel)].insert(rows[i / static_cast<size_t>(-bitsPerPixel)].end(),
                                                                plane[i].begin(), plane[i].end());
        return rows;
    }
    size_t rowBytes = (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
    std::vector<Bytes> rows(static_cast<size_t>(height), Bytes(rowBytes));
    for (Bytes& row : rows) {
        // The pattern restarts with each row and repeats along it, so its length should match the
        // bytes of one pixel. For a 16-bit pixel, {0xFF, 0x7F} clears the top bit of each second
        // byte.
        for (size_t i = 0; i < rowBytes; ++i)
            row[i] = static_cast<uint8_t>(random()) & (pattern.empty() ? 0xFF : pattern[i % pattern.size()]);
        // Pixels fill a byte from its high end, so the tail to clear is at the low end. Ten
        // one-bit pixels use 2 bits of the second byte, and 0xFF << 6 cut to a byte is 0xC0, which
        // keeps those two.
        int usedBits = width * bitsPerPixel % 8;
        if (usedBits)
            row.back() &= static_cast<uint8_t>(0xFF << (8 - usedBits));
    }
    return rows;
}

TEST(PixelLayout, RowsSurviveUnpackAndRepackBitForBit)
{
    struct Case {
        const wchar_t* layout;
        int bitsPerPixel; // negative: that many bit planes
        Bytes mask;       // per external byte, repeating; empty: every bit is used
    };
    // A mask is needed where the pixel has bits that no channel covers. The spare bit of a 5-5-5
    // word lies in the second byte when the word is little-endian and in the first when it is
    // big-endian, hence the two mirrored masks. The o8 byte is masked to 0 because its content is
    // not expected to come back.
    const Case cases[] = {
        {L"b5g5r5,<", 16, {0xFF, 0x7F}},
        {L">r5g5b5,", 16, {0x7F, 0xFF}},
        {L"b5g6r5,", 16, {}},
        {L"a1r5g5b5,", 16, {}},
        {L"w1", 1, {}},
        {L"w-1", 1, {}},
        {L"w2", 2, {}},
        {L"p4", 4, {}},
        {L"w-8", 8, {}},
        {L"/r8g8b8", 24, {}},
        {L"/a8r8g8b8", 32, {}},
        {L"b8g8r8", 24, {}},
        {L"r8g8b8", 24, {}},
        {L"b8g8r8a8", 32, {}},
        {L"a8r8g8b8", 32, {}},
        {L"b8g8r8o8", 32, {0xFF, 0xFF, 0xFF, 0x00}},
        {L"c8m8y8k8", 32, {}},
        {L"k8y8m8c8a8", 40, {}},
        {L"/p4", -4, {}},
        {L"/w-2", -2, {}},
    };
    // A fixed seed makes a failing row the same on the next run.
    std::mt19937 random(11);
    for (const Case& c : cases) {
        // With one-bit pixels these widths leave 1, 7, 2 and 1 used bits in the last byte, and 10
        // and 33 also cross byte boundaries, so partial tails are tested in short and long rows.
        for (int width : {1, 7, 10, 33}) {
            std::vector<Bytes> rows = RandomRows(width, 5, c.bitsPerPixel, random, c.mask);
            Raster* raster = ReadRows(c.layout, width, 5, rows);
            ASSERT_NE(raster, nullptr) << Narrow(c.layout);
            EXPECT_EQ(WriteRows(c.layout, raster), rows) << Narrow(c.layout) << " width " << width;
            Dispose(raster);
        }
    }
}

TEST(PixelLayout, ChannelsLandInTheRasterPixel)
{
    // Planes red, green, blue of a two-pixel row.
    std::vector<Bytes> planar = {{0x10, 0x11, 0x20, 0x21, 0x30, 0x31}};
    Raster* rgb = ReadRows(L"/r8g8b8", 2, 1, planar);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->rasterType, kRasterTypeRGB24);
    const uint8_t* p = rgb->pixelAddress(0, 0);
    // An RGB24 raster pixel takes four bytes, blue, green, red and one that this test leaves out,
    // so the second pixel starts at p[4]. Its bytes 0x31, 0x21, 0x11 are the second byte of each
    // plane, in reverse plane order.
    EXPECT_EQ((Bytes{p[0], p[1], p[2], p[4], p[5], p[6]}), (Bytes{0x30, 0x20, 0x10, 0x31, 0x21, 0x11}));
    Dispose(rgb);

    Raster* argb = ReadRows(L"a8r8g8b8", 1, 1, {{0x40, 0x10, 0x20, 0x30}});
    ASSERT_NE(argb, nullptr);
    p = argb->pixelAddress(0, 0);
    EXPECT_EQ((Bytes{p[0], p[1], p[2], p[3]}), (Bytes{0x30, 0x20, 0x10, 0x40}));
    Dispose(argb);

    Raster* cmyk = ReadRows(L"c8m8y8k8", 1, 1, {{0xC1, 0x3A, 0x77, 0x0B}});
    ASSERT_NE(cmyk, nullptr);
    p = cmyk->pixelAddress(0, 0);
    // The raster keeps the inks in the reverse of this layout's order: black first and cyan last.
    EXPECT_EQ((Bytes{p[0], p[1], p[2], p[3]}), (Bytes{0x0B, 0x77, 0x3A, 0xC1}));
    Dispose(cmyk);

    // A big-endian 15-bit word becomes the raster's little-endian word.
    Raster* words = ReadRows(L">r5g5b5,", 1, 1, {{0x12, 0x34}});
    ASSERT_NE(words, nullptr);
    p = words->pixelAddress(0, 0);
    EXPECT_EQ((Bytes{p[0], p[1]}), (Bytes{0x34, 0x12}));
    Dispose(words);

    // Red at bit 1 and blue at bit 11: red and blue trade places.
    Raster* swapped = ReadRows(L"o1r5g5b5", 1, 1, {{0x7C, 0x21}});
    ASSERT_NE(swapped, nullptr);
    EXPECT_EQ(swapped->rasterType, kRasterTypeRGB15);
    p = swapped->pixelAddress(0, 0);
    // Below its top bit, 0x7C21 holds the five-bit fields 31, 1, 1. In 0x043F they read 1, 1, 31:
    // the outer two have changed places and the middle one has stayed.
    EXPECT_EQ(p[0] | p[1] << 8, 0x043F);
    Dispose(swapped);

    Raster* nibbles = ReadRows(L"p4", 3, 1, {{0xA5, 0xF0}});
    ASSERT_NE(nibbles, nullptr);
    // The high nibble is the left pixel, so 0xA5 gives 0x0A and then 0x05. The third pixel is the
    // high half of 0xF0, and the low half is only row padding. In the raster each index has a byte
    // of its own.
    EXPECT_EQ((Bytes{*nibbles->pixelAddress(0, 0), *nibbles->pixelAddress(1, 0), *nibbles->pixelAddress(2, 0)}),
              (Bytes{0x0A, 0x05, 0x0F}));
    Dispose(nibbles);

    // Bit planes, least significant index bit first.
    Raster* planes = ReadRows(L"/p2", 2, 1, {{0x80, 0xC0}});
    ASSERT_NE(planes, nullptr);
    // The first plane byte 0x80 gives the pixels bits 1 and 0, the second byte 0xC0 gives them 1
    // and 1. With the first plane worth 1 and the second worth 2, the indexes are 1 + 2 = 3 and 0
    // + 2 = 2.
    EXPECT_EQ((Bytes{*planes->pixelAddress(0, 0), *planes->pixelAddress(1, 0)}), (Bytes{3, 2}));
    Dispose(planes);
}

TEST(PixelLayout, PlanePerPassLayoutsRunTheRowsOncePerPlane)
{
    // Whole red plane, then green, then blue, each two rows of two pixels.
    const std::vector<Bytes> planes = {{0x10, 0x11}, {0x12, 0x13}, {0x20, 0x21},
                                       {0x22, 0x23}, {0x30, 0x31}, {0x32, 0x33}};
    FXF reading;
    ASSERT_EQ(reading.init(L"!r8g8b8", nullptr, 2, 2, 0, kFXFCreateRaster), kErrNone);
    // In this mode an external row holds one channel only: two pixels of 8 bits, not the six bytes
    // of a full pixel row.
    EXPECT_EQ(reading.rowBytes, 2);
    std::vector<int> results;
    size_t next = 0;
    uint8_t* row = nullptr;
    int result;
    while ((result = reading.nextWriteRow(&row)) != 0) {
        results.push_back(result);
        if (result == 1)
            std::memcpy(row, planes.at(next++).data(), 2);
    }
    // The 255 appears between planes, not after the last one, so three planes give two of them and
    // the walk then ends with 0. A caller that stops at the first value other than 1 would get the
    // red plane alone.
    EXPECT_EQ(results, (std::vector<int>{1, 1, 255, 1, 1, 255, 1, 1}));
    const uint8_t* p = reading.raster->pixelAddress(1, 1);
    // The last pixel needs the final row of all three planes, so this also shows that the row
    // filled just before the walk returned 0 was still converted.
    EXPECT_EQ((Bytes{p[0], p[1], p[2]}), (Bytes{0x33, 0x23, 0x13}));
    std::vector<Bytes> written = WriteRows(L"!r8g8b8", reading.raster);
    EXPECT_EQ(written, planes);
    reading.close(1);
}

TEST(PixelLayout, ConvertersAreChosenOnlyWhereTheBytesDiffer)
{
    struct Case {
        const wchar_t* layout;
        RasterType rasterType;
        bool reads, writes;
    };
    // Reading and writing are listed apart because they can differ. b8g8r8 packs three bytes
    // against the raster's four, so it converts both ways, while b8g8r8o8 already has the raster's
    // pixel size and is written without a converter but read with one. One-bit pixels must be
    // spread into bytes and packed again.
    const Case cases[] = {
        {L"b5g5r5,<", kRasterTypeRGB15, false, false}, {L"b5g6r5,<", kRasterTypeRGB16, false, false},
        {L"b8g8r8", kRasterTypeRGB24, true, true},     {L"b8g8r8a8", kRasterTypeRGBA32, false, false},
        {L"b8g8r8o8", kRasterTypeRGB24, true, false},  {L"w8", kRasterTypeGray8, false, false},
        {L"w1", kRasterTypePal8, true, true},
    };
    for (const Case& c : cases) {
        FXF reading;
        ASSERT_EQ(reading.init(c.layout, nullptr, 4, 2, 0, kFXFCreateRaster), kErrNone);
        EXPECT_EQ(reading.convert != nullptr, c.reads) << Narrow(c.layout);
        // The separate row buffer goes together with the converter here. Without one, the caller
        // fills the raster's own row and needs no space in between.
        EXPECT_EQ(reading.rowBuffer != nullptr, c.reads) << Narrow(c.layout);
        FXF writing;
        ASSERT_EQ(writing.init(c.layout, reading.raster, 0, 0, 0, 0), kErrNone);
        EXPECT_EQ(writing.convert != nullptr, c.writes) << Narrow(c.layout);
        // The writer borrows the reader's raster, so it is closed first, and even close(1) must
        // leave that raster alone. The reader created it, and its own close(1) deletes it and
        // clears the pointer.
        writing.close(1);
        EXPECT_NE(writing.raster, nullptr) << "a borrowed raster is never deleted";
        reading.close(1);
        EXPECT_EQ(reading.raster, nullptr);
    }
}

TEST(PixelLayout, OneBitRowsPackEightPixelsPerByte)
{
    Raster* raster = nullptr;
    ASSERT_EQ(RasterCreate(&raster, 10, 1, kRasterTypePal8), kErrNone);
    const uint8_t indexes[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
    std::memcpy(raster->pixelAddress(0, 0), indexes, 10);
    std::vector<Bytes> plain = WriteRows(L"w1", raster);
    ASSERT_EQ(plain.size(), 1u);
    // The first eight indexes read 1011 0001, which is 0xB1. The remaining 1, 0 go to the top of
    // the second byte and give 0x80.
    EXPECT_EQ(plain[0], (Bytes{0xB1, 0x80}));
    std::vector<Bytes> inverted = WriteRows(L"w-1", raster);
    ASSERT_EQ(inverted.size(), 1u);
    // Only pixel bits are inverted. The second byte turns 10 into 01 at its top, giving 0x40, and
    // its six padding bits stay 0 instead of becoming 1.
    EXPECT_EQ(inverted[0], (Bytes{0x4E, 0x40}));
    Dispose(raster);
}

TEST(PixelLayout, BottomUpWalkGivesTheLastRowFirst)
{
    Raster* raster = ReadRows(L"w8", 2, 3, {{1, 1}, {2, 2}, {3, 3}}, kFXFBottomUp);
    ASSERT_NE(raster, nullptr);
    // Raster row 0 is the top one, so the first external row of a bottom-up walk lands in row 2 of
    // 3.
    EXPECT_EQ(*raster->pixelAddress(0, 2), 1);
    EXPECT_EQ(*raster->pixelAddress(0, 0), 3);
    std::vector<Bytes> rows = WriteRows(L"w8", raster, kFXFBottomUp);
    EXPECT_EQ(rows, (std::vector<Bytes>{{1, 1}, {2, 2}, {3, 3}}));
    // Without the flag the same raster is walked from the top, so the row that was supplied last
    // comes out first.
    EXPECT_EQ(WriteRows(L"w8", raster).front(), (Bytes{3, 3}));
    Dispose(raster);
}

TEST(PixelLayout, EveryPlaneOfABottomUpWalkStartsAtTheLastRow)
{
    // Red rows 1, 2 then green rows 3, 4 then blue rows 5, 6, each plane from the bottom.
    Raster* raster = ReadRows(L"!r8g8b8", 1, 2, {{1}, {2}, {3}, {4}, {5}, {6}}, kFXFBottomUp);
    ASSERT_NE(raster, nullptr);
    const uint8_t* bottom = raster->pixelAddress(0, 1);
    const uint8_t* top = raster->pixelAddress(0, 0);
    // Indexes 2, 1, 0 pick red, green and blue. The bottom raster row holds the first row of each
    // plane: 1, 3 and 5.
    EXPECT_EQ((Bytes{bottom[2], bottom[1], bottom[0]}), (Bytes{1, 3, 5}));
    EXPECT_EQ((Bytes{top[2], top[1], top[0]}), (Bytes{2, 4, 6}));
    EXPECT_EQ(WriteRows(L"!r8g8b8", raster, kFXFBottomUp), (std::vector<Bytes>{{1}, {2}, {3}, {4}, {5}, {6}}));
    Dispose(raster);
}

TEST(PixelLayout, RowsPackedOutOfOrderEqualTheWalksRows)
{
    struct Case {
        const wchar_t* layout;
        RasterType type;
        int width;
        bool packs;
    };
    const Case cases[] = {
        {L"b8g8r8", kRasterTypeRGB24, 37, true},     {L"r8g8b8", kRasterTypeRGB24, 5, true},
        {L"b8g8r8a8", kRasterTypeRGBA32, 9, true},   {L"w8", kRasterTypeGray8, 7, true},
        {L"b8g8r8o8", kRasterTypeRGB24, 6, true},    {L"b5g6r5,<", kRasterTypeRGB16, 4, true},
        {L"r8g8b8", kRasterTypeRGBA32, 5, true},     {L"!r8g8b8", kRasterTypeRGB24, 3, false},
        {L"/r8g8b8", kRasterTypeRGB24, 3, false},    {L"p4", kRasterTypePal8, 9, false},
        {L"c8m8y8k8", kRasterTypeCMYKA40, 3, false},
    };
    std::mt19937 random(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.layout));
        Raster* raster = nullptr;
        ASSERT_EQ(RasterCreate(&raster, c.width, 4, c.type), kErrNone);
        // Whole raster rows are filled, including bytes that no channel uses, so the row packer
        // and the walk have to treat those bytes alike as well.
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t i = 0; i < raster->rowBytes; ++i)
                raster->pixelAddress(0, y)[i] = static_cast<uint8_t>(random());
        std::vector<Bytes> walked = WriteRows(c.layout, raster, kFXFBottomUp);
        FXF fxf;
        ASSERT_EQ(fxf.init(c.layout, raster, 0, 0, 0, kFXFBottomUp), kErrNone);
        EXPECT_EQ(fxf.packsRows(), c.packs);
        Bytes out(static_cast<size_t>(fxf.rowBytes));
        if (c.packs) {
            for (int32_t row : {1, 3, 0, 2}) {
                // The filler makes a byte that packRow fails to write show up as a difference,
                // instead of passing because of what the previous row left there.
                std::fill(out.begin(), out.end(), 0xEE);
                ASSERT_TRUE(fxf.packRow(row, out.data()));
                // packRow counts from the top of the raster even though this FXF was set up
                // bottom-up, while the walk started at row 3. Row 1 is therefore walked[2].
                EXPECT_EQ(out, walked.at(static_cast<size_t>(3 - row))) << row;
            }
            // The walk itself is untouched: it still starts at the bottom row.
            ASSERT_EQ(fxf.nextReadRow(), 1);
            EXPECT_EQ(Bytes(fxf.externalRow, fxf.externalRow + fxf.rowBytes), walked.front());
        }
        // The raster has rows 0 to 3, so 4 and -1 lie just outside. These two checks also run for
        // layouts that cannot pack single rows.
        EXPECT_FALSE(fxf.packRow(4, out.data()));
        EXPECT_FALSE(fxf.packRow(-1, out.data()));
        fxf.close(0);
        Dispose(raster);
    }
}

TEST(PixelLayout, RowsUnpackedOutOfOrderEqualTheWalksRaster)
{
    struct Case {
        const wchar_t* layout;
        int bitsPerPixel;
        bool unpacks;
    };
    const Case cases[] = {
        {L"b8g8r8", 24, true},   {L"r8g8b8", 24, true},   {L"b8g8r8a8", 32, true},
        {L"w8", 8, true},        {L"p4", 4, false},       {L"!r8g8b8", 24, false},
        {L"/r8g8b8", 24, false}, {L"b5g5r5,<", 16, true}, {L"c8m8y8k8", 32, false},
    };
    std::mt19937 random(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.layout));
        for (int flags : {0, static_cast<int>(kFXFBottomUp)}) {
            const int width = 7, height = 4;
            FXF fxf;
            ASSERT_EQ(fxf.init(c.layout, nullptr, width, height, 0, kFXFCreateRaster | flags), kErrNone);
            EXPECT_EQ(fxf.unpacksRows(), c.unpacks);
            if (c.unpacks) {
                // No mask is needed, even for the spare bit of b5g5r5: the check compares two
                // rasters made from the same rows, not rows written back.
                std::vector<Bytes> rows = RandomRows(width, height, c.bitsPerPixel, random);
                Raster* walked = ReadRows(c.layout, width, height, rows, flags);
                ASSERT_NE(walked, nullptr);
                // File row i is region row i, or height - 1 - i for a bottom-up file.
                for (int i : {2, 0, 3, 1})
                    ASSERT_TRUE(fxf.unpackRow(flags ? height - 1 - i : i, rows[static_cast<size_t>(i)].data()));
                EXPECT_FALSE(fxf.unpackRow(height, rows[0].data()));
                // Whole raster rows are compared, so a byte that only one of the two ways sets
                // would be noticed too.
                for (int32_t y = 0; y < height; ++y)
                    EXPECT_EQ(Bytes(fxf.raster->pixelAddress(0, y), fxf.raster->pixelAddress(0, y) + walked->rowBytes),
                              Bytes(walked->pixelAddress(0, y), walked->pixelAddress(0, y) + walked->rowBytes))
                        << y;
                Dispose(walked);
            }
            fxf.close(1);
        }
    }
}

TEST(PixelLayout, WritingConvertsARasterOfAnotherType)
{
    Raster* raster = nullptr;
    ASSERT_EQ(RasterCreate(&raster, 2, 1, kRasterTypeRGBA32), kErrNone);
    const uint8_t pixels[8] = {0x30, 0x20, 0x10, 0xFF, 0x03, 0x02, 0x01, 0x80};
    std::memcpy(raster->pixelAddress(0, 0), pixels, 8);
    std::vector<Bytes> rows = WriteRows(L"r8g8b8", raster);
    ASSERT_EQ(rows.size(), 1u);
    // The alpha values 0xFF and 0x80 are dropped without scaling the colours: the half-transparent
    // pixel still gives 1, 2, 3.
    EXPECT_EQ(rows[0], (Bytes{0x10, 0x20, 0x30, 0x01, 0x02, 0x03}));
    Dispose(raster);
}

TEST(PixelLayout, CallerSuppliedRowsAreReadInPlace)
{
    Bytes rows = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE}; // two 3-byte rows, one gap byte after each
    FXF fxf;
    ASSERT_EQ(fxf.init(L"w8", nullptr, 3, 2, 0, kFXFCreateRaster | kFXFCallerRows), kErrNone);
    EXPECT_EQ(fxf.rowBuffer, nullptr);
    FXFInfo info{};
    // The info is fetched first so that setInfo hands back the other fields as they were and
    // changes just the row pointer and the gap.
    fxf.getInfo(&info);
    info.row = rows.data();
    info.gap = 1;
    fxf.setInfo(&info);
    uint8_t* row = nullptr;
    EXPECT_EQ(fxf.nextWriteRow(&row), 1);
    EXPECT_EQ(row, rows.data());
    EXPECT_EQ(fxf.nextWriteRow(&row), 1);
    // The step is the 3 bytes of the row plus the gap of 1, which skips the 0xEE filler.
    EXPECT_EQ(row, rows.data() + 4);
    EXPECT_EQ(fxf.nextWriteRow(&row), 0);
    // Although w8 needs no converter, the caller's rows still end up in the raster's own memory.
    EXPECT_EQ(*fxf.raster->pixelAddress(2, 1), 6);
    fxf.close(1);
}

TEST(PixelLayout, ExtraOnlyBufferNeverTakesARow)
{
    Raster* raster = nullptr;
    ASSERT_EQ(RasterCreate(&raster, 64, 2, kRasterTypeRGB24), kErrNone);
    FXF fxf;
    ASSERT_EQ(fxf.init(L"r8g8b8", raster, 0, 0, 16, kFXFExtraOnly), kErrNone);
    // The 16 extra bytes begin where the buffer begins, so no room for a row lies ahead of them.
    // One row here takes 64 * 3 = 192 bytes, which would run far beyond that area.
    EXPECT_EQ(fxf.extra, fxf.rowBuffer);
    EXPECT_EQ(fxf.nextReadRow(), 0) << "no row to convert into";
    Bytes row(static_cast<size_t>(fxf.rowBytes));
    fxf.externalRow = row.data();
    // The 0 returned before did not use up the walk. Once the caller sets a row, the same FXF goes
    // on and converts into it.
    EXPECT_EQ(fxf.nextReadRow(), 1);
    EXPECT_EQ(fxf.externalRow, row.data());
    fxf.close(0);
    Dispose(raster);
}

// The byte-wise colour converters step a whole number of bytes per pixel; a layout whose
// channels or pixel are off byte boundaries parses, but no converter is set up for it (it
// walked past the row: the first and the last three are fuzz findings through the FXF suite).
TEST(PixelLayout, InitRefusesByteWiseLayoutsOffWholeBytes)
{
    const wchar_t* offBytes[] = {L"b5g0000000r0000000000000",
                                 L"r3,+g2",
                                 L"b5r5g7a8",
                                 L"b8g8r8a1",
                                 L"c8m8y8k4",
                                 L"/r8g8b4",
                                 L"a0!",
                                 L"w100w0",
                                 L"B2B000K0,O000!"};
    Raster* raster = nullptr;
    ASSERT_EQ(RasterCreate(&raster, 37, 2, kRasterTypeRGBA32), kErrNone);
    for (const wchar_t* layout : offBytes) {
        FXF reading;
        EXPECT_EQ(reading.init(layout, nullptr, 37, 1, 0, kFXFCreateRaster), kErrParameterBad) << Narrow(layout);
        // A refused init must not leave a raster behind, which is why this loop never calls close.
        EXPECT_EQ(reading.raster, nullptr);
        FXF writing;
        EXPECT_EQ(writing.init(layout, raster, 0, 0, 0, 0), kErrParameterBad) << Narrow(layout);
    }
    // Whole bytes are what counts, not 8-bit channels: b16g16r16 is accepted as well.
    const wchar_t* onBytes[] = {L"b8g8r8", L"r8g8b8a8", L"b16g16r16", L"b8g8r8o8", L"c8m8y8k8", L"/r8g8b8"};
    for (const wchar_t* layout : onBytes) {
        FXF reading;
        EXPECT_EQ(reading.init(layout, nullptr, 37, 1, 0, kFXFCreateRaster), kErrNone) << Narrow(layout);
        reading.close(1);
    }
    Dispose(raster);
}

TEST(PixelLayout, InitRefusesClashingFlags)
{
    FXF fxf;
    // The 16 extra bytes are what clashes here. Creating a raster with caller rows and no extra
    // bytes succeeds in CallerSuppliedRowsAreReadInPlace.
    EXPECT_EQ(fxf.init(L"w8", nullptr, 4, 4, 16, kFXFCreateRaster | kFXFCallerRows), kErrParameterBad);
    Raster* raster = nullptr;
    ASSERT_EQ(RasterCreate(&raster, 2, 2, kRasterTypeGray8), kErrNone);
    EXPECT_EQ(fxf.init(L"w8", raster, 0, 0, 0, kFXFCreateRaster), kErrParameterBad);
    EXPECT_EQ(fxf.init(L"h8", raster, 0, 0, 0, 0), kErrParameterBad);
    Dispose(raster);

    // The same FXF is used again after three refusals, so a failed init must leave it fit for
    // another try.
    ASSERT_EQ(fxf.init(L"p8", nullptr, 4, 4, 32, kFXFCreateRaster | kFXFBlackPalette), kErrNone);
    ASSERT_NE(fxf.raster->palette, nullptr);
    EXPECT_EQ(fxf.raster->palette->count, 256);
    EXPECT_EQ(fxf.raster->palette->transparentIndex, -1);
    ASSERT_NE(fxf.extra, nullptr);
    // Writes the last of the 32 bytes asked for, which a memory checker would report if the area
    // were shorter.
    fxf.extra[31] = 1; // the extra area is the caller's
    fxf.close(1);
}

TEST(PixelLayout, BitsForColoursPicksTheSmallestAllowedDepth)
{
    // The second argument restricts the depths that may be chosen. Three colours fit in 2 bits
    // when it is 0, but the answer moves up to 4 when it is 0x88. 300 colours would need 9 bits,
    // and the result is then 0.
    EXPECT_EQ(FXFBitsForColors(256, 0), 8);
    EXPECT_EQ(FXFBitsForColors(3, 0), 2);
    EXPECT_EQ(FXFBitsForColors(3, 0x88), 4);
    EXPECT_EQ(FXFBitsForColors(300, 0), 0);
}

} // namespace

namespace {

// Layouts the parser accepts but no converter walks at their pace: the word converters
// step 16 bits a pixel, the index converters the layout's bits, the byte-wise ones read a
// byte for every colour channel, and without a converter the caller's row is the raster's
// own. The first five stepped past the rows a caller places (the FXF suite fuzzer found
// such layouts); the others filled the raster with bits out of step. All are refused both
// ways.
TEST(PixelLayout, InitRefusesLayoutsWalkedAtAnotherPace)
{
    const wchar_t* refused[] = {
        L"!b5g5r5",       // 16-bit words walked over planes of 5 bits
        L"b5g5r5",        // 15-bit pixels walked as 16-bit words
        L",w1!w1!",       // two bits a pixel walked over a plane of one
        L"!w-4o4",        // bytes walked over a plane of nibbles
        L"b8g0r00g0r000", // channels of no bits that name a byte past a one-byte pixel
        L"/b5g5r5,",      // words in planes
        L"!b5g6r5,<",     // planes of words copied as words
        L"b5g5r5<",       // 15-bit pixels copied as words
        L"o1r5g5b5o16",   // a 32-bit pixel walked as one word
        L"a1b5g5r5o8",
        L"!w8o8",
        L"/w16",
        L"w3",     // no converter for 3-bit indexes: copied as bytes
        L"b6g6r6", // 18 bits copied into four-byte pixels
    };
    Raster* raster = nullptr;
    // An odd width makes the difference in pace visible. For !b5g5r5 a plane row of 13 pixels has
    // 65 bits, or 9 bytes, while 16-bit words would cover 26.
    ASSERT_EQ(RasterCreate(&raster, 13, 2, kRasterTypeRGBA32), kErrNone);
    for (const wchar_t* layout : refused) {
        int type = 0;
        EXPECT_EQ(PixelLayoutRasterType(layout, &type), kErrNone) << Narrow(layout) << " parses";
        // The refusal must not depend on where the row lives, so each layout is tried with default
        // flags, with rows placed by the caller, and with copying forced.
        for (int flags : {0, int{kFXFCallerRows}, int{kFXFAlwaysCopy}}) {
            FXF reading;
            EXPECT_EQ(reading.init(layout, nullptr, 13, 2, 0, kFXFCreateRaster | flags), kErrParameterBad)
                << Narrow(layout) << " flags " << flags;
            EXPECT_EQ(reading.raster, nullptr);
            EXPECT_EQ(reading.rowBuffer, nullptr);
            FXF writing;
            EXPECT_EQ(writing.init(layout, raster, 0, 0, 0, flags), kErrParameterBad)
                << Narrow(layout) << " flags " << flags;
        }
    }
    Dispose(raster);
}

// Reads rows the caller places, each in a block of exactly the row's bytes (the sanitizer
// build sees any step past one), then writes them back out the same way; the rows written,
// empty when the layout is not written.
std::vector<Bytes> ThroughExactRows(const wchar_t* layout, int width, const std::vector<Bytes>& rows)
{
    FXF reading;
    EXPECT_EQ(reading.init(layout, nullptr, width, static_cast<int>(rows.size()), 0, kFXFCreateRaster | kFXFCallerRows),
              kErrNone)
        << Narrow(layout);
    // The EXPECT above does not end the function, so this keeps a failed init from being walked.
    if (!reading.raster)
        return {};
    // Holds the blocks until the function returns, because the walk reads a row only on the call
    // after the one that handed it out.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    auto exactBlock = [&](const Bytes& content) {
        blocks.push_back(std::make_unique<uint8_t[]>(content.size()));
        std::memcpy(blocks.back().get(), content.data(), content.size());
        return blocks.back().get();
    };
    reading.externalRow = exactBlock(rows.at(0));
    size_t next = 0;
    uint8_t* row = nullptr;
    // Stops at the first result other than 1. That suits the layouts passed in, whose
    // plane-per-pass entries have a single channel and so no change of plane; an early stop would
    // show in the row count below.
    while (reading.nextWriteRow(&row) == 1) {
        const Bytes& content = rows.at(next++);
        EXPECT_EQ(static_cast<size_t>(reading.rowBytes), content.size()) << Narrow(layout);
        // The row the next call converts; without a converter the raster's own row is filled.
        if (reading.convert)
            reading.externalRow = exactBlock(content);
        else
            std::memcpy(row, content.data(), content.size());
    }
    EXPECT_EQ(next, rows.size()) << Narrow(layout);
    Raster* raster = reading.raster;
    reading.raster = nullptr;
    reading.close(0);

    std::vector<Bytes> out;
    FXF writing;
    if (writing.init(layout, raster, 0, 0, 0, kFXFCallerRows) == kErrNone) {
        for (;;) {
            auto exact = std::make_unique<uint8_t[]>(static_cast<size_t>(writing.rowBytes));
            writing.externalRow = exact.get();
            writing.rasterRow = nullptr; // each row goes into a block of its own
            if (writing.nextReadRow() != 1)
                break;
            // The block is freed at the end of this pass, so its bytes are copied out first.
            out.emplace_back(writing.externalRow, writing.externalRow + writing.rowBytes);
        }
        writing.close(0);
    }
    Dispose(raster);
    return out;
}

TEST(PixelLayout, WordAndIndexRowsStayInsideTheRowsGiven)
{
    struct Case {
        const wchar_t* layout;
        int bitsPerPixel; // negative: that many bit planes
        bool roundTrip;   // written back bit for bit
    };
    // The rows are random without a mask, so a true entry also expects bits outside the channels
    // to return, such as the 14 skipped ones in b6g6r6o14<. A false entry still checks the row
    // size and walks the exact blocks; only the final comparison is left out.
    const Case cases[] = {
        {L"b5g5r5,", 16, true},  {L">r5g5b5,", 16, true},   {L"b5g5r5,<", 16, true}, {L"o1r5g5b5", 16, false},
        {L"a1r5g5b5", 16, true}, {L"b5g6r5,", 16, true},    {L"!w4", 4, true},       {L"!w-8", 8, true},
        {L"w-1", 1, true},       {L"p2", 2, true},          {L"w16", 16, false},     {L"<w32", 32, false},
        {L"/p3", -3, true},      {L"b6g6r6o14<", 32, true},
    };
    std::mt19937 random(5);
    for (const Case& c : cases) {
        // Widths 13 and 70 end inside a byte for the narrow layouts: 13 pixels of p2 are 26 bits
        // in 4 bytes, and 70 of w-1 take 9 bytes with 6 bits used in the last.
        for (int width : {1, 13, 70}) {
            std::vector<Bytes> rows = RandomRows(width, 3, c.bitsPerPixel, random);
            std::vector<Bytes> back = ThroughExactRows(c.layout, width, rows);
            if (c.roundTrip) {
                EXPECT_EQ(back, rows) << Narrow(c.layout) << " width " << width;
            }
        }
    }
}

} // namespace
