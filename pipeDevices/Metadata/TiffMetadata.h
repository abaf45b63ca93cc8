// The metadata of TIFF-structured files (TIFF, and camera raw files for IPTC): Exif is the
// file itself read as an Exif block; IPTC is IFD0's tag 33723, else resource 1028 of the
// image resources in tag 34377.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/glue/Stream.h"

namespace exif {

constexpr uint16_t kTagIptcNaa = 33723;
constexpr uint16_t kTagImageResources = 34377;

// The IPTC document of a TIFF stream, or null when the file carries no IPTC datasets.
// Error 7 for a file that is not TIFF, 4 for structures past its end.
XmlDocument* TiffIptcToXml(Util::Stream& stream);

} // namespace exif
