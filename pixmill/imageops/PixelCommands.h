// Small commands on single attributes: the resolution of the selected rasters, one pixel
// of the object's first raster, and that raster's average colour.
#pragma once

#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

int DeclareSetResolutionParams(uint16_t subIndex, PipeContext* context);
int ExecuteSetResolution(uint16_t subIndex, PipeContext* context);
int DeclareSetPixelParams(uint16_t subIndex, PipeContext* context);
int ExecuteSetPixel(uint16_t subIndex, PipeContext* context);
int DeclareGetPixelParams(uint16_t subIndex, PipeContext* context);
int ExecuteGetPixel(uint16_t subIndex, PipeContext* context);
int ExecuteGetPixelTransparency(uint16_t subIndex, PipeContext* context);
int ExecuteGetAverageColor(uint16_t subIndex, PipeContext* context);
