// Exif of PNG files: the eXIf chunk, or else the first "Raw profile type exif" text chunk
// (tEXt, zTXt or iTXt) that other programs write: the profile's name, its byte count and
// its bytes as hexadecimal digits, the "Exif\0\0" identifier possibly in front.
#pragma once

#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/glue/Stream.h"

#include <cstdint>
#include <vector>

namespace exif {

// The Exif block (TIFF header first) of the PNG at the stream's position; empty when the
// file has none. Error 7 for a stream that is not PNG, 4 for an eXIf chunk cut short, 6 for
// a chunk or profile text that does not read, or a profile larger than a real Exif (4 MB).
std::vector<uint8_t> FindPngExifBlock(Util::Stream& stream);

// The "PNG" Exif loader's read over a host file, and the same over any stream at its start.
int ReadPngExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadPngExifStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;

} // namespace exif
