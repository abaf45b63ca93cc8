// The scale command: every selected raster resized to a target size, optionally only a
// rectangle of it, optionally keeping the aspect ratio and padding to an exact canvas,
// with six resampling methods.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// Per-raster resamplers: they write the whole destination from the region (x, y,
// width, height) of the source, which must lie inside it; both rasters have one type.
// cutoff: the background share in percent at which a sample keeps the destination's
// back colour (0: no key).
ErrorCode ScaleNearest(Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height);
ErrorCode ScaleSmooth(Raster* destination, Raster* source, int32_t x, int32_t y, int32_t width, int32_t height,
                      int cutoff);
ErrorCode ScaleBest(Raster* destination, Raster* source, int32_t x, int32_t y, int32_t width, int32_t height,
                    int cutoff);
// Pal-8 and Gray-8 only (else 15): line art keeps its ink.
ErrorCode ScaleOutline(Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height);
// Methods OS (separable bilinear) and OSHQ (separable Catmull-Rom) for RGB-24 and
// RGBA-32 (else 15).
ErrorCode ScaleOs(Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height,
                  bool highQuality);

int DeclareScaleParams(uint16_t subIndex, PipeContext* context);
int ScaleExecute(uint16_t subIndex, PipeContext* context);
