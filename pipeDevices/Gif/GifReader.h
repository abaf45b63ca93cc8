// The reading side of the GIF format: probe, facts and the reader that composes every
// frame on the logical screen.
#pragma once

#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_PipeContext.h"

namespace gif {

int GifProbe(PipeContext* context, PiffHandle* file, int* score);
int GifInfo(PipeContext* context, PiffHandle* file, StringDict* out);
int GifRead(PipeContext* context, PiffHandle* file);

} // namespace gif
