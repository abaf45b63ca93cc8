// Look-up-table passes and drop shadows on large RGBA-32 rasters. A levels or adjustRgb
// pass over 6000 × 4000 pixels is set beside a single-thread memcpy of the same bytes into
// freshly allocated memory (a new raster's buffer is fresh, and its first touch costs page
// faults); dropShadow (Blur 8, Dx 10, Dy 10, ResizeCanvas) runs on a 2000 × 2000 layer,
// for tones_peers.sh to set beside ImageMagick's shadow.
#include "pixmill/imageops/DropShadow.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/imageops/Levels.h"
#include "pixmill/imageops/ToneCurves.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/Raster.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kLayerSide = 2000;

std::unique_ptr<Raster> Picture(int32_t width, int32_t height, uint32_t seed)
{
    auto raster = std::make_unique<Raster>(width, height, kRasterTypeRGBA32);
    uint32_t state = seed;
    auto* words = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(raster->pixels));
    for (uint64_t i = 0; i < raster->bufferBytes() / 4; ++i) {
        state = state * 1103515245u + 12345u;
        words[i] = state;
    }
    return raster;
}

void MemcpyFreshWhole(benchmark::State& state)
{
    const uint64_t bytes = uint64_t{kWidth} * kHeight * 4;
    std::vector<uint8_t> from(bytes, 1);
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> to(new uint8_t[bytes]);
        std::memcpy(to.get(), from.data(), bytes);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
}

// The same into memory already touched: what the pass costs against once its result's
// buffer comes from the pool.
void MemcpyWarmWhole(benchmark::State& state)
{
    const uint64_t bytes = uint64_t{kWidth} * kHeight * 4;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

// One command on a fresh copy each time; the copy is made and freed outside the timing.
// After the first run the result's buffer comes back from the raster buffer pool, as it
// does in a process that works image after image.
void RunOnCopy(benchmark::State& state, const Raster& picture, const wchar_t* line,
               int (*declare)(uint16_t, PipeContext*), int (*execute)(uint16_t, PipeContext*))
{
    InitMediaModel();
    InitImageOps();
    InitPipe();
    for (auto _ : state) {
        state.PauseTiming();
        PipeContext* raw = nullptr;
        PipeContextCreate(&raw, line);
        PipeContextPtr context(raw);
        declare(0, context.get());
        context->target = picture.clone(0);
        state.ResumeTiming();
        if (execute(0, context.get()) != kErrNone)
            state.SkipWithError("command failed");
        state.PauseTiming();
        DeletePipeObj(context->target);
        context->target = nullptr;
        state.ResumeTiming();
    }
}

void LevelsPass(benchmark::State& state)
{
    static const std::unique_ptr<Raster> picture = Picture(kWidth, kHeight, 3);
    RunOnCopy(state, *picture, L"InFloor=20 InCeiling=230 Gamma=120", DeclareLevelsParams, ExecuteLevels);
}

void AdjustRgbPass(benchmark::State& state)
{
    static const std::unique_ptr<Raster> picture = Picture(kWidth, kHeight, 4);
    RunOnCopy(state, *picture, L"Contrast=40 Brightness=-10 Red=20", DeclareAdjustRgbParams, ExecuteAdjustRgb);
}

void DropShadowLayer(benchmark::State& state)
{
    static const std::unique_ptr<Raster> picture = Picture(kLayerSide, kLayerSide, 5);
    RunOnCopy(state, *picture, L"Blur=8 Dx=10 Dy=10 ResizeCanvas=true", DeclareDropShadowParams, ExecuteDropShadow);
}

} // namespace

BENCHMARK(MemcpyFreshWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyWarmWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(LevelsPass)->Unit(benchmark::kMillisecond);
BENCHMARK(AdjustRgbPass)->Unit(benchmark::kMillisecond);
BENCHMARK(DropShadowLayer)->Unit(benchmark::kMillisecond);
