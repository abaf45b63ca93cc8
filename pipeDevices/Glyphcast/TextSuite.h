// The "text" suite this device offers, and the installation of the font files of the
// "fonts" mount as fonts private to the process.
#pragma once

#include "sdk/OxSDK_TextSuite.h"

#include <cstdint>
#include <string>

namespace glyphcast {

extern const OxSDK_TextSuite kTextSuite;

// The listener of the engine-initialised event: makes the mount's folders due, once per load
// of the library; they are installed by the first use of a font after it.
void InstallFontFolder(uint64_t code, void* userData, void* data1, void* data2);
// Installs the mount's folders when they are due (every way to a font calls it first);
// a caller that comes while another installs waits for it.
void InstallDueFontFolder();
// Forgets that the folders were installed and lets the font configuration go (unload), so
// a new load installs them again.
void ResetFontInstallation();

// One file found in a mounted folder: a font file is added, a metrics file with its
// outline companion beside it is added as the pair, anything else is ignored.
void InstallFontFile(const std::string& path);

} // namespace glyphcast
