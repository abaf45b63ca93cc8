// The colorize command: each selected raster takes a target colour's hue, its
// saturation remapped so that its dominant colour gets the target's, and its lightness
// shifted by the difference, through HLS-24 look-up tables.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// An HLS-24 value as 0x00HHSSLL.
ErrorCode DominantColorHls(Raster* raster, Raster* mask, uint32_t* hls);
ErrorCode BuildColorizeTables(Raster* destination, Raster* source, Raster* mask, uint32_t targetHls, bool greyTarget);

int DeclareColorizeParams(uint16_t subIndex, PipeContext* context);
int ExecuteColorize(uint16_t subIndex, PipeContext* context);
