// Rendering a text parameter set into a new raster: the three layout passes, the coverage
// mask, trimming to the ink, rotation by quarter turns and the reduction of a supersampled
// rendering.
#pragma once

#include "pipeDevices/Glyphcast/TextLayout.h"
#include "sdk/OxSDK_MediaSuites.h"

#include <cstdint>

namespace glyphcast {

struct RenderOutput {
    Raster* raster = nullptr; // owned by the caller on success
    int ascent = 0;           // of the first line, from the raster's top
    int topLeft[2] = {0, 0};  // the trimmed region's corner in the laid-out text
    int end[2] = {0, 0};      // after the last line's last glyph, on its top
    int overhang = 0;         // of the last line measured
};

int RenderText(PipeContext* context, const RasterInfo* target, RenderOutput& out, uint64_t colour,
               bool alphaFromCoverage, uint64_t fillColour, int rasterType);

// The region of the mask into a raster of the region's size: the mask bytes themselves
// for one-sample rasters, else the colour with the coverage as alpha, or the colour over
// the fill by coverage and opaque.
int CopyCoverageToRaster(Raster* raster, const Coverage& mask, const Box& region, uint64_t colour, uint64_t fill,
                         bool alphaFromCoverage);

} // namespace glyphcast
