// The writing side of the GIF format: one raster as a still image, the frames of a track
// as an optimised animation.
#pragma once

#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_PipeContext.h"

namespace gif {

int GifWrite(PipeContext* context, PiffHandle* file);

} // namespace gif
