// The SWF device loaded by the device host: movies it writes are read back by yaswfp,
// their bitmaps inflated with zlib and decoded as the format lays them out; movies load
// back through our dump-gnash, and missing, slow or failing renderers give codes and leave
// no temporary file and no process behind.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <sstream>

#include <thread>

#include <sys/stat.h>
#include <zlib.h>

namespace {

// A picture of the type with pixels that tell rows, columns and channels apart.
std::unique_ptr<Raster> MakeRaster(RasterType type, int width, int height, int paletteEntries = 0)
{
    // The raster is expected to arrive with a palette of its own for Pal-8, so that one is freed
    // before a palette of exactly paletteEntries colours takes its place. The start value depends
    // on the entry count: 16 entries begin with byte 16 and 5 entries with byte 5, so a frame
    // shown with another frame's palette gives different pixels. Pal-8 callers must pass a count
    // above zero, since the index is taken modulo that count.
    auto raster = std::make_unique<Raster>(width, height, type);
    if (type == kRasterTypePal8) {
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, paletteEntries), kErrNone);
        for (int i = 0; i < 3 * paletteEntries; ++i)
            raster->palette->entries[i] = static_cast<uint8_t>(i * 37 + paletteEntries);
    }
    // Red grows with the column, green with the row, and blue mixes both and wraps at 256, so
    // swapped axes or channels change the bytes. At x = 50 of width 100 red is 50 * 255 / 100 =
    // 127. Colour pixels are stored blue, green, red. The default branch writes at least three
    // bytes a pixel, so a packed 16-bit raster can't be filled here.
    for (int y = 0; y < height; ++y) {
        uint8_t* p = raster->pixelAddress(0, y);
        for (int x = 0; x < width; ++x, p += raster->bytesPerPixel) {
            const uint8_t r = uint8_t(x * 255 / width), g = uint8_t(y * 255 / height), b = uint8_t((x ^ y) * 7);
            switch (type) {
            case kRasterTypePal8:
                p[0] = uint8_t((x + 3 * y) % paletteEntries);
                break;
            case kRasterTypeGray8:
            case kRasterTypeAlpha8:
                p[0] = uint8_t(r ^ g);
                break;
            default:
                p[0] = b, p[1] = g, p[2] = r;
                if (type == kRasterTypeRGBA32)
                    p[3] = uint8_t(x * 5);
                break;
            }
        }
    }
    return raster;
}

std::unique_ptr<PipeObj> TrackOf(std::vector<std::unique_ptr<Raster>> frames, const std::vector<int>& durations,
                                 int timeBase)
{
    // The timeBase counts units per second and each duration is given in those units: 40 of 1000
    // is 25 frames a second. The durations need at least as many entries as there are frames. Each
    // raster is released into addFrame, so from then on the track is relied on to free it.
    auto track = std::make_unique<Track>(kPipeObjRaster, L"main");
    track->timeBase = timeBase;
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(track->addFrame(frames[i].release(), -1, durations[i]), 0);
    return track;
}

// What the movie should show: colours through 5 bits for format 4, alpha dropped.
std::string Expected(const Raster& raster, bool fiveBits)
{
    // The canonical form is four bytes a pixel, red, green, blue, alpha, so every fourth byte is
    // the alpha and becomes 255. With fiveBits the low three bits of each colour are cleared, as
    // in 0x84 to 0x80, and are not filled by repeating the high bits.
    std::string rgba = FormatTestCanonical(raster);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = i % 4 == 3 ? char(255) : fiveBits ? char(uint8_t(rgba[i]) & 0xF8) : rgba[i];
    return rgba;
}

// Gives each test the loaded devices and a temp: mounted on a folder of its own, so that a test
// can look there for what a read left behind. Save and Bitmap belong together: Save points m_out
// at the folder of the latest checked movie and Bitmap reads from it.
class ShapewriterTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        // The folder must exist before temp: is mounted on it. The two path properties start with
        // the build's renderer reachable and no program folder, and a test that wants another
        // renderer changes them afterwards.
        StartDevices({"Rasterloom.pdv", "Shapewriter.pdv"});
        m_temp = m_folder + "/temp";
        std::filesystem::create_directories(m_temp);
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_temp).c_str(), true, false);
        // The build's Devices folder, where our dump-gnash is.
        SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(VELUMI_TEST_DEVICES).c_str());
        SetProperty(L"local.ProgramPath", L"");
    }

    // A shell script as <folder>/Bin/Pixmill/dump-gnash, found through local.ProgramPath.
    void UseScript(const std::string& body)
    {
        // The property gets the install folder alone, and the search adds Bin/Pixmill/dump-gnash
        // to it. The file needs its execute bits set before a load can start it, so chmod comes
        // before the property points there.
        const std::string folder = m_folder + "/install/Bin/Pixmill";
        std::filesystem::create_directories(folder);
        FormatTestWriteFile(folder + "/dump-gnash", "#!/bin/sh\n" + body);
        chmod((folder + "/dump-gnash").c_str(), 0755);
        SetProperty(L"local.ProgramPath", DeviceTestWide(m_folder + "/install").c_str());
    }

    // Loads a movie's bytes from temp:; the code in *code.
    std::unique_ptr<PipeObj> LoadMovie(const std::string& bytes, int* code, const std::wstring& extra = L"")
    {
        // The movie goes into the subfolder in/, where TempFilesLeft does not look. The read
        // fixture makes that folder in its SetUp; a test built on the plain fixture makes it
        // itself. Whatever object the load hands back becomes the caller's, and is null if the
        // load sets none.
        FormatTestWriteFile(m_temp + "/in/movie.swf", bytes);
        PipeObj* object = nullptr;
        *code = Line(&object, L"load(Name=temp:/in/movie.swf" + extra + L")");
        return std::unique_ptr<PipeObj>(object);
    }

    // The info function on the bytes: "Key=Value" lines of the keys asked for.
    int InfoOf(const std::string& bytes, std::string* facts)
    {
        // The info function is called directly through the format's descriptor, with the native
        // path and not a temp: name. A result of -1 means that the format is not registered or has
        // no info function, and *facts is then left as it was.
        std::filesystem::create_directories(m_temp + "/in");
        FormatTestWriteFile(m_temp + "/in/info.swf", bytes);
        FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"ShockWave Flash");
        if (!format || !FileFormatInfoPathOf(*format))
            return -1;
        StringDict* out = StringDictNew(1);
        const int code = FileFormatInfoPathOf(*format)(nullptr, DeviceTestWide(m_temp + "/in/info.swf").c_str(), out);
        facts->clear();
        // The fixed key order lets tests compare the whole string at once, such as "Version=4
        // Width=12 Height=8 ...". A key the info function did not set shows as "-" and so fails
        // the comparison visibly. Each wide character is cut to one byte, which suits the plain
        // ASCII values expected here.
        for (const wchar_t* key :
             {L"Version", L"Width", L"Height", L"Frames", L"FrameRate", L"Compressed", L"Format"}) {
            const std::wstring value = StringDictGet(out, key, L"-");
            *facts += std::string(key, key + std::wcslen(key)) + "=" + std::string(value.begin(), value.end()) + " ";
        }
        StringDictFree(out);
        return code;
    }

    // Files a read left in temp: (the movies the test put there aside).
    std::vector<std::string> TempFilesLeft() const
    {
        // The iterator does not descend into subfolders, so in/movie.swf is not counted, but a
        // movie saved directly under temp: is. A test that checks for an empty result has to
        // remove such a file first.
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(m_temp))
            if (entry.is_regular_file())
                left.push_back(entry.path().string());
        return left;
    }

    void TearDown() override
    {
        // Passing a null path takes temp: off this test's folder, and this is done before the base
        // fixture's own TearDown runs.
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    // Saves the object under temp: (the writer needs a native path); the movie's bytes.
    int SaveNative(PipeObj* object, const std::string& name, std::string* bytes, const std::wstring& extra)
    {
        // The command line wants the address of an object pointer. It gets a local copy, so the
        // caller's smart pointer still holds the object after the save. On failure *bytes is
        // emptied, so that bytes of an earlier save can't be mistaken for this one's.
        PipeObj* held = object;
        const int code = Line(&held, L"save(Name=temp:/" + DeviceTestWide(name) + extra + L")");
        *bytes = code == kErrNone ? FormatTestReadFile(m_temp + "/" + name) : std::string();
        return code;
    }

    // Saves the object as SWF; the code, and the checker's report in *report.
    int Save(PipeObj* object, const std::string& name, std::string* report, const std::wstring& extra = L"")
    {
        // A failed save returns before the checker runs and leaves *report and m_out untouched.
        // After a good save the checker reads a copy of the movie, puts its bitmap files beside
        // it, and its error output is merged into the report. A checker failure is recorded as a
        // test failure, yet the code returned is still that of the save.
        std::string bytes;
        const int code = SaveNative(object, name, &bytes, extra);
        if (code != kErrNone)
            return code;
        m_out = Path(name + ".d");
        std::filesystem::create_directories(m_out);
        FormatTestWriteFile(m_out + "/movie.swf", bytes);
        int status = 0;
        *report = FormatTestShell("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Shapewriter/tests/swf_check.py " +
                                      m_out + "/movie.swf " + m_out + " 2>&1",
                                  &status);
        EXPECT_EQ(status, 0) << *report;
        return code;
    }

    // The id is the movie's character id, which bitmaps and shapes share: the first frame has
    // bitmap 1 and shape 2, the second bitmap 3 and shape 4, the third bitmap 5.
    std::string Bitmap(int id) const { return FormatTestReadFile(m_out + "/bitmap" + std::to_string(id) + ".rgba"); }

    std::string m_out;
    std::string m_temp;
};

std::string ReportLine(const std::string& report, const std::string& start)
{
    // Only the first line that begins with the text is returned, so later bitmaps or removals of a
    // multi-frame movie have to be looked for in the whole report. With no match the bracketed
    // text makes the failed comparison say what was absent.
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0)
            return line;
    return "(no " + start + ")";
}

// Checks one raster of each type in three ways: the checker's report gives the structure, its
// decoded bitmap gives the pixels, and ffmpeg decodes the movie a second time where its reader
// fits the format.
TEST_F(ShapewriterTest, SingleRastersReadBackWithTheirPixelsInTheirBitmapFormat)
{
    const struct {
        RasterType type;
        int entries;
        const char* bitmap; // the checker's bitmap line
        bool fiveBits;
    } cases[] = {
        {kRasterTypeRGB24, 0, "bitmap 1 format 5 100x50 reserved 255", false},
        {kRasterTypeRGBA32, 0, "bitmap 1 format 5 100x50 reserved 255", false},
        {kRasterTypeRGB16, 0, "bitmap 1 format 4 100x50", true},
        {kRasterTypeGray8, 0, "bitmap 1 format 3 100x50 table 256", false},
        {kRasterTypeAlpha8, 0, "bitmap 1 format 3 100x50 table 256", false},
        {kRasterTypePal8, 2, "bitmap 1 format 3 100x50 table 2", false},
        {kRasterTypePal8, 16, "bitmap 1 format 3 100x50 table 16", false},
        {kRasterTypePal8, 200, "bitmap 1 format 3 100x50 table 200", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.type) + "/" + std::to_string(each.entries));
        // The RGB-16 case starts as RGB-24 because MakeRaster fills only whole-byte channels; the
        // engine packs it further down.
        std::unique_ptr<Raster> raster =
            MakeRaster(each.type == kRasterTypeRGB16 ? kRasterTypeRGB24 : each.type, 100, 50, each.entries);
        // An alpha raster shows its coverage as the grey raster of the same bytes does.
        std::string expected = each.type == kRasterTypeAlpha8 ? Expected(*MakeRaster(kRasterTypeGray8, 100, 50), false)
                                                              : Expected(*raster, each.fiveBits);
        // The conversion may put another object in place of the one passed, so ownership is
        // released first and taken back from the pointer afterwards. A clone converted back to
        // RGB-24 shows what survived the packing, and the five-bit mask then cuts it to what
        // bitmap format 4 can hold.
        if (each.type == kRasterTypeRGB16) {
            // Packed by the engine's own conversion; what it keeps is what the movie shows.
            PipeObj* held = raster.release();
            ASSERT_EQ(Line(&held, L"convert(RType=RGB-16 Dither=0)"), kErrNone) << Message();
            raster.reset(dynamic_cast<Raster*>(held));
            PipeObj* back = raster->clone(0);
            ASSERT_EQ(Line(&back, L"convert(RType=RGB-24 Dither=0)"), kErrNone) << Message();
            expected = Expected(*dynamic_cast<Raster*>(back), true);
            delete back;
        }
        std::string report;
        ASSERT_EQ(Save(raster.get(), "one.swf", &report), kErrNone) << Message();
        // Sizes in the movie are in twips, 20 to a pixel, so 100 x 50 becomes 2000 x 1000. The
        // rate is 8.8 fixed point, so 256 is one frame a second, the rate for a single raster.
        EXPECT_EQ(ReportLine(report, "header"), "header FWS 4 rect 0 2000 0 1000 rate 256 count 1");
        EXPECT_EQ(ReportLine(report, "tags"), "tags DefineBitsLossless,DefineShape3,PlaceObject2,ShowFrame");
        EXPECT_EQ(ReportLine(report, "bitmap"), each.bitmap);
        EXPECT_EQ(Bitmap(1), expected);
        // ffmpeg decodes the same pixels for BitmapFormats 5 and 3 (the width, 100, is a
        // multiple of 4 as its reader of colour-mapped rows needs); format 4 is checked by the
        // zlib decoding above only.
        if (!each.fiveBits)
            EXPECT_EQ(
                FormatTestShell("/usr/bin/ffmpeg -v error -i " + m_out + "/movie.swf -f rawvideo -pix_fmt rgba -"),
                std::string(expected))
                << report;
        // Scales are 16.16 fixed point. A pixel of 20 twips is 20 * 65536 = 1310720, stretched to
        // the outline, which is one twip longer than the bounds: 1310720 * 2001 / 2000 = 1311375
        // and 1310720 * 1001 / 1000 = 1312030, fractions dropped. The outline is filled with style
        // 2, the real bitmap; style 1 with id 65535 is declared but not used by these edges.
        EXPECT_NE(report.find("shape 2 bounds 0 2000 0 1000\n"
                              "  fill 0x41 bitmap 65535 scale 655360 655360 rotate 0 translate 0 0\n"
                              "  fill 0x41 bitmap 1 scale 1311375 1312030 rotate 0 translate 0 0\n"
                              "  lines 0\n"
                              "  move 0 0 fill1 2\n"
                              "  edge 2001 0\n  edge 0 1001\n  edge -2001 0\n  edge 0 -1001\n"),
                  std::string::npos)
            << report;
        EXPECT_EQ(ReportLine(report, "place"), "place depth 1 character 2 matrix 0");
    }
}

// The frame rectangle has to follow the reduced bitmap and not the source: 819 * 20 = 16380 and
// 499 * 20 = 9980.
TEST_F(ShapewriterTest, LargeFramesAreBroughtDownToTheLargestSide)
{
    auto raster = MakeRaster(kRasterTypeRGB24, 1638, 1000);
    std::string report;
    ASSERT_EQ(Save(raster.get(), "large.swf", &report), kErrNone) << Message();
    EXPECT_EQ(ReportLine(report, "header"), "header FWS 4 rect 0 16380 0 9980 rate 256 count 1");
    EXPECT_EQ(ReportLine(report, "bitmap"), "bitmap 1 format 5 819x499 reserved 255");
}

// Palettes of 16, 5 and 7 colours show whether a frame takes its own table or a neighbour's. For
// the scaled third frame only the format and size are checked, not its pixels.
TEST_F(ShapewriterTest, TracksGiveOneFramePerRasterEachWithItsOwnPalette)
{
    std::vector<std::unique_ptr<Raster>> frames;
    frames.push_back(MakeRaster(kRasterTypePal8, 8, 4, 16));
    frames.push_back(MakeRaster(kRasterTypePal8, 8, 4, 5));
    frames.push_back(MakeRaster(kRasterTypePal8, 16, 8, 7)); // scaled to the first's size
    const std::string first = Expected(*frames[0], false), second = Expected(*frames[1], false);
    auto track = TrackOf(std::move(frames), {40, 40, 40}, 1000);
    std::string report;
    ASSERT_EQ(Save(track.get(), "track.swf", &report), kErrNone) << Message();
    // 40 units of 1000 are 25 frames a second, and 25 * 256 = 6400. Each shape is placed at depth
    // 1, so the one before it is removed first: shape 2 ahead of the second frame and shape 4
    // ahead of the third. Nothing follows the last ShowFrame that would remove shape 6.
    EXPECT_EQ(ReportLine(report, "header"), "header FWS 4 rect 0 160 0 80 rate 6400 count 3");
    EXPECT_EQ(ReportLine(report, "tags"), "tags DefineBitsLossless,DefineShape3,PlaceObject2,ShowFrame,RemoveObject,"
                                          "DefineBitsLossless,DefineShape3,PlaceObject2,ShowFrame,RemoveObject,"
                                          "DefineBitsLossless,DefineShape3,PlaceObject2,ShowFrame");
    EXPECT_NE(report.find("remove 2 depth 1\n"), std::string::npos);
    EXPECT_NE(report.find("remove 4 depth 1\n"), std::string::npos);
    EXPECT_NE(report.find("bitmap 3 format 3 8x4 table 5\n"), std::string::npos) << report;
    EXPECT_NE(report.find("bitmap 5 format 3 8x4"), std::string::npos) << report;
    EXPECT_EQ(Bitmap(1), first);
    EXPECT_EQ(Bitmap(3), second);
}

TEST_F(ShapewriterTest, FrameRateComesFromFpsOrTimingAndIsHeldAtTheFieldsLargest)
{
    const struct {
        const wchar_t* extra;
        int timeBase;
        const char* rate;
    } cases[] = {
        {L"", 1000, "rate 6400 "},          // 25 per second from 40 of 1000
        {L" Fps=12.5", 1000, "rate 3072 "}, // Fps wins, integer part
        {L" Fps=300", 1000, "rate 65535 "}, // above 255: the largest 8.8 value
        {L"", 0, "rate 256 "},              // no timing: Fps's default 1
    };
    // Both frames last 40 units, so the time base alone decides the rate when Fps is not given.
    // Fps=12.5 is cut to 12, and 12 * 256 = 3072.
    for (const auto& each : cases) {
        std::vector<std::unique_ptr<Raster>> frames;
        frames.push_back(MakeRaster(kRasterTypeRGB24, 4, 4));
        frames.push_back(MakeRaster(kRasterTypeRGB24, 4, 4));
        auto track = TrackOf(std::move(frames), {40, 40}, each.timeBase);
        std::string report;
        ASSERT_EQ(Save(track.get(), "rate.swf", &report, each.extra), kErrNone) << Message();
        // The space that ends each expected text keeps "rate 256 " from matching a longer number
        // such as 2560.
        EXPECT_NE(ReportLine(report, "header").find(each.rate), std::string::npos) << ReportLine(report, "header");
    }
}

// Two refusals are told apart: Pal-8 is a known type that can't be asked for here, though a raster
// that is already Pal-8 is written as it stands, while an unknown name is a bad parameter.
TEST_F(ShapewriterTest, RasterTypesTheFormatCannotHoldAreRefused)
{
    auto raster = MakeRaster(kRasterTypeRGB24, 4, 4);
    std::string report;
    EXPECT_EQ(Save(raster.get(), "pal.swf", &report, L" RType=\"Pal-8\""), kErrUnsupportedFeatures);
    EXPECT_EQ(Save(raster.get(), "none.swf", &report, L" RType=\"NoSuchType\""), kErrParameterBad);
    // An RType of Gray-8 writes colour rasters as grey through a ramp.
    ASSERT_EQ(Save(raster.get(), "gray.swf", &report, L" RType=\"Gray-8\""), kErrNone) << Message();
    EXPECT_EQ(ReportLine(report, "bitmap"), "bitmap 1 format 3 4x4 table 256");
}

} // namespace

namespace {

// Cuts each wide character to one byte, so it suits the ASCII command options used in the traces.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The movie with its body compressed by zlib: the compressed twin.
std::string Compressed(const std::string& movie)
{
    // The first 8 bytes of a movie are not compressed: three of signature, one of version and four
    // of length. The version and length are copied unchanged, since the length field counts the
    // uncompressed movie. compress2 takes the buffer's size in and gives the used size back, to
    // which the buffer is then cut. The movie must be at least 8 bytes long.
    uLongf size = compressBound(uLong(movie.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(movie.data()) + 8,
              uLong(movie.size() - 8), 9);
    out.resize(size);
    return "CWS" + movie.substr(3, 5) + out;
}

// The frames' pixels, in order; a raster is one frame.
std::vector<std::string> FramesOf(const std::unique_ptr<PipeObj>& object)
{
    // A null object gives an empty list, so a load that returned nothing fails a comparison and
    // does not crash. Frames of a track are taken to be rasters.
    std::vector<std::string> frames;
    if (auto* track = dynamic_cast<Track*>(object.get())) {
        for (int i = 0; i < track->frameCount(); ++i)
            frames.push_back(FormatTestCanonical(*dynamic_cast<Raster*>(track->frameAt(i)->object.get())));
    } else if (auto* raster = dynamic_cast<Raster*>(object.get())) {
        frames.push_back(FormatTestCanonical(*raster));
    }
    return frames;
}

// Writes its test movie with the device itself, so these tests cover the way from writer to
// reader. m_expected holds the pixels of frames 0, 1 and 2, against which the loads are compared.
class ShapewriterReadTest : public ShapewriterTest {
protected:
    // Three different 12 x 8 pictures at 25 frames a second, written by the device.
    void SetUp() override
    {
        ShapewriterTest::SetUp();
        std::vector<std::unique_ptr<Raster>> frames;
        for (int i = 0; i < 3; ++i) {
            // MakeRaster returns the same picture for the same arguments, so pixel (i, i) is set
            // to the grey 40 * i to tell the frames apart. Without it a load of the wrong frame
            // would pass.
            frames.push_back(MakeRaster(kRasterTypeRGB24, 12, 8));
            uint8_t* p = frames.back()->pixelAddress(i, i);
            p[0] = p[1] = p[2] = uint8_t(40 * i);
            m_expected.push_back(Expected(*frames.back(), false));
        }
        auto track = TrackOf(std::move(frames), {40, 40, 40}, 1000);
        std::string report;
        ASSERT_EQ(SaveNative(track.get(), "three.swf", &m_movie, L""), kErrNone) << Message();
        // The saved movie lies directly under temp: and would otherwise be counted by
        // TempFilesLeft as something a read left.
        std::filesystem::remove(m_temp + "/three.swf");
        std::filesystem::create_directories(m_temp + "/in");
    }

    std::string m_movie;
    std::vector<std::string> m_expected;
};

TEST_F(ShapewriterReadTest, WrittenMoviesAndTheirCompressedTwinsLoadBackFrameForFrame)
{
    // With no option the first frame is loaded, and Frames wins where Frame is given too. Time is
    // in seconds: 0.05 * 25 = 1.25 falls in frame 1, while 100 lies past the end and gives the
    // last frame.
    const std::vector<std::string>& e = m_expected;
    const struct {
        const wchar_t* extra;
        std::vector<std::string> frames;
    } cases[] = {
        {L"", {e[0]}},           {L" Frames=\"2,0,1\"", {e[2], e[0], e[1]}},
        {L" Frame=1", {e[1]}},   {L" Frames=\"2,1\" Frame=0", {e[2], e[1]}},
        {L" Time=0.05", {e[1]}}, {L" Time=100", {e[2]}},
    };
    for (const std::string& movie : {m_movie, Compressed(m_movie)}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(movie.substr(0, 1) + Narrow(each.extra));
            int code = -1;
            auto loaded = LoadMovie(movie, &code, each.extra);
            ASSERT_EQ(code, kErrNone) << Message();
            EXPECT_EQ(FramesOf(loaded), each.frames);
            // Several frames come back as a track with the name "main"; a single frame has no such
            // name to check.
            if (each.frames.size() > 1)
                EXPECT_STREQ(loaded->name, L"main");
            EXPECT_TRUE(TempFilesLeft().empty());
        }
    }
    std::string facts;
    EXPECT_EQ(InfoOf(m_movie, &facts), kErrNone);
    EXPECT_EQ(facts, "Version=4 Width=12 Height=8 Frames=3 FrameRate=25 Compressed=No Format=RGB-24 ");
    EXPECT_EQ(InfoOf(Compressed(m_movie), &facts), kErrNone);
    EXPECT_EQ(facts, "Version=4 Width=12 Height=8 Frames=3 FrameRate=25 Compressed=Yes Format=RGB-24 ");
}

// Five-bit channels widen by repeating their high bits: a white 15-bit frame is white
// again, not f8f8f8, and every level keeps its place in the full range.
TEST_F(ShapewriterReadTest, FifteenBitFramesLoadWithTheFullRange)
{
    std::unique_ptr<Raster> picture = MakeRaster(kRasterTypeRGB24, 12, 8);
    // The greys are values that come back exactly after five bits. 0x84 keeps 16, which widens to
    // 16 * 8 + 16 / 4 = 132 = 0x84; 0x42 keeps 8 and widens to 64 + 2 = 66 = 0x42; 0xFF keeps 31
    // and widens to 248 + 7 = 255. The unmasked picture can therefore be the expected one.
    for (int y = 0; y < 8; ++y) {
        uint8_t* p = picture->pixelAddress(0, y);
        for (int x = 0; x < 12; ++x, p += picture->bytesPerPixel)
            p[0] = p[1] = p[2] = x == 1 ? 0x84 : x == 2 ? 0x42 : x == 3 ? 0 : 0xFF;
    }
    std::string movie;
    ASSERT_EQ(SaveNative(picture.get(), "white.swf", &movie, L" RType=RGB-15"), kErrNone) << Message();
    int code = -1;
    auto loaded = LoadMovie(movie, &code, L"");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FramesOf(loaded), std::vector<std::string>{Expected(*picture, false)});
}

TEST_F(ShapewriterReadTest, OutputSizeAndFramesPastTheEndAreTheRenderersToJudge)
{
    int code = -1;
    auto scaled = LoadMovie(m_movie, &code, L" Xs=24 Ys=16");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(scaled->width, 24);
    EXPECT_EQ(scaled->height, 16);
    // Frames past the movie's end: fewer listed than it has (8), else a bad parameter (13).
    LoadMovie(m_movie, &code, L" Frames=\"1,7\"");
    EXPECT_EQ(code, kErrUnsupportedFeatures);
    LoadMovie(m_movie, &code, L" Frames=\"0,1,2,7\"");
    EXPECT_EQ(code, kErrParameterBad);
    EXPECT_TRUE(TempFilesLeft().empty());
    // The limit applies to the size asked for: the movie's own 12 x 8 is 96 pixels, but 100 x 100
    // is 10000 and exceeds 1000. The property is emptied afterwards so that the limit does not
    // stay in force.
    SetProperty(L"global.MaxRasterPixels", L"1000");
    LoadMovie(m_movie, &code, L" Xs=100 Ys=100");
    EXPECT_EQ(code, kErrRasterPixelLimit);
    SetProperty(L"global.MaxRasterPixels", L"");
}

TEST_F(ShapewriterReadTest, RenderersThatAreMissingFailOrHangGiveCodesAndLeaveNothing)
{
    // A script that gets to run can leave this file as its mark. The word RAN in a script stands
    // for its path and is replaced before the script is written.
    const std::string ran = m_folder + "/ran";
    const struct {
        const char* script; // null: no renderer at all
        const wchar_t* extra;
        int code;
    } cases[] = {
        {nullptr, L"", kErrFileFunctionNotSupported},
        {"touch 'RAN'\n", L" Frames=\"1\" Time=2", kErrParametersClash},
        {"echo 'vector shapes are not drawn' >&2; exit 3\n", L"", kErrFileMangled},
        {"echo NUMFRAMES=3\n", L"", kErrUnsupportedFeatures}, // says success, wrote nothing
        {"sleep 30 & echo $! > 'RAN'; wait\n", L"", kErrLockTimeout},
    };
    // The short timeout lets the hanging script, which would sleep for 30 seconds, end well within
    // the 10 seconds each case is allowed.
    SetProperty(L"local.SWF.LoadTimeout", L"1");
    for (const auto& each : cases) {
        SCOPED_TRACE(each.script ? each.script : "none");
        // Removes the mark of the case before, so that a file found later was written by this one.
        std::filesystem::remove(ran);
        if (each.script) {
            std::string body = each.script;
            if (const size_t at = body.find("RAN"); at != std::string::npos)
                body.replace(at, 3, ran);
            UseScript(body);
        } else {
            // This case comes first, and the external device path it sets stays in force for the
            // later cases. From then on the script under local.ProgramPath is what they find, not
            // the build's own dump-gnash.
            SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(m_folder + "/nothing").c_str());
            SetProperty(L"local.ProgramPath", DeviceTestWide(m_folder + "/nothing").c_str());
        }
        int code = -1;
        const auto start = std::chrono::steady_clock::now();
        LoadMovie(m_movie, &code, each.extra);
        EXPECT_EQ(code, each.code) << Message();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(TempFilesLeft().empty());
        if (each.code == kErrParametersClash)
            EXPECT_FALSE(std::filesystem::exists(ran)); // nothing started
        // The script starts sleep in the background, writes its process id to the file and waits,
        // so stopping the shell alone would leave the sleep running. Lines with state Z are
        // dropped because a process that has ended but is not yet collected still appears in ps.
        // Empty output means that it no longer runs.
        if (each.code == kErrLockTimeout) {
            // The renderer's own child went with its process group.
            std::string pid = FormatTestReadFile(ran);
            pid = pid.substr(0, pid.find('\n'));
            EXPECT_EQ(FormatTestShell("ps -o stat= -p " + pid + " | grep -v Z"), "") << pid;
        }
    }
    SetProperty(L"local.SWF.LoadTimeout", L"");
}

TEST_F(ShapewriterReadTest, MoviesWithVectorShapesAreRefusedNotDrawnWrongly)
{
    // The written movie with the first shape's bitmap fill made a solid fill of the same
    // size: a DefineShape3 whose first fill style type is 0x00 is no bitmap.
    std::string movie = m_movie;
    const size_t shape = movie.find(std::string("\xFF\xFF", 2)); // fill style 1's BitmapId 0xFFFF
    ASSERT_NE(shape, std::string::npos);
    // One byte is changed in place, so the movie's length and the lengths of its tags still hold,
    // and the refusal comes from the fill type and not from a broken file.
    movie[shape - 1] = 0x00; // type: solid colour, whose RGBA then takes the id and matrix bytes
    int code = -1;
    LoadMovie(movie, &code);
    EXPECT_NE(code, kErrNone);
    EXPECT_TRUE(code == kErrFileMangled) << code;
    EXPECT_TRUE(TempFilesLeft().empty());
}

TEST_F(ShapewriterReadTest, ReadsOnSeveralThreadsShareNoTemporaries)
{
    // The file is written once before the threads start, which is why they don't use LoadMovie: it
    // would rewrite the movie while others read it.
    FormatTestWriteFile(m_temp + "/in/movie.swf", Compressed(m_movie));
    const std::vector<std::string> expected{m_expected[2], m_expected[0], m_expected[1]};
    std::vector<std::thread> threads;
    // Both result lists have their full size before any thread starts, and thread t writes only to
    // element t, so no lock is needed. The checks wait until all threads are joined.
    std::vector<int> codes(4, -1);
    std::vector<std::vector<std::string>> frames(4);
    for (size_t t = 0; t < codes.size(); ++t)
        threads.emplace_back([&, t] {
            // Repeating the load gives the threads more chance to overlap. A failure ends the
            // rounds at once, so that a later success can't overwrite its code.
            for (int round = 0; round < 3; ++round) {
                PipeObj* object = nullptr;
                std::wstring message;
                codes[t] = ExecuteCommandLine(&object, L"load(Name=temp:/in/movie.swf Frames=\"2,0,1\")", &message);
                std::unique_ptr<PipeObj> held(object);
                frames[t] = FramesOf(held);
                if (codes[t] != kErrNone)
                    break;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < codes.size(); ++t) {
        EXPECT_EQ(codes[t], kErrNone) << t;
        EXPECT_EQ(frames[t], expected) << t;
    }
    EXPECT_TRUE(TempFilesLeft().empty());
}

// ffmpeg's JPEG slideshows: frames equal to the JPEG frames "ffmpeg -c copy" takes out,
// decoded by Pillow (the same libjpeg-turbo); info as yaswfp reads the header.
TEST_F(ShapewriterTest, FfmpegSlideshowsLoadWithTheirJpegFramesPixels)
{
    const std::string dir = m_folder + "/slides";
    std::filesystem::create_directories(dir);
    int status = 0;
    // The line breaks in the literal reach Python inside the shell's quotes, so the indentation of
    // the loop matters. Each picture has its own background and a yellow diagonal moved down by 7
    // rows a frame, which tells the frames apart. The last command copies the JPEG data out
    // without encoding it again, so both decoders start from the same bytes.
    const std::string made =
        FormatTestShell("cd " + dir +
                            " && /usr/bin/python3 -c \"from PIL import Image\n"
                            "for i in range(3):\n"
                            "    im = Image.new('RGB', (64, 48), (40 * i, 100, 200 - 50 * i))\n"
                            "    [im.putpixel((x, (x + 7 * i) % 48), (255, 255, 0)) for x in range(64)]\n"
                            "    im.save('f%d.png' % i)\"" +
                            " && /usr/bin/ffmpeg -v error -y -framerate 5 -i f%d.png -c:v mjpeg -q:v 3 -pix_fmt "
                            "yuvj420p -f swf show.swf"
                            " && /usr/bin/ffmpeg -v error -y -i show.swf -c copy -f image2 out%d.jpg 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << made;
    std::vector<std::string> expected;
    // The pictures made by Python count from 0, but ffmpeg numbers the files it writes from 1, so
    // out1.jpg belongs to frame 0.
    for (int i = 1; i <= 3; ++i)
        expected.push_back(
            FormatTestShell("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                            "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                            dir + "/out" + std::to_string(i) + ".jpg"));
    const std::string movie = FormatTestReadFile(dir + "/show.swf");
    std::filesystem::create_directories(m_temp + "/in");
    FormatTestWriteFile(m_temp + "/in/movie.swf", movie);
    PipeObj* object = nullptr;
    ASSERT_EQ(Line(&object, L"load(Name=temp:/in/movie.swf Frames=\"0,1,2\")"), kErrNone) << Message();
    std::unique_ptr<PipeObj> loaded(object);
    EXPECT_EQ(FramesOf(loaded), expected);
    // The header's rectangle is in twips and its rate in 8.8 fixed point: a width of 1280 // 20 is
    // 64 pixels, and 5 frames a second are stored as 1280, where 1280 >> 8 is 5.
    const std::string header = FormatTestShell("/usr/bin/python3 -c \"import sys; from yaswfp import swfparser; "
                                               "h = swfparser.parsefile(sys.argv[1]).header; "
                                               "print(h.Version, h.FrameSize[1] // 20, h.FrameSize[3] // 20, "
                                               "h.FrameRate >> 8, end='')\" " +
                                               dir + "/show.swf");
    std::string facts;
    ASSERT_EQ(InfoOf(movie, &facts), kErrNone);
    std::istringstream fields(header);
    std::string version, width, height, rate;
    fields >> version >> width >> height >> rate;
    EXPECT_EQ(facts, "Version=" + version + " Width=" + width + " Height=" + height + " Frames=3 FrameRate=" + rate +
                         " Compressed=No Format=RGB-24 ");
    EXPECT_TRUE(TempFilesLeft().empty());
}

// The probe judges by the start of the file: zeros after the signature and version are enough for
// a score of 2, but the three letters alone are refused.
TEST_F(ShapewriterTest, ProbeTakesPlainAndCompressedSignaturesOnly)
{
    const struct {
        std::string head;
        int code, score;
    } cases[] = {
        {"FWS\x04", kErrNone, 2},          {"CWS\x0a", kErrNone, 2},      {"FWT\x04", kErrFileTypeWrong, 0},
        {"GWS\x04", kErrFileTypeWrong, 0}, {"FWS", kErrFileTypeWrong, 0},
    };
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"ShockWave Flash");
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(VirtualFileSystem::makeParentDirs(L"mem:/files/probe"), 0);
    for (const auto& each : cases) {
        // Heads of four bytes are padded with 20 zeros. The bare "FWS" is written again without
        // padding, since the zeros would otherwise supply the version byte whose absence it tests.
        PutVirtual(L"mem:/files/probe", each.head + std::string(20, '\0'));
        if (each.head.size() == 3)
            PutVirtual(L"mem:/files/probe", each.head);
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, L"mem:/files/probe", L"rb"), kErrNone);
        // Starting from -1 shows that the probe sets the score itself, also when it refuses and
        // the score must be 0.
        int score = -1;
        EXPECT_EQ(format->probe(nullptr, file, &score), each.code) << each.head;
        EXPECT_EQ(score, each.score) << each.head;
        VirtualFileSystem::close(file);
    }
}

} // namespace
