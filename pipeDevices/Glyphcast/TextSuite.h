// The "text" suite this device offers, and the installation of the font files of the
// "fonts" mount as fonts private to the process.
#pragma once

#include "sdk/OxSDK_TextSuite.h"

#include <cstdint>
#include <string>

namespace glyphcast {

extern const OxSDK_TextSuite kTextSuite;

// The listener of the engine-initialised event: installs the mount's folders once per
// load of the library.
void InstallFontFolder(uint64_t code, void* userData, void* data1, void* data2);
// Forgets that the folders were installed and lets the font configuration go (unload), so
// a new load installs them again.
void ResetFontInstallation();

// One file found in a mounted folder: a font file is added, a metrics file with its
// outline companion beside it is added as the pair, anything else is ignored.
void InstallFontFile(const std::string& path);

} // namespace glyphcast
