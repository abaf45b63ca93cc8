// Channel look-up tables: 256-entry byte tables, one per channel, through which the
// tone, levels, colorize and equalize commands and the shadow spread map pixels, limited
// by the soft selection mask the iteration hands out with each raster.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

class Raster;

// Three tables in the order first, second, third; a null table is the identity. On a
// four-byte working pixel the first maps byte 2, the second byte 1, the third byte 0
// (red, green, blue of RGB-24 and RGBA-32); byte 3 stays. Palette entries map red through
// the first, green the second, blue the third.
struct ChannelLuts {
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    const uint8_t* third = nullptr;
};

// The identity table, for callers that want a real one.
const uint8_t* IdentityLut();

// Maps every selected raster of the context's target (with its selection mask) into a
// new raster that takes its place. type: the working type (0 RGBA-32; HLS-24 and HSV-24
// make the tables act on those forms). 0, 21, 27, 46 or a raster code.
ErrorCode ApplyChannelLuts(PipeContext* context, RasterType type, const ChannelLuts& luts);

// Fills destination (the source's size) from source through the tables; mask (read as
// Gray-8, null for none) mixes each pixel with its unchanged value. Pal-8 to Pal-8
// without a mask maps the palette and keeps the index pixels.
ErrorCode ApplyLutsToRaster(Raster* destination, Raster* source, Raster* mask, const ChannelLuts& luts,
                            RasterType type);

// One row of four-byte pixels in the row-access form; mask may be null.
void ApplyLutsRow(uint8_t* destination, int destinationStep, const uint8_t* source, int sourceStep, const uint8_t* mask,
                  int maskStep, int32_t count, const ChannelLuts& luts, RasterType type);

// Destination receives the source's index pixels and its palette mapped entry by entry.
ErrorCode ApplyLutsToPalette(Raster* destination, Raster* source, const ChannelLuts& luts, RasterType type);

// Whether ApplyLutsToRaster writes every byte of a destination of the source's type
// (rows and their padding) without a pixel copy made first: then the destination may come
// from an allocation that was not zeroed.
bool LutsOverwriteEveryByte(const Raster& source, const Raster* mask, RasterType type);
