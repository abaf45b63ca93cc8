// The writing side of the layered-document format: header, image resources (resolution,
// colour profile, IPTC, Exif and XMP), the layer section when the object has layers worth
// keeping, and the merged image, all PackBits-coded at 8 bits a channel.
#pragma once

#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_PipeContext.h"

namespace layerdeck {

int PsdWrite(PipeContext* context, PiffHandle* file);

} // namespace layerdeck
