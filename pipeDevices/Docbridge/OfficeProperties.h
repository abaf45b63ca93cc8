// Document properties as the two outside readers give them, without the engine: the
// lines exiftool prints for the office print format, and the twelve-line UTF-16LE
// properties file of the oo2pdf converter. Both give (key, value) pairs in the order they
// are stored; a key given twice keeps its later value where they are stored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docbridge {

using Properties = std::vector<std::pair<std::wstring, std::wstring>>;

// exiftool's print format: forty tags, one a line ("-" for a missing one with -f).
extern const wchar_t* const kExiftoolPrintFormat;

// The dictionary entries of exiftool's output lines (UTF-8; at most forty are looked at):
// the text keys, "Statistics" ("Name=value" entries joined by blanks, when any), "Frames"
// (from the heading pairs or the page count), and "Format" "RGB-24" last.
Properties ParseExiftoolLines(const std::vector<std::string>& lines);

// The keys of the properties file's twelve lines, in order.
extern const wchar_t* const kPropertiesFileKeys[12];

// The properties file's bytes: a byte-order mark, then up to twelve lines of UTF-16LE
// ended by line feeds (a line of 1,023 characters or more is cut there and its rest read
// as the next line). A line holding only its line feed stores nothing; a line the file
// ends inside is not stored and *shortAt (when given) is the number of lines read before
// it, else -1.
Properties ParsePropertiesFile(std::string_view bytes, int* shortAt = nullptr);

// The same file written from values for the twelve keys (missing ones empty).
std::string WritePropertiesFile(const Properties& values);

} // namespace docbridge
