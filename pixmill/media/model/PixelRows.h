// Rows of file pixels to and from the 4-byte raster pixel (blue, green, red, then a byte
// the colour types leave 0), a block of pixels at a time: the conversions every load and
// save of a 24-bit BMP, PPM, Targa or PCX file runs over each of its pixels.
#pragma once

#include <cstdint>

// Three-byte pixels, blue first or (redFirst) red first; the fourth raster byte becomes
// fourth (0 for the colour types, 0xFF for an opaque alpha).
void PixelRowFrom3(uint8_t* raster, const uint8_t* file, int32_t width, bool redFirst, uint8_t fourth);
void PixelRowTo3(uint8_t* file, const uint8_t* raster, int32_t width, bool redFirst);
// One plane each of red, green and blue.
void PixelRowFromPlanes(uint8_t* raster, const uint8_t* red, const uint8_t* green, const uint8_t* blue, int32_t width);
void PixelRowToPlanes(uint8_t* red, uint8_t* green, uint8_t* blue, const uint8_t* raster, int32_t width);
