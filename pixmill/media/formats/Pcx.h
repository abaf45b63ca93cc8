// The built-in PCX format: run-length files of 1 to 8 bits per pixel in one or several
// planes, and 24-bit colour in three planes.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

// The format's one descriptor (id and name "PCX").
FileFormatDescriptor* PcxFormatDescriptor();

int PcxRead(PipeContext* context, PiffHandle* file);
// Writes the first raster of the target; reads "rtype".
int PcxWrite(PipeContext* context, PiffHandle* file);
int PcxProbe(PipeContext* context, PiffHandle* file, int* score);
int PcxInfo(PipeContext* context, PiffHandle* file, StringDict* out);
// Saving only: "RType".
int PcxDeclare(PipeContext* context, bool reading);

// The coder takes 64-byte vector steps where the processor has them; tests turn them off
// so the plain steps run too. Returns whether the processor has them.
bool PcxUseWideSteps(bool use);
