// Shared by the tests of the PCX, PICT, PPM, Targa and Alias formats: files made by
// shell pipelines of the outside tools, rasters with runs and noise, and the format
// functions called directly on an open file.
#pragma once

#include "pixmill/media/formats/tests/BmpTestSupport.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/RasterType.h"
#include "sdk/OxSDK_FileFormat.h"

#include <map>
#include <memory>
#include <random>
#include <string>

namespace formattest {

using bmptest::Bytes;
using bmptest::Capture;
using bmptest::MagickPixels;
using bmptest::PillowPixels;
using bmptest::RasterPixels;
using bmptest::ReadNative;
using bmptest::WriteNative;

// ImageMagick's pixels with the file's orientation applied (it keeps a bottom-up file's
// rows in stored order otherwise).
inline Bytes MagickOriented(const std::string& path, const char* map)
{
    int status = 0;
    Bytes out =
        Capture(std::string(bmptest::kConvert) + " '" + path + "' -auto-orient -depth 8 " + map + ":-", &status);
    EXPECT_EQ(status, 0) << "ImageMagick failed on " << path;
    return out;
}

using RasterPtr = std::unique_ptr<Raster>;

// A raster whose rows mix long runs, pairs and noise, so run-length coders meet every
// kind of packet. Pal-8 rasters get a palette of the given size with distinct colours.
inline RasterPtr MakeRaster(RasterType type, int32_t width, int32_t height, int colours = 0)
{
    Raster* raw = nullptr;
    EXPECT_EQ(RasterCreate(&raw, width, height, type), kErrNone);
    RasterPtr raster(raw);
    if (type == kRasterTypePal8) {
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, colours), kErrNone);
        for (int i = 0; i < colours; ++i) {
            uint8_t* rgb = raster->palette->entries + 3 * i;
            rgb[0] = static_cast<uint8_t>(i * 41 + 7);
            rgb[1] = static_cast<uint8_t>(250 - i * 13);
            rgb[2] = static_cast<uint8_t>(i * 3 + 1);
        }
    }
    std::mt19937 random(5);
    int most = type == kRasterTypePal8 ? colours : 256;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = raster->pixelAddress(0, y);
        for (int32_t i = 0; i < raster->rowBytes; ++i) {
            int band = (i / 11 + y / 2) % 3;
            int value = band == 0 ? y * 7 : band == 1 ? i / 2 * 5 : static_cast<int>(random() % 997);
            row[i] = static_cast<uint8_t>(value % most);
        }
        if (type == kRasterTypeRGB24) {
            for (int32_t x = 0; x < width; ++x)
                row[4 * x + 3] = 0xFF;
        }
    }
    return raster;
}

class FormatFolderTest : public bmptest::BmpFolderTest {
protected:
    // Runs a shell command in the test folder; it must succeed.
    void Shell(const std::string& command) const
    {
        int status = 0;
        Capture("export PATH=/usr/bin:/bin; cd '" + m_folder.Path() + "' && " + command, &status);
        ASSERT_EQ(status, 0) << command;
    }

    void WriteBytes(const std::string& name, const Bytes& bytes) const { WriteNative(Native(name), bytes); }

    // Probe and info of one format, called on the file opened for reading.
    int Probe(const FileFormatDescriptor& format, const std::string& name, int* score)
    {
        return WithFile(name, [&](PiffHandle* file) { return format.probe(nullptr, file, score); });
    }
    int Info(const FileFormatDescriptor& format, const std::string& name, std::map<std::wstring, std::wstring>* out)
    {
        StringDict* dict = StringDictNew(1);
        int code = WithFile(name, [&](PiffHandle* file) { return format.info(nullptr, file, dict); });
        for (const wchar_t* key : {L"Width", L"Height", L"Format", L"OffsetX", L"OffsetY"}) {
            const wchar_t* value = StringDictGet(dict, key, nullptr);
            if (value)
                (*out)[key] = value;
        }
        StringDictFree(dict);
        return code;
    }

    // Writes with the format's write function on a fresh file; params in the context's
    // "name=value" form.
    int WriteDirect(const FileFormatDescriptor& format, PipeObj* target, const std::string& name, const wchar_t* params)
    {
        return WriteWith(format.write, target, name, params);
    }

    // Writes a damaged file and loads it: the load answers code and hands back no raster.
    void ExpectLoadRefused(const std::string& name, const Bytes& bytes, int code)
    {
        WriteBytes(name, bytes);
        Raster* raster = nullptr;
        EXPECT_EQ(Load(name, &raster), code);
        EXPECT_EQ(raster, nullptr);
    }

    // A loaded raster's type and size.
    static void ExpectRaster(const Raster* raster, RasterType type, int32_t width, int32_t height)
    {
        EXPECT_EQ(raster->rasterType, type);
        EXPECT_EQ(raster->width, width);
        EXPECT_EQ(raster->height, height);
    }

    // The engine's pixels as R, G, B.
    static Bytes Rgb(Raster* raster) { return RasterPixels(raster, false); }

private:
    template <class Call>
    int WithFile(const std::string& name, Call call)
    {
        PiffHandle* file = nullptr;
        EXPECT_EQ(VirtualFileSystem::open(&file, Wide(name).c_str(), L"rb"), kErrNone);
        if (!file)
            return -1;
        int code = call(file);
        VirtualFileSystem::close(file);
        return code;
    }
};

} // namespace formattest
