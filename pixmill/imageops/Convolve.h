// The convolve command: six fixed kernels over 8-bit samples, mirrored at the borders,
// mixed with the unfiltered pixel through the selection mask; and the one-dimensional
// pass that blurs along rows or columns with a kernel its caller builds.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <vector>

class Raster;

enum class ConvolveFilter : int { Blur = 0, Smooth, Sharpen, Emboss1, Emboss2, Edges };

// Fills destination (the source's size and type) with the kernel of filter applied to the
// source; mask (any type, read as Gray-8; null for none) mixes each pixel with the source.
ErrorCode ConvolveRaster(Raster* destination, Raster* source, Raster* mask, ConvolveFilter filter);

// A one-dimensional kernel: odd tap count, tap k at offset k - (n - 1) / 2; divisor 0
// divides by the weights whose taps fall inside the line.
struct LineKernel {
    int32_t divisor = 0;
    std::vector<int32_t> weights;
};

// Output sample i of count: taps outside the line are left out; integer division; 0 .. 255.
void ConvolveLine(uint8_t* out, int64_t outStep, const uint8_t* in, int64_t inStep, int32_t count,
                  const LineKernel& kernel);

// Along every row (vertical false) or column: RGBA-32 in four channels, Gray-8 and
// Alpha-8 in one, any other type as RGB-24 in three.
ErrorCode ConvolveSeparablePass(Raster* destination, Raster* source, const LineKernel& kernel, bool vertical);

int DeclareConvolveParams(uint16_t subIndex, PipeContext* context);
int ExecuteConvolve(uint16_t subIndex, PipeContext* context);
