// The setColor command: sets the back and fore colours of the selected rasters, as
// colours converted to each raster's type or as raw pixel values, sets or clears the
// transparent-back-colour flag, and can take the raster's most frequent value.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// The raster's most frequent pixel value, counted in 16-bit saturating counters: the
// 8-bit and 15/16-bit types by their own values, every other type as RGB-18 (returned as
// a colour in the raster's type). 1 without memory.
ErrorCode PopularPixelValue(Raster& raster, uint64_t* value);

int DeclareSetColorParams(uint16_t subIndex, PipeContext* context);
int ExecuteSetColor(uint16_t subIndex, PipeContext* context);
