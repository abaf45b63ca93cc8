// Pieces the warping commands (rotate3d, quadWarp) share.
#pragma once

#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

class Raster;

// The raster's back colour as its row access shows pixels outside it, in the requested
// type (0: its own, -1: its working type); out has room for 8 bytes. Throws the code of
// a failing access.
void BackColourIn(Raster& raster, RasterType type, uint8_t* out);
