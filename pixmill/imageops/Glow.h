// The glow command: the visible shape of each selected raster is grown outward (or made
// a ring), blurred and painted in the glow colour beneath the raster's own pixels.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// Values of 128 and above are inside the shape. Outside pixels within reach of the
// shape's edge take 127 minus their truncated distance to the nearest edge pixel (when
// greater than what they hold); inside pixels keep their values.
ErrorCode DilateShapeMask(Raster* mask, int reach);

int DeclareGlowParams(uint16_t subIndex, PipeContext* context);
int ExecuteGlow(uint16_t subIndex, PipeContext* context);
