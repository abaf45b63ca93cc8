// XMP of SWF files: the text of the first Metadata tag (type 77) of the tag stream. A
// compressed file's zlib body is inflated as the walk reads it, 1 KB of input at a time,
// so nothing is written to disk and memory does not grow with the file.
#pragma once

#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/glue/Stream.h"

namespace exif {

// The read of the "SWF" "XMP" loader. 7 when the signature's second and third bytes are
// not "WS"; 6 for a header cut short, a tag stream that ends before an End or Metadata
// tag, a damaged zlib body or one that inflates past the length the header declares; a
// stream that reaches its End tag is 0 and *outDoc null.
int ReadSwfXmp(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadSwfXmpStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;

} // namespace exif
