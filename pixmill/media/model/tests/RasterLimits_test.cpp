// Every way a raster is made answers to the operator's limits before its pixels are
// allocated: the engine's constructors, copies and RasterNewFrom, and the Raster suite
// that device plug-ins call.
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterLimits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

Props::PropertyTable* g_root = nullptr;

class RasterLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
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

// One way of making a raster of a size; answers the code it got.
struct Maker {
    const char* name;
    std::function<ErrorCode(int32_t w, int32_t h, RasterType type)> make;
};

ErrorCode Keep(Raster* made, ErrorCode code)
{
    delete made;
    return code;
}

const Maker kMakers[] = {
    {"RasterCreate",
     [](int32_t w, int32_t h, RasterType type) {
         Raster* out = nullptr;
         ErrorCode code = RasterCreate(&out, w, h, type);
         return Keep(out, code);
     }},
    {"RasterSuite.New",
     [](int32_t w, int32_t h, RasterType type) {
         Raster* out = nullptr;
         ErrorCode code = RasterSuite().New(w, h, static_cast<int>(type), &out);
         return Keep(out, code);
     }},
    {"RasterSuite.NewFromInfo",
     [](int32_t w, int32_t h, RasterType type) {
         RasterInfo info{};
         info.size = sizeof info;
         info.rasterType = type;
         info.right = w;
         info.bottom = h;
         Raster* out = nullptr;
         ErrorCode code = RasterSuite().NewFromInfo(&info, &out);
         return Keep(out, code);
     }},
    {"RasterNewFrom",
     [](int32_t w, int32_t h, RasterType type) {
         Raster source(1, 1, type);
         Raster* out = nullptr;
         ErrorCode code = RasterNewFrom(&out, &source, w, h, type);
         return Keep(out, code);
     }},
};

TEST_F(RasterLimits, EveryWayOfMakingARasterMeetsThePixelLimit)
{
    InitMediaModel();
    Set(L"global.MaxRasterPixels", L"4194304");
    struct Case {
        int32_t w, h;
        ErrorCode expected;
    };
    const Case cases[] = {
        {2048, 2048, kErrNone},                         // exactly the limit
        {2048, 2049, kErrRasterPixelLimit},             // one row more
        {4194305, 1, kErrRasterPixelLimit},             // one long row
        {65536, 65536, kErrRasterPixelLimit},           // a product past 32 bits
        {2147483647, 2147483647, kErrRasterPixelLimit}, // rows the record cannot even hold
    };
    for (const Maker& maker : kMakers) {
        for (const Case& c : cases)
            EXPECT_EQ(maker.make(c.w, c.h, kRasterTypeRGBA32), c.expected) << maker.name << " " << c.w << "x" << c.h;
    }
    EXPECT_EQ(RasterMemoryInUse(), 0u);
}

TEST_F(RasterLimits, RasterMemoryOfTheProcessIsBounded)
{
    InitMediaModel();
    Set(L"local.MaxRasterMemory", L"0x2001000"); // 32 MiB and room for RasterNewFrom's 1-pixel source
    for (const Maker& maker : kMakers) {
        EXPECT_EQ(maker.make(4096, 2048, kRasterTypeRGBA32), kErrNone) << maker.name; // 32 MiB
        EXPECT_EQ(maker.make(4096, 2049, kRasterTypeRGBA32), kErrRasterMemoryLimit) << maker.name;
        // A raster alive takes its share: the next one gets only what is left.
        Raster held(1024, 1024, kRasterTypeRGBA32); // 4 MiB
        EXPECT_EQ(RasterMemoryInUse(), 4 * kMiB);
        EXPECT_EQ(maker.make(4096, 1792, kRasterTypeRGBA32), kErrNone) << maker.name; // 28 MiB
        EXPECT_EQ(maker.make(4096, 1793, kRasterTypeRGBA32), kErrRasterMemoryLimit) << maker.name;
    }
    EXPECT_EQ(RasterMemoryInUse(), 0u);
}

TEST_F(RasterLimits, CopiesAndSwappedBuffersKeepTheirShares)
{
    Set(L"local.MaxRasterMemory", L"16777216");
    auto first = std::make_unique<Raster>(1024, 1024, kRasterTypeRGBA32);
    auto copy = std::unique_ptr<PipeObj>(first->clone(0));
    EXPECT_EQ(RasterMemoryInUse(), 8 * kMiB);
    EXPECT_THROW(Raster(2048, 1025, kRasterTypeRGBA32), Util::PipeException);
    Raster small(16, 16, kRasterTypeGray8);
    small.swapPixelBuffer(*first);
    first.reset(); // leaves with the small buffer's share
    EXPECT_EQ(RasterMemoryInUse(), 8 * kMiB);
    copy.reset();
    EXPECT_EQ(RasterMemoryInUse(), 4 * kMiB);
}

TEST_F(RasterLimits, ThreadsNeverTakeMoreThanTheLimitTogether)
{
    Set(L"local.MaxRasterMemory", L"67108864"); // room for four of the 16 MiB rasters
    constexpr int kThreads = 8, kRounds = 20;
    std::atomic<int> made{0}, refused{0};
    // Rasters held at once: counted up once made and down before their share goes back.
    // (The share counter itself may read over the limit for a moment: a thread takes its
    // share first and gives it back when that passed the limit.)
    std::atomic<int> alive{0}, mostAlive{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                Raster* out = nullptr;
                ErrorCode code = RasterCreate(&out, 2048, 2048, kRasterTypeRGBA32);
                (code == kErrNone ? made : refused)++;
                EXPECT_TRUE(code == kErrNone || code == kErrRasterMemoryLimit) << code;
                if (code == kErrNone) {
                    int now = ++alive;
                    int seen = mostAlive.load();
                    while (now > seen && !mostAlive.compare_exchange_weak(seen, now)) {}
                }
                std::this_thread::yield();
                if (out)
                    --alive;
                delete out;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(mostAlive.load(), 4);
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(made.load() + refused.load(), kThreads * kRounds);
    EXPECT_EQ(RasterMemoryInUse(), 0u);
}

TEST_F(RasterLimits, SettingsReadAsCountsWithDefaults)
{
    EXPECT_EQ(RasterPixelLimit(), uint64_t{16384} * 16384);
    EXPECT_EQ(RasterMemoryLimit(), RasterDefaultMemoryLimit());
    EXPECT_GE(RasterDefaultMemoryLimit(), uint64_t{1} << 30);
    SetRasterMemorySharers(1000000);
    EXPECT_EQ(RasterDefaultMemoryLimit(), uint64_t{1} << 30); // never below 1 GiB
    SetRasterMemorySharers(1);
    struct Case {
        const wchar_t* text;
        uint64_t pixels;
    };
    const Case cases[] = {{L"0", 0}, {L"-5", 0}, {L"4194304", 4194304}, {L"0x400000", 4194304}, {L"12abc", 12}};
    for (const Case& c : cases) {
        Set(L"global.MaxRasterPixels", c.text);
        EXPECT_EQ(RasterPixelLimit(), c.pixels) << c.text;
    }
    Set(L"global.MaxRasterPixels", L"0");
    Set(L"local.MaxRasterMemory", L"0");
    EXPECT_EQ(RasterMemoryLimit(), 0u); // the operator's "no limit"
    EXPECT_EQ(RasterCheckLimits(1 << 30, 1 << 30, kRasterTypeRGBA32), kErrNone);
    Set(L"local.MaxRasterMemory", L"1048576");
    EXPECT_EQ(RasterCheckLimits(512, 512, kRasterTypeRGBA32), kErrNone);
    EXPECT_EQ(RasterCheckLimits(512, 513, kRasterTypeRGBA32), kErrRasterMemoryLimit);
    EXPECT_EQ(RasterCheckLimits(1024, 1024, kRasterTypeGray8), kErrNone);
}

} // namespace
