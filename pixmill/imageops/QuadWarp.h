// Quadrilateral warp: the whole of a raster mapped onto four corner points, every
// destination pixel found in the source by inverting the bilinear mapping.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// Where the corners go, in this order: top-left x, y, bottom-left x, y, bottom-right x, y,
// top-right x, y (destination pixel positions, pixel centres at whole numbers).
enum : int { kQuadCornerValues = 8 };

// Pixels of a loaded window: the pixel (x, y) is at base + y * rowStep + x * pixelStep.
struct WarpPixels {
    const uint8_t* base;
    int64_t pixelStep, rowStep;
    int64_t width, height;
};

// Writes into the destination (same size as the source) the source warped onto the
// corners; nearest sampling, or bilinear with smooth. Pixels without a place in the
// source take the destination's back colour.
ErrorCode WarpQuadrilateral(Raster* destination, Raster* source, const double* corners, bool smooth);

// Bilinear sample at (x, y): bytes bytes of each neighbour weighted by its share, a
// neighbour outside the source counting as fill.
void SampleBilinearWeighted(uint8_t* out, const WarpPixels& source, double x, double y, int bytes, const uint8_t* fill);

int DeclareQuadWarpParams(uint16_t subIndex, PipeContext* context);
int ExecuteQuadWarp(uint16_t subIndex, PipeContext* context);
