// A format device built on the glue's stubs and holders, loaded by the device host: it
// registers "DeviceRaw" and reads and writes it only through the Piff, Raster, FXF and
// ImagePal suites. Saved rasters come back identical, and the bytes it writes are the ones
// ImageMagick decodes from the same picture as "bgra:".
#include "pixmill/media/devicehost/DeviceLoader.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Gives each pixel and channel a predictable byte, wrapping modulo 256: x=5, y=3, b=2 makes
// 265+93+34 = 392, stored as 136. Both the raster and the PPM picture draw on it, so the two hold
// the same image.
uint8_t Sample(int x, int y, int b) { return static_cast<uint8_t>(x * 53 + y * 31 + b * 17); }

// Builds the source picture. Both true-colour types take four bytes per pixel here, and only
// RGBA32 has its fourth byte set; for RGB24 that byte stays as the Raster constructor left it.
std::unique_ptr<Raster> MakeRaster(RasterType type, int width, int height)
{
    auto raster = std::make_unique<Raster>(width, height, type);
    if (type == kRasterTypePal8) {
        // The palette the raster already holds is released before a five-entry one takes its
        // pointer.
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, 5), kErrNone);
        // Five entries of three bytes make 15 values, running from 3 to 14*16+3 = 227, so none
        // wraps and all differ.
        for (int i = 0; i < 15; ++i)
            raster->palette->entries[i] = static_cast<uint8_t>(i * 16 + 3);
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* row = raster->pixelAddress(0, y);
        for (int x = 0; x < width; ++x) {
            // Indices stay in 0 to 4, inside the five-entry palette.
            if (type == kRasterTypePal8)
                row[x] = static_cast<uint8_t>((x + y) % 5);
            else
                for (int b = 0; b < 3; ++b)
                    row[4 * x + b] = Sample(x, y, b);
            if (type == kRasterTypeRGBA32)
                row[4 * x + 3] = static_cast<uint8_t>(x * 40 + y);
        }
    }
    return raster;
}

void WriteVirtual(const wchar_t* path, const std::string& bytes)
{
    PiffHandle* handle = nullptr;
    ASSERT_EQ(VirtualFileSystem::open(&handle, path, L"w"), kErrNone);
    // The length is passed explicitly, so zero bytes inside the damaged samples reach the file.
    handle->kind->write(bytes.data(), 1, bytes.size(), handle);
    VirtualFileSystem::close(handle);
}

// Builds the 16 bytes that open a file: the four-letter mark, then three 32-bit words, least
// significant byte first. A width of 6 becomes 06 00 00 00. A colour count of 0 means that no
// palette follows.
std::string Header(uint32_t width, uint32_t height, uint32_t colours)
{
    std::string bytes = "VRAW";
    for (uint32_t word : {width, height, colours})
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((word >> (8 * i)) & 0xFF);
    return bytes;
}

class RawFormatDeviceTest : public DeviceFolderFixture {
protected:
    void SetUp() override
    {
        LoadDeviceCopy("rawformat.pdv");
        ASSERT_EQ(VirtualFileSystem::makeDirs(L"mem:/raw"), 0);
    }

    int Run(const std::wstring& line, PipeObj** object, std::wstring* message)
    {
        return ExecuteCommandLine(object, line.c_str(), message);
    }

    // Saves a copy of the raster through the device and loads the file back.
    std::unique_ptr<PipeObj> RoundTrip(const Raster& raster, const wchar_t* path)
    {
        std::wstring message;
        // The command receives the address of the object pointer and may change it, so it works on
        // a copy and the caller's raster stays intact for the comparison.
        PipeObj* object = new Raster(raster.width, raster.height, raster.rasterType);
        std::memcpy(static_cast<Raster*>(object)->pixels, raster.pixels, raster.bufferBytes());
        if (raster.palette) {
            ImagePalFree(&static_cast<Raster*>(object)->palette);
            EXPECT_EQ(ImagePalCopy(&static_cast<Raster*>(object)->palette, raster.palette), kErrNone);
        }
        EXPECT_EQ(Run(std::wstring(L"save(Name=") + path + L", Type=DeviceRaw)", &object, &message), kErrNone)
            << m_buffer->GetText();
        delete object;
        object = nullptr;
        // No Type is given, so the load also proves that the device is found from the file itself.
        // The pointer is null beforehand, and a failed load shows up as a null result in the
        // caller.
        EXPECT_EQ(Run(std::wstring(L"load(Name=") + path + L")", &object, &message), kErrNone) << m_buffer->GetText();
        return std::unique_ptr<PipeObj>(object);
    }
};

struct RoundTripRow {
    RasterType type;
    int width, height;
};

// clang-format off
const RoundTripRow kRoundTrips[] = {
    {kRasterTypeRGBA32, 5, 4},
    {kRasterTypeRGBA32, 1, 1},
    {kRasterTypePal8, 7, 3},
};
// clang-format on

TEST_F(RawFormatDeviceTest, SavedRasterLoadsBackIdentical)
{
    for (const RoundTripRow& row : kRoundTrips) {
        SCOPED_TRACE(testing::Message() << row.type << " " << row.width << "x" << row.height);
        std::unique_ptr<Raster> source = MakeRaster(row.type, row.width, row.height);
        std::unique_ptr<PipeObj> loaded = RoundTrip(*source, L"mem:/raw/a.bgra");
        auto* raster = dynamic_cast<Raster*>(loaded.get());
        ASSERT_NE(raster, nullptr);
        ASSERT_EQ(raster->rasterType, row.type);
        ASSERT_EQ(raster->width, row.width);
        ASSERT_EQ(raster->height, row.height);
        // Sizes must agree before memcmp runs, since it reads the source's byte count from both
        // buffers. The palette count is asserted first for the same reason.
        ASSERT_EQ(raster->bufferBytes(), source->bufferBytes());
        EXPECT_EQ(std::memcmp(raster->pixels, source->pixels, source->bufferBytes()), 0);
        if (row.type == kRasterTypePal8) {
            ASSERT_NE(raster->palette, nullptr);
            ASSERT_EQ(raster->palette->count, source->palette->count);
            EXPECT_EQ(std::memcmp(raster->palette->entries, source->palette->entries, 3 * 5), 0);
        }
    }
}

TEST_F(RawFormatDeviceTest, RawBytesEqualImageMagickBgraDecoding)
{
    const int width = 6, height = 4;
    std::unique_ptr<Raster> source = MakeRaster(kRasterTypeRGB24, width, height);
    std::ofstream ppm(m_folder + "/pic.ppm", std::ios::binary);
    ppm << "P6\n" << width << " " << height << "\n255\n";
    // PPM stores red first while the raster keeps blue at offset 0, so the channels are written
    // from 2 down to 0.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 2; b >= 0; --b)
                ppm.put(static_cast<char>(Sample(x, y, b)));
    // Closing flushes the picture to disk before convert opens it.
    ppm.close();
    std::string command = "convert '" + m_folder + "/pic.ppm' -depth 8 bgra:-";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char chunk[256];
    // The pipe is read to its end before pclose, whose status is nonzero when convert fails or is
    // not installed.
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        expected.append(chunk, got);
    ASSERT_EQ(pclose(pipe), 0) << "ImageMagick convert is needed";
    // Four bytes for each of 6x4 pixels, 96 in all. The fourth is the alpha ImageMagick emits for
    // an opaque picture, 255, so the device's output must carry it too.
    ASSERT_EQ(expected.size(), 4u * width * height);

    // Ownership leaves the unique_ptr because the command may replace the object; whatever the
    // pointer holds afterwards is deleted by hand.
    PipeObj* object = source.release();
    std::wstring message;
    ASSERT_EQ(Run(L"save(Name=mem:/raw/im.bgra, Type=DeviceRaw)", &object, &message), kErrNone) << m_buffer->GetText();
    delete object;
    std::string written = ReadVirtualFile(L"mem:/raw/im.bgra");
    EXPECT_EQ(written.substr(0, 16), Header(width, height, 0));
    EXPECT_EQ(written.substr(16), expected);
}

struct DamagedRow {
    const char* what;
    std::string bytes;
};

TEST_F(RawFormatDeviceTest, DamagedFilesAreRefused)
{
    // Each row breaks one rule. A 2x2 picture needs 16 bytes but has 12; one colour takes four
    // bytes and allows only index 0, yet index 1 appears; four colours need 16 bytes but have 8;
    // 30000x30000 at four bytes is 3.6 billion, more than a signed 32-bit size holds; 257 colours
    // exceed what a byte can index; the last header stops after 9 of 16 bytes.
    const DamagedRow rows[] = {
        {"short rows", Header(2, 2, 0) + std::string(12, '\x7f')},
        {"index past the palette", Header(2, 1, 1) + std::string("\x01\x02\x03\xff", 4) + std::string("\x00\x01", 2)},
        {"short palette", Header(1, 1, 4) + std::string(8, '\x01')},
        {"zero width", Header(0, 1, 0)},
        {"huge side", Header(1u << 20, 1, 0) + std::string(64, '\0')},
        {"claims more rows than it holds", Header(30000, 30000, 0) + std::string(64, '\0')},
        {"too many colours", Header(1, 1, 257)},
        {"cut header", Header(1, 1, 0).substr(0, 9)},
    };
    for (const DamagedRow& row : rows) {
        SCOPED_TRACE(row.what);
        WriteVirtual(L"mem:/raw/bad.bgra", row.bytes);
        PipeObj* object = nullptr;
        std::wstring message;
        // Naming the Type sends even a file with a broken header to this device, so the refusal is
        // its own, and no half-built object may come back.
        EXPECT_EQ(Run(L"load(Name=mem:/raw/bad.bgra, Type=DeviceRaw)", &object, &message), kErrFileMangled);
        EXPECT_EQ(object, nullptr);
    }
}

} // namespace
