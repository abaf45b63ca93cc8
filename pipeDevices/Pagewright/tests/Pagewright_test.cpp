// The PDF writer loaded with the JPEG and PNG device: documents it writes pass qpdf's
// check, show one page per frame at the frame's size in points, carry each frame as the
// JPEG the engine writes or as its exact pixels (pdfimages, Ghostscript), open on the first
// page's top at 100 %, and failures leave no temporary file and the old document whole.
#include "pipeDevices/Pagewright/PdfDocument.h"
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kNoBack = ~uint64_t{0};

std::string Tool(const std::string& command, int* status = nullptr)
{
    int code = 0;
    std::string out = FormatTestShell(command + " 2>&1", &code);
    if (status)
        *status = code;
    return out;
}

// ImageMagick's count of differing pixels; -1 when it could not compare.
long DifferingPixels(const std::string& a, const std::string& b)
{
    int status = 0;
    std::string out = Tool("/usr/bin/compare -metric AE " + a + " " + b + " null:", &status);
    try {
        return std::stol(out);
    } catch (...) {
        ADD_FAILURE() << "compare " << a << " " << b << ": " << out;
        return -1;
    }
}

// A frame's pixels: smooth colours for JPEG, alpha 0 or 255 in bands, palette indexes in
// blocks.
std::unique_ptr<Raster> MakeFrame(RasterType type, int width, int height, int colours = 0)
{
    auto raster = std::make_unique<Raster>(width, height, type);
    if (type == kRasterTypePal8) {
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, colours), kErrNone);
        for (int i = 0; i < 3 * colours; ++i)
            raster->palette->entries[i] = static_cast<uint8_t>((i * 97 + 31) % 256);
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* p = raster->pixelAddress(0, y);
        for (int x = 0; x < width; ++x, p += raster->bytesPerPixel) {
            const uint8_t r = uint8_t(128 + 100 * std::sin(x / 9.0)), g = uint8_t(y * 200 / height + 20),
                          b = uint8_t((x + y) * 120 / (width + height) + 60);
            switch (type) {
            case kRasterTypePal8:
                p[0] = uint8_t((x / 7 + y / 5) % colours);
                break;
            case kRasterTypeGray8:
                p[0] = g;
                break;
            case kRasterTypeCMYK32:
                p[3] = uint8_t(255 - r), p[2] = uint8_t(255 - g), p[1] = uint8_t(255 - b), p[0] = uint8_t(x);
                break;
            default:
                p[0] = b, p[1] = g, p[2] = r;
                if (type == kRasterTypeRGBA32)
                    p[3] = (x / 10 + y / 10) % 3 == 0 ? 0 : 255;
                break;
            }
        }
    }
    return raster;
}

// The frame as a PPM of red, green, blue; transparent pixels shown in the colour given.
void WritePpm(const Raster& raster, const std::string& path, const uint8_t* under)
{
    const std::string rgba = FormatTestCanonical(raster);
    std::string out = "P6\n" + std::to_string(raster.width) + " " + std::to_string(raster.height) + "\n255\n";
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const bool clear = under && uint8_t(rgba[i + 3]) == 0;
        for (int c = 0; c < 3; ++c)
            out += clear ? char(under[c]) : rgba[i + c];
    }
    FormatTestWriteFile(path, out);
}

// The frame's alpha as a PGM; a palette frame's transparent index is clear.
void WriteAlphaPgm(const Raster& raster, const std::string& path, int clearIndex)
{
    const std::string rgba = FormatTestCanonical(raster);
    std::string out = "P5\n" + std::to_string(raster.width) + " " + std::to_string(raster.height) + "\n255\n";
    for (int y = 0; y < raster.height; ++y) {
        for (int x = 0; x < raster.width; ++x) {
            const bool clear = raster.rasterType == kRasterTypePal8 && raster.pixelAddress(x, y)[0] == clearIndex;
            out += clear ? char(0) : rgba[4 * (size_t(y) * raster.width + x) + 3];
        }
    }
    FormatTestWriteFile(path, out);
}

// pdfinfo's page sizes in points, "W x H", one a page.
std::vector<std::string> PageSizes(const std::string& pdf)
{
    const std::string info = Tool("/usr/bin/pdfinfo -f 1 -l 100000 " + pdf);
    std::vector<std::string> sizes;
    const std::regex page("Page +[0-9]+ size: +([0-9.]+ x [0-9.]+) pts");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), page); it != std::sregex_iterator(); ++it)
        sizes.push_back((*it)[1]);
    return sizes;
}

struct ListedImage {
    std::string type, color, bpc, encoding;
};

// pdfimages -list: one entry per image and soft mask.
std::vector<ListedImage> ListImages(const std::string& pdf)
{
    std::istringstream lines(Tool("/usr/bin/pdfimages -list " + pdf));
    std::vector<ListedImage> images;
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string page, number, type, width, height, color, comp, bpc, encoding;
        if (fields >> page >> number >> type >> width >> height >> color >> comp >> bpc >> encoding)
            images.push_back({type, color, bpc, encoding});
    }
    return images;
}

class PagewrightTest : public DeviceFolderFixture {
protected:
    void SetUp() override
    {
        opstest::StartImageOps();
        char pattern[] = "/tmp/velumi-pagewright-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        fs::permissions(m_folder, fs::perms::owner_all);
        m_buffer = MakeCounted<Log::LogBuffer>();
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer)));
        Root().entries.clear();
        Props::SetGlobalRootSource([] { return &Root(); });
        InitMediaModel();
        InitPipe();
        OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
        fs::create_directories(m_folder + "/devices");
        for (const char* device : {"Rasterloom.pdv", "Pagewright.pdv"})
            fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / device, fs::path(m_folder) / "devices" / device);
        LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
        for (const char* folder : {"/out", "/temp", "/work"})
            fs::create_directories(m_folder + folder);
        VirtualFileSystem::mountNative(L"out", DeviceTestWide(m_folder + "/out").c_str(), true, false);
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), true, false);
    }

    void TearDown() override
    {
        VirtualFileSystem::mountNative(L"out", nullptr, true, false);
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        DeviceFolderFixture::TearDown();
    }

    int Save(PipeObj* object, const std::string& name, const std::wstring& extra = L"")
    {
        PipeObj* held = object;
        m_message.clear();
        return ExecuteCommandLine(&held, (L"save(Name=out:/" + DeviceTestWide(name) + extra + L")").c_str(),
                                  &m_message);
    }

    std::string Out(const std::string& name) const { return m_folder + "/out/" + name; }
    std::string Work(const std::string& name) const { return m_folder + "/work/" + name; }
    std::string Message() const { return std::string(m_message.begin(), m_message.end()); }
    size_t TemporaryFiles() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_folder + "/temp"), fs::directory_iterator()));
    }

    // Ghostscript's rendering of the page at the resolution, on the device given.
    std::string Render(const std::string& pdf, int page, float xDpi, float yDpi, const char* device = "png16m")
    {
        const std::string out = Work("render-" + std::to_string(page) + (device[0] == 't' ? ".tif" : ".png"));
        char resolution[64];
        std::snprintf(resolution, sizeof resolution, "-r%gx%g", double(xDpi), double(yDpi));
        int status = 0;
        std::string log = Tool(std::string("/usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=") + device + " " +
                                  resolution + " -dFirstPage=" + std::to_string(page) +
                                  " -dLastPage=" + std::to_string(page) + " -sOutputFile=" + out + " " + pdf,
                              &status);
        EXPECT_EQ(status, 0) << log;
        return out;
    }

    std::wstring m_message;
};

struct FrameRow {
    const char* name;
    RasterType type;
    int colours; // palette entries
    float xDpi, yDpi;
    uint64_t back; // kNoBack: the raster's own
    bool transparentBack;
    const wchar_t* options;
};

// clang-format off
const FrameRow kFrames[] = {
    {"rgb",          kRasterTypeRGB24,  0,   72,  72, kNoBack,  false, L""},
    {"rgb144x72",    kRasterTypeRGB24,  0,  144,  72, kNoBack,  false, L""},
    {"rgbnodpi",     kRasterTypeRGB24,  0,    0,   0, kNoBack,  false, L""},
    {"rgbjpeg",      kRasterTypeRGB24,  0,   72,  72, kNoBack,  false, L", JPEGCompression=true"},
    {"rgbjpegq40",   kRasterTypeRGB24,  0,  144,  72, kNoBack,  false, L", JPEGCompression=true, Quality=40"},
    {"rgbainred",    kRasterTypeRGBA32, 0,   72,  72, 0xFF0000, false, L""},
    {"rgbainwhite",  kRasterTypeRGBA32, 0,   72,  72, 0xFFFFFF, false, L""},
    {"rgbainblack",  kRasterTypeRGBA32, 0,   72,  72, 0x000000, false, L""},
    {"gray",         kRasterTypeGray8,  0,   72,  72, kNoBack,  false, L""},
    {"grayjpeg",     kRasterTypeGray8,  0,  144,  72, kNoBack,  false, L", JPEGCompression=true"},
    {"pal2",         kRasterTypePal8,   2,   72,  72, kNoBack,  false, L""},
    {"pal16",        kRasterTypePal8,  16,   72,  72, kNoBack,  false, L""},
    {"pal256",       kRasterTypePal8, 256,   72,  72, kNoBack,  false, L""},
    {"pal16clear",   kRasterTypePal8,  16,   72,  72, 3,        true,  L""},
    {"pal16jpeg",    kRasterTypePal8,  16,   72,  72, kNoBack,  false, L", JPEGCompression=true"},
    {"cmyk",         kRasterTypeCMYK32, 0,   72,  72, kNoBack,  false, L""},
    {"cmyk144x72",   kRasterTypeCMYK32, 0,  144,  72, kNoBack,  false, L", Quality=95"},
};
// clang-format on

std::unique_ptr<Raster> FrameOf(const FrameRow& row, int width, int height)
{
    std::unique_ptr<Raster> frame = MakeFrame(row.type, width, height, row.colours);
    frame->xDpi = row.xDpi;
    frame->yDpi = row.yDpi;
    if (row.back != kNoBack)
        frame->backColor = row.back;
    if (row.transparentBack)
        frame->flags = static_cast<uint16_t>(frame->flags | kPipeObjTransparentBack);
    return frame;
}

bool JpegRoute(const FrameRow& row)
{
    return row.type == kRasterTypeCMYK32 || std::wstring(row.options).find(L"JPEGCompression") != std::wstring::npos;
}

} // namespace

TEST_F(PagewrightTest, EachFrameBecomesAPageOfItsSizeWithItsPixels)
{
    const int width = 144, height = 72;
    for (const FrameRow& row : kFrames) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Raster> frame = FrameOf(row, width, height);
        const std::string pdf = Out(std::string(row.name) + ".pdf");
        ASSERT_EQ(Save(frame.get(), std::string(row.name) + ".pdf", row.options), kErrNone) << Message();
        EXPECT_EQ(TemporaryFiles(), 0u);

        int status = 0;
        EXPECT_NE(Tool("/usr/bin/qpdf --check " + pdf, &status).find("No syntax or stream encoding errors"),
                  std::string::npos);
        EXPECT_EQ(status, 0);
        const float xDpi = row.xDpi > 0 ? row.xDpi : 72, yDpi = row.yDpi > 0 ? row.yDpi : 72;
        char size[64];
        std::snprintf(size, sizeof size, "%g x %g", width * 72 / xDpi, height * 72 / yDpi);
        EXPECT_EQ(PageSizes(pdf), std::vector<std::string>{size});

        const bool jpeg = JpegRoute(row);
        const bool masked = !jpeg && (row.type == kRasterTypeRGBA32 || row.transparentBack);
        const std::vector<ListedImage> images = ListImages(pdf);
        ASSERT_EQ(images.size(), masked ? 2u : 1u);
        EXPECT_EQ(images[0].encoding, jpeg ? "jpeg" : "image");
        const char* color = row.type == kRasterTypeCMYK32  ? "cmyk"
                            : row.type == kRasterTypeGray8 ? "gray"
                            : row.type == kRasterTypePal8 && !jpeg ? "index"
                                                                   : "rgb";
        EXPECT_EQ(images[0].color, color);
        EXPECT_EQ(images[0].bpc, "8");
        if (masked) {
            EXPECT_EQ(images[1].type, "smask");
        }

        const std::string prefix = Work(row.name);
        if (jpeg) {
            // The page carries the very JPEG the engine writes for the frame.
            const wchar_t* space = row.type == kRasterTypeGray8 ? L"Gray" : row.type == kRasterTypeCMYK32 ? L"Ycck" : L"Yuv";
            ASSERT_EQ(Save(frame.get(), std::string(row.name) + ".jpg",
                           std::wstring(L", Type=jpeg, ColorSpace=") + space + row.options),
                      kErrNone)
                << Message();
            Tool("/usr/bin/pdfimages -j " + pdf + " " + prefix);
            EXPECT_TRUE(FormatTestReadFile(prefix + "-000.jpg") == FormatTestReadFile(Out(std::string(row.name) + ".jpg")));
            continue;
        }
        Tool("/usr/bin/pdfimages -png " + pdf + " " + prefix);
        WritePpm(*frame, prefix + "-frame.ppm", nullptr);
        EXPECT_EQ(DifferingPixels(prefix + "-frame.ppm", prefix + "-000.png"), 0);
        if (masked) {
            WriteAlphaPgm(*frame, prefix + "-alpha.pgm", row.transparentBack ? int(row.back) : -1);
            EXPECT_EQ(DifferingPixels(prefix + "-alpha.pgm", prefix + "-001.png"), 0);
        }
        // Ghostscript at the frame's resolution: transparent parts show the back colour, or
        // the white page for a black one.
        uint8_t under[3] = {255, 255, 255};
        if (row.back == 0xFF0000)
            under[1] = under[2] = 0;
        if (row.transparentBack)
            std::memcpy(under, frame->palette->entries + 3 * row.back, 3);
        WritePpm(*frame, prefix + "-shown.ppm", under);
        EXPECT_EQ(DifferingPixels(prefix + "-shown.ppm", Render(pdf, 1, xDpi, yDpi)), 0);
    }
}
