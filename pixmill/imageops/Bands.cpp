/*
 * Splits an index range into contiguous bands and runs a callable on them at the same time, band 0
 * on the calling thread and the rest on helpers where these can be started. The thread count comes
 * from the caller, else from a positive property, else from the usable CPUs. Helpers are joined
 * before a caught exception is rethrown, so nothing still uses the caller's data afterwards.
 */
#include "pixmill/imageops/Bands.h"

#include "pixmill/foundation/props/PropertyAccessors.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// No counter of the process's script and request threads exists yet, so a process
// counts as one execution thread.
constexpr int kExecutionThreads = 1;
constexpr int kMostThreads = 64;

int UsableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(CPU_COUNT(&set), 1);
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

} // namespace

int ImageThreadCount()
{
    int configured = Props::GetInt(nullptr, kImageThreadsKey, 0);
    if (configured > 0)
        return std::min(configured, kMostThreads);
    return std::clamp(UsableCpus() / kExecutionThreads, 1, kMostThreads);
}

void RunBands(int64_t count, int64_t minPerBand, const std::function<void(int64_t, int64_t)>& work, int threads)
{
    if (count <= 0)
        return;
    if (threads <= 0)
        threads = ImageThreadCount();
    // Rounding down keeps each band of a split range at minPerBand or more: 100 items, a minimum
    // of 30 and 8 threads give 3 bands, 0-33, 33-66 and 66-100, ends exclusive.
    int64_t bands = std::min<int64_t>(threads, count / std::max<int64_t>(minPerBand, 1));
    if (bands <= 1) {
        work(0, count);
        return;
    }
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&](int64_t band) {
        // An exception leaving a thread's function would end the process, so the first is kept for
        // the caller.
        try {
            work(count * band / bands, count * (band + 1) / bands);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(bands - 1));
    try {
        for (int64_t band = 1; band < bands; ++band)
            helpers.emplace_back(run, band);
    } catch (...) {
        // No thread to be had: the bands that did not start run here.
        for (int64_t band = static_cast<int64_t>(helpers.size()) + 1; band < bands; ++band)
            run(band);
    }
    run(0);
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}
