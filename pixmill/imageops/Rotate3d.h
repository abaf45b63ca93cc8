// Perspective rotation: a layer's plane turned about its horizontal or vertical axis and
// seen from a viewing distance, so the far edge shrinks towards the middle.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

enum PerspectiveAlg : int { kPerspectiveFast = 0, kPerspectiveSmooth = 1, kPerspectiveBest = 2 };

// Byte line resamplers: m destination samples from n source samples, each one byte at
// its step. Linear: interpolation when enlarging, exact area averaging when reducing.
// Cubic: cubic convolution clamped to 0..255 when enlarging, averaging with squared
// edge weights when reducing. Integer arithmetic in 64 bits.
void PerspectiveBytesLinear(uint8_t* dst, int64_t dstStep, int64_t m, const uint8_t* src, int64_t srcStep, int64_t n);
void PerspectiveBytesCubic(uint8_t* dst, int64_t dstStep, int64_t m, const uint8_t* src, int64_t srcStep, int64_t n);

// A new raster in *out (handed to the caller): the source turned about its horizontal
// axis (rows) or its vertical axis (columns) by angle radians, seen from distance pixels.
ErrorCode PerspectiveRows(Raster** out, Raster* source, double angle, int64_t distance, int alg);
ErrorCode PerspectiveColumns(Raster** out, Raster* source, double angle, int64_t distance, int alg);

int DeclareRotate3dParams(uint16_t subIndex, PipeContext* context);
int ExecuteRotate3d(uint16_t subIndex, PipeContext* context);
