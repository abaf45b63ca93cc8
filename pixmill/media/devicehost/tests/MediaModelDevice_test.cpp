// A command device that reaches rasters only through the media-model suites: it walks the
// selected layers with the PipeIter suite and changes them through raster segments (the
// scan-line walk and a rectangle). Its result must equal the same change made in the
// engine pixel by pixel.
#include "pixmill/Exports.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// At namespace scope so that the lambda in SetUp, which captures nothing, can return its address.
Props::PropertyTable g_root;

// One layer of the test media: type, size and offset. The rows differ in all of these so that a
// mix-up of layers or sizes shows.
struct LayerRow {
    RasterType type;
    int width, height, left, top;
};

// clang-format off
const LayerRow kLayers[] = {
    {kRasterTypeRGBA32, 5, 4, 1, 1},
    {kRasterTypeRGB24, 6, 5, 0, 0},
    {kRasterTypeRGB24, 7, 3, 2, 0},
    {kRasterTypeGray8, 4, 4, 0, 3},
};
// clang-format on

std::unique_ptr<PipeObj> MakeMedia()
{
    Media* media = nullptr;
    EXPECT_EQ(MediaCreate(&media, 10, 8), kErrNone);
    // Takes ownership at once, so the media is freed on each way out of the function.
    std::unique_ptr<PipeObj> owned(media);
    for (const LayerRow& row : kLayers) {
        // Not freed here, since the raster is handed to the media by appendLayer below.
        auto* raster = new Raster(row.width, row.height, row.type);
        raster->left = row.left;
        raster->top = row.top;
        // The pattern depends on just the byte index and the width, so two calls build equal
        // media. In the layer of width 5, byte 0 is 5, byte 1 is 42 and byte 7 is 264, kept as 8.
        for (uint64_t i = 0; i < raster->bufferBytes(); ++i)
            raster->pixels[i] = static_cast<uint8_t>(i * 37 + row.width);
        EXPECT_EQ(media->appendLayer(raster), 0);
    }
    return owned;
}

// The device's change, made with the engine's own pixel access.
void ChangeInEngine(Raster& raster)
{
    // The expected result is made pixel by pixel, on a different path from the device's segments,
    // so a mistake in the segments is not repeated here.
    for (int y = 0; y < raster.height; ++y) {
        for (int x = 0; x < raster.width; ++x) {
            uint8_t colour[8] = {};
            ASSERT_EQ(raster.getPixel(x, y, colour), kErrNone);
            // Inverts the first three bytes, so 10 becomes 245. The fourth keeps its value unless
            // the next step sets it.
            for (int b = 0; b < 3; ++b)
                colour[b] = static_cast<uint8_t>(255 - colour[b]);
            // The rectangle is the top left quarter with halves rounded down. In the layer of 7 by
            // 3 that is x below 3 and y below 1, so three pixels.
            if (x < raster.width / 2 && y < raster.height / 2)
                colour[3] = 0x80;
            ASSERT_EQ(raster.setPixel(x, y, colour, 1), kErrNone);
        }
    }
}

class MediaModelDeviceTest : public ::testing::Test {
protected:
    // The logger, the property root and the media and pipe set-up come before the device is
    // loaded.
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-mmdevice-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(MakeCounted<Log::LogBuffer>())));
        // The table outlives a single test, so entries from the test before are dropped.
        g_root.entries.clear();
        Props::SetGlobalRootSource([] { return &g_root; });
        InitMediaModel();
        InitPipe();
        OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
        fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        // The device is copied into a folder of its own, so the loader meets just this one there.
        fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / "invert.pdv", fs::path(m_folder) / "invert.pdv");
        fs::permissions(fs::path(m_folder) / "invert.pdv",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        LoadDevices(CuWidePath(m_folder.c_str()).c_str());
        ASSERT_NE(FindPipeCommand(L"deviceInvert"), nullptr);
    }

    // Unloads the device first, while the property root, the logger and its folder are still
    // there, then takes those away.
    void TearDown() override
    {
        UnloadDevices();
        Props::SetGlobalRootSource(nullptr);
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        fs::remove_all(m_folder);
    }

    std::string m_folder;
};

struct SelectionRow {
    const wchar_t* command;
    // Layers that must differ from the starting picture. Together the rows cover no selection, a
    // list and a single layer.
    std::vector<int> changed; // layer indexes
};

// clang-format off
const SelectionRow kSelections[] = {
    {L"deviceInvert", {0, 1, 2, 3}},
    {L"deviceInvert(Layers=\"0,2\")", {0, 2}},
    {L"deviceInvert(Layer=3)", {3}},
};
// clang-format on

TEST_F(MediaModelDeviceTest, DeviceWalkOfSelectedLayersEqualsTheEngineChange)
{
    for (const SelectionRow& row : kSelections) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.changed.size()) << " layers");
        // Expected and actual media come from two separate calls with the same pattern, so they
        // are equal until they are changed.
        std::unique_ptr<PipeObj> expected = MakeMedia();
        auto& expectedMedia = static_cast<Media&>(*expected);
        for (int index : row.changed)
            ChangeInEngine(static_cast<Raster&>(*expectedMedia.layer(index)));

        // Released from the smart pointer because the command may replace the object behind the
        // address. Whatever is there afterwards gets an owner again below.
        PipeObj* object = MakeMedia().release();
        std::wstring message;
        EXPECT_EQ(ExecuteCommandLine(&object, row.command, &message), kErrNone) << message.size();
        std::unique_ptr<PipeObj> actual(object);
        // Guards the static_cast that follows.
        ASSERT_EQ(actual->type, kPipeObjMedia);
        auto& actualMedia = static_cast<Media&>(*actual);
        ASSERT_EQ(actualMedia.layerCount(), expectedMedia.layerCount());
        // Compares the layers that were not selected as well, so a change to the wrong layer fails
        // too.
        for (int i = 0; i < actualMedia.layerCount(); ++i) {
            auto& got = static_cast<Raster&>(*actualMedia.layer(i));
            auto& want = static_cast<Raster&>(*expectedMedia.layer(i));
            // The sizes must match before memcmp reads both buffers to that length.
            ASSERT_EQ(got.bufferBytes(), want.bufferBytes());
            EXPECT_EQ(std::memcmp(got.pixels, want.pixels, got.bufferBytes()), 0) << "layer " << i;
        }
    }
}

// The target is a raster on its own and not a media, so the device's walk has to handle a single
// object without layers.
TEST_F(MediaModelDeviceTest, DeviceChangesALoneRasterTarget)
{
    auto* raster = new Raster(9, 7, kRasterTypeRGBA32);
    for (uint64_t i = 0; i < raster->bufferBytes(); ++i)
        raster->pixels[i] = static_cast<uint8_t>(i * 11);
    // Cloned before the command runs, because the command changes the raster it is given.
    std::unique_ptr<Raster> expected(static_cast<Raster*>(raster->clone(0)));
    ChangeInEngine(*expected);
    PipeObj* object = raster;
    std::wstring message;
    EXPECT_EQ(ExecuteCommandLine(&object, L"deviceInvert", &message), kErrNone);
    std::unique_ptr<PipeObj> actual(object);
    EXPECT_EQ(std::memcmp(static_cast<Raster&>(*actual).pixels, expected->pixels, expected->bufferBytes()), 0);
}

} // namespace
