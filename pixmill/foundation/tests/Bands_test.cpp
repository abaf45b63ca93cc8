#include "pixmill/foundation/Bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Threads of this process now, from /proc.
int ProcessThreads()
{
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            threads += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return threads;
}

// Runs bands over count items and tells whether each was done exactly once.
bool EachOnce(int64_t count, int64_t minPerBand, int threads)
{
    std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
    RunBands(
        count, minPerBand,
        [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                seen[static_cast<size_t>(i)]++;
        },
        threads);
    return std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& n) { return n == 1; });
}

} // namespace

TEST(Bands, EveryItemOnceAndTheFirstFailureComesBack)
{
    for (int threads : {1, 2, 5, 64})
        for (int64_t count : {1, 7, 8, 1000})
            EXPECT_TRUE(EachOnce(count, 7, threads)) << threads << " threads, " << count << " items";
    EXPECT_THROW(RunBands(
                     100, 1,
                     [](int64_t begin, int64_t) {
                         if (begin > 0)
                             throw std::runtime_error("band");
                     },
                     4),
                 std::runtime_error);
    // A failure leaves the pool whole for the next run.
    EXPECT_TRUE(EachOnce(1000, 1, 4));
    EXPECT_GE(ImageThreadCount(), 1);
}

// The band threads are made once: later runs, however many, start none.
TEST(Bands, ThreadsAreMadeOnceAndReused)
{
    // A sanitizer's runtime may start a thread of its own when the first thread is made.
    std::thread([] {}).join();
    const int before = ProcessThreads();
    EXPECT_TRUE(EachOnce(1000, 1, 6));
    const int pooled = ProcessThreads();
    EXPECT_LE(pooled - before, 5);
    for (int run = 0; run < 200; ++run)
        ASSERT_TRUE(EachOnce(500, 1, 1 + run % 6));
    EXPECT_EQ(ProcessThreads(), pooled);
}

// Runs from several threads at once, and bands that run bands themselves, all finish
// with every item done once, even when they ask for more threads than the pool holds.
TEST(Bands, ConcurrentAndNestedRunsFinish)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 6; ++caller)
        callers.emplace_back([&wrong, caller] {
            for (int run = 0; run < 40; ++run) {
                std::vector<std::atomic<int>> seen(64 * 50);
                RunBands(
                    64, 1,
                    [&](int64_t begin, int64_t end) {
                        for (int64_t row = begin; row < end; ++row)
                            RunBands(
                                50, 5,
                                [&](int64_t x0, int64_t x1) {
                                    for (int64_t x = x0; x < x1; ++x)
                                        seen[static_cast<size_t>(row * 50 + x)]++;
                                },
                                3);
                    },
                    2 + caller % 4);
                if (!std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& n) { return n == 1; }))
                    ++wrong;
            }
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrong, 0);
}
