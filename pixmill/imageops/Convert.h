// The convert command: every raster of the object becomes a raster of another type, its
// pixels converted by the media model; the 15- and 16-bit RGB targets can be dithered and
// can keep pixels that are not background off the background value.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

class PipeObj;
class Raster;

enum : int {
    kConvertPreserveBackground = 0x2,
};

// Converts every raster below (and at) *slot, whatever the selection; *slot follows a
// replaced root. 46 for an object handed out that is no raster, 52 for a change between
// the CMYK and the other models (rasters converted before stay converted).
ErrorCode ConvertRasters(PipeObj** slot, RasterType rasterType, int dither, int flags);

// Fill destination (a new raster of the source's size) from the source.
ErrorCode ConvertPlain(Raster& destination, Raster& source);
// Targets RGB-15, RGB-16 and RGBA-16 only: serpentine error diffusion.
ErrorCode ConvertDithered(Raster& destination, Raster& source, int dither, int flags);

int DeclareConvertParams(uint16_t subIndex, PipeContext* context);
int ConvertExecute(uint16_t subIndex, PipeContext* context);
