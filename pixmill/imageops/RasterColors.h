// Colour values between a raster's own pixel type and 32-bit colours 0xRRGGBB, through
// the media model's pixel converters (palette rasters through their palette).
#pragma once

#include <cstdint>

class Raster;

// A value stored in the raster's type (a back or fore colour, a pixel) as 0xRRGGBB.
uint32_t RasterValueToRgb(const Raster& raster, uint64_t value);

// A colour written as the raster's working form (bytes B, G, R, then 0; five bytes for the
// CMYK types) in the raster's own type: the working types keep it, Pal-8 takes the
// nearest palette entry.
uint64_t ColorToRasterValue(const Raster& raster, uint64_t colour);
