// The four formats the device reads through Ghostscript (EPS, PostScript, PDF and
// Illustrator), their parameters, probes and page-count info, and their registration.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

namespace shadeview {

// Registers the four formats in the order EPS, Postscript, PDF, Illustrator; a failure
// removes the ones already registered and is the result.
int RegisterFormats();
// Removes them (when registered) in the same order: 0 or the first failure.
int RemoveFormats();

} // namespace shadeview
