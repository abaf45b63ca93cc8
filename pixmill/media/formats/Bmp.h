// The built-in BMP format: Windows and OS/2 bitmap files read and written through a
// virtual-file stream. Files come from outside, so every size, offset, count and run
// in them is checked against the file and the raster before it is used.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

// The format's one descriptor (id and name "BMP", ".bmp", "image/bmp", keeps alpha).
FileFormatDescriptor* BmpFormatDescriptor();

// Reads one raster and makes it the context's target object.
int BmpRead(PipeContext* context, PiffHandle* file);
// Writes the first raster of the target; reads "Compressed" and "rtype" from the
// context's parameters.
int BmpWrite(PipeContext* context, PiffHandle* file);
// Claims only files whose information header is 12 or 124 bytes long (score 1).
int BmpProbe(PipeContext* context, PiffHandle* file, int* score);
// Width, Height, Format, XDpi and YDpi without reading the pixels.
int BmpInfo(PipeContext* context, PiffHandle* file, StringDict* out);
