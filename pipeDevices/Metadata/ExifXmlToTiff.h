// An Exif XML document's text written as a TIFF structure from offset 0 of the output:
// header, IFD0, the Exif directory and the GPS directory (in that order whatever the
// document's order), plus the tags derived from the image being saved.
#pragma once

#include "pipeDevices/Metadata/TiffDirWriter.h"
#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_MetadataLoader.h"

namespace exif {

struct ExifTagInfo;

// info may be null: big-endian output and no derived tags.
void ExifXmlToTiff(const wchar_t* xml, const ExifImageInfo* info, Util::Stream& output);
// The document's current tag element as one entry of the row.
void WriteExifElement(XmlDocument* doc, const ExifTagInfo& row, TiffDirWriter& writer);

} // namespace exif
