// The JPEG, PNG and TIFF device loaded by the device host: files made by ImageMagick and
// Pillow load with the tools' own pixels, files it saves read back in the tools, pages are
// picked, CMYK survives, and damaged files give codes.
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PixelFillWatch.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>
// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// libjpeg takes all its memory through these two (its library calls them through the
// symbol table, so this program's own come first): a test fails every allocation from a
// chosen one on, as a process out of memory would see them.
namespace {
std::atomic<long> jpegAllocations{0};
std::atomic<long> jpegFailFrom{0}; // 0: none fails
} // namespace

namespace {
using JpegAllocator = void* (*)(j_common_ptr, size_t);

void* CountedJpegAllocation(JpegAllocator real, j_common_ptr cinfo, size_t bytes)
{
    const long failFrom = jpegFailFrom.load();
    if (++jpegAllocations >= failFrom && failFrom > 0)
        return nullptr;
    return real(cinfo, bytes);
}
} // namespace

extern "C" __attribute__((visibility("default"))) void* jpeg_get_small(j_common_ptr cinfo, size_t bytes)
{
    static const auto real = reinterpret_cast<JpegAllocator>(dlsym(RTLD_NEXT, "jpeg_get_small"));
    return CountedJpegAllocation(real, cinfo, bytes);
}

extern "C" __attribute__((visibility("default"))) void* jpeg_get_large(j_common_ptr cinfo, size_t bytes)
{
    static const auto real = reinterpret_cast<JpegAllocator>(dlsym(RTLD_NEXT, "jpeg_get_large"));
    return CountedJpegAllocation(real, cinfo, bytes);
}

namespace {

std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    int code = pclose(pipe);
    if (status)
        *status = code;
    return out;
}

std::string Python(const std::string& script, const std::string& arguments)
{
    // One file per process: ctest runs the cases of this program side by side.
    const std::string file = "/tmp/rasterloom_test_" + std::to_string(::getpid()) + ".py";
    std::ofstream(file) << script;
    int status = 0;
    std::string out = Shell("/usr/bin/python3 " + file + " " + arguments, &status);
    std::remove(file.c_str());
    EXPECT_EQ(status, 0) << "Pillow failed: " << out;
    return out;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The raster's pixels as red, green, blue, alpha bytes (or C, M, Y, K inks for CMYK).
std::string Canonical(const Raster& raster)
{
    std::string out;
    const ImagePal* palette = raster.palette;
    for (int y = 0; y < raster.height; ++y) {
        const uint8_t* p = raster.pixelAddress(0, y);
        for (int x = 0; x < raster.width; ++x, p += raster.bytesPerPixel) {
            switch (raster.rasterType) {
            case kRasterTypeCMYK32:
                out += {char(p[3]), char(p[2]), char(p[1]), char(p[0])};
                break;
            case kRasterTypeGray8:
                out += {char(p[0]), char(p[0]), char(p[0]), char(255)};
                break;
            case kRasterTypePal8: {
                const uint8_t* e = palette->entries + 3 * p[0];
                out += {char(e[0]), char(e[1]), char(e[2]), char(255)};
                break;
            }
            case kRasterTypeRGBA32:
                out += {char(p[2]), char(p[1]), char(p[0]), char(p[3])};
                break;
            default:
                out += {char(p[2]), char(p[1]), char(p[0]), char(255)};
                break;
            }
        }
    }
    return out;
}

// Peak signal-to-noise ratio of two byte strings of equal length, in decibels.
double Psnr(const std::string& a, const std::string& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class RasterloomTest : public DeviceFolderFixture {
protected:
    void SetUp() override
    {
        opstest::StartImageOps();
        LoadDeviceCopy("Rasterloom.pdv");
        m_files = m_folder + "/files";
        std::filesystem::create_directories(m_files);
    }

    // Runs a command line on *object; the code, the message in m_message.
    int Line(PipeObj** object, const std::wstring& line)
    {
        m_message.clear();
        return ExecuteCommandLine(object, line.c_str(), &m_message);
    }

    // Loads a file of the test folder through the memory file system (the engine runs
    // without mounts here).
    std::unique_ptr<PipeObj> Load(const std::string& name, const std::wstring& extra = L"", int* code = nullptr)
    {
        const std::wstring path = L"mem:/files/" + DeviceTestWide(name);
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path.c_str()), 0);
        PutVirtual(path, ReadFile(Path(name)));
        PipeObj* object = nullptr;
        int result = Line(&object, L"load(Name=" + path + extra + L")");
        if (code)
            *code = result;
        else
            EXPECT_EQ(result, kErrNone) << name << ": " << std::string(m_message.begin(), m_message.end());
        return std::unique_ptr<PipeObj>(object);
    }

    // Saves to the memory file system and copies the file into the test folder.
    int Save(PipeObj* object, const std::string& name, const std::wstring& extra = L"")
    {
        const std::wstring path = L"mem:/saved/" + DeviceTestWide(name);
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path.c_str()), 0);
        PipeObj* held = object;
        int code = Line(&held, L"save(Name=" + path + extra + L")");
        if (code == kErrNone) {
            std::wstring written = path;
            if (extra.find(L"AddExt=true") != std::wstring::npos)
                written += L".jpg";
            std::ofstream(Path(name) + (written == path ? "" : ".jpg"), std::ios::binary)
                << ReadVirtualFile(written.c_str());
        }
        return code;
    }

    static void PutVirtual(const std::wstring& path, const std::string& bytes)
    {
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, path.c_str(), L"w"), kErrNone);
        file->kind->write(bytes.data(), 1, bytes.size(), file);
        VirtualFileSystem::close(file);
    }

    std::string Path(const std::string& name) const { return m_files + "/" + name; }

    // colour.jpg and grey.jpg: a radial gradient with a coloured block, of the given size.
    void MakeGradients(int width, int height)
    {
        Python(R"(
import sys
from PIL import Image
folder, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
picture = Image.radial_gradient("L").resize((width, height)).convert("RGB")
picture.paste((200, 30, 90), (20, 10, 90, 60))
picture.save(folder + "/colour.jpg", quality=85)
picture.convert("L").save(folder + "/grey.jpg", quality=85)
)",
               m_files + " " + std::to_string(width) + " " + std::to_string(height));
    }

    // Runs a generator of this folder's tests that prints the names of the files it wrote
    // with the tools' decoding beside each (NAME.ref, RGBA bytes), and loads each: the
    // pixels must be the tools' own. Answers how many were checked.
    int LoadWithReferences(const char* generator)
    {
        std::istringstream names(
            Python(ReadFile(VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/" + std::string(generator)), m_files));
        int checked = 0;
        for (std::string name; names >> name; ++checked) {
            SCOPED_TRACE(name);
            std::unique_ptr<PipeObj> loaded = Load(name);
            Raster* raster = dynamic_cast<Raster*>(loaded.get());
            EXPECT_NE(raster, nullptr);
            if (!raster)
                continue;
            const std::string ours = Canonical(*raster);
            const std::string expected = ReadFile(Path(name) + ".ref");
            EXPECT_EQ(ours.size(), expected.size());
            EXPECT_TRUE(ours == expected) << "PSNR " << Psnr(ours, expected);
        }
        return checked;
    }

    // The file is refused, before its frame is made, as too short for what it declares.
    void ExpectTooShort(const char* name)
    {
        SCOPED_TRACE(name);
        int code = 0;
        EXPECT_EQ(Load(name, L"", &code), nullptr);
        EXPECT_EQ(code, kErrFileTooShort) << std::string(m_message.begin(), m_message.end());
    }

    std::string m_files;
    std::wstring m_message;
};

Raster* AsRaster(const std::unique_ptr<PipeObj>& object) { return dynamic_cast<Raster*>(object.get()); }

TEST_F(RasterloomTest, FilesOfTheToolsLoadWithTheToolsOwnPixels)
{
    std::string manifest =
        Python(ReadFile(VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/make_variants.py"), m_files);
    std::istringstream lines(manifest);
    int checked = 0;
    for (std::string name, kind; lines >> name >> kind;) {
        SCOPED_TRACE(name);
        std::unique_ptr<PipeObj> loaded = Load(name);
        Raster* raster = AsRaster(loaded);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->rasterType == kRasterTypeCMYK32, kind == "cmyk" || kind == "jpegcmyk");
        std::string expected = ReadFile(Path(name) + ".ref");
        std::string ours = Canonical(*raster);
        ASSERT_EQ(ours.size(), expected.size());
        EXPECT_TRUE(ours == expected) << "PSNR " << Psnr(ours, expected);
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

// A picture of each raster type the savers take, with the source's pixels.
std::unique_ptr<Raster> MakeRaster(RasterType type, int width, int height)
{
    auto raster = std::make_unique<Raster>(width, height, type);
    if (type == kRasterTypePal8) {
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, 6), kErrNone);
        for (int i = 0; i < 18; ++i)
            raster->palette->entries[i] = static_cast<uint8_t>(i * 14 + 5);
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* p = raster->pixelAddress(0, y);
        for (int x = 0; x < width; ++x, p += raster->bytesPerPixel) {
            // Smooth enough for JPEG to keep well, varied enough to notice a swap.
            uint8_t r = uint8_t(128 + 100 * std::sin(x / 9.0)), g = uint8_t(y * 200 / height + 20),
                    b = uint8_t((x + y) * 120 / (width + height) + 60);
            switch (type) {
            case kRasterTypePal8:
                p[0] = uint8_t((x / 7 + y / 5) % 6);
                break;
            case kRasterTypeGray8:
                p[0] = g;
                break;
            case kRasterTypeCMYK32:
                p[3] = uint8_t(255 - r), p[2] = uint8_t(255 - g), p[1] = uint8_t(255 - b), p[0] = uint8_t(x * 2);
                break;
            default:
                p[0] = b, p[1] = g, p[2] = r;
                p[3] = type == kRasterTypeRGBA32 ? uint8_t(x * 255 / width) : 0;
                break;
            }
        }
    }
    return raster;
}

struct SaveRow {
    RasterType type;
    const char* name;
    const wchar_t* options;
    double minimumPsnr; // 0: lossless
};

// clang-format off
const SaveRow kSaves[] = {
    {kRasterTypeRGB24, "rgb.png", L"", 0},
    {kRasterTypeRGBA32, "rgba.png", L"", 0},
    {kRasterTypeGray8, "gray.png", L"", 0},
    {kRasterTypePal8, "pal.png", L"", 0},
    {kRasterTypeRGBA32, "interlaced.png", L", Interlaced=true", 0},
    {kRasterTypeRGB24, "stored.png", L", CompressionLevel=0", 0},
    {kRasterTypeRGB24, "best.png", L", CompressionLevel=9", 0},
    {kRasterTypeRGB24, "q85.jpg", L"", 34},
    {kRasterTypeRGB24, "q100.jpg", L", Quality=100, HighDetail=true", 45},
    {kRasterTypeRGB24, "q30.jpg", L", Quality=30", 28},
    {kRasterTypeRGB24, "progressive.jpg", L", Progressive=true", 34},
    {kRasterTypeRGB24, "baseline.jpg", L", Baseline=true, DontOptimize=true", 34},
    {kRasterTypeRGB24, "rgb.jpg", L", ColorSpace=Rgb", 34},
    {kRasterTypeGray8, "gray.jpg", L"", 38},
    {kRasterTypeRGB24, "togray.jpg", L", ColorSpace=Gray", 0},
    {kRasterTypePal8, "pal.jpg", L"", 30},
    {kRasterTypeCMYK32, "cmyk.jpg", L"", 34},
    {kRasterTypeCMYK32, "ycck.jpg", L", ColorSpace=Ycck", 34},
    {kRasterTypeRGB24, "rgb.tif", L"", 0},
    {kRasterTypeRGBA32, "rgba.tif", L"", 0},
    {kRasterTypeGray8, "gray.tif", L"", 0},
    {kRasterTypePal8, "pal.tif", L"", 0},
    {kRasterTypeCMYK32, "cmyk.tif", L"", 0},
};
// clang-format on

// Pillow's and ImageMagick's reading of a file, each as canonical bytes.
constexpr const char* kToolPixels = R"(
import subprocess, sys
from PIL import Image
im = Image.open(sys.argv[1])
cmyk = im.mode == "CMYK"
print(im.mode, im.info.get("progressive", 0), im.info.get("adobe_transform", -1))
pil = (im if cmyk else im.convert("RGBA")).tobytes()
magick = subprocess.run(["/usr/bin/convert", sys.argv[1], "-depth", "8", "cmyk:-" if cmyk else "rgba:-"],
                        check=True, capture_output=True).stdout
open(sys.argv[1] + ".pil", "wb").write(pil)
open(sys.argv[1] + ".magick", "wb").write(magick)
)";

TEST_F(RasterloomTest, SavedFilesReadBackInTheTools)
{
    for (const SaveRow& row : kSaves) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Raster> source = MakeRaster(row.type, 45, 31);
        ASSERT_EQ(Save(source.get(), row.name, row.options), kErrNone)
            << std::string(m_message.begin(), m_message.end());
        std::string facts = Python(kToolPixels, Path(row.name));
        std::string pil = ReadFile(Path(row.name) + ".pil"), magick = ReadFile(Path(row.name) + ".magick");
        std::string expected = Canonical(*source);
        if (std::wstring(row.options).find(L"Gray") != std::wstring::npos) {
            EXPECT_EQ(facts.substr(0, 2), "L ");
            continue;
        }
        if (row.type == kRasterTypeRGB24 || (row.type == kRasterTypeRGBA32 && std::string(row.name).ends_with(".jpg")))
            for (size_t i = 3; i < expected.size(); i += 4)
                expected[i] = char(255);
        ASSERT_EQ(pil.size(), expected.size()) << facts;
        ASSERT_EQ(magick.size(), expected.size()) << facts;
        if (row.minimumPsnr == 0) {
            EXPECT_TRUE(pil == expected);
            EXPECT_TRUE(magick == expected);
        } else {
            EXPECT_GT(Psnr(pil, expected), row.minimumPsnr);
            EXPECT_GT(Psnr(magick, expected), row.minimumPsnr);
        }
        if (std::string(row.name) == "progressive.jpg") {
            EXPECT_NE(facts.find("RGB 1"), std::string::npos) << facts;
        }
    }
}

// The library's own optimisation of a file's coefficients, as a lossless transcoder makes
// it: the coefficients read and written again with optimised tables, the quantisation
// tables, colour space and density kept. Its errors end the program.
std::string OptimisedByLibrary(const std::string& file)
{
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    jpeg_error_mgr inErrors{}, outErrors{};
    in.err = jpeg_std_error(&inErrors);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    out.err = jpeg_std_error(&outErrors);
    jpeg_create_compress(&out);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &bytes, &size);
    jpeg_copy_critical_parameters(&in, &out);
    out.optimize_coding = TRUE;
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    std::string optimised(reinterpret_cast<const char*>(bytes), size);
    std::free(bytes);
    return optimised;
}

// The default save makes Huffman tables for the picture without buffering its coefficients
// (it compresses twice, counting first): its file is byte for byte what the library writes
// when it optimises the coefficients of the plain save, which differs.
TEST_F(RasterloomTest, OptimisedJpegSavesAreTheLibrarysOptimisationOfThePlainSave)
{
    struct Row {
        RasterType type;
        int width, height;
        const wchar_t* options;
    };
    const Row rows[] = {
        {kRasterTypeRGB24, 45, 31, L""},
        {kRasterTypeRGB24, 301, 203, L", Quality=30"},
        {kRasterTypeRGBA32, 301, 203, L", HighDetail=true, Quality=95"},
        {kRasterTypeRGB24, 301, 203, L", ColorSpace=Rgb, Baseline=true"},
        {kRasterTypeGray8, 301, 203, L""},
        {kRasterTypePal8, 45, 31, L""},
        {kRasterTypeCMYK32, 301, 203, L""},
        {kRasterTypeCMYK32, 301, 203, L", ColorSpace=Ycck"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.type << " " << row.width << "x" << row.height << " "
                                          << std::string(row.options, row.options + std::wcslen(row.options)));
        std::unique_ptr<Raster> source = MakeRaster(row.type, row.width, row.height);
        ASSERT_EQ(Save(source.get(), "optimised.jpg", row.options), kErrNone);
        ASSERT_EQ(Save(source.get(), "plain.jpg", row.options + std::wstring(L", DontOptimize=true")), kErrNone);
        const std::string optimised = ReadFile(Path("optimised.jpg")), plain = ReadFile(Path("plain.jpg"));
        EXPECT_NE(optimised.size(), plain.size());
        EXPECT_TRUE(optimised == OptimisedByLibrary(plain));
    }
}

TEST_F(RasterloomTest, CmykJpegLoadsWithItsInksAndSavesAsYcck)
{
    Shell("/usr/bin/convert -size 40x30 gradient:cyan-yellow -colorspace CMYK -quality 95 '" + Path("in.jpg") + "'");
    std::unique_ptr<PipeObj> loaded = Load("in.jpg");
    ASSERT_NE(AsRaster(loaded), nullptr);
    ASSERT_EQ(AsRaster(loaded)->rasterType, kRasterTypeCMYK32);
    std::string magick = Shell("/usr/bin/convert '" + Path("in.jpg") + "' -depth 8 cmyk:-");
    EXPECT_TRUE(Canonical(*AsRaster(loaded)) == magick);
    // Top left is cyan: full cyan ink, no yellow.
    const uint8_t* first = AsRaster(loaded)->pixelAddress(0, 0);
    EXPECT_GT(first[3], 240);
    EXPECT_LT(first[1], 15);

    ASSERT_EQ(Save(loaded.get(), "out.jpg", L", ColorSpace=Ycck"), kErrNone);
    EXPECT_EQ(Shell("/usr/bin/identify -format '%[colorspace]' '" + Path("out.jpg") + "'"), "CMYK");
    std::string facts = Python(kToolPixels, Path("out.jpg"));
    EXPECT_EQ(facts, "CMYK 0 2\n"); // Adobe transform 2: YCCK
    EXPECT_GT(Psnr(ReadFile(Path("out.jpg") + ".magick"), magick), 34);
}

TEST_F(RasterloomTest, PagesOfATiffBecomeFramesAndThePageListsPickThem)
{
    Shell("/usr/bin/convert -size 8x6 xc:red xc:lime xc:blue -compress LZW '" + Path("three.tif") + "'");
    struct Row {
        const wchar_t* params;
        std::vector<uint32_t> colours; // red, green, blue of each frame
    };
    const Row rows[] = {
        {L"", {0xFF0000, 0x00FF00, 0x0000FF}},
        {L", Frames=\"1,3\"", {0xFF0000, 0x0000FF}},
        {L", Frame=2", {0x00FF00}},
        {L", pages=\"2-3\"", {0x00FF00, 0x0000FF}},
        {L", Frames=\"3,1\", Frame=2", {0x0000FF, 0xFF0000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.params, row.params + std::wcslen(row.params)));
        std::unique_ptr<PipeObj> loaded = Load("three.tif", row.params);
        ASSERT_NE(loaded, nullptr);
        std::vector<Raster*> frames;
        if (auto* track = dynamic_cast<Track*>(loaded.get())) {
            for (int i = 0; i < track->frameCount(); ++i)
                frames.push_back(dynamic_cast<Raster*>(track->getChild(i)));
        } else {
            frames.push_back(AsRaster(loaded));
        }
        ASSERT_EQ(frames.size(), row.colours.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_NE(frames[i], nullptr);
            std::string rgba = Canonical(*frames[i]);
            uint32_t colour = uint32_t(uint8_t(rgba[0])) << 16 | uint32_t(uint8_t(rgba[1])) << 8 | uint8_t(rgba[2]);
            EXPECT_EQ(colour, row.colours[i]) << "frame " << i;
        }
    }
    int code = 0;
    Load("three.tif", L", Frames=\"2,4\"", &code);
    EXPECT_EQ(code, kErrNoMedia);
    EXPECT_NE(m_message.find(L"page 4"), std::wstring::npos);
}

// Every frame a save picks is a page, each read back by both tools.
TEST_F(RasterloomTest, TiffSavesWriteEveryFrameAsAPage)
{
    Shell("/usr/bin/convert -size 8x6 xc:red xc:lime -size 5x7 xc:blue '" + Path("three.tif") + "'");
    std::unique_ptr<PipeObj> loaded = Load("three.tif");
    ASSERT_NE(dynamic_cast<Track*>(loaded.get()), nullptr);
    ASSERT_EQ(Save(loaded.get(), "pages.tif"), kErrNone) << std::string(m_message.begin(), m_message.end());
    ASSERT_EQ(Save(loaded.get(), "second.tif", L", Frame=2"), kErrNone);
    EXPECT_EQ(Shell("/usr/bin/identify -format '%wx%h %[pixel:p{0,0}];' '" + Path("pages.tif") + "'"),
              "8x6 srgb(255,0,0);8x6 srgb(0,255,0);5x7 srgb(0,0,255);");
    EXPECT_EQ(Shell("/usr/bin/identify -format '%wx%h %[pixel:p{0,0}];' '" + Path("second.tif") + "'"),
              "8x6 srgb(0,255,0);");
    EXPECT_EQ(Python(R"(
import sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
print(" ".join("%dx%d%s" % (f.size + (f.convert("RGB").getpixel((0, 0)),)) for f in ImageSequence.Iterator(im)))
)",
                     Path("pages.tif")),
              "8x6(255, 0, 0) 8x6(0, 255, 0) 5x7(0, 0, 255)\n");
}

TEST_F(RasterloomTest, ResolutionAndProfileTravelThroughLoadAndSave)
{
    Python(R"(
import sys
from PIL import Image, ImageCms
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
open(sys.argv[1] + "/profile.icc", "wb").write(icc)
Image.new("RGB", (20, 10), (200, 40, 90)).save(sys.argv[1] + "/in.jpg", dpi=(300, 300), icc_profile=icc)
)",
           m_files);
    std::unique_ptr<PipeObj> loaded = Load("in.jpg");
    ASSERT_NE(AsRaster(loaded), nullptr);
    EXPECT_FLOAT_EQ(AsRaster(loaded)->xDpi, 300);
    ASSERT_EQ(Save(loaded.get(), "out.jpg", L", embedICCProfile=true"), kErrNone);
    ASSERT_EQ(Save(loaded.get(), "plain.jpg"), kErrNone);
    ASSERT_EQ(Save(loaded.get(), "out.png"), kErrNone);
    ASSERT_EQ(Save(loaded.get(), "out.tif"), kErrNone);
    ASSERT_EQ(Save(loaded.get(), "plain.tif", L", embedICCProfile=false"), kErrNone);
    std::string facts = Python(R"(
import sys
from PIL import Image
icc = open(sys.argv[1] + "/profile.icc", "rb").read()
for name in ("out.jpg", "plain.jpg", "out.png", "out.tif", "plain.tif"):
    im = Image.open(sys.argv[1] + "/" + name)
    print(name, round(im.info["dpi"][0]), im.info.get("icc_profile") == icc)
)",
                               m_files);
    EXPECT_EQ(facts,
              "out.jpg 300 True\nplain.jpg 300 False\nout.png 300 True\nout.tif 300 True\nplain.tif 300 False\n");

    Shell("/usr/bin/convert -size 6x4 xc:gray -density 72 -units undefined '" + Path("nodpi.tif") + "'");
    std::unique_ptr<PipeObj> page = Load("nodpi.tif", L", dpi=150");
    ASSERT_NE(AsRaster(page), nullptr);
    EXPECT_FLOAT_EQ(AsRaster(page)->xDpi, 150);
}

TEST_F(RasterloomTest, TiffPagesAreBroughtToTheAskedSize)
{
    Shell("/usr/bin/convert -size 10x8 xc:red '" + Path("page.tif") + "'");
    std::unique_ptr<PipeObj> page = Load("page.tif", L", Width=20, Height=4");
    ASSERT_NE(AsRaster(page), nullptr);
    EXPECT_EQ(AsRaster(page)->width, 20);
    EXPECT_EQ(AsRaster(page)->height, 4);
}

TEST_F(RasterloomTest, FormatsAreListedUnderTheirNames)
{
    for (const char* name : {"JPEG", "PNG", "TIFF"}) {
        SCOPED_TRACE(name);
        bool found = false;
        for (size_t i = 0; FileFormatDescriptor* format = FileFormatRegistry::instance().at(i); ++i)
            found = found || (format->id && std::wstring(format->id) == DeviceTestWide(name));
        EXPECT_TRUE(found);
    }
    std::unique_ptr<Raster> source = MakeRaster(kRasterTypeRGB24, 4, 4);
    EXPECT_EQ(Save(source.get(), "typed", L", Type=jpeg, AddExt=true"), kErrNone);
    EXPECT_TRUE(std::filesystem::exists(Path("typed.jpg")));
    ASSERT_EQ(Save(source.get(), "typed", L", Type=TIFF"), kErrNone);
    EXPECT_EQ(ReadFile(Path("typed")).substr(0, 4), std::string("II*\0", 4));
}

double MeanDifference(const std::string& a, const std::string& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(double(uint8_t(a[i])) - double(uint8_t(b[i])));
    return a.empty() ? 0 : sum / double(a.size());
}

// A size limit decodes reduced in the DCT and then resamples: the result stays within a
// small mean difference of a full decode scaled to the same size with the same filter.
TEST_F(RasterloomTest, SizeLimitedJpegLoadsMatchAFullDecodeScaledDown)
{
    Python(R"(
import sys
from PIL import Image
folder = sys.argv[1]
noise = Image.merge("RGB", [Image.effect_noise((1001, 667), 40).filter(__import__("PIL.ImageFilter").ImageFilter.GaussianBlur(2)) for _ in range(3)])
base = Image.linear_gradient("L").resize((1001, 667)).convert("RGB")
picture = Image.blend(base, noise, 0.5)
picture.save(folder + "/s420.jpg", quality=90, subsampling=2)
picture.save(folder + "/s444.jpg", quality=90, subsampling=0)
picture.save(folder + "/progressive.jpg", quality=90, progressive=True)
picture.convert("L").save(folder + "/grey.jpg", quality=90)
picture.convert("CMYK").save(folder + "/cmyk.jpg", quality=90)
picture.resize((667, 1001)).save(folder + "/tall.jpg", quality=90)
)",
           m_files);
    struct Case {
        const char* name;
        const wchar_t* limit;
        int width, height;
    } cases[] = {
        {"s420.jpg", L", MaxWidth=320, MaxHeight=240", 320, 213},
        {"s444.jpg", L", MaxWidth=320, MaxHeight=240", 320, 213},
        {"progressive.jpg", L", MaxWidth=200", 200, 133},
        {"grey.jpg", L", MaxHeight=100", 150, 100},
        {"cmyk.jpg", L", MaxWidth=500, MaxHeight=500", 500, 333},
        {"tall.jpg", L", MaxWidth=320, MaxHeight=240", 159, 240},
        {"s420.jpg", L", MaxWidth=999", 999, 665},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(c.limit, c.limit + std::wcslen(c.limit)));
        std::unique_ptr<PipeObj> reduced = Load(c.name, c.limit);
        ASSERT_NE(AsRaster(reduced), nullptr);
        EXPECT_EQ(AsRaster(reduced)->width, c.width);
        EXPECT_EQ(AsRaster(reduced)->height, c.height);
        PipeObj* full = Load(c.name).release();
        ASSERT_EQ(Line(&full,
                       L"scale(Xs=" + std::to_wstring(c.width) + L", Ys=" + std::to_wstring(c.height) + L", Alg=Best)"),
                  kErrNone);
        std::unique_ptr<PipeObj> scaled(full);
        ASSERT_EQ(AsRaster(reduced)->rasterType, AsRaster(scaled)->rasterType);
        EXPECT_LE(MeanDifference(Canonical(*AsRaster(reduced)), Canonical(*AsRaster(scaled))), 1.5);
    }
    // A limit the picture already meets, or none, loads the picture as it is.
    std::unique_ptr<PipeObj> whole = Load("s420.jpg");
    for (const wchar_t* limit : {L", MaxWidth=5000", L", MaxWidth=1001, MaxHeight=667", L", MaxWidth=0, MaxHeight=0"}) {
        std::unique_ptr<PipeObj> same = Load("s420.jpg", limit);
        ASSERT_NE(AsRaster(same), nullptr);
        EXPECT_TRUE(Canonical(*AsRaster(same)) == Canonical(*AsRaster(whole)));
    }
    int code = 0;
    Load("s420.jpg", L", MaxWidth=-1", &code);
    EXPECT_EQ(code, kErrParameterBad);
    Load("s420.jpg", L", MaxHeight=-5", &code);
    EXPECT_EQ(code, kErrParameterBad);
}

// A progressive file's coefficients are kept whole while it decodes, a sequential one's
// while a load only checks it: they count against the raster memory as rasters of their
// size would, so a limit the frame alone fits under refuses the progressive file and loads
// the sequential one, decoded at once.
TEST_F(RasterloomTest, CoefficientsCountAgainstTheRasterMemoryLimit)
{
    Python(R"(
import sys
from PIL import Image
folder = sys.argv[1]
noise = Image.merge("RGB", [Image.effect_noise((2000, 2000), 64) for _ in range(3)])
noise.save(folder + "/noise-progressive.jpg", "JPEG", progressive=True)
noise.save(folder + "/noise-sequential.jpg", "JPEG")
)",
           m_files);
    // The RGB-24 frame takes 16 MB (four bytes a pixel), the luma coefficients 8 MB more.
    Props::SetValue(&Root(), L"local.MaxRasterMemory", L"16777216", true, true);
    const struct {
        const char* name;
        int code;
    } cases[] = {{"noise-progressive.jpg", kErrRasterMemoryLimit}, {"noise-sequential.jpg", kErrNone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = -1;
        std::unique_ptr<PipeObj> loaded = Load(c.name, L"", &code);
        EXPECT_EQ(code, c.code) << std::string(m_message.begin(), m_message.end());
        EXPECT_EQ(loaded != nullptr, c.code == kErrNone);
        // A sequential file's check would hold all its coefficients (12 MB) beside the frame:
        // the limit leaves no room for them, so the file is decoded at its load instead.
        if (loaded)
            EXPECT_EQ(AsRaster(loaded)->pendingFillUser(), nullptr);
    }
    Props::SetValue(&Root(), L"local.MaxRasterMemory", L"", true, true);
    // With room for both, it is only checked.
    std::unique_ptr<PipeObj> checked = Load("noise-sequential.jpg");
    ASSERT_NE(AsRaster(checked), nullptr);
    EXPECT_NE(AsRaster(checked)->pendingFillUser(), nullptr);
}

// Small files that declare huge pictures: the host's raster limits refuse the frame before
// a pixel is decoded.
TEST_F(RasterloomTest, DeclaredSizesMeetTheRasterLimits)
{
    Python(R"(
import struct, sys, zlib, io
from PIL import Image
folder = sys.argv[1]
small = io.BytesIO()
Image.new("RGB", (16, 16), (9, 99, 199)).save(small, "JPEG")
jpeg = bytearray(small.getvalue())
at = jpeg.index(b"\xff\xc0")
jpeg[at + 5:at + 9] = struct.pack(">HH", 2500, 2500)
# Long enough for a bit a block, so the limits are what refuses it.
open(folder + "/huge.jpg", "wb").write(jpeg + bytes(20000))
open(folder + "/short.jpg", "wb").write(jpeg)
small = io.BytesIO()
Image.new("RGB", (16, 16), (9, 99, 199)).save(small, "JPEG", progressive=True)
jpeg = bytearray(small.getvalue())
at = jpeg.index(b"\xff\xc2")
jpeg[at + 5:at + 9] = struct.pack(">HH", 60000, 60000)
open(folder + "/huge-progressive.jpg", "wb").write(jpeg)
small = io.BytesIO()
Image.new("RGB", (16, 16), (9, 99, 199)).save(small, "PNG")
png = bytearray(small.getvalue())
png[16:24] = struct.pack(">II", 100000, 100000)
png[29:33] = struct.pack(">I", zlib.crc32(bytes(png[12:29])))
open(folder + "/huge.png", "wb").write(png)
tags = [(256, 4, 60000), (257, 4, 60000), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 8), (277, 3, 1),
        (278, 4, 60000), (279, 4, 3600000000)]
tiff = b"II*\x00" + struct.pack("<I", 16) + b"\x00" * 8 + struct.pack("<H", len(tags))
for tag, kind, value in tags:
    tiff += struct.pack("<HHII", tag, kind, 1, value) if kind == 4 else struct.pack("<HHIHH", tag, kind, 1, value, 0)
open(folder + "/huge.tif", "wb").write(tiff + struct.pack("<I", 0))
)",
           m_files);
    struct Row {
        const wchar_t* key;
        const wchar_t* value;
        int code;
    };
    const Row rows[] = {
        {L"global.MaxRasterPixels", L"1000000", kErrRasterPixelLimit},
        {L"local.MaxRasterMemory", L"16777216", kErrRasterMemoryLimit},
    };
    for (const Row& row : rows) {
        Props::SetValue(&Root(), L"global.MaxRasterPixels", L"0", true, true);
        Props::SetValue(&Root(), L"local.MaxRasterMemory", L"0", true, true);
        Props::SetValue(&Root(), row.key, row.value, true, true);
        for (const char* name : {"huge.jpg", "huge.png", "huge.tif"}) {
            SCOPED_TRACE(std::string(name) + " " + std::string(row.key, row.key + std::wcslen(row.key)));
            int code = 0;
            std::unique_ptr<PipeObj> loaded = Load(name, L"", &code);
            EXPECT_EQ(code, row.code) << std::string(m_message.begin(), m_message.end());
            EXPECT_EQ(loaded, nullptr);
        }
    }
    Props::SetValue(&Root(), L"global.MaxRasterPixels", L"0", true, true);
    Props::SetValue(&Root(), L"local.MaxRasterMemory", L"0", true, true);
    // A file shorter than a bit for each 8x8 block it declares is refused before its frame
    // is made, whatever the limits.
    int code = 0;
    EXPECT_EQ(Load("short.jpg", L"", &code), nullptr);
    EXPECT_EQ(code, kErrFileTooShort);
    EXPECT_NE(m_message.find(L"cannot hold the 2500x2500 picture"), std::wstring::npos);
    // Without limits a progressive file still cannot make libjpeg buffer gigabytes of
    // coefficients: it is refused before its frame is made.
    EXPECT_EQ(Load("huge-progressive.jpg", L"", &code), nullptr);
    EXPECT_EQ(code, kErrInsufficientMemory);
    EXPECT_NE(m_message.find(L"coefficients"), std::wstring::npos);
    Props::SetValue(&Root(), L"local.MaxRasterMemory", L"", true, true);
}

// Files of several scans as the tools make them (progressive and arithmetic-coded by cjpeg,
// progressive by ImageMagick, one scan a component) load with djpeg's pixels: the bound on
// the work of their scans leaves them alone. The hostile ones are refused.
TEST_F(RasterloomTest, JpegsOfSeveralScansLoadAsDjpegDecodesThemUnlessTheirBytesCannotFillThem)
{
    EXPECT_EQ(LoadWithReferences("make_scan_floods.py"), 6);
    for (const char* name : {"flood-progressive.jpg", "flood-sequential.jpg", "many-scans.jpg", "padded-scans.jpg"})
        ExpectTooShort(name);
}

// Old-style JPEG pages (a JPEG header behind JPEGInterchangeFormat, or tables in tags and no
// header) load with libtiff's own pixels; ones whose bytes cannot fill the 16000 x 16000
// picture they declare are refused before they are decoded, as new-style strips are.
TEST_F(RasterloomTest, OldStyleJpegPagesLoadAsLibtiffDecodesThemUnlessTheirBytesCannotFillThem)
{
    EXPECT_EQ(LoadWithReferences("make_old_jpeg_tiffs.py"), 2);
    for (const char* name : {"flood-old-jpeg.tif", "flood-old-jpeg-tables.tif"}) {
        ExpectTooShort(name);
        EXPECT_NE(m_message.find(L"cannot hold the 16000x16000 picture"), std::wstring::npos);
    }
}

// A whole JPEG is decoded from the bytes it keeps (read once into memory), a size-limited
// one from the file: damaged files fail, or load with libjpeg's repairs, the same either way.
TEST_F(RasterloomTest, DamagedJpegsFailOrLoadTheSameFromMemoryAsFromTheFile)
{
    Python(R"(
import io, sys
from PIL import Image
folder = sys.argv[1]
data = io.BytesIO()
Image.radial_gradient("L").resize((240, 160)).convert("RGB").save(data, "JPEG", quality=90)
jpeg = data.getvalue()
scan = jpeg.index(b"\xff\xda")
open(folder + "/cut-scan.jpg", "wb").write(jpeg[:scan + (len(jpeg) - scan) // 2])
open(folder + "/cut-header.jpg", "wb").write(jpeg[:scan - 40])
open(folder + "/no-end.jpg", "wb").write(jpeg[:-2])
# Stray markers in the scan fail; garbled entropy-coded bytes alone load as libjpeg mends them.
marked = bytearray(jpeg)
for at in range(scan + 300, scan + 340):
    marked[at] = 0xFF if at % 7 == 0 else marked[at] ^ 0x5A
open(folder + "/stray-marker.jpg", "wb").write(marked)
garbled = bytearray(jpeg)
for at in range(scan + 300, scan + 340):
    if garbled[at] != 0xFF and garbled[at - 1] != 0xFF:
        garbled[at] = garbled[at] ^ 0x5A if garbled[at] ^ 0x5A != 0xFF else 0
open(folder + "/garbled.jpg", "wb").write(garbled)
open(folder + "/whole.jpg", "wb").write(jpeg)
)",
           m_files);
    for (const char* name :
         {"cut-scan.jpg", "cut-header.jpg", "no-end.jpg", "stray-marker.jpg", "garbled.jpg", "whole.jpg"}) {
        SCOPED_TRACE(name);
        int fromMemory = 0, fromFile = 0;
        std::unique_ptr<PipeObj> whole = Load(name, L"", &fromMemory);
        const std::wstring memoryMessage = m_message;
        std::unique_ptr<PipeObj> limited = Load(name, L", MaxWidth=5000", &fromFile);
        EXPECT_EQ(fromMemory, fromFile);
        EXPECT_EQ(memoryMessage, m_message);
        ASSERT_EQ(whole == nullptr, limited == nullptr);
        if (whole) {
            ASSERT_NE(AsRaster(whole), nullptr);
            ASSERT_NE(AsRaster(limited), nullptr);
            EXPECT_TRUE(Canonical(*AsRaster(whole)) == Canonical(*AsRaster(limited)));
        }
    }
}

// A whole baseline JPEG is only checked at its load and decoded when its pixels are first
// wanted. Whatever wants them first (a pixel read, a command, a save, a copy, frameAdd)
// sees the picture a decode at the load makes (a size-limited load decodes at once).
TEST_F(RasterloomTest, PixelsDecodedOnFirstUseAreThoseOfADecodeAtTheLoad)
{
    MakeGradients(203, 117);
    using Use = std::function<std::string(std::unique_ptr<PipeObj>&)>;
    auto commanded = [this](const wchar_t* line) {
        return [this, line](std::unique_ptr<PipeObj>& object) {
            PipeObj* held = object.release();
            EXPECT_EQ(Line(&held, line), kErrNone) << std::string(m_message.begin(), m_message.end());
            object.reset(held);
            return Canonical(*AsRaster(object));
        };
    };
    const struct {
        const char* use;
        Use first;
    } uses[] = {
        {"pixel reads", [](std::unique_ptr<PipeObj>& object) { return Canonical(*AsRaster(object)); }},
        {"getPixel",
         [](std::unique_ptr<PipeObj>& object) {
             std::string colours;
             for (const auto& at : {std::pair{0, 0}, std::pair{50, 30}, std::pair{202, 116}}) {
                 uint8_t colour[8] = {};
                 EXPECT_EQ(AsRaster(object)->getPixel(at.first, at.second, colour), kErrNone);
                 colours.append(reinterpret_cast<const char*>(colour), 4);
             }
             return colours;
         }},
        {"flip", commanded(L"flip(Axis=Vertical)")},
        {"setPixel", commanded(L"setPixel(X=3, Y=4, Color=255)")},
        {"PNG save",
         [this](std::unique_ptr<PipeObj>& object) {
             EXPECT_EQ(Save(object.get(), "first.png"), kErrNone);
             return ReadFile(Path("first.png"));
         }},
        {"copy",
         [](std::unique_ptr<PipeObj>& object) {
             std::unique_ptr<PipeObj> copy(object->clone(0));
             object.reset();
             return Canonical(*AsRaster(copy));
         }},
        {"frameAdd",
         [this](std::unique_ptr<PipeObj>& object) {
             PipeObj* held = object.release();
             EXPECT_EQ(Line(&held, L"frameAdd(Name=mem:/files/colour.jpg)"), kErrNone);
             object.reset(held);
             auto* track = dynamic_cast<Track*>(object.get());
             EXPECT_NE(track, nullptr);
             if (!track || track->frameCount() != 2)
                 return std::string();
             return Canonical(*static_cast<Raster*>(track->frameAt(0)->object.get())) +
                    Canonical(*static_cast<Raster*>(track->frameAt(1)->object.get()));
         }},
    };
    for (const char* name : {"colour.jpg", "grey.jpg"}) {
        for (const auto& use : uses) {
            SCOPED_TRACE(std::string(name) + ", first wanted by " + use.use);
            std::unique_ptr<PipeObj> decoded = Load(name, L", MaxWidth=5000");
            ASSERT_NE(AsRaster(decoded), nullptr);
            EXPECT_EQ(AsRaster(decoded)->pendingFillUser(), nullptr);
            std::unique_ptr<PipeObj> deferred = Load(name);
            ASSERT_NE(AsRaster(deferred), nullptr);
            EXPECT_NE(AsRaster(deferred)->pendingFillUser(), nullptr) << "the load decoded the pixels";
            const std::string expected = use.first(decoded);
            EXPECT_FALSE(expected.empty());
            EXPECT_TRUE(use.first(deferred) == expected);
        }
    }
}

// A load that leaves the pixels for later makes ready everything their decode takes: memory
// libjpeg cannot get refuses the load as it refuses a decode there (same code, same
// message), and pixels a load left pending come whole when no allocation succeeds any more.
TEST_F(RasterloomTest, PendingPixelsNeedNoMemoryTheLoadDidNotGet)
{
    MakeGradients(301, 187);
    struct Failing {
        explicit Failing(long from)
        {
            jpegAllocations = 0;
            jpegFailFrom = from;
        }
        ~Failing() { jpegFailFrom = 0; }
    };
    for (const char* name : {"colour.jpg", "grey.jpg"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<PipeObj> reference = Load(name, L", MaxWidth=5000");
        ASSERT_NE(AsRaster(reference), nullptr);
        const std::string expected = Canonical(*AsRaster(reference));
        // What a decode at the load answers when libjpeg gets no memory at all.
        int eagerCode = 0;
        std::wstring eagerMessage;
        {
            Failing none(1);
            EXPECT_EQ(Load(name, L", MaxWidth=5000", &eagerCode), nullptr);
            eagerMessage = m_message;
        }
        EXPECT_EQ(eagerCode, kErrInsufficientMemory);
        jpegAllocations = 0;
        EXPECT_NE(AsRaster(Load(name))->pendingFillUser(), nullptr);
        const long allocations = jpegAllocations.load();
        ASSERT_GT(allocations, 2);
        int pending = 0;
        for (long from = 1; from <= allocations + 1; ++from) {
            SCOPED_TRACE("allocations fail from number " + std::to_string(from));
            int code = 0;
            std::unique_ptr<PipeObj> loaded;
            {
                Failing failing(from);
                loaded = Load(name, L"", &code);
            }
            if (code != kErrNone) {
                EXPECT_EQ(code, eagerCode);
                EXPECT_EQ(m_message, eagerMessage);
                EXPECT_EQ(loaded, nullptr);
                continue;
            }
            ASSERT_NE(AsRaster(loaded), nullptr);
            if (!AsRaster(loaded)->pendingFillUser())
                continue;
            ++pending;
            Failing none(1);
            EXPECT_TRUE(Canonical(*AsRaster(loaded)) == expected);
        }
        EXPECT_GT(pending, 0);
    }
}

// Found by the fuzz stage: a TIFF whose header names no page loaded nothing and said so
// only afterwards.
TEST_F(RasterloomTest, TiffWithoutPagesIsRefused)
{
    std::ofstream(Path("empty.tif"), std::ios::binary) << std::string("II*\0\0\0\0\0", 8);
    int code = 0;
    std::unique_ptr<PipeObj> loaded = Load("empty.tif", L"", &code);
    EXPECT_NE(code, kErrNone);
    EXPECT_EQ(loaded, nullptr);
}

// libtiff reads and keeps the value of every tag of a directory: a small file whose many
// private tags all point at one large value is refused before libtiff opens it, in both byte
// orders and BigTIFF; the same tags with values of their own, and files of the tools with
// Exif, GPS and GeoTIFF tags, load.
TEST_F(RasterloomTest, TiffTagsClaimingMoreThanTheFileAreRefused)
{
    const std::string make =
        "/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/make_claiming_tiff.py ";
    for (const char* order : {"II", "MM"}) {
        for (const char* form : {"classic", "big"}) {
            const std::string kind = std::string(order) + "_" + form;
            SCOPED_TRACE(kind);
            int status = 0;
            Shell(make + Path("claims_" + kind + ".tif") + " " + order + " " + form + " 300 20000 1", &status);
            ASSERT_EQ(status, 0);
            Shell(make + Path("sound_" + kind + ".tif") + " " + order + " " + form + " 20 1000 0", &status);
            ASSERT_EQ(status, 0);
            int code = 0;
            EXPECT_EQ(Load("claims_" + kind + ".tif", L"", &code), nullptr);
            EXPECT_EQ(code, kErrFileMangled);
            EXPECT_NE(m_message.find(L"tags claim more bytes than the file holds"), std::wstring::npos)
                << std::string(m_message.begin(), m_message.end());
            std::unique_ptr<PipeObj> sound = Load("sound_" + kind + ".tif");
            ASSERT_NE(AsRaster(sound), nullptr);
            const std::string grey = Canonical(*AsRaster(sound));
            ASSERT_EQ(grey.size(), 4u * 8);
            EXPECT_EQ(uint8_t(grey[4]), 64);
            EXPECT_EQ(uint8_t(grey[4 * 7]), 0);
        }
    }
    Shell("/usr/bin/convert -size 8x6 xc:red xc:lime -compress LZW '" + Path("tagged.tif") + "'");
    int status = 0;
    Shell("/usr/bin/exiftool -q -overwrite_original -Make=Cam -Model=X -ExposureTime=0.01 -GPSLatitude=48.1 "
          "-GPSLatitudeRef=N -Artist=Someone '" +
              Path("tagged.tif") + "'",
          &status);
    ASSERT_EQ(status, 0);
    Python(R"(
import sys
from PIL import Image, TiffImagePlugin
info = TiffImagePlugin.ImageFileDirectory_v2()
for tag, kind, value in ((33550, 12, (0.1, 0.1, 0.0)), (33922, 12, (0.0, 0.0, 0.0, 10.0, 50.0, 0.0)),
                         (34735, 3, (1, 1, 0, 1, 1024, 0, 1, 2))):
    info[tag] = value
    info.tagtype[tag] = kind
Image.new("RGB", (8, 6), (0, 0, 255)).save(sys.argv[1], tiffinfo=info)
)",
           Path("geo.tif"));
    std::unique_ptr<PipeObj> tagged = Load("tagged.tif");
    auto* track = dynamic_cast<Track*>(tagged.get());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->frameCount(), 2);
    EXPECT_NE(AsRaster(Load("geo.tif")), nullptr);
}

// The frames of a loaded object: a track's, or the raster alone.
std::vector<Raster*> FramesOf(const std::unique_ptr<PipeObj>& loaded)
{
    std::vector<Raster*> frames;
    if (auto* track = dynamic_cast<Track*>(loaded.get())) {
        for (int i = 0; i < track->frameCount(); ++i)
            frames.push_back(dynamic_cast<Raster*>(track->getChild(i)));
    } else if (loaded) {
        frames.push_back(AsRaster(loaded));
    }
    return frames;
}

// The first page a load asks for is decoded at the load, the others when their pixels are
// first wanted; every page has the pixels Pillow reads from it, in every layout.
TEST_F(RasterloomTest, EveryTiffPageHasPillowsPixelsThoughTheLaterAreDecodedWhenFirstWanted)
{
    Python(ReadFile(VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/make_pages.py"), m_files);
    struct Row {
        const char* name;
        std::wstring params;
        std::vector<int> pages;
    };
    std::vector<Row> rows;
    for (const char* name : {"rgb-lzw", "g4", "palette", "rgba-deflate", "grey-raw", "cmyk"})
        rows.push_back({name, L"", {1, 2, 3, 4}});
    rows.push_back({"rgb-lzw", L", Frames=\"4,2,2\"", {4, 2, 2}});
    rows.push_back({"g4", L", Frame=3", {3}});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + std::string(row.params.begin(), row.params.end()));
        std::unique_ptr<PipeObj> loaded = Load(std::string(row.name) + ".tif", row.params);
        const std::vector<Raster*> frames = FramesOf(loaded);
        ASSERT_EQ(frames.size(), row.pages.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_NE(frames[i], nullptr);
            EXPECT_EQ(frames[i]->pendingFillUser() != nullptr, i > 0) << "frame " << i;
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            PixelFillWatch watch;
            const std::string expected =
                ReadFile(Path(std::string(row.name) + "." + std::to_string(row.pages[i]) + ".raw"));
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(Canonical(*frames[i]) == expected) << "frame " << i << ", page " << row.pages[i];
            EXPECT_EQ(watch.failure(), 0);
        }
    }
}

// A TIFF cut short, or whose page names data past its end, is a damaged file when the load
// asks for every page or for the page the damage took, as tiffinfo finds it damaged; the
// whole pages before the damage still load when only they are asked for.
TEST_F(RasterloomTest, ACutTiffIsDamagedUnlessOnlyItsWholePagesAreAsked)
{
    Python(R"(
import struct, sys
from PIL import Image
folder = sys.argv[1]
pages = [Image.effect_mandelbrot((300, 200), (-2, -1, 1, 1), 50 + 40 * i).convert("RGB") for i in range(3)]
pages[0].save(folder + "/three.tif", save_all=True, append_images=pages[1:], compression="tiff_lzw")
whole = open(folder + "/three.tif", "rb").read()
open(folder + "/cut.tif", "wb").write(whole[:len(whole) * 3 // 4])
# The second page's first strip made to reach past the end of the file.
data = bytearray(whole)
ifd = struct.unpack_from("<I", data, 4)[0]
ifd = struct.unpack_from("<I", data, ifd + 2 + 12 * struct.unpack_from("<H", data, ifd)[0])[0]
for i in range(struct.unpack_from("<H", data, ifd)[0]):
    tag, kind, count, value = struct.unpack_from("<HHII", data, ifd + 2 + 12 * i)
    if tag == 279:
        at = ifd + 2 + 12 * i + 8 if count == 1 else value
        struct.pack_into("<I", data, at, len(data))
open(folder + "/long-strip.tif", "wb").write(bytes(data))
)",
           m_files);
    int status = 0;
    const std::string report = Shell("/usr/bin/tiffinfo '" + Path("cut.tif") + "' 2>&1", &status);
    EXPECT_NE(report.find("Failed to read directory"), std::string::npos) << report;
    struct Row {
        const char* name;
        const wchar_t* params;
        int code;
        size_t frames;
    };
    const Row rows[] = {
        {"three.tif", L"", kErrNone, 3},
        {"cut.tif", L"", kErrFileTooShort, 0},
        {"cut.tif", L", Frame=3", kErrFileTooShort, 0},
        {"cut.tif", L", Frames=\"1,4\"", kErrFileTooShort, 0},
        {"cut.tif", L", Frames=\"2,1\"", kErrNone, 2},
        {"long-strip.tif", L"", kErrFileTooShort, 0},
        {"long-strip.tif", L", Frames=\"3,2\"", kErrFileTooShort, 0},
        {"long-strip.tif", L", Frames=\"1,3\"", kErrNone, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + std::string(row.params, row.params + std::wcslen(row.params)));
        int code = 0;
        std::unique_ptr<PipeObj> loaded = Load(row.name, row.params, &code);
        EXPECT_EQ(code, row.code) << std::string(m_message.begin(), m_message.end());
        const std::vector<Raster*> frames = FramesOf(loaded);
        EXPECT_EQ(frames.size(), row.frames);
        for (Raster* frame : frames) {
            PixelFillWatch watch;
            EXPECT_FALSE(Canonical(*frame).empty());
            EXPECT_EQ(watch.failure(), 0);
        }
    }
}

// A palette file of four pages cut inside the last page's colour map, its data or its
// directory (its strips moved behind its directory and colour map, so each can be cut alone),
// as libtiff's tiffinfo and Pillow find it damaged: a load that asks for that page and the
// file's information fail as too short, naming the page; a load of the whole pages before it
// and the whole file load with Pillow's pixels. A colour profile or colorimetry past the end
// is left out with a log line: the pixels do without it.
TEST_F(RasterloomTest, ATiffWhoseValuesLiePastTheEndIsDamagedWhereThePixelsNeedThem)
{
    Python(ReadFile(VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/make_pages.py"), m_files);
    Python(R"(
import struct, sys
from PIL import Image
folder = sys.argv[1]
data = bytearray(open(folder + "/palette.tif", "rb").read())
short = lambda at: struct.unpack_from("<H", data, at)[0]
long = lambda at: struct.unpack_from("<I", data, at)[0]
ifd = long(4)
for _ in range(3):
    ifd = long(ifd + 2 + 12 * short(ifd))
last = {short(entry): entry for entry in (ifd + 2 + 12 * i for i in range(short(ifd)))}
def where(tag):
    assert short(last[tag] + 2) == 4
    return last[tag] + 8 if long(last[tag] + 4) == 1 else long(last[tag] + 8), long(last[tag] + 4)
offsets, strips = where(273)
counts, _ = where(279)
moved = len(data)
for i in range(strips):
    at, size = long(offsets + 4 * i), long(counts + 4 * i)
    struct.pack_into("<I", data, offsets + 4 * i, len(data))
    data += data[at:at + size]
open(folder + "/moved.tif", "wb").write(bytes(data))
whole, made = Image.open(folder + "/palette.tif"), Image.open(folder + "/moved.tif")
for page in range(4):
    whole.seek(page)
    made.seek(page)
    assert whole.tobytes() == made.tobytes() and whole.getpalette() == made.getpalette()
ends = {"colour-map": long(last[320] + 8) + 700, "data": (moved + len(data)) // 2, "directory": ifd + 2 + 12 * 3}
for name, end in ends.items():
    open(folder + "/cut-" + name + ".tif", "wb").write(bytes(data[:end]))
    try:
        picture = Image.open(folder + "/cut-" + name + ".tif")
        picture.seek(3)
        picture.load()
    except Exception:
        continue
    sys.exit(name + ": Pillow reads page 4")
# An RGB page whose WhitePoint reaches past the end of the file.
Image.new("RGB", (30, 20), (10, 200, 30)).save(folder + "/white-point.tif", tiffinfo={318: (0.3127, 0.329)})
data = bytearray(open(folder + "/white-point.tif", "rb").read())
ifd = long(4)
for entry in (ifd + 2 + 12 * i for i in range(short(ifd))):
    if short(entry) == 318:
        struct.pack_into("<I", data, entry + 8, len(data) - 8)
open(folder + "/white-point.tif", "wb").write(bytes(data))
)",
           m_files);
    const struct {
        const char* file;
        const char* libtiff; // what tiffinfo -D says of the file
    } cuts[] = {
        {"cut-colour-map.tif", "IO error during reading of \"ColorMap\""},
        {"cut-data.tif", "Read error on strip 0"},
        {"cut-directory.tif", "Failed to read directory"},
        {"white-point.tif", "IO error during reading of \"WhitePoint\"; tag ignored"},
    };
    for (const auto& cut : cuts)
        EXPECT_NE(Shell("/usr/bin/tiffinfo -D '" + Path(cut.file) + "' 2>&1").find(cut.libtiff), std::string::npos)
            << cut.file;
    struct Row {
        const char* name;
        std::wstring params;
        int code;
        std::vector<int> pages; // loaded, with the pixels Pillow reads from palette.tif
    };
    std::vector<Row> rows = {{"moved.tif", L"", kErrNone, {1, 2, 3, 4}}};
    for (const char* name : {"cut-colour-map.tif", "cut-data.tif", "cut-directory.tif"}) {
        rows.push_back({name, L"", kErrFileTooShort, {}});
        rows.push_back({name, L", Frame=4", kErrFileTooShort, {}});
        rows.push_back({name, L", Frames=\"1,4\"", kErrFileTooShort, {}});
        rows.push_back({name, L", Frames=\"3,1\"", kErrNone, {3, 1}});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + std::string(row.params.begin(), row.params.end()));
        int code = 0;
        std::unique_ptr<PipeObj> loaded = Load(row.name, row.params, &code);
        EXPECT_EQ(code, row.code) << std::string(m_message.begin(), m_message.end());
        if (code != kErrNone) {
            EXPECT_NE(m_message.find(L"page 4"), std::wstring::npos) << std::string(m_message.begin(), m_message.end());
        }
        const std::vector<Raster*> frames = FramesOf(loaded);
        ASSERT_EQ(frames.size(), row.pages.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            PixelFillWatch watch;
            const std::string expected = ReadFile(Path("palette." + std::to_string(row.pages[i]) + ".raw"));
            EXPECT_TRUE(Canonical(*frames[i]) == expected) << "frame " << i;
            EXPECT_EQ(watch.failure(), 0);
        }
    }
    // The file's information: as the load of every page finds the file.
    auto info = [&](const char* name, std::wstring* frames) {
        PutVirtual(L"mem:/files/" + DeviceTestWide(name), ReadFile(Path(name)));
        PipeContext* raw = nullptr;
        EXPECT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
        PipeContextPtr context(raw);
        context->params->setText(L"Name", (L"mem:/files/" + DeviceTestWide(name)).c_str());
        DeclareLoadParams(0, context.get());
        StringDict* facts = StringDictNew(1);
        const int code = LoadIntoContext(context.get(), FileInfoWithFormat, facts);
        const wchar_t* count = StringDictGet(facts, L"Frames", nullptr);
        *frames = count ? count : L"";
        StringDictFree(facts);
        return code;
    };
    std::wstring frames;
    EXPECT_EQ(info("moved.tif", &frames), kErrNone);
    EXPECT_EQ(frames, L"4");
    for (const char* name : {"cut-colour-map.tif", "cut-data.tif", "cut-directory.tif"})
        EXPECT_EQ(info(name, &frames), kErrFileTooShort) << name;
    // Colorimetry the pixels do without: left out, and told.
    m_buffer->ClearText();
    std::unique_ptr<PipeObj> loaded = Load("white-point.tif");
    ASSERT_NE(AsRaster(loaded), nullptr);
    const std::string pixels = Canonical(*AsRaster(loaded));
    EXPECT_EQ(pixels.substr(0, 4), std::string("\x0a\xc8\x1e\xff", 4));
    const std::wstring log = m_buffer->GetText();
    EXPECT_NE(log.find(L"page 1 is loaded without the values of WhitePoint"), std::wstring::npos)
        << std::string(log.begin(), log.end());
    EXPECT_EQ(info("white-point.tif", &frames), kErrNone);
}

// A page whose data is damaged but inside the file is found so only when it is decoded:
// its pixels are then failed, and whatever reads them learns of it, not of a blank page.
TEST_F(RasterloomTest, ALaterPageThatCannotBeDecodedFailsItsPixels)
{
    Python(R"(
import sys
from PIL import Image
folder = sys.argv[1]
pages = [Image.linear_gradient("L").resize((40, 30)).convert("RGB") for i in range(2)]
pages[0].save(folder + "/two.tif", save_all=True, append_images=pages[1:], compression="tiff_adobe_deflate")
im = Image.open(folder + "/two.tif")
im.seek(1)
at, size = im.tag_v2[273][0], im.tag_v2[279][0]
data = bytearray(open(folder + "/two.tif", "rb").read())
data[at:at + size] = bytes(size)
open(folder + "/garbled.tif", "wb").write(bytes(data))
)",
           m_files);
    std::unique_ptr<PipeObj> loaded = Load("garbled.tif");
    const std::vector<Raster*> frames = FramesOf(loaded);
    ASSERT_EQ(frames.size(), 2u);
    {
        PixelFillWatch watch;
        Canonical(*frames[0]);
        EXPECT_EQ(watch.failure(), 0);
    }
    PixelFillWatch watch;
    Canonical(*frames[1]);
    EXPECT_EQ(watch.failure(), kErrFileMangled);
    PipeObj* held = loaded.release();
    EXPECT_EQ(Line(&held, L"flip(Axis=Vertical)"), kErrFileMangled);
    loaded.reset(held);
}

// ---- libtiff opened by the first TIFF read ----------------------------------------------

// Whether this process has libtiff (this test program does not link it).
bool TiffLibraryOpened()
{
    void* handle = dlopen("libtiff.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

class TiffOnFirstUseTest : public RasterloomTest {
protected:
    // Runs the checks in a fresh run of this test (a death-test child, started by exec, so
    // no earlier test of this program has read a TIFF in it); each check answers what went
    // wrong, "" when nothing did.
    void ExpectInFreshProcess(const std::function<std::string()>& checks)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                std::string failures = checks();
                TearDown();
                std::fputs(failures.c_str(), stderr);
                std::exit(failures.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    // A PNG, a JPEG, a TIFF, and a TIFF cut after its header.
    void MakeFiles()
    {
        for (const char* name : {"small.png", "small.jpg", "small.tif"})
            Shell("/usr/bin/convert -size 6x4 xc:orange -compress LZW '" + Path(name) + "'");
        std::ofstream(Path("cut.tif"), std::ios::binary) << ReadFile(Path("small.tif")).substr(0, 16);
    }

    std::string Message() const { return std::string(m_message.begin(), m_message.end()); }

    // "" when the file loads, else the failure.
    std::string Loads(const std::string& name)
    {
        int code = 0;
        std::unique_ptr<PipeObj> loaded = Load(name, L"", &code);
        return code == kErrNone && loaded ? "" : name + " fails with " + std::to_string(code) + ": " + Message() + "\n";
    }
};

TEST_F(TiffOnFirstUseTest, LoadingTheDeviceAndOtherFormatsLeavesLibtiffClosed)
{
    ExpectInFreshProcess([this] {
        std::string failures;
        const auto expectOpened = [&](bool opened, const char* after) {
            if (TiffLibraryOpened() != opened)
                failures += std::string("libtiff is ") + (opened ? "not " : "") + "open after " + after + "\n";
        };
        MakeFiles();
        expectOpened(false, "loading the device");
        failures += Loads("small.png") + Loads("small.jpg");
        expectOpened(false, "reading a PNG and a JPEG");
        // The first TIFF read opens it even when the file turns out damaged.
        int code = 0;
        if (Load("cut.tif", L"", &code) || code != kErrFileMangled)
            failures += "cut.tif gives " + std::to_string(code) + ": " + Message() + "\n";
        expectOpened(true, "reading a damaged TIFF");
        failures += Loads("small.tif") + Loads("small.png");
        return failures;
    });
}

// The loader's search path with a folder put first, until restored. The loader reads the
// path when a process starts, so a child started meanwhile keeps the folder after a restore.
class LibraryPathFirst {
public:
    explicit LibraryPathFirst(const std::string& folder)
    {
        if (const char* path = std::getenv("LD_LIBRARY_PATH"))
            m_saved = path;
        setenv("LD_LIBRARY_PATH", (folder + (m_saved ? ":" + *m_saved : "")).c_str(), 1);
    }
    ~LibraryPathFirst() { restore(); }
    LibraryPathFirst(const LibraryPathFirst&) = delete;
    LibraryPathFirst& operator=(const LibraryPathFirst&) = delete;

    void restore() const
    {
        if (m_saved)
            setenv("LD_LIBRARY_PATH", m_saved->c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
    }

private:
    std::optional<std::string> m_saved;
};

// A libtiff that cannot be opened, or lacks a call, fails each TIFF read with a message
// naming the library; the other formats keep working. The stand-ins are found first on the
// child's library path.
TEST_F(TiffOnFirstUseTest, AMissingLibtiffFailsTiffReadsOnly)
{
    struct Row {
        const char* what;
        const char* standIn; // the file libtiff.so.6 links to; null: an empty file
        const char* message;
    };
    const Row rows[] = {
        {"an empty file", nullptr, "libtiff.so.6 cannot be opened: "},
        {"another library", "/lib/x86_64-linux-gnu/libpng16.so.16", "libtiff.so.6 has no TIFFClientOpenExt: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = m_folder + "/libs";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (row.standIn)
            std::filesystem::create_symlink(row.standIn, folder + "/libtiff.so.6");
        else
            std::ofstream(folder + "/libtiff.so.6");
        LibraryPathFirst path(folder);
        ExpectInFreshProcess([this, &row, &path] {
            path.restore(); // for the tools that make the files
            MakeFiles();
            std::string failures = Loads("small.png");
            for (int read = 0; read < 2; ++read) {
                int code = 0;
                if (Load("small.tif", L"", &code) || code != kErrUnsupportedFeatures ||
                    Message().find(row.message) == std::string::npos)
                    failures += "small.tif gives " + std::to_string(code) + ": " + Message() + "\n";
            }
            return failures + Loads("small.jpg");
        });
    }
}

// ---- Damaged files ------------------------------------------------------------------------

struct DamageRow {
    const char* name;
    const char* make; // ImageMagick arguments after the source picture
};

const DamageRow kDamaged[] = {
    {"seed.jpg", "-quality 80"},
    {"seed-progressive.jpg", "-interlace JPEG -quality 80"},
    {"seed-cmyk.jpg", "-colorspace CMYK"},
    {"seed.png", "-alpha set png32:"},
    {"seed-pal.png", "-colors 7 png8:"},
    {"seed-interlaced.png", "-interlace PNG"},
    {"seed.tif", "-compress LZW"},
    {"seed-tiles.tif", "-compress Zip -define tiff:tile-geometry=16x16"},
    {"seed-packbits.tif", "-compress RLE -colorspace Gray"},
};

// Truncations and byte flips of small files of each format: every one loads or fails
// with a code, never crashes (the suite runs under AddressSanitizer).
TEST_F(RasterloomTest, DamagedFilesGiveCodes)
{
    Shell("/usr/bin/convert -seed 5 -size 24x18 plasma: '" + Path("plasma.ppm") + "'");
    std::mt19937 random(46);
    for (const DamageRow& row : kDamaged) {
        SCOPED_TRACE(row.name);
        std::string make = row.make;
        std::string prefix = make.ends_with(":") ? make.substr(make.rfind(' ') + 1) : "";
        if (!prefix.empty())
            make = make.substr(0, make.rfind(' '));
        Shell("/usr/bin/convert '" + Path("plasma.ppm") + "' " + make + " '" + prefix + Path(row.name) + "'");
        const std::string good = ReadFile(Path(row.name));
        ASSERT_GT(good.size(), 100u);
        std::string ext = std::string(row.name).substr(std::string(row.name).rfind('.'));
        const std::wstring path = L"mem:/damaged/bad" + DeviceTestWide(ext);
        ASSERT_EQ(VirtualFileSystem::makeParentDirs(path.c_str()), 0);
        int failures = 0;
        for (int round = 0; round < 1200; ++round) {
            std::string bytes = good;
            if (round < 200) {
                bytes.resize(size_t(random()) % good.size());
            } else {
                for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                    bytes[random() % bytes.size()] ^= char(1 + random() % 255);
            }
            PutVirtual(path, bytes);
            PipeObj* object = nullptr;
            int code = Line(&object, L"load(Name=" + path + L")");
            if (code != kErrNone) {
                ++failures;
                EXPECT_EQ(object, nullptr);
            }
            DeletePipeObj(object);
        }
        EXPECT_GT(failures, 100);
    }
}

} // namespace
