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

// Has all 64 bits set, so it cannot be mistaken for a value a row sets: black is a plain 0
// (rgbainblack) and palette index 3 is a plain 3 (pal16clear).
constexpr uint64_t kNoBack = ~uint64_t{0};

// Folds the error stream into the returned text, since compare prints its count there and a
// failing tool its reason. In a pipeline the redirection reaches just the last command. The
// command goes to the shell as it stands, so paths built into it must need no quoting. A caller
// that passes no status learns of a failure through the text alone.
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
    // The text decides, not the exit code, because compare also exits nonzero for pictures that
    // merely differ. std::stol takes the leading number and throws when the output starts with an
    // error message, which becomes a test failure and -1, a count no comparison expects.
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
        // Any palette the raster already has is released first, so that the new one has exactly
        // the number of entries asked for.
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, colours), kErrNone);
        // Three bytes an entry: entry 0 is 31, 128, 225 and entry 1 is 66, 163, 4. The first byte
        // of entry k is (35k + 31) % 256, and as 35 is odd it differs for all 256 possible
        // entries, so a wrong index shows as a wrong colour.
        for (int i = 0; i < 3 * colours; ++i)
            raster->palette->entries[i] = static_cast<uint8_t>((i * 97 + 31) % 256);
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* p = raster->pixelAddress(0, y);
        for (int x = 0; x < width; ++x, p += raster->bytesPerPixel) {
            // The three stay inside a byte at any size: r runs from 28 to 228, g from 20 to at
            // most 219, b from 60 to at most 179.
            const uint8_t r = uint8_t(128 + 100 * std::sin(x / 9.0)), g = uint8_t(y * 200 / height + 20),
                          b = uint8_t((x + y) * 120 / (width + height) + 60);
            switch (type) {
            case kRasterTypePal8:
                // The modulo keeps the index inside the palette, so a palette frame needs colours
                // above 0. Blocks are 7 by 5 pixels; at 144 x 72 the largest index is 143/7 + 71/5
                // = 20 + 14 = 34, so pal256 uses indexes 0 to 34 of its 256.
                p[0] = uint8_t((x / 7 + y / 5) % colours);
                break;
            case kRasterTypeGray8:
                p[0] = g;
                break;
            case kRasterTypeCMYK32:
                // The inks lie in memory as black, yellow, magenta, cyan, the order
                // CmykPagesShowTheInksOfTheirJpeg reads back. Black is the column number and wraps
                // at 256, so a frame 300 wide has a hard edge there.
                p[3] = uint8_t(255 - r), p[2] = uint8_t(255 - g), p[1] = uint8_t(255 - b), p[0] = uint8_t(x);
                break;
            default:
                p[0] = b, p[1] = g, p[2] = r;
                // Diagonal bands of 10-pixel squares: (0, 0) is clear, (10, 0) and (20, 0) are
                // opaque, (30, 0) is clear again. With no alpha between 0 and 255 nothing is
                // blended, so a rendering can be compared exactly. The clear pixels keep their
                // colours, which are compared as well.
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
        // Without a colour in under, clear pixels are written with the colours stored beneath
        // them, so the same function serves for the embedded picture and for the rendered page.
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
            // A palette frame's clearness is taken from the index itself, not from the canonical
            // alpha. A clearIndex of -1 equals no byte, so it clears nothing.
            const bool clear = raster.rasterType == kRasterTypePal8 && raster.pixelAddress(x, y)[0] == clearIndex;
            // The fourth byte of each pixel is its alpha: in a frame 144 wide, pixel (3, 2) has it
            // at 4 * (2 * 144 + 3) + 3 = 1167.
            out += clear ? char(0) : rgba[4 * (size_t(y) * raster.width + x) + 3];
        }
    }
    FormatTestWriteFile(path, out);
}

// pdfinfo's page sizes in points, "W x H", one a page.
std::vector<std::string> PageSizes(const std::string& pdf)
{
    // Given a page range, pdfinfo prints a numbered size line for each page, the form the pattern
    // below looks for; without one it prints a single line with no number. The high last page is
    // cut to the document's own.
    const std::string info = Tool("/usr/bin/pdfinfo -f 1 -l 100000 " + pdf);
    std::vector<std::string> sizes;
    const std::regex page("Page +[0-9]+ size: +([0-9.]+ x [0-9.]+) pts");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), page); it != std::sregex_iterator(); ++it)
        sizes.push_back((*it)[1]);
    return sizes;
}

// The columns the tests compare, kept as the text pdfimages prints, so bpc is "8" and not a
// number.
struct ListedImage {
    std::string type, color, bpc, encoding;
};

// pdfimages -list: one entry per image and soft mask.
std::vector<ListedImage> ListImages(const std::string& pdf)
{
    std::istringstream lines(Tool("/usr/bin/pdfimages -list " + pdf));
    std::vector<ListedImage> images;
    std::string line;
    // The first two lines are the column titles and the rule under them. A later line with fewer
    // than nine fields is dropped, not counted as an image.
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

// Gives each test a fresh folder with three parts: out and temp are mounted for the engine as
// out:/ and temp:/, while work is reached only by the outside tools and the helpers here. Save
// drives the device through a command line as a script would, and TemporaryFiles shows whether it
// cleaned up after itself.
class PagewrightTest : public DeviceFolderFixture {
protected:
    void SetUp() override
    {
        opstest::StartImageOps();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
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
        // Just these two are copied, so no other device in the test device folder is loaded to
        // take part in the choice of a format.
        for (const char* device : {"Rasterloom.pdv", "Pagewright.pdv"})
            fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / device, fs::path(m_folder) / "devices" / device);
        LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
        for (const char* folder : {"/out", "/temp", "/work"})
            fs::create_directories(m_folder + folder);
        // The first flag makes the mount writable: AFailedFrameLeavesTheOldDocumentAndNoTemporary
        // mounts temp again with false there and its save ends in kErrReadOnlyFileSystem.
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
        // The command gets the address of a local copy, so a caller's own pointer stays as it was
        // whatever the command does with its argument. extra goes inside the parentheses right
        // after the name and so has to start with a comma, giving for example
        // save(Name=out:/rgbjpeg.pdf, JPEGCompression=true).
        PipeObj* held = object;
        m_message.clear();
        return ExecuteCommandLine(&held, (L"save(Name=out:/" + DeviceTestWide(name) + extra + L")").c_str(),
                                  &m_message);
    }

    std::string Out(const std::string& name) const { return m_folder + "/out/" + name; }
    std::string Work(const std::string& name) const { return m_folder + "/work/" + name; }
    // Cuts each wide character to one char, which keeps ASCII text as it is; compare only ASCII
    // pieces with it.
    std::string Message() const { return std::string(m_message.begin(), m_message.end()); }
    size_t TemporaryFiles() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_folder + "/temp"), fs::directory_iterator()));
    }

    // Ghostscript's rendering of the page at the resolution, on the device given.
    std::string Render(const std::string& pdf, int page, float xDpi, float yDpi, const char* device = "png16m")
    {
        // The name depends on the page and the kind of device alone, so a second rendering of the
        // same page overwrites the first. Move a result away before rendering another document, as
        // the CMYK test does.
        const std::string out = Work("render-" + std::to_string(page) + (device[0] == 't' ? ".tif" : ".png"));
        char resolution[64];
        // At the frame's own resolution one rendered pixel falls on one frame pixel: a 144 x 72
        // frame at 144 x 72 dpi is a page of 72 x 72 points, which renders to 144 x 72 pixels
        // again.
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

// One frame and the save options that go with it. back has two meanings: a 0xRRGGBB colour in the
// RGBA rows and a palette index where transparentBack is set. options is appended to the save
// command and also searched by JpegRoute.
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
    {"progressive",  kRasterTypeRGB24,  0,   72,  72, kNoBack,  false, L", JPEGCompression=true, Progressive=true"},
    {"rgbainred",    kRasterTypeRGBA32, 0,   72,  72, 0xFF0000, false, L""},
    {"rgbainwhite",  kRasterTypeRGBA32, 0,   72,  72, 0xFFFFFF, false, L""},
    {"rgbainblack",  kRasterTypeRGBA32, 0,   72,  72, 0x000000, false, L""},
    {"interlaced",   kRasterTypeRGBA32, 0,  144, 144, 0xFF0000, false, L", Interlaced=true, CompressionLevel=9"},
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
    // Rows without a back colour of their own keep what the raster's constructor set, so the
    // device's handling of that default is tested too.
    if (row.back != kNoBack)
        frame->backColor = row.back;
    if (row.transparentBack)
        frame->flags = static_cast<uint16_t>(frame->flags | kPipeObjTransparentBack);
    return frame;
}

// Tells which rows should end up as a JPEG in the page. CMYK frames do whatever the options say,
// as PNG has no CMYK. The search is for the option's name, not its value, so a row with
// JPEGCompression=false would count as JPEG here.
bool JpegRoute(const FrameRow& row)
{
    return row.type == kRasterTypeCMYK32 || std::wstring(row.options).find(L"JPEGCompression") != std::wstring::npos;
}

} // namespace

// Each row is saved and then looked at from outside in turn: the file's structure, the page size,
// the kind of image embedded, and last the image itself. JPEG rows are compared byte for byte with
// a separate JPEG save; the others pixel for pixel, first as extracted and then as rendered.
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
        // A resolution of 0 counts as 72 dpi, so the rgbnodpi frame must give the page of the
        // plain rgb one, 144 x 72 points.
        const float xDpi = row.xDpi > 0 ? row.xDpi : 72, yDpi = row.yDpi > 0 ? row.yDpi : 72;
        char size[64];
        // %g leaves out trailing zeros as pdfinfo does: 144 * 72 / 144 gives "72" and not
        // "72.000000".
        std::snprintf(size, sizeof size, "%g x %g", width * 72 / xDpi, height * 72 / yDpi);
        EXPECT_EQ(PageSizes(pdf), std::vector<std::string>{size});

        const bool jpeg = JpegRoute(row);
        // JPEG has no alpha, so a mask is expected only on the PNG route. The mask is listed as an
        // image of its own, which makes the count 2.
        const bool masked = !jpeg && (row.type == kRasterTypeRGBA32 || row.transparentBack);
        const std::vector<ListedImage> images = ListImages(pdf);
        // Has to stop the test on failure, because the entries are indexed below.
        ASSERT_EQ(images.size(), masked ? 2u : 1u);
        EXPECT_EQ(images[0].encoding, jpeg ? "jpeg" : "image");
        // The order of the cases matters: a palette frame is "index" only on the PNG route, and as
        // a JPEG, which has no palette, it falls through to "rgb".
        const char* color = row.type == kRasterTypeCMYK32          ? "cmyk"
                            : row.type == kRasterTypeGray8         ? "gray"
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
            const wchar_t* space = row.type == kRasterTypeGray8    ? L"Gray"
                                   : row.type == kRasterTypeCMYK32 ? L"Ycck"
                                                                   : L"Yuv";
            // The row's own options follow, so a Quality=40 or Progressive=true applies to both
            // saves; any difference in the coder's settings would change the bytes compared below.
            ASSERT_EQ(Save(frame.get(), std::string(row.name) + ".jpg",
                           std::wstring(L", Type=jpeg, ColorSpace=") + space + row.options),
                      kErrNone)
                << Message();
            Tool("/usr/bin/pdfimages -j " + pdf + " " + prefix);
            EXPECT_TRUE(FormatTestReadFile(prefix + "-000.jpg") ==
                        FormatTestReadFile(Out(std::string(row.name) + ".jpg")));
            // JPEG does not keep exact pixels, so the comparisons below would not hold for these
            // rows.
            continue;
        }
        Tool("/usr/bin/pdfimages -png " + pdf + " " + prefix);
        // No colour is given for clear pixels, because pdfimages writes the picture without its
        // mask: -000 holds the colours, those beneath clear pixels included, and -001 the mask.
        WritePpm(*frame, prefix + "-frame.ppm", nullptr);
        EXPECT_EQ(DifferingPixels(prefix + "-frame.ppm", prefix + "-000.png"), 0);
        if (masked) {
            WriteAlphaPgm(*frame, prefix + "-alpha.pgm", row.transparentBack ? int(row.back) : -1);
            EXPECT_EQ(DifferingPixels(prefix + "-alpha.pgm", prefix + "-001.png"), 0);
        }
        // Ghostscript at the frame's resolution: transparent parts show the back colour, or
        // the white page for a black one.
        uint8_t under[3] = {255, 255, 255};
        // Red is 255, 0, 0, so only green and blue have to leave the white start value.
        if (row.back == 0xFF0000)
            under[1] = under[2] = 0;
        // Here back is an index, three bytes an entry: index 3 of pal16 starts at byte 9, which
        // gives the colour 136, 233, 74.
        if (row.transparentBack)
            std::memcpy(under, frame->palette->entries + 3 * row.back, 3);
        WritePpm(*frame, prefix + "-shown.ppm", under);
        EXPECT_EQ(DifferingPixels(prefix + "-shown.ppm", Render(pdf, 1, xDpi, yDpi)), 0);
    }
}

namespace {

// Prints "opens" when the document's open action shows its first page at 100 % from the
// top given, else what it found.
constexpr const char kOpenAction[] = R"(import json, sys
d = json.load(sys.stdin)
objects = d["qpdf"][1]
def value(item):
    return objects["obj:" + item]["value"] if isinstance(item, str) and item.endswith(" R") else item
root = value(objects["trailer"]["value"]["/Root"])
action = value(root.get("/OpenAction"))
first = d["pages"][0]["object"]
expected = [first, "/XYZ", 0, float(sys.argv[1]), 1]
print("opens" if action == expected else "found %s, wanted %s" % (action, expected))
)";

// Each frame is released from its pointer as it is handed to the track, so the vector is left with
// nulls and the frames must not be used through it again.
std::unique_ptr<PipeObj> TrackOf(std::vector<std::unique_ptr<Raster>> frames)
{
    auto track = std::make_unique<Track>(kPipeObjRaster, L"main");
    for (auto& frame : frames)
        EXPECT_EQ(track->addFrame(frame.release(), -1, 1), 0);
    return track;
}

std::unique_ptr<Raster> FrameAt(RasterType type, int width, int height, float xDpi, float yDpi)
{
    // A palette frame needs a nonzero number of colours, because MakeFrame takes its indexes
    // modulo that number.
    std::unique_ptr<Raster> frame = MakeFrame(type, width, height, type == kRasterTypePal8 ? 16 : 0);
    frame->xDpi = xDpi;
    frame->yDpi = yDpi;
    return frame;
}

} // namespace

// A picture with alpha: its soft mask is deflated as its colours are, so a small PNG
// makes a small PDF, and the mask still clears what the PNG's alpha clears.
TEST_F(PagewrightTest, ASoftMaskIsCompressedLikeItsPicture)
{
    const std::string png = Out("clear.png");
    int status = 0;
    Tool("convert -size 640x480 xc:none -fill '#3060c0' -draw 'circle 320,240 320,40' -fill '#c03030c0' "
         "-draw 'rectangle 20,20 220,140' " +
             png,
         &status);
    ASSERT_EQ(status, 0);
    const auto pngBytes = fs::file_size(png);
    // Guards the premise: only if the PNG itself is small does the limit on the PDF say something
    // about the mask's compression.
    EXPECT_LT(pngBytes, 20000u);
    PipeObj* loaded = nullptr;
    std::wstring message;
    ASSERT_EQ(ExecuteCommandLine(&loaded, L"load(Name=out:/clear.png)", &message), kErrNone);
    std::unique_ptr<PipeObj> picture(loaded);
    ASSERT_EQ(Save(picture.get(), "clear.pdf"), kErrNone) << Message();
    const std::string pdf = Out("clear.pdf");
    // The mask alone is 640 * 480 = 307200 bytes when not deflated, six times this limit, so a
    // plain mask cannot slip through.
    EXPECT_LT(fs::file_size(pdf), 50000u) << "from a PNG of " << pngBytes << " bytes";
    EXPECT_NE(Tool("/usr/bin/qpdf --check " + pdf, &status).find("No syntax or stream encoding errors"),
              std::string::npos);
    EXPECT_EQ(status, 0);
    const std::vector<ListedImage> images = ListImages(pdf);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].type, "smask");
    // The mask's pixels are the PNG's alpha within one level (the engine's load and save of
    // the picture round).
    Tool("pdfimages -png " + pdf + " " + Work("part"), &status);
    ASSERT_EQ(status, 0);
    // Prints the first 20 pairs of alpha and mask that lie more than one level apart, so a failure
    // shows its values while a match prints an empty list.
    EXPECT_EQ(Tool("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                   "a = Image.open(sys.argv[1]).getchannel('A').getdata(); "
                   "m = Image.open(sys.argv[2]).convert('L').getdata(); "
                   "print([(x, y) for x, y in zip(a, m) if abs(x - y) > 1][:20])\" " +
                   png + " " + Work("part-001.png")),
              "[]\n");
}

TEST_F(PagewrightTest, ATrackBecomesOneDocumentThatOpensOnItsFirstPageTopAtFullSize)
{
    std::vector<std::unique_ptr<Raster>> frames;
    // The three pages must come out as 720 * 72 / 144 = 360 by 360, then 100 x 50 with the missing
    // resolution taken as 72, then 300 * 72 / 300 = 72 by 72. Their differing sizes also show that
    // the pages keep the order of the frames.
    frames.push_back(FrameAt(kRasterTypeRGB24, 720, 360, 144, 72));
    frames.push_back(FrameAt(kRasterTypePal8, 100, 50, 0, 0));
    frames.push_back(FrameAt(kRasterTypeCMYK32, 300, 300, 300, 300));
    std::unique_ptr<PipeObj> track = TrackOf(std::move(frames));
    for (const wchar_t* options : {L"", L", JPEGCompression=true"}) {
        SCOPED_TRACE(std::string(options, options + std::wcslen(options)));
        ASSERT_EQ(Save(track.get(), "track.pdf", options), kErrNone) << Message();
        const std::string pdf = Out("track.pdf");
        int status = 0;
        Tool("/usr/bin/qpdf --check " + pdf, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(PageSizes(pdf), (std::vector<std::string>{"360 x 360", "100 x 50", "72 x 72"}));
        FormatTestWriteFile(Work("openaction.py"), kOpenAction);
        // PDF measures upwards from the bottom of the page, so the top of the first page is at its
        // height, 360. The script follows references such as "5 0 R" to their objects before it
        // compares, so it does not matter whether the action is written in place.
        EXPECT_EQ(Tool("/usr/bin/qpdf --json " + pdf + " | /usr/bin/python3 " + Work("openaction.py") + " 360"),
                  "opens\n");
        EXPECT_EQ(TemporaryFiles(), 0u);
    }
}

// A frame that is a JPEG load with its pixels unchanged goes into the PDF as its file, byte
// for byte (pdfimages -j writes a DCT picture as its stream); a frame with a few pixels
// changed, a progressive JPEG, a save at a quality of its own and one without JPEG pages
// are coded again. A JPEG that frameAdd loads as a second page goes in as its file too, and
// so does one whose pixels were read (decoded then) but not changed.
TEST_F(PagewrightTest, AnUnchangedJpegLoadGoesInAsItsFile)
{
    int status = 0;
    std::string log = Tool("cd " + Out("") + " && /usr/bin/convert -size 120x90 gradient:'#2060c0-#f0c040' " +
                               "-quality 90 plain.jpg && /usr/bin/convert plain.jpg -interlace JPEG prog.jpg && " +
                               "/usr/bin/convert plain.jpg -colorspace Gray gray.jpg",
                           &status);
    ASSERT_EQ(status, 0) << log;
    // One load each, an optional command between load and save, and whether the picture in the PDF
    // must equal the source file. Rows that expect false still have to save without error.
    const struct {
        const char* source;
        const wchar_t* command;
        const wchar_t* options;
        bool asItIs;
    } cases[] = {
        {"plain.jpg", nullptr, L", JPEGCompression=true", true},
        {"gray.jpg", nullptr, L", JPEGCompression=true", true},
        {"plain.jpg", L"rectangle(X=2, Y=2, Xs=3, Ys=3, Fill=true, Color=255)", L", JPEGCompression=true", false},
        {"plain.jpg", nullptr, L", JPEGCompression=true, Quality=50", false},
        {"prog.jpg", nullptr, L", JPEGCompression=true", false},
        {"plain.jpg", nullptr, L"", false},
        {"plain.jpg", L"frameAdd(Name=out:/plain.jpg)", L", JPEGCompression=true", true},
        {"plain.jpg", L"getPixel(X=1, Y=1)", L", JPEGCompression=true", true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.source) + (each.command ? " changed" : "") +
                     std::string(each.options, each.options + std::wcslen(each.options)));
        PipeObj* object = nullptr;
        m_message.clear();
        ASSERT_EQ(
            ExecuteCommandLine(&object, (L"load(Name=out:/" + DeviceTestWide(each.source) + L")").c_str(), &m_message),
            kErrNone)
            << Message();
        std::unique_ptr<PipeObj> held(object);
        if (each.command)
            ASSERT_EQ(ExecuteCommandLine(&object, each.command, &m_message), kErrNone) << Message();
        // The command may have put another object in place of the loaded one. held lets go of its
        // old pointer without deleting it, since resetting it to the same address would delete an
        // object still in use and resetting it to a new one would delete what the command has
        // already dealt with.
        held.release();
        held.reset(object);
        ASSERT_EQ(Save(held.get(), "pass.pdf", each.options), kErrNone) << Message();
        Tool("/usr/bin/qpdf --check " + Out("pass.pdf"), &status);
        EXPECT_EQ(status, 0);
        // Emptied for each case, or an i-000.jpg left by the case before would be taken for this
        // one's picture.
        fs::remove_all(Work("pass"));
        fs::create_directories(Work("pass"));
        Tool("/usr/bin/pdfimages -j " + Out("pass.pdf") + " " + Work("pass/i"), &status);
        ASSERT_EQ(status, 0);
        // pdfimages -j gives the .jpg ending only to pictures stored as JPEG, so a page made from
        // a PNG leaves no such file and counts as not passed through.
        const bool dct = fs::exists(Work("pass/i-000.jpg"));
        EXPECT_EQ(dct && FormatTestReadFile(Work("pass/i-000.jpg")) == FormatTestReadFile(Out(each.source)),
                  each.asItIs);
        // The added frame is the second page, so its picture is number 001; the 8 is the length of
        // "frameAdd".
        if (each.command && std::wcsncmp(each.command, L"frameAdd", 8) == 0)
            EXPECT_EQ(FormatTestReadFile(Work("pass/i-001.jpg")), FormatTestReadFile(Out(each.source)));
        EXPECT_EQ(TemporaryFiles(), 0u);
    }
}

// Ghostscript shows a CMYK page with the inks of its JPEG as ImageMagick decodes them, put in
// a PDF uncompressed by tiff2pdf: no page shows inverted inks.
TEST_F(PagewrightTest, CmykPagesShowTheInksOfTheirJpeg)
{
    std::unique_ptr<Raster> frame = FrameAt(kRasterTypeCMYK32, 120, 90, 72, 72);
    ASSERT_EQ(Save(frame.get(), "cmyk.pdf"), kErrNone) << Message();
    const std::string prefix = Work("cmyk");
    Tool("/usr/bin/pdfimages -j " + Out("cmyk.pdf") + " " + prefix);
    int status = 0;
    // The density of 72 makes the reference page 120 x 90 points, the same as ours, so both render
    // to the same pixels and can be compared one by one.
    std::string log = Tool("/usr/bin/convert " + prefix + "-000.jpg -units PixelsPerInch -density 72 -compress none " +
                               prefix + ".tif",
                           &status);
    ASSERT_EQ(status, 0) << log;
    log = Tool("/usr/bin/tiff2pdf -o " + Work("reference.pdf") + " " + prefix + ".tif", &status);
    ASSERT_EQ(status, 0) << log;
    // Both renderings are of page 1 on the same device and so share a file name; without the
    // rename ours would overwrite the reference and be compared with itself.
    fs::rename(Render(Work("reference.pdf"), 1, 72, 72, "tiff32nc"), Work("reference.tif"));
    const std::string ours = Render(Out("cmyk.pdf"), 1, 72, 72, "tiff32nc");
    EXPECT_EQ(DifferingPixels(Work("reference.tif"), ours), 0);
    // And the inks are the frame's, as near as JPEG keeps them.
    const std::string shown = Tool("/usr/bin/convert " + ours + " -crop 1x1+10+10 txt:-");
    std::smatch inks;
    ASSERT_TRUE(std::regex_search(shown, inks, std::regex("cmyk\\(([0-9]+),([0-9]+),([0-9]+),([0-9]+)\\)"))) << shown;
    const uint8_t* frameInks = frame->pixelAddress(10, 10);
    // ImageMagick prints cyan first while the frame holds it last, hence 3 - ink. Pixel (10, 10)
    // of the frame has cyan 38, magenta 213, yellow 184 and black 10; inverted inks would be far
    // outside the tolerance of 8.
    for (int ink = 0; ink < 4; ++ink)
        EXPECT_NEAR(std::stoi(inks[ink + 1]), frameInks[3 - ink], 8) << shown;
}

// A frame size and resolution with the outcome the save must have. Rows with an error code also
// check that the old document is untouched, the others that the page is 100 x 50 points.
struct RefusalRow {
    const char* name;
    int width, height;
    float xDpi, yDpi;
    int code;
    const char* message; // a piece of it
};

// clang-format off
const RefusalRow kRefusals[] = {
    {"one pixel",          1,     1,   72,   72, kErrUnknownException, "the 1 x 1 frame at 72 x 72 dpi would make a page of 1 x 1 points"},
    {"too wide",       20000,    10,   72,   72, kErrUnknownException, "20000 x 10 frame"},
    {"huge resolution",  400,   400,  1e9,  1e9, kErrUnknownException, "PDF pages are 3 to 14400 points a side"},
    {"negative dpi",     100,    50,  -30,   72, kErrNone,             ""},
    {"no number dpi",    100,    50,  NAN,  NAN, kErrNone,             ""},
};
// clang-format on

TEST_F(PagewrightTest, PagesOutsideThePdfLimitsAreRefusedAndOddResolutionsCountAs72)
{
    const std::string old = "%PDF-1.3 old document";
    for (const RefusalRow& row : kRefusals) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, as a row that succeeds replaces it.
        FormatTestWriteFile(Out("page.pdf"), old);
        // Page sides are pixels * 72 / dpi: 1 pixel at 72 dpi is 1 point and 20000 pixels are
        // 20000 points, both outside 3 to 14400, while 400 pixels at 1e9 dpi come to about 0.00003
        // points. A negative or NaN resolution is taken as 72, so those 100 x 50 frames fit.
        std::unique_ptr<Raster> frame = FrameAt(kRasterTypeRGB24, row.width, row.height, row.xDpi, row.yDpi);
        EXPECT_EQ(Save(frame.get(), "page.pdf"), row.code) << Message();
        EXPECT_NE(Message().find(row.message), std::string::npos) << Message();
        EXPECT_EQ(TemporaryFiles(), 0u);
        if (row.code != kErrNone) {
            EXPECT_EQ(FormatTestReadFile(Out("page.pdf")), old);
            continue;
        }
        EXPECT_EQ(PageSizes(Out("page.pdf")), std::vector<std::string>{"100 x 50"});
    }
}

TEST_F(PagewrightTest, NothingToWriteIsNoMedia)
{
    auto empty = std::make_unique<Track>(kPipeObjRaster, L"main");
    // A track without frames is refused with a code of its own, and no file of zero pages may
    // appear.
    EXPECT_EQ(Save(empty.get(), "empty.pdf"), kErrNoMedia) << Message();
    EXPECT_FALSE(fs::exists(Out("empty.pdf")));
}

// A frame whose save fails ends the write with the save's code: nothing is written, the old
// document stays and no temporary is left.
TEST_F(PagewrightTest, AFailedFrameLeavesTheOldDocumentAndNoTemporary)
{
    const std::string old = "%PDF-1.3 old document";
    FormatTestWriteFile(Out("failed.pdf"), old);
    // Wider than a JPEG can be; its page would fit.
    std::unique_ptr<Raster> wide = FrameAt(kRasterTypeRGB24, 70000, 100, 1000, 1000);
    // The page would be 70000 * 72 / 1000 = 5040 by 7.2 points, inside the limits, so the refusal
    // can come only from the JPEG save of the frame.
    EXPECT_NE(Save(wide.get(), "failed.pdf", L", JPEGCompression=true"), kErrNone);
    EXPECT_FALSE(Message().empty());
    EXPECT_EQ(FormatTestReadFile(Out("failed.pdf")), old);
    EXPECT_EQ(TemporaryFiles(), 0u);

    // A temporary folder that cannot be written.
    VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), false, false);
    std::unique_ptr<Raster> frame = FrameAt(kRasterTypeRGB24, 100, 50, 72, 72);
    EXPECT_EQ(Save(frame.get(), "failed.pdf"), kErrReadOnlyFileSystem) << Message();
    EXPECT_EQ(FormatTestReadFile(Out("failed.pdf")), old);
    EXPECT_EQ(TemporaryFiles(), 0u);
}

// The file system stops the write half way (a file-size limit in a child, SIGXFSZ ignored,
// as a full disk would): the save reports it, the old document stays and no temporary is
// left, whether the temporary picture or the document ran out of room.
TEST_F(PagewrightTest, AFullDiskLeavesTheOldDocumentAndNoTemporary)
{
    std::unique_ptr<Raster> frame = FrameAt(kRasterTypeRGB24, 600, 400, 72, 72);
    ASSERT_EQ(Save(frame.get(), "picture.jpg", L", Type=jpeg, ColorSpace=Yuv"), kErrNone);
    // The size of the picture the writer will embed, since a separate save with these settings
    // gives the same bytes. It sets the second limit below.
    const rlim_t jpegBytes = fs::file_size(Out("picture.jpg"));
    const std::string old = "%PDF-1.3 old document";
    // At 4096 bytes the temporary picture itself does not fit. With 64 bytes more than the JPEG,
    // the picture fits, but the document, which holds the whole JPEG and its own structure
    // besides, does not.
    for (rlim_t limit : {rlim_t{4096}, jpegBytes + 64}) {
        SCOPED_TRACE(limit);
        FormatTestWriteFile(Out("full.pdf"), old);
        // The limit holds for the whole process and lowering the hard value cannot be undone
        // without privilege, so it is set in a child. The child leaves by _exit, which skips the
        // test runner's exit handlers and buffered output inherited from the parent. An exit
        // status carries only 8 bits, so the error code has to fit in them; 100 marks a limit that
        // could not be set.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit bytes = {limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &bytes) != 0)
                ::_exit(100);
            ::_exit(Save(frame.get(), "full.pdf", L", JPEGCompression=true"));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), kErrDiskFull);
        EXPECT_EQ(FormatTestReadFile(Out("full.pdf")), old);
        EXPECT_EQ(TemporaryFiles(), 0u);
        // The two are picture.jpg and full.pdf, so a partly written document under another name
        // would be noticed.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_folder + "/out"), fs::directory_iterator()), 2);
    }
}

namespace {

// A reader that also calls itself "PDF", as the PostScript and PDF reader does.
int g_readerLoads = 0;

// Does not look at the file: it frees any object the context holds and puts a 2 x 2 raster in its
// place, which the load hands on to the test to delete. The count is what the test goes by.
int ReadAnyPdf(PipeContext* context, PiffHandle*)
{
    ++g_readerLoads;
    delete context->target;
    context->target = new Raster(2, 2, kRasterTypeRGB24);
    return kErrNone;
}

// Claims the same format name and extension as the device but gives ReadAnyPdf as its one
// callback, so it cannot write. The initialisers follow the order of the struct's fields. The
// format is added and removed by this object's address.
FileFormatDescriptor g_pdfReader = {FILE_FORMAT_DESCRIPTOR_SIZE,
                                    1,
                                    0,
                                    L"PDF",
                                    L"TestPdfReader",
                                    L".pdf",
                                    ReadAnyPdf,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    L"application/pdf",
                                    nullptr,
                                    nullptr};

} // namespace

// Whichever of the two comes first in the format table, a save writes through this device
// and a load reads through the reader.
TEST_F(PagewrightTest, SavesAndLoadsPickTheirOwnPdfFormatWhateverTheLoadOrder)
{
    std::unique_ptr<Raster> frame = FrameAt(kRasterTypeRGB24, 100, 50, 72, 72);
    for (const char* order : {"reader after the writer", "reader before the writer"}) {
        SCOPED_TRACE(order);
        // Character 7 is the first letter after "reader ", 'a' or 'b', so rewording the two
        // strings would change which order is tested.
        if (order[7] == 'b') {
            // SetUp has already loaded the devices, so they are unloaded and loaded again after
            // the reader is added to get it in front.
            UnloadDevices();
            ASSERT_EQ(OxSDK_PipeAddFileFormat(&g_pdfReader), 0);
            LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
        } else {
            ASSERT_EQ(OxSDK_PipeAddFileFormat(&g_pdfReader), 0);
        }
        for (const wchar_t* how : {L"", L", Type=pdf"}) {
            fs::remove(Out("both.pdf"));
            ASSERT_EQ(Save(frame.get(), "both.pdf", how), kErrNone) << Message();
            EXPECT_EQ(PageSizes(Out("both.pdf")), std::vector<std::string>{"100 x 50"});
            // Set to zero after the save and right before the load, so the count of 1 below
            // belongs to this load alone.
            g_readerLoads = 0;
            PipeObj* loaded = nullptr;
            EXPECT_EQ(ExecuteCommandLine(&loaded, (L"load(Name=out:/both.pdf" + std::wstring(how) + L")").c_str(),
                                         &m_message),
                      kErrNone);
            EXPECT_EQ(g_readerLoads, 1);
            delete loaded;
        }
        // Taken out at the end of each round, so that the next round adds it afresh in its own
        // position.
        EXPECT_EQ(OxSDK_PipeRemoveFileFormat(&g_pdfReader), 0);
    }
}

// Drives PdfDocument without the engine or a device. A failed AddPage must keep libHaru's number
// and spoil the whole document, so that Finish then refuses and gives no bytes.
TEST(PdfDocumentTest, LibHaruFailuresEndTheDocumentWithTheirNumbers)
{
    const pagewright::HaruLibrary& haru = pagewright::Haru();
    ASSERT_TRUE(haru.loaded()) << haru.failure();
    char pattern[] = "/tmp/velumi-pdfdocument-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    int status = 0;
    Tool("/usr/bin/convert -size 40x20 xc:red " + folder + "/red.png", &status);
    ASSERT_EQ(status, 0);
    // Named strings, because the cases keep only their c_str() pointers.
    const std::string red = folder + "/red.png", missing = folder + "/missing.png";
    struct {
        const char* name;
        const char* path;
        float dpi;
        unsigned long errorNo; // 0: the page is added
    } const cases[] = {
        {"a picture", red.c_str(), 72, 0},
        {"no file", missing.c_str(), 72, HPDF_FILE_OPEN_ERROR},
        {"a page libHaru refuses", red.c_str(), 1e6f, HPDF_PAGE_INVALID_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new document for each case, since one that has failed stays failed.
        pagewright::PdfDocument document(haru);
        ASSERT_TRUE(document.Create());
        pagewright::PicturePage page;
        page.path = c.path;
        // At 1e6 dpi the 40 pixels make a page 40 * 72 / 1e6 = 0.00288 points wide, below the 3
        // points a page needs. PdfDocument leaves that refusal to libHaru, whose own number is
        // expected.
        page.xDpi = page.yDpi = c.dpi;
        EXPECT_EQ(document.AddPage(page), c.errorNo == 0);
        EXPECT_EQ(document.error().errorNo, c.errorNo);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(document.Finish(&bytes), c.errorNo == 0);
        if (c.errorNo == 0) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "%PDF-");
        } else {
            EXPECT_TRUE(bytes.empty());
            EXPECT_EQ(pagewright::HaruErrorCode(document.error()), kErrUnknownException);
        }
    }
    fs::remove_all(folder);
}

// The first number is the same in each case, so the detail alone picks the engine's code; details
// without a code of their own end as kErrUnknownException.
TEST(PdfDocumentTest, LibHaruDetailsOfMemoryAndAccessGiveTheirCodes)
{
    const struct {
        unsigned long detail;
        int code;
    } cases[] = {
        {12, kErrInsufficientMemory}, {13, kErrCantOpenFile}, {2, kErrUnknownException}, {0, kErrUnknownException}};
    for (const auto& c : cases)
        EXPECT_EQ(pagewright::HaruErrorCode({0x1017, c.detail}), c.code) << c.detail;
}

// libHaru opens files by their UTF-8 names: a temporary folder with spaces and accents is
// no different.
TEST_F(PagewrightTest, TemporariesInAFolderWithSpacesAndAccentsAreEmbedded)
{
    // The hex escapes spell the accented letters in UTF-8 and end where they should because
    // neither m nor r is a hex digit.
    const std::string odd = m_folder + "/t\xC3\xABmp f\xC3\xBCr PDF";
    fs::create_directories(odd);
    VirtualFileSystem::mountNative(L"temp", DeviceTestWide(odd).c_str(), true, false);
    std::unique_ptr<Raster> frame = FrameAt(kRasterTypeRGB24, 100, 50, 72, 72);
    // Both kinds of temporary picture are tried, PNG and then JPEG, as each is opened by its name.
    for (const wchar_t* options : {L"", L", JPEGCompression=true"}) {
        ASSERT_EQ(Save(frame.get(), "odd.pdf", options), kErrNone) << Message();
        EXPECT_EQ(PageSizes(Out("odd.pdf")), std::vector<std::string>{"100 x 50"});
        // Looks at the new folder directly, since TemporaryFiles still counts the one SetUp
        // mounted.
        EXPECT_TRUE(fs::is_empty(odd));
    }
}

TEST(HaruLibraryTest, AMissingLibraryIsNamedWithTheLoadersReason)
{
    const pagewright::HaruLibrary missing("libhpdf-no-such-version.so");
    EXPECT_FALSE(missing.loaded());
    // rfind from position 0 tests for a prefix. The loader's reason after it depends on the
    // system, so it is left out of the comparison.
    EXPECT_EQ(missing.failure().rfind("libhpdf-no-such-version.so cannot be opened: ", 0), 0u) << missing.failure();
    // A library that failed to load under another name must not disturb the shared one.
    EXPECT_TRUE(pagewright::Haru().loaded()) << pagewright::Haru().failure();
}
