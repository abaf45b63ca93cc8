// Big uncompressed BMP, Targa and PPM files are read in bands on several threads: the
// pixels are those Pillow reads and those of one thread, in either row order; a file cut
// while its bands read it, a passed deadline and a failing row end the read. Big PCX rows
// are coded in bands: the file is that of one thread.
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/formats/FormatSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <unistd.h>

using namespace formattest;

namespace {

class BandedRowsTest : public FormatFolderTest {
protected:
    void TearDown() override { Props::SetGlobalRootSource(nullptr); }

    static void UseThreads(const wchar_t* count)
    {
        static Props::PropertyTable root;
        Props::SetValue(&root, kImageThreadsKey, count, false, true);
        Props::SetGlobalRootSource([] { return &root; });
    }

    // Reads rows of 3000 bytes from the start of a 4.5 MB file through the band reader.
    ErrorCode TakeBands(const std::string& name, const FormatRowStore& store, bool* banded)
    {
        PiffHandle* raw = nullptr;
        EXPECT_EQ(VirtualFileSystem::open(&raw, Wide(name).c_str(), L"rb"), kErrNone);
        if (!raw)
            return kErrFileNotFound;
        // Closed also when a row throws.
        std::unique_ptr<PiffHandle, ErrorCode (*)(PiffHandle*)> file(raw, VirtualFileSystem::close);
        FormatByteSource source(file.get(), 4096);
        ErrorCode code = kErrNone;
        *banded = FormatTakeRowBands(source, 1500, 3000, false, store, &code);
        return code;
    }
};

TEST_F(BandedRowsTest, BandsReadThePixelsOfOneThread)
{
    // 1400 x 1100 noise: 4.6 MB of RGB, past the size where bands start; the paletted one
    // 2200 x 2100 indexes. Pillow writes BMP bottom-up; the top-down copy flips the rows
    // and the sign of the height.
    Shell(std::string(bmptest::kPython) +
          " -c \"\n"
          "import numpy\n"
          "from PIL import Image\n"
          "rng = numpy.random.default_rng(3)\n"
          "rgb = Image.fromarray(rng.integers(0, 256, (1100, 1400, 3), dtype=numpy.uint8))\n"
          "rgb.save('up.bmp'); rgb.save('noise.ppm')\n"
          "rgb.save('up.tga', orientation=-1); rgb.save('down.tga', orientation=1)\n"
          "pal = Image.fromarray(rng.integers(0, 256, (2100, 2200), dtype=numpy.uint8), 'P')\n"
          "pal.putpalette([(i * 7 + c * 50) % 256 for i in range(256) for c in range(3)])\n"
          "pal.save('pal.bmp')\n"
          "data = bytearray(open('up.bmp', 'rb').read())\n"
          "start = int.from_bytes(data[10:14], 'little'); row = 1400 * 3\n"
          "rows = [data[start + i * row:start + (i + 1) * row] for i in range(1100)]\n"
          "data[22:26] = (-1100).to_bytes(4, 'little', signed=True)\n"
          "data[start:] = b''.join(reversed(rows))\n"
          "open('down.bmp', 'wb').write(data)\n\"");
    for (const char* name : {"up.bmp", "down.bmp", "pal.bmp", "up.tga", "down.tga", "noise.ppm"}) {
        SCOPED_TRACE(name);
        const Bytes expected = PillowPixels(Native(name), "RGB");
        for (const wchar_t* threads : {L"1", L"5"}) {
            UseThreads(threads);
            Raster* raster = nullptr;
            ASSERT_EQ(Load(name, &raster), kErrNone);
            EXPECT_TRUE(Rgb(raster) == expected) << "with " << (threads[0] == '1' ? "one thread" : "bands");
        }
    }
}

TEST_F(BandedRowsTest, PcxCodedInBandsIsTheFileOfOneThread)
{
    // 1501 x 1000: 4.5 MB of planes, each with a byte of padding (its rows are even).
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 1501, 1000);
    UseThreads(L"1");
    ASSERT_EQ(Save(raster.get(), "one.pcx"), kErrNone);
    UseThreads(L"5");
    ASSERT_EQ(Save(raster.get(), "bands.pcx"), kErrNone);
    EXPECT_TRUE(ReadNative(Native("one.pcx")) == ReadNative(Native("bands.pcx")));
    EXPECT_TRUE(PillowPixels(Native("bands.pcx"), "RGB") == Rgb(raster.get()));

    // The planes' padding stays 0 after a wider picture was coded on the same threads.
    RasterPtr wide = MakeRaster(kRasterTypeRGB24, 302, 9);
    RasterPtr odd = MakeRaster(kRasterTypeRGB24, 301, 9);
    ASSERT_EQ(Save(wide.get(), "wide.pcx"), kErrNone);
    ASSERT_EQ(Save(odd.get(), "odd.pcx"), kErrNone);
    Shell(std::string(bmptest::kPython) +
          " -c \"\n"
          "data = open('odd.pcx', 'rb').read()\n"
          "plane = int.from_bytes(data[66:68], 'little'); out = bytearray(); i = 128\n"
          "while len(out) < 3 * plane * 9:\n"
          "    b = data[i]; i += 1\n"
          "    if b >= 0xC0: out += bytes([data[i]]) * (b & 0x3F); i += 1\n"
          "    else: out.append(b)\n"
          "assert plane == 302 and all(out[k] == 0 for k in range(301, len(out), 302))\n\"");
}

TEST_F(BandedRowsTest, CutFileDeadlineAndFailingRowEndTheRead)
{
    WriteBytes("rows.bin", Bytes(1500 * 3000, 7));
    UseThreads(L"4");
    bool banded = false;

    // Cut to a tenth at the first row stored: the bands still to read find the file short.
    std::atomic<bool> cut{false};
    const std::string path = Native("rows.bin");
    EXPECT_EQ(TakeBands(
                  "rows.bin",
                  [&](int32_t, const uint8_t*) {
                      if (!cut.exchange(true)) {
                          EXPECT_EQ(::truncate(path.c_str(), 450000), 0);
                      }
                  },
                  &banded),
              kErrFileTooShort);
    EXPECT_TRUE(banded);

    WriteBytes("rows.bin", Bytes(1500 * 3000, 7));
    {
        Util::WorkDeadlineScope passed(Util::WorkClock::now() - std::chrono::seconds(1));
        EXPECT_EQ(TakeBands(
                      "rows.bin", [](int32_t, const uint8_t*) {}, &banded),
                  kErrTimeLimit);
        EXPECT_TRUE(banded);
    }

    EXPECT_THROW(TakeBands(
                     "rows.bin",
                     [](int32_t row, const uint8_t*) {
                         if (row == 700)
                             throw std::runtime_error("row refused");
                     },
                     &banded),
                 std::runtime_error);

    // One thread, or a file shorter than its rows, is left to the row-by-row reader.
    EXPECT_EQ(TakeBands(
                  "rows.bin", [](int32_t, const uint8_t*) {}, &banded),
              kErrNone);
    EXPECT_TRUE(banded);
    UseThreads(L"1");
    TakeBands(
        "rows.bin", [](int32_t, const uint8_t*) {}, &banded);
    EXPECT_FALSE(banded);
    UseThreads(L"4");
    WriteBytes("rows.bin", Bytes(1500 * 3000 - 1, 7));
    TakeBands(
        "rows.bin", [](int32_t, const uint8_t*) {}, &banded);
    EXPECT_FALSE(banded);
}

} // namespace
