// The built-in PPM format: portable bitmaps (P1 text, P4 packed) and pixmaps (P3 text,
// P6 binary) are read; pixmaps are written in the text or the binary form.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

// The format's one descriptor (id and name "PPM").
FileFormatDescriptor* PpmFormatDescriptor();

int PpmRead(PipeContext* context, PiffHandle* file);
// Writes the first raster of the target as RGB; reads "Binary" and "rtype".
int PpmWrite(PipeContext* context, PiffHandle* file);
int PpmProbe(PipeContext* context, PiffHandle* file, int* score);
int PpmInfo(PipeContext* context, PiffHandle* file, StringDict* out);
// Saving only: "Binary" and "RType".
int PpmDeclare(PipeContext* context, bool reading);
