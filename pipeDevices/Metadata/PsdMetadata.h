// The metadata of layered documents (PSD and PSB): Exif is image resource 1058 and IPTC
// resource 1028 of the image-resources section behind the header and the colour-mode data.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/glue/Stream.h"

namespace exif {

// The document of the first non-empty resource the visitor takes (OnExifResource or
// OnIptcResource), or null when there is none. Error 7 for a file that is not a layered
// document, 4 for a header, section or block that runs past the file.
XmlDocument* PsdResourceToXml(Util::Stream& stream, bool exif);

} // namespace exif
