// Direct access to a raster's pixels for the GIF device: a segment in the raster's own
// type over a rectangle, whose window is the raster's memory.
#pragma once

#include "sdk/glue/HostCalls.h"

#include <cstddef>
#include <cstdint>

namespace gif {

constexpr int kSegRead = 0x01;
constexpr int kSegWrite = 0x02;
constexpr int kSegReadWrite = 0x03;

// The rectangle's first pixel and row step; 0, the suite's code, or 1 without a window.
int OpenWindow(Raster* raster, int flags, const RasterRect& rect, oxsdk::RasterSegHolder& segment, uint8_t** first,
               ptrdiff_t* step);

} // namespace gif
