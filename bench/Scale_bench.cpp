// Scaling a 6000 × 4000 RGB-24 raster to 1500 × 1000 with each method, in process, with
// the band threads local.ImageThreads gives (automatic by default), and OS once more on
// one thread. Beside it a plain copy of the source's bytes, the floor any method that
// reads every pixel stands on.
// bench/scale_vs_tools.sh runs this and puts the times beside vips and ImageMagick.
#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/imageops/Scale.h"
#include "pixmill/media/model/Raster.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kToWidth = 1500, kToHeight = 1000;

Raster& Picture()
{
    static std::unique_ptr<Raster> picture = [] {
        auto raster = std::make_unique<Raster>(kWidth, kHeight, kRasterTypeRGB24);
        uint32_t state = 1;
        for (uint64_t i = 0; i < raster->bufferBytes(); ++i) {
            state = state * 1103515245u + 12345u;
            // Smooth areas with some noise, as photographs have.
            raster->pixels[i] = static_cast<uint8_t>((i / 3 % kWidth) / 24 + (state >> 28));
        }
        return raster;
    }();
    return *picture;
}

enum Method { kFast, kSmooth, kOutline, kBest, kOs, kOsHq };

void ScaleWith(benchmark::State& state, Method method)
{
    Raster& source = Picture();
    Raster made(kToWidth, kToHeight, kRasterTypeRGB24);
    for (auto _ : state) {
        ErrorCode result = kErrNone;
        switch (method) {
        case kFast:
            result = ScaleNearest(&made, &source, 0, 0, kWidth, kHeight);
            break;
        case kSmooth:
            result = ScaleSmooth(&made, &source, 0, 0, kWidth, kHeight, 0);
            break;
        case kBest:
            result = ScaleBest(&made, &source, 0, 0, kWidth, kHeight, 0);
            break;
        default:
            result = ScaleOs(&made, &source, 0, 0, kWidth, kHeight, method == kOsHq);
            break;
        }
        if (result != kErrNone)
            state.SkipWithError("scale failed");
        benchmark::DoNotOptimize(made.pixels);
    }
}

// OS with local.ImageThreads 1, the form one-thread peers are measured in.
void OsOnOneThread(benchmark::State& state)
{
    static Props::PropertyTable root;
    Props::SetValue(&root, kImageThreadsKey, L"1", true, true);
    Props::SetGlobalRootSource([] { return &root; });
    ScaleWith(state, kOs);
    Props::SetGlobalRootSource(nullptr);
}

void CopySource(benchmark::State& state)
{
    Raster& source = Picture();
    std::vector<uint8_t> to(source.bufferBytes());
    for (auto _ : state) {
        std::memcpy(to.data(), source.pixels, to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK_CAPTURE(ScaleWith, Fast, kFast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ScaleWith, Smooth, kSmooth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ScaleWith, Best, kBest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ScaleWith, OS, kOs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ScaleWith, OSHQ, kOsHq)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OsOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CopySource)->Unit(benchmark::kMillisecond)->UseRealTime();
