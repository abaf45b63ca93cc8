// The layered-document format "Layerdeck" (".psd" and its large variant ".psb"): its
// descriptor and parameter tables. Apart from the entry point so that the fuzz target can
// drive it.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace layerdeck {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

} // namespace layerdeck
