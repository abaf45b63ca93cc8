// Big raster buffers go back to a pool that every thread shares, and medium ones share
// slabs of huge pages: a buffer handed out again is zeroed unless its taker writes it
// whole, and never goes to two rasters at once.
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterLimits.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Size {
    int32_t width, height;
};

// Gray-8 with rows that have tails: 16.8 MB, pooled; 308 KB, six to a slab; 1.2 MB, one to
// a slab.
constexpr Size kSizes[] = {{4097, 4100}, {641, 480}, {1111, 1111}};

class RasterBufferPool : public ::testing::TestWithParam<Size> {};

TEST_P(RasterBufferPool, BuffersHandedOutAgainAreZeroedAndNeverShared)
{
    const int32_t kWidth = GetParam().width, kHeight = GetParam().height;
    constexpr int kThreads = 4, kRounds = 6;
    std::vector<int> dirtyFound(kThreads, 0), sharedFound(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, kWidth, kHeight, &dirtyFound, &sharedFound] {
            for (int round = 0; round < kRounds; ++round) {
                // A raster that stays while the next ones come and go leaves partly used slabs.
                auto held = std::make_unique<Raster>(kWidth, kHeight, kRasterTypeGray8);
                std::fill(held->pixelAddress(0, 0), held->pixelAddress(0, 0) + held->bufferBytes(), uint8_t(0xEE));
                auto made = std::make_unique<Raster>(kWidth, kHeight, kRasterTypeGray8);
                const uint8_t* begin = made->pixels;
                const uint8_t* end = begin + made->bufferBytes();
                dirtyFound[t] += std::any_of(begin, end, [](uint8_t b) { return b != 0; });
                // Marked with this thread's own value: a buffer another raster holds too
                // would show someone else's mark afterwards.
                const auto mark = static_cast<uint8_t>(t + 1);
                std::fill(made->pixelAddress(0, 0), made->pixelAddress(0, 0) + made->bufferBytes(), mark);
                std::this_thread::yield();
                sharedFound[t] += std::any_of(begin, end, [mark](uint8_t b) { return b != mark; });
                auto copy = std::make_unique<Raster>(*made, 0, 0); // written whole by the copy
                sharedFound[t] += std::any_of(copy->pixelAddress(0, 0), copy->pixelAddress(0, 0) + copy->bufferBytes(),
                                              [mark](uint8_t b) { return b != mark; });
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(dirtyFound[t], 0) << "thread " << t;
        EXPECT_EQ(sharedFound[t], 0) << "thread " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RasterBufferPool, ::testing::ValuesIn(kSizes));

// A big buffer is trusted to be zero on its next use only when it was allocated zero and
// its raster's maker vouched it was never written: not when it was taken without clearing
// (written whole by its taker), and not when the vouched-for buffer was swapped away for
// a written one.
TEST(RasterBufferPoolZero, OnlyABufferAllocatedZeroAndUnwrittenSkipsTheClearing)
{
    const Size big = kSizes[0];
    auto dirty = [&] {
        Raster written(big.width, big.height, kRasterTypeGray8);
        std::fill(written.pixelAddress(0, 0), written.pixelAddress(0, 0) + written.bufferBytes(), uint8_t(0xEE));
    };
    const std::function<void()> cases[] = {
        [&] {
            Raster* taken = nullptr;
            ASSERT_EQ(RasterCreate(&taken, big.width, big.height, kRasterTypeGray8, kRasterAllocOverwritten), kErrNone);
            taken->markPixelsUnwritten();
            delete taken;
        },
        [&] {
            Raster unwritten(big.width, big.height, kRasterTypeGray8);
            Raster written(big.width, big.height, kRasterTypeGray8);
            std::fill(written.pixelAddress(0, 0), written.pixelAddress(0, 0) + written.bufferBytes(), uint8_t(0xEE));
            unwritten.markPixelsUnwritten();
            unwritten.swapPixelBuffer(written);
        },
        [&] {
            Raster unwritten(big.width, big.height, kRasterTypeGray8);
            unwritten.markPixelsUnwritten();
        },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        dirty();
        cases[i]();
        for (int round = 0; round < 3; ++round) {
            const Raster made(big.width, big.height, kRasterTypeGray8);
            EXPECT_TRUE(std::all_of(made.pixelAddress(0, 0), made.pixelAddress(0, 0) + made.bufferBytes(),
                                    [](uint8_t v) { return v == 0; }))
                << "case " << i << " raster " << round;
        }
    }
}

Props::PropertyTable* g_root = nullptr;

class RasterBufferPoolLimit : public ::testing::Test {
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
    static void SetLimit(uint64_t bytes)
    {
        Props::SetValue(g_root, L"local.MaxRasterMemory", std::to_wstring(bytes).c_str(), true, true);
    }

private:
    std::unique_ptr<Props::PropertyTable> m_root;
};

bool AllZero(const Raster& raster)
{
    return std::all_of(raster.pixelAddress(0, 0), raster.pixelAddress(0, 0) + raster.bufferBytes(),
                       [](uint8_t v) { return v == 0; });
}

// Freed buffers waiting in the pool count against local.MaxRasterMemory with the live
// rasters: a buffer waits only in the room the limit leaves, a raster made later lets go of
// waiting buffers the room no longer holds, and a raster of a waiting buffer's size still
// gets that buffer, cleared of the picture it held.
TEST_F(RasterBufferPoolLimit, WaitingBuffersCountAgainstTheRasterMemoryLimit)
{
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const Size small = kSizes[0];    // 16.8 MB, 18 MiB in huge pages
    const Size large = {5000, 5000}; // 25 MB, 24 MiB in huge pages
    auto withinLimit = [](uint64_t limit) { return RasterPooledBytes() + RasterMemoryInUse() <= limit; };

    SetLimit(40 * kMiB);
    {
        Raster first(small.width, small.height, kRasterTypeGray8); // trims what earlier tests left
        std::fill(first.pixelAddress(0, 0), first.pixelAddress(0, 0) + first.bufferBytes(), uint8_t(0xEE));
        EXPECT_TRUE(withinLimit(40 * kMiB));
    }
    EXPECT_GE(RasterPooledBytes(), 18 * kMiB);
    EXPECT_TRUE(withinLimit(40 * kMiB));
    {
        // 25 MB live leaves no room for the waiting 18 MiB.
        Raster second(large.width, large.height, kRasterTypeGray8);
        EXPECT_TRUE(withinLimit(40 * kMiB));
        EXPECT_TRUE(AllZero(second));
    }
    EXPECT_TRUE(withinLimit(40 * kMiB));

    // Just room for one buffer: the next raster of its size reuses it, cleared.
    SetLimit(20 * kMiB);
    const uint8_t* reused = nullptr;
    {
        Raster picture(small.width, small.height, kRasterTypeGray8);
        std::fill(picture.pixelAddress(0, 0), picture.pixelAddress(0, 0) + picture.bufferBytes(), uint8_t(0xA5));
        reused = picture.pixels;
    }
    EXPECT_TRUE(withinLimit(20 * kMiB));
    ASSERT_GE(RasterPooledBytes(), 18 * kMiB);
    Raster blank(small.width, small.height, kRasterTypeGray8);
    EXPECT_EQ(blank.pixels, reused);
    EXPECT_EQ(RasterPooledBytes(), 0u);
    EXPECT_TRUE(AllZero(blank));
}

// A buffer asks for huge pages only where its pixels fill them: past its last pixel, the
// rest of the last huge page it spans never becomes resident, so a 1275 x 1650 page (8.4 MB)
// holds 8.4 MB, not 10 MiB. Checked where the buffer is a mapping of its own, starting on a
// huge page (the pooled and slab buffers outside AddressSanitizer, pooled ones in it).
TEST(RasterBufferPages, NoHugePageIsFaultedInPastTheLastPixel)
{
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t small = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const struct {
        Size size;
        RasterType type;
    } cases[] = {
        {{1275, 1650}, kRasterTypeRGB24}, // a document page at 150 dpi: a slab of its own
        {{4200, 4100}, kRasterTypeGray8}, // 17.2 MB: a pooled buffer of 18 MiB
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.size.width) + "x" + std::to_string(each.size.height));
        Raster page(each.size.width, each.size.height, each.type);
        const uint64_t bytes = page.bufferBytes();
        uint8_t* const pixels = page.pixels;
        std::fill(pixels, pixels + bytes, uint8_t(0x7F));
        const auto start = reinterpret_cast<uintptr_t>(pixels);
        if (start % kHuge != 0)
            continue; // a heap buffer: what follows it is not the raster's
        const uintptr_t tail = (start + bytes + small - 1) / small * small;
        const uintptr_t end = (start + bytes + kHuge - 1) / kHuge * kHuge;
        ASSERT_LT(tail, end);
        std::vector<unsigned char> resident((end - tail) / small);
        ASSERT_EQ(mincore(reinterpret_cast<void*>(tail), end - tail, resident.data()), 0) << errno;
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }), 0);
    }
}

} // namespace
