// The built-in Targa format: uncompressed and run-length files of 8-bit palette or grey,
// 15/16-bit, 24-bit and 32-bit colour.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

// The format's one descriptor (id and name "Targa", keeps alpha).
FileFormatDescriptor* TargaFormatDescriptor();

int TargaRead(PipeContext* context, PiffHandle* file);
// Writes the first raster of the target; reads "Compressed", "TopToBottom" and "rtype".
int TargaWrite(PipeContext* context, PiffHandle* file);
// The header carries no magic number, so a valid header only scores 0.
int TargaProbe(PipeContext* context, PiffHandle* file, int* score);
int TargaInfo(PipeContext* context, PiffHandle* file, StringDict* out);
// Saving only: "Compressed", "TopToBottom" and "RType".
int TargaDeclare(PipeContext* context, bool reading);
