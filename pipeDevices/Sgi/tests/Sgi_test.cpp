// The SGI reader device loaded by the device host: files of netpbm and ImageMagick load with
// their pixels, rows are found through the offset table, and damaged or oversized files give
// codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/StringDict.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

class SgiTest : public FormatDeviceFixture {
protected:
    void SetUp() override { StartDevice("Sgi.pdv"); }
};

// Overwrites two bytes in place, high byte first; both must already exist in the string.
void PutWord(std::string& bytes, size_t at, unsigned value)
{
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value);
}

// Appends instead of overwriting, so the calls have to come in file order.
void PutLong(std::string& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += char(value >> shift);
}

// Builds the 512 header bytes alone; the caller appends pixel data or tables. The word at 4 is
// filled in, but the reader does not look at it.
std::string Header(int storage, int bytesPerChannel, int width, int height, int channels)
{
    std::string bytes(512, '\0');
    PutWord(bytes, 0, 474);
    bytes[2] = char(storage);
    bytes[3] = char(bytesPerChannel);
    PutWord(bytes, 4, channels == 1 ? 2 : 3);
    PutWord(bytes, 6, unsigned(width));
    PutWord(bytes, 8, unsigned(height));
    PutWord(bytes, 10, unsigned(channels));
    return bytes;
}

// A run-length file of the given compressed rows (channel after channel, bottom row first),
// stored in the file in the order given by `order`.
std::string RunLengthFile(int width, int height, int channels, const std::vector<std::string>& rows,
                          const std::vector<size_t>& order)
{
    std::string bytes = Header(1, 1, width, height, channels);
    const size_t count = rows.size();
    std::vector<uint32_t> offsets(count), lengths(count);
    // Row data begins after the header and two tables of 4-byte entries: for 6 rows at 512 + 48 =
    // 560.
    uint32_t at = uint32_t(512 + 8 * count);
    // `order` has to name each row once: a row left out would keep offset and length 0, and a
    // repeated one would be stored twice.
    for (size_t i : order) {
        offsets[i] = at;
        lengths[i] = uint32_t(rows[i].size());
        at += lengths[i];
    }
    for (uint32_t offset : offsets)
        PutLong(bytes, offset);
    for (uint32_t length : lengths)
        PutLong(bytes, length);
    for (size_t i : order)
        bytes += rows[i];
    return bytes;
}

TEST_F(SgiTest, FilesOfNetpbmAndImageMagickLoadWithTheirPixels)
{
    int status = 0;
    std::string manifest = FormatTestShell(
        "/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Sgi/tests/make_files.py " + m_files, &status);
    ASSERT_EQ(status, 0) << manifest;
    std::istringstream lines(manifest);
    int checked = 0;
    // Each manifest entry is a file name followed by the code its load should give.
    for (std::string name; lines >> name;) {
        int expected = 0;
        lines >> expected;
        SCOPED_TRACE(name);
        int code = 0;
        auto loaded = LoadBytes(FormatTestReadFile(Path(name)), name, &code);
        ASSERT_EQ(code, expected) << Message();
        // Counted before the skip below, so files expected to be refused are part of the total.
        ++checked;
        if (expected != kErrNone)
            continue;
        Raster* raster = FormatTestRaster(loaded);
        ASSERT_NE(raster, nullptr);
        EXPECT_TRUE(FormatTestCanonical(*raster) == FormatTestReadFile(Path(name) + ".ref"));
    }
    // A script that printed fewer entries would otherwise pass with little or nothing compared.
    EXPECT_EQ(checked, 11);
}

TEST_F(SgiTest, OneGreyPixelLoadsAndItsInfoNamesTheGreyType)
{
    std::string bytes = Header(0, 1, 1, 1, 1) + "\x7f";
    int code = 0;
    auto loaded = LoadBytes(bytes, "one.sgi", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    Raster* raster = FormatTestRaster(loaded);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->rasterType, kRasterTypeGray8);
    EXPECT_EQ(*raster->pixelAddress(0, 0), 0x7f);

    std::string facts;
    EXPECT_EQ(Info(L"SGI", bytes, &facts), kErrNone);
    EXPECT_EQ(facts, "1,1,Gray-8");
    EXPECT_EQ(Info(L"SGI", Header(0, 1, 1, 1, 2) + "\x01\x02", &facts), kErrUnsupportedFeatures);
    // With 606 bytes the data is long enough for a header, so the refusal comes from the first
    // bytes and not from the length.
    EXPECT_EQ(Info(L"SGI", "GIF89a" + std::string(600, '\0'), &facts), kErrFileTypeWrong);
}

TEST_F(SgiTest, RunLengthRowsAreFoundThroughTheOffsetTable)
{
    // 3 x 2 RGB; rows bottom first: channel 0 rows 0 and 1, channel 1 ..., each a literal
    // packet of 3 bytes, then a run packet that claims more than the row has left.
    std::vector<std::string> rows;
    for (int channel = 0; channel < 3; ++channel)
        for (int row = 0; row < 2; ++row) {
            const char base = char(10 * channel + row);
            // 0x82 copies base and base + 1; 0x05 asks for five times base + 2, of which one fits
            // the width of 3.
            rows.push_back(std::string{char(0x82), base, char(base + 1), char(0x05), char(base + 2), char(0)});
        }
    // The last row is stored first, at 560, and row 0 at 590. A reader that took rows in stream
    // order would get the wrong pixels.
    const std::vector<size_t> reversed = {5, 4, 3, 2, 1, 0};
    int code = 0;
    auto loaded = LoadBytes(RunLengthFile(3, 2, 3, rows, reversed), "rle.sgi", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    Raster* raster = FormatTestRaster(loaded);
    ASSERT_NE(raster, nullptr);
    std::string expected;
    for (int y = 0; y < 2; ++y) {
        const int row = 1 - y; // the file's bottom row is the image's last
        for (int x = 0; x < 3; ++x) {
            // The value at x is base + x: channel 2, file row 1 and x = 2 give 20 + 1 + 2 = 23.
            for (int channel = 0; channel < 3; ++channel)
                expected += char(10 * channel + row + (x < 2 ? x : 2));
            // The canonical form has four bytes a pixel, and an image without alpha counts as
            // opaque.
            expected += char(255);
        }
    }
    EXPECT_EQ(FormatTestCanonical(*raster), expected);
}

TEST_F(SgiTest, HeadersAndDataOutsideWhatItReadsGiveCodes)
{
    // At width 2 the reader's row buffer holds 3 * 2 = 6 bytes, so 7 is the first length it
    // refuses.
    std::string longRow = RunLengthFile(2, 1, 1, {std::string(7, '\x01')}, {0});
    // The packet promises four literal bytes and one is stored. The explicit length 2 fixes the
    // row at exactly these two bytes.
    std::string literalPastRow = RunLengthFile(4, 1, 1, {std::string("\x84\x01", 2)}, {0});
    // Each case is meant to trip one check. The wrong magic is 0x01DB, one more than the right
    // one, and the two 65535-sided files must fail on the bytes they lack, before a raster of that
    // size is asked for.
    const struct {
        const char* what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"two channels", Header(0, 1, 1, 1, 2) + "\x01\x02", kErrUnsupportedFeatures},
        {"five channels", Header(0, 1, 1, 1, 5) + std::string(5, '\x01'), kErrUnsupportedFeatures},
        {"short header", Header(0, 1, 1, 1, 1).substr(0, 300), kErrFileTypeWrong},
        {"wrong magic", "\x01\xdb" + Header(0, 1, 1, 1, 1).substr(2) + "\x01", kErrFileTypeWrong},
        {"storage 2", Header(2, 1, 1, 1, 1) + "\x01", kErrFileTypeWrong},
        {"3 bytes a channel", Header(0, 3, 1, 1, 1) + "\x01\x01\x01", kErrFileTypeWrong},
        {"data cut", Header(0, 1, 4, 4, 1) + "\x01\x02", kErrFileTooShort},
        {"huge and empty", Header(0, 2, 65535, 65535, 4), kErrFileTooShort},
        {"tables cut", Header(1, 1, 65535, 65535, 3) + "\x00\x00", kErrFileTooShort},
        {"row longer than its buffer", longRow, kErrFileMangled},
        {"literal past the stored row", literalPastRow, kErrFileMangled},
        {"16-bit run-length", Header(1, 2, 1, 1, 1) + std::string(16, '\0'), kErrUnsupportedFeatures},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a value no case expects, so a load that left the code unset would fail.
        int code = -1;
        auto loaded = LoadBytes(c.bytes, "case.sgi", &code);
        EXPECT_EQ(code, c.expected) << Message();
        EXPECT_EQ(loaded, nullptr);
    }
}

TEST_F(SgiTest, RastersOverThePixelLimitAreRefusedBeforeTheyAreMade)
{
    SetProperty(L"global.MaxRasterPixels", L"100");
    int code = 0;
    // 20 x 20 is 400 pixels against a limit of 100. All 1200 bytes are present, so the length
    // check passes and cannot answer in place of the limit.
    auto loaded = LoadBytes(Header(0, 1, 20, 20, 3) + std::string(1200, '\x10'), "big.sgi", &code);
    EXPECT_EQ(code, kErrRasterPixelLimit) << Message();
    EXPECT_EQ(loaded, nullptr);
}

TEST_F(SgiTest, DamagedFilesGiveCodesNotCrashes)
{
    std::vector<std::string> rows;
    // Three literals and a run of 7 fill the width of 10 exactly, then a zero ends the row.
    for (int i = 0; i < 3 * 9; ++i)
        rows.push_back(std::string{char(0x83), char(i), char(i + 1), char(i + 2), char(0x07), char(i), char(0)});
    std::vector<size_t> order(rows.size());
    // 7 and 27 have no common factor, so the products visit each row once, in scattered order.
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = (i * 7) % order.size();
    const std::string good = RunLengthFile(10, 9, 3, rows, order);
    int code = 0;
    // The undamaged file has to load, or the failures below would prove nothing.
    ASSERT_NE(LoadBytes(good, "good.sgi", &code), nullptr);
    ASSERT_EQ(code, kErrNone) << Message();
    // The file has 512 + 8 * 27 + 7 * 27 = 917 bytes. The last cut, at 901, still takes away the
    // last two stored rows, so each cut must give an error.
    for (size_t cut = 0; cut < good.size(); cut += 17) {
        LoadBytes(good.substr(0, cut), "cut.sgi", &code);
        EXPECT_NE(code, kErrNone) << cut;
    }
    // The fixed seed repeats the same damage on each run.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = good;
        for (int flips = 0; flips < 3; ++flips)
            damaged[512 + random() % (good.size() - 512)] = char(random());
        LoadBytes(damaged, "flip.sgi", &code);
    }
}

} // namespace
