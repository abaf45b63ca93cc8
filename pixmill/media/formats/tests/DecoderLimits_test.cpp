// Every built-in decoder answers to the operator's raster limits and to the run's time
// limit: a small file that declares a huge picture is refused before its raster is
// allocated, and a decoder stops between rows once the time limit has passed.
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/formats/tests/FormatTestSupport.h"
#include "pixmill/media/formats/tests/HostileSizes.h"
#include "pixmill/media/model/RasterLimits.h"

#include <memory>
#include <string>

using namespace formattest;

namespace {

Props::PropertyTable* g_root = nullptr;

class DecoderLimitsTest : public FormatFolderTest {
protected:
    void SetUp() override
    {
        FormatFolderTest::SetUp();
        m_root = std::make_unique<Props::PropertyTable>();
        g_root = m_root.get();
        Props::SetGlobalRootSource([] { return g_root; });
    }
    void TearDown() override
    {
        Props::SetGlobalRootSource(nullptr);
        g_root = nullptr;
    }
    static void Set(const wchar_t* key, const wchar_t* value) { Props::SetValue(g_root, key, value, true, true); }

private:
    std::unique_ptr<Props::PropertyTable> m_root;
};

TEST_F(DecoderLimitsTest, SmallFilesDeclaringHugePicturesAreRefusedBeforeTheirRaster)
{
    Set(L"global.MaxRasterPixels", L"4194304");
    for (const hostilesizes::HostileFile& file : hostilesizes::AllHostileFiles()) {
        SCOPED_TRACE(file.name);
        ExpectLoadRefused(file.name, file.bytes, kErrRasterPixelLimit);
        EXPECT_EQ(RasterMemoryInUse(), 0u);
    }
}

TEST_F(DecoderLimitsTest, TheMemoryLimitRefusesWhatThePixelLimitAllows)
{
    Set(L"global.MaxRasterPixels", L"0"); // no pixel limit: some declare more than the default
    Set(L"local.MaxRasterMemory", L"4194304");
    for (const hostilesizes::HostileFile& file : hostilesizes::AllHostileFiles()) {
        SCOPED_TRACE(file.name);
        ExpectLoadRefused(file.name, file.bytes, kErrRasterMemoryLimit);
    }
}

TEST_F(DecoderLimitsTest, WithoutLimitsTheDeclaredPictureLoads)
{
    // The smallest of them: the defaults refuse no real picture.
    const hostilesizes::HostileFile file = hostilesizes::PpmBitmap();
    WriteBytes(file.name, file.bytes);
    Raster* raster = nullptr;
    ASSERT_EQ(Load(file.name, &raster), kErrNone);
    EXPECT_EQ(raster->width, file.width);
    EXPECT_EQ(raster->height, file.height);
}

TEST_F(DecoderLimitsTest, EveryDecoderStopsWhenTheTimeLimitHasPassed)
{
    struct Case {
        const char* name;
        RasterType type;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> params;
    };
    const Case cases[] = {
        {"plain.bmp", kRasterTypeRGB24, {}}, {"rle.bmp", kRasterTypePal8, {{L"Compressed", L"true"}}},
        {"rgba.bmp", kRasterTypeRGBA32, {}}, // the fourth-byte scan first
        {"plain.tga", kRasterTypeRGB24, {}}, {"rle.tga", kRasterTypeRGB24, {{L"Compressed", L"true"}}},
        {"any.pcx", kRasterTypeRGB24, {}},   {"any.pct", kRasterTypeRGB24, {}},
        {"any.pix", kRasterTypeRGB24, {}},   {"binary.ppm", kRasterTypeRGB24, {{L"Binary", L"true"}}},
        {"text.ppm", kRasterTypeRGB24, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterPtr raster = MakeRaster(c.type, 40, 30, c.type == kRasterTypePal8 ? 16 : 0);
        ASSERT_EQ(Save(raster.get(), c.name, c.params), kErrNone);
        const uint64_t held = RasterMemoryInUse();
        Raster* back = nullptr;
        {
            const Util::WorkDeadlineScope passed(Util::WorkClock::now() - std::chrono::seconds(1));
            EXPECT_EQ(Load(c.name, &back), kErrTimeLimit);
            EXPECT_EQ(back, nullptr);
            EXPECT_EQ(RasterMemoryInUse(), held); // the stopped decoder's raster is gone
        }
        EXPECT_EQ(Load(c.name, &back), kErrNone);
        m_loaded.clear();
    }
}

} // namespace
