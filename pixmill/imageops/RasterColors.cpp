/*
 * Converts single colour values by running them through the raster's pixel converter or its
 * makePixel.
 */
#include "pixmill/imageops/RasterColors.h"

#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"

#include <cstring>

uint32_t RasterValueToRgb(const Raster& raster, uint64_t value)
{
    // Eight bytes, because the identity case copies the whole 64-bit value.
    uint8_t working[8] = {};
    const PixelConverterPair* pair = FindPixelConverter(raster.rasterType, 0);
    if (!pair || IsIdentityConverter(pair->toWorking))
        std::memcpy(working, &value, sizeof value);
    else
        pair->toWorking(working, &value, nullptr, raster.palette);
    return uint32_t{working[2]} << 16 | uint32_t{working[1]} << 8 | working[0];
}

uint64_t ColorToRasterValue(const Raster& raster, uint64_t colour)
{
    // Starts at zero so that bytes makePixel leaves unwritten read as 0.
    uint64_t out = 0;
    raster.makePixel(&colour, -1, nullptr, &out);
    return out;
}
