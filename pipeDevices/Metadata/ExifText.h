// The text forms of Exif values: numbers as the document shows them and parses them back
// (the same in every process locale, 32-bit as the values are), ASCII values that may be
// UTF-8 or Latin-1, and the UTF-16 of the comment tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exif {

// One component of a value in host order, by its TIFF type ("%u", "%d", "%u/%u",
// "%d/%d", "%f"); empty for types without a text form.
std::wstring FormatTiffValue(uint16_t type, const uint8_t* component);

// The bytes up to the first zero byte: UTF-8 when they are valid UTF-8 (sequences of one
// to four bytes), else each byte the character of the same code.
std::wstring DecodeAsciiValue(const uint8_t* bytes, size_t size);

// Base 0 (0x hexadecimal, leading 0 octal), leading white space and a sign as C accepts
// them; the whole text must be used. Out of range saturates as a 32-bit C long does;
// unsigned reading of a negative number wraps as strtoul does.
bool ParseUnsigned32(const std::wstring& text, uint32_t& value);
bool ParseSigned32(const std::wstring& text, int32_t& value);
// "numerator/denominator"; without a slash the denominator is 0.
bool ParseUnsignedRational(const std::wstring& text, uint32_t& numerator, uint32_t& denominator);
bool ParseSignedRational(const std::wstring& text, int32_t& numerator, int32_t& denominator);
bool ParseDouble(const std::wstring& text, double& value);

// UTF-16 units from bytes (pairs in the given order), up to the first zero unit; pairs of
// surrogates become one character, a lone surrogate U+FFFD.
std::wstring DecodeUtf16(const uint8_t* bytes, size_t size, bool bigEndian);
// The text as UTF-16 units (characters past U+FFFF as surrogate pairs), no terminator.
std::vector<uint8_t> EncodeUtf16(const std::wstring& text, bool bigEndian);

} // namespace exif
