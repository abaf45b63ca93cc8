// Exif and IPTC of JPEG files: Exif is the TIFF structure of the first APP1 "Exif"
// segment before the scan; IPTC is resource 1028 of the image resources that APP13
// segments carry, joined in file order when a file splits them over several segments.
#pragma once

#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/glue/Stream.h"

#include <cstdint>
#include <vector>

namespace exif {

// The Exif payload (the bytes behind the six-byte identifier) from the stream's position;
// empty when the markers reach the scan or the end without one. An APP1 segment shorter
// than its identifier is skipped. Error 6 for a length field below 3, 4 for a segment cut
// short.
std::vector<uint8_t> FindJpegExifPayload(Util::Stream& stream);

// The loader reads (Exif and IPTC of "JPEG") over a host file, and the same over any
// stream at its start. A file without the block is 0 with *outDoc null; a file the JPEG
// library refuses (not a JPEG, no frame header) is 6 from the IPTC read.
int ReadJpegExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadJpegIptc(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadJpegExifStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadJpegIptcStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;

// The JPEG "XMP" loader's read: the packet of the file's XMP segments (several standard
// segments joined, the extension added); a file whose segments cannot be walked is scanned
// for a packet as any file is.
int ReadJpegXmp(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadJpegXmpStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;

} // namespace exif
