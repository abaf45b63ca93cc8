// The format "Sensorgrain": camera raw files read through dcraw. Its descriptor, the
// read parameters and the probe, info and read callbacks.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace sensorgrain {

// The default extension list, 34 entries.
extern const wchar_t* const kDefaultExtensions;

// Writable: the engine rewrites the flags when the format configuration is applied.
extern FileFormatDescriptor g_format;

// At load, before the descriptor is registered: the default list, plus a comma and
// local.Sensorgrain.extensions when that is set.
void SetExtensionList();

// The read by native path (RawRead.cpp).
int ReadRaw(PipeContext* context, const wchar_t* nativePath);

// True on a thread while a read loads dcraw's non-PPM output: that load's detection must
// not come back to this format, or output dcraw identifies would be read without end.
bool LoadingOutput();

} // namespace sensorgrain
