// Exif of camera raw and HEIF files through exiftool: 62 tags printed one a line in its
// readable form, each turned back into the value form of the Exif document. Values pass a
// fixed output filter that escapes backslash, CR and LF, so a value holding a line break
// never shifts the lines; they are decoded here and XML-escaped into the document.
#pragma once

#include "sdk/OxSDK_MetadataLoader.h"

#include <string>
#include <vector>

namespace exif {

// exiftool's arguments after the program, up to the file: the quiet, missing-as-"-",
// ignore-minor-errors options, the filter and the print format.
std::vector<std::wstring> ExiftoolArguments();

// "%d/%d" of a decimal text: the denominator 1 without a ".", else scale when nonzero,
// else 10 to the number of digits after the "." (10 to 10000).
std::wstring DecimalToRational(const std::string& text, int scale);

// The document text from exiftool's output lines (UTF-8, the filter's escapes still in);
// missing lines count as "-". schemaPath names the schema in the root's attributes.
std::wstring ExiftoolLinesToXml(const std::vector<std::string>& lines, const std::wstring& schemaPath);

// The readByPath of the "Sensorgrain" and "HEIF" "Exif" loaders. 3 "Could not find
// exiftool executable" without the program; -1 "Metadata: exiftool did not finish within %d
// seconds" past local.Metadata.ExiftoolTimeout (60 by default).
int ReadExifWithExiftool(const wchar_t* nativePath, XmlDocument** outDoc, wchar_t** errorText) noexcept;

} // namespace exif
