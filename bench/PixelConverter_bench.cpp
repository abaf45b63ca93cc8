// Pixel conversion is on every image's road: a 6000 × 4000 raster converted to the
// working form and back, against a plain copy of the destination bytes.
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// The conversions overwrite these shared rasters, so what a benchmark reads depends on which ones
// ran before it. In registration order Gray8ToWorking leaves converted gray in working, and
// WorkingToGray8 and WorkingToPal8Cached then read that.
struct Images {
    Raster rgb24{kWidth, kHeight, kRasterTypeRGB24};
    Raster gray8{kWidth, kHeight, kRasterTypeGray8};
    Raster pal8{kWidth, kHeight, kRasterTypePal8};
    Raster working{kWidth, kHeight, kRasterTypeRGBA32};
    Images()
    {
        // The shifted term moves the pattern on by one every 4096 bytes, so it does not just
        // repeat every 256: byte 0 gets 0, byte 4096 gets 28672 + 1, which is 1 once cut to eight
        // bits.
        for (uint64_t i = 0; i < rgb24.bufferBytes(); ++i)
            rgb24.pixels[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        std::memset(gray8.pixels, 0x5A, gray8.bufferBytes());
        std::memcpy(working.pixels, rgb24.pixels, working.bufferBytes());
        // ConvertRaster falls back to this palette when the source has none. Its lookup is chosen
        // here, outside every timed loop.
        ImagePalCreateWebSafe(&pal8.palette);
        pal8.palette->chooseLookup();
    }
};

Images& TheImages()
{
    // Built on the first call, which each benchmark makes before its loop, so filling the rasters
    // is not timed.
    static Images images;
    return images;
}

// Goes row by row through the working form, with one converter into it and one out of it. Both
// rasters must have the same size, since width and height are taken from the source alone.
void ConvertRaster(Raster& target, const Raster& source)
{
    const PixelConverterPair* to = FindPixelConverter(source.rasterType, target.colorModel());
    PixelConverter from = FindFromWorkingConverter(target.rasterType, source.colorModel());
    for (int y = 0; y < source.height; ++y)
        ConvertPixels(from, to->toWorking, target.pixelAddress(0, y), target.bytesPerPixel, source.pixelAddress(0, y),
                      source.bytesPerPixel, source.width, nullptr, source.palette ? source.palette : target.palette);
}

void CopyDestinationBytes(benchmark::State& state)
{
    Images& images = TheImages();
    // The vector zeroes its bytes, so the pages are already touched when timing starts.
    std::vector<uint8_t> target(images.working.bufferBytes());
    for (auto _ : state) {
        std::memcpy(target.data(), images.working.pixels, target.size());
        benchmark::DoNotOptimize(target.data());
    }
}

// The baseline of conversions whose destination is Gray-8 (a quarter of the bytes).
void CopyGrayDestinationBytes(benchmark::State& state)
{
    Images& images = TheImages();
    std::vector<uint8_t> target(images.gray8.bufferBytes());
    for (auto _ : state) {
        // Only the byte count matters here: the gray target takes just the leading part of the
        // larger working buffer.
        std::memcpy(target.data(), images.working.pixels, target.size());
        benchmark::DoNotOptimize(target.data());
    }
}

void Rgb24ToWorking(benchmark::State& state)
{
    Images& images = TheImages();
    for (auto _ : state)
        ConvertRaster(images.working, images.rgb24);
}

void WorkingToRgb24(benchmark::State& state)
{
    Images& images = TheImages();
    for (auto _ : state)
        ConvertRaster(images.rgb24, images.working);
}

void Gray8ToWorking(benchmark::State& state)
{
    Images& images = TheImages();
    for (auto _ : state)
        ConvertRaster(images.working, images.gray8);
}

void WorkingToGray8(benchmark::State& state)
{
    Images& images = TheImages();
    for (auto _ : state)
        ConvertRaster(images.gray8, images.working);
}

void WorkingToPal8Cached(benchmark::State& state)
{
    Images& images = TheImages();
    for (auto _ : state)
        ConvertRaster(images.pal8, images.working);
}

} // namespace

BENCHMARK(CopyDestinationBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyGrayDestinationBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(Rgb24ToWorking)->Unit(benchmark::kMillisecond);
BENCHMARK(WorkingToRgb24)->Unit(benchmark::kMillisecond);
BENCHMARK(Gray8ToWorking)->Unit(benchmark::kMillisecond);
BENCHMARK(WorkingToGray8)->Unit(benchmark::kMillisecond);
BENCHMARK(WorkingToPal8Cached)->Unit(benchmark::kMillisecond);
