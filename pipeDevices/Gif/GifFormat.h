// The GIF file format (GIF87a and GIF89a), read into Pal-8 rasters or a track of them and
// written as optimised animations, through the engine's suites only. Apart from the entry
// point so that the fuzz target can drive it.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace gif {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

} // namespace gif
