// The SWF device loaded by the device host: movies it writes are read back by yaswfp,
// their bitmaps inflated with zlib and decoded as the format lays them out.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

// A picture of the type with pixels that tell rows, columns and channels apart.
std::unique_ptr<Raster> MakeRaster(RasterType type, int width, int height, int paletteEntries = 0)
{
    auto raster = std::make_unique<Raster>(width, height, type);
    if (type == kRasterTypePal8) {
        ImagePalFree(&raster->palette);
        EXPECT_EQ(ImagePalCreate(&raster->palette, paletteEntries), kErrNone);
        for (int i = 0; i < 3 * paletteEntries; ++i)
            raster->palette->entries[i] = static_cast<uint8_t>(i * 37 + paletteEntries);
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* p = raster->pixelAddress(0, y);
        for (int x = 0; x < width; ++x, p += raster->bytesPerPixel) {
            const uint8_t r = uint8_t(x * 255 / width), g = uint8_t(y * 255 / height), b = uint8_t((x ^ y) * 7);
            switch (type) {
            case kRasterTypePal8:
                p[0] = uint8_t((x + 3 * y) % paletteEntries);
                break;
            case kRasterTypeGray8:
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
    auto track = std::make_unique<Track>(kPipeObjRaster, L"main");
    track->timeBase = timeBase;
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(track->addFrame(frames[i].release(), -1, durations[i]), 0);
    return track;
}

// What the movie should show: colours through 5 bits for format 4, alpha dropped.
std::string Expected(const Raster& raster, bool fiveBits)
{
    std::string rgba = FormatTestCanonical(raster);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = i % 4 == 3 ? char(255) : fiveBits ? char(uint8_t(rgba[i]) & 0xF8) : rgba[i];
    return rgba;
}

class ShapewriterTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevices({"Rasterloom.pdv", "Shapewriter.pdv"});
        m_temp = m_folder + "/temp";
        std::filesystem::create_directories(m_temp);
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_temp).c_str(), true, false);
    }

    void TearDown() override
    {
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    // Saves the object under temp: (the writer needs a native path); the movie's bytes.
    int SaveNative(PipeObj* object, const std::string& name, std::string* bytes, const std::wstring& extra)
    {
        PipeObj* held = object;
        const int code = Line(&held, L"save(Name=temp:/" + DeviceTestWide(name) + extra + L")");
        *bytes = code == kErrNone ? FormatTestReadFile(m_temp + "/" + name) : std::string();
        return code;
    }

    // Saves the object as SWF; the code, and the checker's report in *report.
    int Save(PipeObj* object, const std::string& name, std::string* report, const std::wstring& extra = L"")
    {
        std::string bytes;
        const int code = SaveNative(object, name, &bytes, extra);
        if (code != kErrNone)
            return code;
        m_out = Path(name + ".d");
        std::filesystem::create_directories(m_out);
        FormatTestWriteFile(m_out + "/movie.swf", bytes);
        int status = 0;
        *report = FormatTestShell("/usr/bin/python3 " VELUMI_SOURCE_DIR
                                  "/pipeDevices/Shapewriter/tests/swf_check.py " +
                                      m_out + "/movie.swf " + m_out + " 2>&1",
                                  &status);
        EXPECT_EQ(status, 0) << *report;
        return code;
    }

    std::string Bitmap(int id) const { return FormatTestReadFile(m_out + "/bitmap" + std::to_string(id) + ".rgba"); }

    std::string m_out;
    std::string m_temp;
};

std::string ReportLine(const std::string& report, const std::string& start)
{
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0)
            return line;
    return "(no " + start + ")";
}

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
        {kRasterTypePal8, 2, "bitmap 1 format 3 100x50 table 2", false},
        {kRasterTypePal8, 16, "bitmap 1 format 3 100x50 table 16", false},
        {kRasterTypePal8, 200, "bitmap 1 format 3 100x50 table 200", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.type) + "/" + std::to_string(each.entries));
        std::unique_ptr<Raster> raster = MakeRaster(each.type == kRasterTypeRGB16 ? kRasterTypeRGB24 : each.type, 100,
                                                    50, each.entries);
        std::string expected = Expected(*raster, each.fiveBits);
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
        EXPECT_EQ(ReportLine(report, "header"), "header FWS 4 rect 0 2000 0 1000 rate 256 count 1");
        EXPECT_EQ(ReportLine(report, "tags"), "tags DefineBitsLossless,DefineShape3,PlaceObject2,ShowFrame");
        EXPECT_EQ(ReportLine(report, "bitmap"), each.bitmap);
        EXPECT_EQ(Bitmap(1), expected);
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

TEST_F(ShapewriterTest, LargeFramesAreBroughtDownToTheLargestSide)
{
    auto raster = MakeRaster(kRasterTypeRGB24, 1638, 1000);
    std::string report;
    ASSERT_EQ(Save(raster.get(), "large.swf", &report), kErrNone) << Message();
    EXPECT_EQ(ReportLine(report, "header"), "header FWS 4 rect 0 16380 0 9980 rate 256 count 1");
    EXPECT_EQ(ReportLine(report, "bitmap"), "bitmap 1 format 5 819x499 reserved 255");
}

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
        {L"", 1000, "rate 6400 "},           // 25 per second from 40 of 1000
        {L" Fps=12.5", 1000, "rate 3072 "},  // Fps wins, integer part
        {L" Fps=300", 1000, "rate 65535 "},  // above 255: the largest 8.8 value
        {L"", 0, "rate 256 "},               // no timing: Fps's default 1
    };
    for (const auto& each : cases) {
        std::vector<std::unique_ptr<Raster>> frames;
        frames.push_back(MakeRaster(kRasterTypeRGB24, 4, 4));
        frames.push_back(MakeRaster(kRasterTypeRGB24, 4, 4));
        auto track = TrackOf(std::move(frames), {40, 40}, each.timeBase);
        std::string report;
        ASSERT_EQ(Save(track.get(), "rate.swf", &report, each.extra), kErrNone) << Message();
        EXPECT_NE(ReportLine(report, "header").find(each.rate), std::string::npos) << ReportLine(report, "header");
    }
}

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
