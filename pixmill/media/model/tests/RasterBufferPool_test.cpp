// Big raster buffers go back to a pool that every thread shares: a buffer handed out again
// is zeroed unless its taker writes it whole, and never goes to two rasters at once.
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kWidth = 4097, kHeight = 4100; // Gray-8, 16.8 MB: pooled, rows with tails

TEST(RasterBufferPool, BuffersHandedOutAgainAreZeroedAndNeverShared)
{
    constexpr int kThreads = 4, kRounds = 6;
    std::vector<int> dirtyFound(kThreads, 0), sharedFound(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &dirtyFound, &sharedFound] {
            for (int round = 0; round < kRounds; ++round) {
                auto made = std::make_unique<Raster>(kWidth, kHeight, kRasterTypeGray8);
                const uint8_t* begin = made->pixels;
                const uint8_t* end = begin + made->bufferBytes();
                dirtyFound[t] += std::any_of(begin, end, [](uint8_t b) { return b != 0; });
                // Marked with this thread's own value: a buffer another raster holds too
                // would show someone else's mark afterwards.
                const auto mark = static_cast<uint8_t>(t + 1);
                std::fill(made->pixels, made->pixels + made->bufferBytes(), mark);
                std::this_thread::yield();
                sharedFound[t] += std::any_of(begin, end, [mark](uint8_t b) { return b != mark; });
                auto copy = std::make_unique<Raster>(*made, 0, 0); // written whole by the copy
                sharedFound[t] += std::any_of(copy->pixels, copy->pixels + copy->bufferBytes(),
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

} // namespace
