// The file format "PDF", written only: its descriptor and parameter tables. Apart from the
// entry point so that tests reach the tables.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace pagewright {

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

} // namespace pagewright
