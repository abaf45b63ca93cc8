/*
 * Tests the PackBits packers and unpackers for 8-bit and 16-bit units with hand-written streams,
 * random round trips and TIFF strips written by tiffcp. The pointer-to-pointer calls move the
 * caller's source and destination forward, so many checks look at where the pointers end as well
 * as at the bytes. The second half holds a small TIFF directory reader that locates the strips;
 * these are unpacked row by row and compared with an uncompressed copy of the same picture.
 */
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/media/formats/PackBits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks that three accounts of the packed length agree: the return value, work.count and how far
// dst moved. src must end just past the input, so no byte is left unpacked.
Bytes Pack(const Bytes& in)
{
    PackbitsState work{};
    Bytes out(static_cast<size_t>(PackbitsMaxSize(static_cast<int>(in.size()))));
    const uint8_t* src = in.data();
    uint8_t* dst = out.data();
    int written = PackbitsPack(&work, &src, &dst, static_cast<int>(in.size()));
    EXPECT_EQ(written, work.count);
    EXPECT_EQ(src, in.data() + in.size());
    EXPECT_EQ(dst, out.data() + written);
    out.resize(static_cast<size_t>(written));
    return out;
}

Bytes Repeat(uint8_t value, size_t count) { return Bytes(count, value); }

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Values wrap after 255, but neighbours still differ, so the packer finds no repeat in the result.
Bytes Counting(size_t count)
{
    Bytes b(count);
    for (size_t i = 0; i < count; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

TEST(PackBits, PackerChoosesTheFixedRuns)
{
    struct Case {
        Bytes in, out;
    };
    // A header below 0x80 announces header + 1 literal bytes. From 0x81 on it is a negative number
    // h, and the next byte is repeated 1 - h times: 0xFD (-3) gives four copies. A pair between
    // literals stays literal, since {1, 2, 2, 3} takes 5 bytes that way and 6 if split. Repeats
    // stop at 128, so 200 bytes become 0x81 (128 copies) and 0xB9 (72 copies).
    const Case cases[] = {
        {{1, 2, 3}, {0x02, 1, 2, 3}},
        {{5, 5, 5, 5}, {0xFD, 5}},
        {{7, 7}, {0xFF, 7}},
        {{9}, {0x00, 9}},
        {{1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
        {{1, 2, 2, 2, 3}, {0x00, 1, 0xFE, 2, 0x00, 3}},
        {{4, 4, 1}, {0xFF, 4, 0x00, 1}},
        {Repeat(0xB, 200), {0x81, 0xB, 0xB9, 0xB}},
        {Repeat(0xC, 129), {0x81, 0xC, 0x00, 0xC}},
        {Concat(Counting(128), {200, 200, 200}), Concat(Concat({0x7F}, Counting(128)), {0xFE, 200})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pack(c.in), c.out) << "input of " << c.in.size() << " bytes";

    Bytes distinct = Counting(130);
    Bytes expected = Concat(Concat({0x7F}, Counting(128)), {0x01, 128, 129});
    EXPECT_EQ(Pack(distinct), expected);
}

TEST(PackBits, SixteenBitPackerWritesUnitsInMachineOrder)
{
    // The header counts units, not bytes: 0xFE repeats one two-byte unit three times, and the
    // whole takes 1 + 2 + 1 + 2 = 6 bytes. The expected bytes have the low half first, as on a
    // little-endian machine.
    const uint16_t units[] = {0x1234, 0x1234, 0x1234, 0xABCD};
    PackbitsState work{};
    uint8_t out[16] = {};
    const uint16_t* src = units;
    uint8_t* dst = out;
    ASSERT_EQ(PackbitsPack16(&work, &src, &dst, 4), 6);
    const uint8_t expected[] = {0xFE, 0x34, 0x12, 0x00, 0xCD, 0xAB};
    EXPECT_EQ(Bytes(out, out + 6), Bytes(std::begin(expected), std::end(expected)));
    EXPECT_EQ(src, units + 4);
}

TEST(PackBits, PackedRowsUnpackToTheirSource)
{
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes row(1 + random() % 700);
        // About one byte in three is drawn afresh and the others copy their left neighbour, which
        // mixes repeats with literals.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = (random() % 3 == 0) ? static_cast<uint8_t>(random()) : (i ? row[i - 1] : 0);
        Bytes packed = Pack(row);
        ASSERT_LE(packed.size(), static_cast<size_t>(PackbitsMaxSize(static_cast<int>(row.size()))));
        Bytes back(row.size());
        const uint8_t* src = packed.data();
        uint8_t* dst = back.data();
        ASSERT_EQ(PackbitsUnpackBounded(&src, packed.size(), &dst, static_cast<int>(row.size())), kErrNone);
        EXPECT_EQ(back, row);
        EXPECT_EQ(src, packed.data() + packed.size());

        // Multiplying by 0x101 puts the byte in both halves of the unit. The 1 added at every
        // fifth index breaks repeats and lets swapped halves show: 0x12 gives 0x1212 or 0x1213.
        std::vector<uint16_t> units(row.size());
        for (size_t i = 0; i < row.size(); ++i)
            units[i] = static_cast<uint16_t>(row[i] * 0x101 + (i % 5 == 0 ? 1 : 0));
        Bytes packed16(units.size() * 3 + 8);
        PackbitsState work{};
        const uint16_t* usrc = units.data();
        uint8_t* udst = packed16.data();
        int written = PackbitsPack16(&work, &usrc, &udst, static_cast<int>(units.size()));
        std::vector<uint16_t> units2(units.size());
        const uint8_t* psrc = packed16.data();
        uint8_t* pdst = reinterpret_cast<uint8_t*>(units2.data());
        ASSERT_EQ(PackbitsUnpack16Bounded(&psrc, static_cast<size_t>(written), &pdst, static_cast<int>(units.size())),
                  kErrNone);
        EXPECT_EQ(units2, units);
        // Cleared so that the second unpacker cannot pass on the results of the first.
        std::fill(units2.begin(), units2.end(), 0);
        EXPECT_EQ(PackbitsUnpack16(packed16.data(), reinterpret_cast<uint8_t*>(units2.data()),
                                   static_cast<int>(units.size())),
                  kErrNone);
        EXPECT_EQ(units2, units);
    }
}

TEST(PackBits, HeaderMinus128RepeatsItsByte129Times)
{
    // 0x80 is -128 as a signed byte, and 1 - h makes that 129 copies. PackBits is usually
    // described with this header as a no-op; both unpackers here follow the general rule.
    const uint8_t packed[] = {0x80, 0xAA};
    for (bool bounded : {false, true}) {
        Bytes out(129, 0);
        const uint8_t* src = packed;
        uint8_t* dst = out.data();
        ErrorCode code = bounded ? PackbitsUnpackBounded(&src, 2, &dst, 129) : PackbitsUnpack(&src, &dst, 129);
        EXPECT_EQ(code, kErrNone);
        EXPECT_EQ(out, Repeat(0xAA, 129));
        EXPECT_EQ(src, packed + 2);
        EXPECT_EQ(dst, out.data() + 129);

        // With a row of 100 bytes the same run fills the row and stops there, but 29 copies have
        // no place, so the result is an error.
        Bytes shortOut(100, 0);
        src = packed;
        dst = shortOut.data();
        code = bounded ? PackbitsUnpackBounded(&src, 2, &dst, 100) : PackbitsUnpack(&src, &dst, 100);
        EXPECT_EQ(code, kErrFileMangled);
        EXPECT_EQ(shortOut, Repeat(0xAA, 100));
        EXPECT_EQ(dst, shortOut.data() + 100);
    }
}

TEST(PackBits, LiteralRunCutAtTheRowConsumesOnlyWhatWasUsed)
{
    // The run offers four bytes and the row takes two. src stops behind the header and those two
    // bytes, and the rest of the run is not skipped; the 16-bit unpacker differs, as its clipping
    // test shows.
    const uint8_t packed[] = {0x03, 1, 2, 3, 4, 0x00, 9};
    Bytes out(2);
    const uint8_t* src = packed;
    uint8_t* dst = out.data();
    EXPECT_EQ(PackbitsUnpack(&src, &dst, 2), kErrFileMangled);
    EXPECT_EQ(out, (Bytes{1, 2}));
    EXPECT_EQ(src, packed + 3);
}

TEST(PackBits, TruncatedPackedRowIsRefused)
{
    struct Case {
        Bytes packed;
        int n;
        Bytes produced; // then zeros up to n
        // A header is used up even if its data is missing, but an incomplete literal run is not
        // read in part, so the first case ends at 1 and not at 4.
        size_t consumed;
    };
    const Case cases[] = {
        {{0x04, 1, 2, 3}, 5, {}, 1},  // literal run needs 5 bytes, 3 given
        {{0xFD}, 4, {}, 1},           // repeat header without its byte
        {{0xFE, 7}, 5, {7, 7, 7}, 2}, // data ends before the row does
        {{}, 1, {}, 0},               // no header at all
    };
    for (const Case& c : cases) {
        // Filled with 0x55 first, so the zeros expected below prove that the unpacker cleared what
        // it could not produce.
        Bytes out(static_cast<size_t>(c.n), 0x55);
        const uint8_t* src = c.packed.data();
        uint8_t* dst = out.data();
        EXPECT_EQ(PackbitsUnpackBounded(&src, c.packed.size(), &dst, c.n), kErrFileMangled);
        Bytes expected = c.produced;
        expected.resize(static_cast<size_t>(c.n), 0);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(static_cast<size_t>(src - c.packed.data()), c.consumed);
    }
    const uint8_t words[] = {0x01, 0x12, 0x34, 0x56};
    Bytes out(4);
    const uint8_t* src = words;
    uint8_t* dst = out.data();
    EXPECT_EQ(PackbitsUnpack16Bounded(&src, sizeof words, &dst, 2), kErrFileMangled);
}

TEST(PackBits, SixteenBitRunsAreClippedAtTheRow)
{
    const uint8_t pair[] = {0xFF, 0x12, 0x34};
    uint8_t out[4] = {};
    EXPECT_EQ(PackbitsUnpack16(pair, out, 2), kErrNone);
    const uint8_t twice[] = {0x12, 0x34, 0x12, 0x34};
    EXPECT_EQ(Bytes(out, out + 4), Bytes(twice, twice + 4));

    // A clipped literal run is still consumed: the next run starts behind it.
    const uint8_t packed[] = {0x80, 0xAB, 0xCD, 0x02, 1, 1, 2, 2, 3, 3};
    // One unit more than is asked for; it must stay zero.
    Bytes wide(2 * 131, 0);
    const uint8_t* src = packed;
    uint8_t* dst = wide.data();
    // Header 0x80 fills units 0 to 128, and the literal run of three units has room for one, unit
    // 129. All ten packed bytes are consumed and the result is kErrNone, where the 8-bit unpacker
    // reports kErrFileMangled for a run that does not fit.
    ASSERT_EQ(PackbitsUnpack16Bounded(&src, sizeof packed, &dst, 130), kErrNone);
    EXPECT_EQ(src, packed + sizeof packed);
    EXPECT_EQ(wide[2 * 128], 0xAB);
    EXPECT_EQ(wide[2 * 129], 1);
    EXPECT_EQ(wide[2 * 130], 0);
}

// --- rows of a TIFF packed by libtiff ---

Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Just enough of TIFF to find the strips of the first image.
struct TiffStrips {
    // The 1s are the TIFF defaults for tags a file may leave out. rowsPerStrip 0 means the tag was
    // not seen.
    uint32_t width = 0, height = 0, rowsPerStrip = 0, compression = 1;
    uint32_t samples = 1, bitsPerSample = 1;
    std::vector<uint32_t> offsets, counts;

    size_t rowBytes() const { return (static_cast<size_t>(width) * samples * bitsPerSample + 7) / 8; }
};

// Reads integers in the file's byte order: big-endian if the first byte is 'M', otherwise
// little-endian. It keeps a reference to the bytes, so the vector must outlive the reader; the
// returned TiffStrips does not depend on it.
class IfdReader {
public:
    explicit IfdReader(const Bytes& file) : data(file), big(file.size() > 1 && file[0] == 'M') {}

    uint32_t u16(size_t at) const
    {
        check(at + 2);
        return big ? (data[at] << 8 | data[at + 1]) : (data[at] | data[at + 1] << 8);
    }
    uint32_t u32(size_t at) const { return big ? (u16(at) << 16 | u16(at + 2)) : (u16(at) | u16(at + 2) << 16); }
    // An entry has its type at 2, count at 4 and a value field at 8. Up to four bytes of values
    // lie in that field, otherwise it holds their offset: one SHORT (type 3) is inside, while
    // three SHORTs take 6 bytes and lie elsewhere.
    std::vector<uint32_t> values(size_t entry) const
    {
        uint32_t type = u16(entry + 2), count = u32(entry + 4);
        size_t size = type == 3 ? 2 : 4;
        size_t at = count * size <= 4 ? entry + 8 : u32(entry + 8);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(size == 2 ? u16(at + i * 2) : u32(at + i * 4));
        return out;
    }
    TiffStrips read() const
    {
        TiffStrips t;
        size_t ifd = u32(4);
        uint32_t entries = u16(ifd);
        for (uint32_t i = 0; i < entries; ++i) {
            size_t e = ifd + 2 + 12 * i;
            std::vector<uint32_t> v = values(e);
            switch (u16(e)) {
            case 256:
                t.width = v.at(0);
                break;
            case 257:
                t.height = v.at(0);
                break;
            case 258:
                t.bitsPerSample = v.at(0);
                break;
            case 259:
                t.compression = v.at(0);
                break;
            case 273:
                t.offsets = v;
                break;
            case 277:
                t.samples = v.at(0);
                break;
            case 278:
                t.rowsPerStrip = v.at(0);
                break;
            case 279:
                t.counts = v;
                break;
            default:
                break;
            }
        }
        // A missing or oversized value means one strip for the whole image. Left at 0, it would
        // make the strip loop decode no rows.
        if (t.rowsPerStrip == 0 || t.rowsPerStrip > t.height)
            t.rowsPerStrip = t.height;
        return t;
    }

private:
    void check(size_t end) const
    {
        if (end > data.size())
            throw std::runtime_error("TIFF shorter than its directory says");
    }
    const Bytes& data;
    bool big;
};

int Run(const std::string& command) { return std::system(command.c_str()); }

void ExpectStripsUnpackToPlainRows(const std::string& source, const TestSupport::TempFolder& dir,
                                   const std::string& name)
{
    std::string base = dir.Path(name);
    ASSERT_EQ(Run("convert " + source + " -depth 8 -compress none '" + base + "-src.tif' 2>/dev/null"), 0)
        << "ImageMagick convert is needed";
    // Both copies get 5 rows per strip, so strip s covers the same rows in each; 23 rows make four
    // full strips and one of three.
    ASSERT_EQ(Run("tiffcp -c packbits -r 5 '" + base + "-src.tif' '" + base + "-pb.tif'"), 0) << "tiffcp is needed";
    ASSERT_EQ(Run("tiffcp -c none -r 5 '" + base + "-src.tif' '" + base + "-raw.tif'"), 0);
    Bytes packedFile = ReadFile(base + "-pb.tif"), plainFile = ReadFile(base + "-raw.tif");
    TiffStrips packed = IfdReader(packedFile).read(), plain = IfdReader(plainFile).read();
    ASSERT_EQ(packed.compression, 32773u);
    ASSERT_EQ(plain.compression, 1u);
    ASSERT_EQ(packed.offsets.size(), plain.offsets.size());
    ASSERT_GT(packed.offsets.size(), 1u);
    size_t rowBytes = packed.rowBytes();
    uint32_t rowsDone = 0;
    for (size_t s = 0; s < packed.offsets.size(); ++s) {
        ASSERT_LE(static_cast<size_t>(packed.offsets[s]) + packed.counts[s], packedFile.size());
        const uint8_t* src = packedFile.data() + packed.offsets[s];
        const uint8_t* end = src + packed.counts[s];
        const uint8_t* plainRow = plainFile.data() + plain.offsets[s];
        uint32_t rows = std::min(packed.rowsPerStrip, packed.height - rowsDone);
        // src is not reset between rows: TIFF packs each row on its own, so the unpacker must stop
        // exactly at the next row's first header. After the last row it must stand at the strip's
        // end.
        for (uint32_t r = 0; r < rows; ++r, plainRow += rowBytes) {
            Bytes row(rowBytes);
            uint8_t* dst = row.data();
            ASSERT_EQ(PackbitsUnpackBounded(&src, static_cast<size_t>(end - src), &dst, static_cast<int>(rowBytes)),
                      kErrNone)
                << name << " strip " << s << " row " << r;
            ASSERT_EQ(row, Bytes(plainRow, plainRow + rowBytes)) << name << " strip " << s << " row " << r;
        }
        EXPECT_EQ(src, end) << name << " strip " << s;
        rowsDone += rows;
    }
    EXPECT_EQ(rowsDone, packed.height);
}

TEST(PackBits, RowsOfTiffStripsPackedByLibtiffUnpackExactly)
{
    TestSupport::TempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    // Long flat stretches, short stretches and noise, so every kind of run appears.
    ExpectStripsUnpackToPlainRows("-size 301x23 pattern:checkerboard -colorspace gray -type grayscale", dir, "gray");
    ExpectStripsUnpackToPlainRows("-size 333x17 xc:red -seed 4 -attenuate 0.3 +noise impulse -type truecolor", dir,
                                  "rgb");
    ExpectStripsUnpackToPlainRows("-size 517x12 gradient:black-white -type truecolor", dir, "ramp");
}

} // namespace
