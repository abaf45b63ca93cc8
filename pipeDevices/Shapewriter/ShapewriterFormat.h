// The format "SWF": its descriptor, parameter tables and the probe; the save (SwfWriter.cpp).
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace shapewriter {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

// Writes the selection's rasters as an SWF 4 movie at the native path.
int SwfWrite(PipeContext* context, const wchar_t* nativePath);

} // namespace shapewriter
