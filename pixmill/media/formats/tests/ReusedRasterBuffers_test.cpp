// Big rasters reuse the buffers of freed ones, and a reader that fills every row is handed
// one without its old pixels cleared: what it loads must still be the file's pixels to the
// last byte, with nothing of the buffer's previous picture showing through.
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace formattest;

namespace {

class ReusedRasterBuffersTest : public FormatFolderTest {};

constexpr int32_t kWidth = 2048, kHeight = 2050; // over 16 MB of four-byte pixels: pooled

TEST_F(ReusedRasterBuffersTest, LoadsIntoReusedBuffersShowOnlyTheFilePixels)
{
    RasterPtr source = MakeRaster(kRasterTypeRGB24, kWidth, kHeight);
    struct Case {
        const char* name;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> params;
        uint8_t fourth; // what the reader puts in the fourth byte of a 24-bit pixel
    };
    const Case cases[] = {
        {"p.bmp", {}, 0},
        {"p.ppm", {{L"Binary", L"true"}}, 0},
        {"p.tga", {}, 0xFF},
        {"r.tga", {{L"Compressed", L"true"}}, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Save(source.get(), c.name, c.params), kErrNone);
        // A freed raster of the same size leaves its buffer, full of another picture.
        {
            RasterPtr stale = MakeRaster(kRasterTypeRGB24, kWidth, kHeight);
            std::memset(stale->pixels, 0xAB, stale->bufferBytes());
        }
        Raster* loaded = nullptr;
        ASSERT_EQ(Load(c.name, &loaded), kErrNone);
        ASSERT_EQ(loaded->rasterType, kRasterTypeRGB24);
        size_t wrong = 0;
        for (int32_t y = 0; y < kHeight; ++y) {
            const uint8_t* want = source->pixelAddress(0, y);
            const uint8_t* got = loaded->pixelAddress(0, y);
            for (int32_t x = 0; x < kWidth; ++x)
                wrong += std::memcmp(want + 4 * x, got + 4 * x, 3) != 0 || got[4 * x + 3] != c.fourth;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

} // namespace
