// The built-in box blur: each pixel becomes the plain average of the square around it,
// mixed with the original through the raster's selection mask when it has one.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// Fills destination (the source's size and type) with the source averaged over squares of
// 2 radius + 1 pixels, clipped to the raster; mask (any raster type, read as Gray-8, null
// for none) mixes each pixel: 0 keeps the source, 255 takes the average.
ErrorCode BoxBlur(Raster* destination, Raster* source, Raster* mask, int radius);

int DeclareBlurParams(uint16_t subIndex, PipeContext* context);
int BlurExecute(uint16_t subIndex, PipeContext* context);
