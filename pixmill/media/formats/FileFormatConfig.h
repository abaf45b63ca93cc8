// Narrowing and widening the registered file formats by a configuration text, applied
// once at pipe start-up, and the three text views of the format table: the engine
// information listing, the XML listing and the readable extensions.
//
// Configuration items, separated by commas: an optional sign ("+" enables, "-"
// disables; none means "+"), the format id (or "all"), and after an underscore the
// letters r and/or w selecting reading and writing (both without an underscore).
// "-Id_" with neither letter removes the format from the table.
#pragma once

#include <cstdint>
#include <string>

// The property holding the configuration, and the text that enables every format.
inline constexpr const wchar_t* kFileFormatConfigKey = L"local.FileFormatConfig";
inline constexpr const wchar_t* kFileFormatEnableAll = L"enableall";

// Clears the bits on the format with this id (every format for null or "all"), then
// sets NoRead / NoWrite again on a format that has no read / write functions. False
// only when a single id names no registered format.
bool FileFormatEnable(const wchar_t* id, uint16_t bits);
// Sets the bits; same selection and result.
bool FileFormatDisable(const wchar_t* id, uint16_t bits);

// Applies the items; an id that names no format is broadcast as the "osdk"/"effs"
// notification (data1 the name, data2 the sign and the letters, or "rw").
void ApplyFileFormatConfig(const wchar_t* config);
// What pipe start-up does with the configured text: "enableall" (any case) enables
// every format, an empty text changes nothing, anything else is applied as items.
void ApplyFileFormatStartupConfig(const wchar_t* config);
// Reads the configuration property (a missing value counts as "enableall") and
// applies it.
void ApplyConfiguredFileFormats();

// "\nActive FileFormat Systems\n" and " <id> (V<version>)\n" per format.
void ListActiveFileFormats(std::wstring& out);
// "<fileformats>" with name, version, extensions and modes per format.
void ListFileFormatsXml(std::wstring& out);
// The extension lists of the readable formats, joined with commas (replaces out).
void ListReadableExtensions(std::wstring& out);
