// The metadata of layered documents (PSD and PSB): Exif is image resource 1058 and IPTC
// resource 1028 of the image-resources section behind the header and the colour-mode data.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_MetadataSuite.h"
#include "sdk/glue/Stream.h"

namespace exif {

// The document of the first non-empty resource the visitor takes (OnExifResource or
// OnIptcResource), or null when there is none. Error 7 for a file that is not a layered
// document, 4 for a header, section or block that runs past the file.
XmlDocument* PsdResourceToXml(Util::Stream& stream, bool exif);

// Copies input to output with a new image-resources section (BuildImageResources with the
// Exif, IPTC and XMP entries); everything else is copied byte for byte in blocks of at most
// 1 MiB. Error 7 for an input that is not a layered document, 4 for one cut short, 5 for a
// failed write.
void RewritePsd(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries);

// The rest of input from its position, in blocks of at most 1 MiB; a failed write is 5.
void CopyRemainder(Util::Stream& input, Util::Stream& output);

} // namespace exif
