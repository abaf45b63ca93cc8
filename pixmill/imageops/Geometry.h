// Commands that move pixels without mixing them: crop, flip, rotate, and makeCanvas,
// which makes a new raster of one colour.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// Destination pixel (i, j) takes source pixel (x + i, y + j) when that lies inside the
// source, else padding (one pixel of the destination's own type). The destination's
// origin becomes the source's.
ErrorCode CopyRegionPadded(Raster* destination, const Raster* source, int64_t x, int64_t y, const uint8_t* padding);

int DeclareCropParams(uint16_t subIndex, PipeContext* context);
int CropExecute(uint16_t subIndex, PipeContext* context);
int DeclareFlipParams(uint16_t subIndex, PipeContext* context);
int ExecuteFlip(uint16_t subIndex, PipeContext* context);
int DeclareRotateParams(uint16_t subIndex, PipeContext* context);
int ExecuteRotate(uint16_t subIndex, PipeContext* context);
int DeclareMakeCanvasParams(uint16_t subIndex, PipeContext* context);
int MakeCanvasExecute(uint16_t subIndex, PipeContext* context);
