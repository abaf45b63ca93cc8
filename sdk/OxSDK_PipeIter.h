// Iteration over the selected objects of a pipe command, as plug-ins see it: the
// iterator is opaque; these are the flags its creation takes.
#pragma once

#include "sdk/OxSDK_Base.h"

OXSDK_OPAQUE(PipeIter);

OXSDK_CONSTANT(int32_t, kPipeIterIncludeRoot, 0x100); // hand out the root too, and parents before children
OXSDK_CONSTANT(int32_t, kPipeIterReverse, 0x200);     // walk children from the last to the first
