// The reading side of the layered-document format: probe, info without pixel data, and
// the read of the merged image (collapsed, within a size limit, with the alpha the file or
// PreviewAlpha chooses).
#pragma once

#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_PipeContext.h"

namespace layerdeck {

int PsdProbe(PipeContext* context, PiffHandle* file, int* score);
int PsdInfo(PipeContext* context, PiffHandle* file, StringDict* info);
int PsdRead(PipeContext* context, PiffHandle* file);

} // namespace layerdeck
