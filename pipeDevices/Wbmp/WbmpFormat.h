// The WBMP file format (WAP bitmap, type 0): one bit per pixel, read and written through the
// engine's suites only. Apart from the entry point so that the fuzz target can drive it.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace wbmp {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

// The name of a raster type (1 to 13), or null.
const wchar_t* RasterTypeName(int rasterType);

} // namespace wbmp
