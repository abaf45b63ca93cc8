// The built-in PICT format: the bitmaps and pixel maps of version 2 pictures are drawn
// into one raster; a raster is written as a version 2 picture with one pixel map.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

// The format's one descriptor (id and name "PICT", keeps alpha).
FileFormatDescriptor* PictFormatDescriptor();

int PictRead(PipeContext* context, PiffHandle* file);
// Writes the first raster of the target; reads "rtype".
int PictWrite(PipeContext* context, PiffHandle* file);
int PictProbe(PipeContext* context, PiffHandle* file, int* score);
// Succeeds without facts: the picture's size is only known after walking its opcodes.
int PictInfo(PipeContext* context, PiffHandle* file, StringDict* out);
// Saving only: "RType".
int PictDeclare(PipeContext* context, bool reading);
