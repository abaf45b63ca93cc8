// The format "SWF": its descriptor, parameter tables and the probe; the save (SwfWriter.cpp).
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace shapewriter {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

// Describe and read through the renderer dump-gnash (SwfRender.cpp).
int SwfInfo(PipeContext* context, const wchar_t* nativePath, StringDict* out);
int SwfRead(PipeContext* context, const wchar_t* nativePath);

// Writes the selection's rasters as an SWF 4 movie at the native path.
int SwfWrite(PipeContext* context, const wchar_t* nativePath);

} // namespace shapewriter
