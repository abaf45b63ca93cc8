// Silicon Graphics image files (read only): a 512-byte big-endian header, then channel
// planes stored verbatim or run-length encoded. Apart from the entry point so that the fuzz
// target can drive it.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace sgi {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

} // namespace sgi
