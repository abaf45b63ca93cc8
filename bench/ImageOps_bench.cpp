// The everyday image operations on a 6000 × 4000 RGBA-32 raster, each beside a plain
// copy of the bytes its result holds: a Normal composite of a same-size source at
// opacity 128 onto an opaque target, a crop to the centre quarter, a quarter turn, and a
// box blur of radius 5 for scale (it has no copy to be measured against). The
// copies run into touched memory and into fresh memory, since a new raster's buffer is
// fresh and its first touch costs page faults that a warm copy never pays.
#include "pixmill/imageops/Blur.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

std::unique_ptr<Raster> Picture(uint32_t seed, bool opaque)
{
    auto raster = std::make_unique<Raster>(kWidth, kHeight, kRasterTypeRGBA32);
    uint32_t state = seed;
    auto* words = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(raster->pixels));
    for (uint64_t i = 0; i < raster->bufferBytes() / 4; ++i) {
        state = state * 1103515245u + 12345u;
        words[i] = opaque ? (state | 0xFF000000u) : state;
    }
    return raster;
}

void CopyBytes(benchmark::State& state, uint64_t bytes)
{
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

// The same into memory the process has not touched yet, as a new raster's buffer is.
void CopyBytesFresh(benchmark::State& state, uint64_t bytes)
{
    std::vector<uint8_t> from(bytes, 1);
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> to(new uint8_t[bytes]);
        std::memcpy(to.get(), from.data(), bytes);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
}

void MemcpyFreshWhole(benchmark::State& state) { CopyBytesFresh(state, uint64_t{kWidth} * kHeight * 4); }
void MemcpyFreshQuarter(benchmark::State& state) { CopyBytesFresh(state, uint64_t{kWidth / 2} * (kHeight / 2) * 4); }
void MemcpyWhole(benchmark::State& state) { CopyBytes(state, uint64_t{kWidth} * kHeight * 4); }
void MemcpyQuarter(benchmark::State& state) { CopyBytes(state, uint64_t{kWidth / 2} * (kHeight / 2) * 4); }

void CompositeNormal(benchmark::State& state)
{
    std::unique_ptr<Raster> target = Picture(1, true), source = Picture(2, false);
    ParamSet* raw = nullptr;
    ParamSetNew(&raw);
    ParamSetPtr params(raw);
    params->setInt(L"Opacity", 128);
    params->setText(L"Blend", L"Normal");
    for (auto _ : state) {
        if (PlaceRaster(target.get(), source.get(), nullptr, params.get()) != kErrNone)
            state.SkipWithError("composite failed");
        benchmark::ClobberMemory();
    }
}

// Runs one command on a fresh copy each time; the copy is made outside the timing. One
// untimed run first measures the steady state of a process that works image after image:
// its big buffers come back from the raster buffer pool. The first run of a process pays
// the page faults of fresh memory instead (see MemcpyFreshWhole).
void RunOnCopy(benchmark::State& state, const wchar_t* line, int (*declare)(uint16_t, PipeContext*),
               int (*execute)(uint16_t, PipeContext*))
{
    InitMediaModel();
    InitImageOps();
    InitPipe();
    std::unique_ptr<Raster> picture = Picture(3, false);
    auto once = [&](bool timed) {
        if (timed)
            state.PauseTiming();
        PipeContext* raw = nullptr;
        PipeContextCreate(&raw, line);
        PipeContextPtr context(raw);
        declare(0, context.get());
        context->target = picture->clone(0);
        if (timed)
            state.ResumeTiming();
        if (execute(0, context.get()) != kErrNone)
            state.SkipWithError("command failed");
        if (timed)
            state.PauseTiming();
        DeletePipeObj(context->target);
        context->target = nullptr;
        if (timed)
            state.ResumeTiming();
    };
    once(false);
    for (auto _ : state)
        once(true);
}

void CropCentreQuarter(benchmark::State& state)
{
    RunOnCopy(state, L"Xs=3000 Ys=2000", DeclareCropParams, CropExecute);
}
void RotateQuarterTurn(benchmark::State& state) { RunOnCopy(state, L"Angle=90", DeclareRotateParams, ExecuteRotate); }
void BlurRadius5(benchmark::State& state) { RunOnCopy(state, L"Radius=5", DeclareBlurParams, BlurExecute); }

} // namespace

BENCHMARK(MemcpyWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFreshWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(CompositeNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyQuarter)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFreshQuarter)->Unit(benchmark::kMillisecond);
BENCHMARK(CropCentreQuarter)->Unit(benchmark::kMillisecond);
BENCHMARK(RotateQuarterTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BlurRadius5)->Unit(benchmark::kMillisecond);
