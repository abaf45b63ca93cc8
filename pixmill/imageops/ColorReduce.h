// Colour reduction: reduce turns every selected raster into a Pal-8 raster, with a palette
// built by median cut over the colours of all of them (or the web palette, black and
// white, or a palette file), mapped by nearest colour or with error diffusion.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <string>

class Raster;
class ParamSet;
struct ColourHistogram;
struct ImagePal;

// The parsed parameters of reduce.
struct ReduceOptions {
    int32_t colors = 256;
    int32_t dither = 0;
    int32_t ditherTop = 10;
    std::wstring paletteFile;
    bool pad = false;
    bool netscape = false;
    bool fileGiven = false;
    bool bw = false;
    bool noWarp = false;
    bool grey = false; // dither in grey (set when BW chose the palette)
    bool preserveBackground = false;
    bool useAlpha = false;
    uint8_t alphaCutoff = 127;
};

ReduceOptions ReadReduceOptions(const ParamSet& params);

// Counts the raster's colours as the options say: RGBA-32 with UseAlpha only pixels above
// the cut-off, else with PreserveBackground only pixels off the back colour, else all.
ErrorCode AddRasterToHistogram(ColourHistogram** histogram, Raster& raster, const ReduceOptions& options);

// At most count boxes of the histogram's colours, one entry each (count entries with pad,
// the extra ones black), sorted by 80 R + 128 G + 48 B. 0 or 1.
ErrorCode MedianCutPalette(ColourHistogram** histogram, int count, ImagePal** out, bool pad);

// The palette itself (*owned stays null) when drop is false; else a new palette without
// the entry at index, with neither the flags nor the cache (held in *owned).
const ImagePal* PaletteWithoutEntry(ImagePal** owned, const ImagePal& palette, int index, bool drop);

// Fill target (a new Pal-8 raster of the source's size holding the palette) from source.
ErrorCode MapRasterToPalette(Raster& target, Raster& source, const ReduceOptions& options);
ErrorCode DitherRasterToPalette(Raster& target, Raster& source, const ReduceOptions& options);

int DeclareReduceParams(uint16_t subIndex, PipeContext* context);
int ExecuteReduce(uint16_t subIndex, PipeContext* context);
