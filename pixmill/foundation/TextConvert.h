// Conversions between wide text (std::wstring, one wchar_t per code point) and the byte
// forms it meets at the edges.
//
// Two UTF-8 forms exist:
// - standard UTF-8 (the Cu*Utf8* helpers below): what file names, XML parsing, regular
//   expressions and C library calls get. A character beyond U+FFFF is one 4-byte
//   sequence; output is always valid UTF-8 (a lone surrogate or a value beyond U+10FFFF
//   in the wide text is written as U+FFFD).
// - the per-unit form (CuUnitUtf8*): every UTF-16 code unit coded on its own as 1 to 3
//   bytes, so a surrogate pair takes 6 bytes. Peers read counted texts on the wire and in
//   blobs in this form.
// Decoding accepts both: a 4-byte sequence, and a pair of 3-byte surrogate sequences,
// give one character. A lone surrogate decodes to that unit unchanged, so wide <-> UTF-16
// round trips are lossless. Overlong forms decode as they stand. Structurally broken
// input (a bad lead byte, a wrong or missing continuation byte, a value beyond U+10FFFF)
// is invalid; the result is then the empty text or -1 as each function says, and no
// byte past the terminator or the given length is ever read.
#pragma once

#include "pixmill/foundation/MallocHolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// --- standard UTF-8, NUL-terminated forms --------------------------------------------

// A new NUL-terminated UTF-8 copy; a null text gives an empty text. At most 2147483647
// characters are read. Null holder only when memory runs out.
MallocHolder<char> CuWideToUtf8Alloc(const wchar_t* text);

// The 16-bit value of one per-unit sequence of length 1 to 3, or 0xFFFF when the
// continuation bytes are not 10xxxxxx, a 1-byte sequence has its top bit set, or the
// length is anything else.
uint16_t CuUtf8DecodeChar(const unsigned char* bytes, int length);

// The number of wide characters the text decodes to, stopping at the first NUL byte;
// -1 when it is invalid; 0 for a null text.
int64_t CuUtf8Length(const char* utf8);

// Decodes up to capacity characters into destination, stopping after storing a NUL.
// Invalid text makes destination the empty text (when capacity > 0); a null text gives
// the empty text. When all capacity characters were stored the caller terminates.
void CuUtf8ToWide(wchar_t* destination, const char* utf8, size_t capacity);

// A malloc'ed, terminated wide copy; invalid or null text gives a malloc'ed empty text.
// Null holder only when memory runs out.
MallocHolder<wchar_t> CuUtf8ToWideAlloc(const char* utf8);

// Replaces the string's content by the decoded text and returns its characters.
// byteLength 0 means up to the terminating NUL; otherwise decoding stops at a NUL byte
// or when the length is used up. An invalid sequence, or one that the length cuts,
// empties the string.
wchar_t* CuAssignUtf8(std::wstring& target, const char* utf8, size_t byteLength);

// --- standard UTF-8, counted C++ forms ---------------------------------------------------

std::string CuWideToUtf8String(std::wstring_view text);
// Writes wide text to a console stream (standard output or error) in UTF-8, without
// fixing the stream's orientation.
void CuWriteConsole(std::FILE* stream, std::wstring_view text);
// Appends one character in standard UTF-8; a surrogate or a value beyond U+10FFFF is
// written as U+FFFD.
void CuAppendUtf8(std::string& out, char32_t value);
// False (and out empty) when bytes are invalid. Embedded NUL bytes are characters here.
bool CuUtf8TryToWide(std::string_view bytes, std::wstring& out);
// The decoded text, or the empty text when bytes are invalid.
std::wstring CuUtf8ToWideString(std::string_view bytes);

// --- UTF-16 ------------------------------------------------------------------------------

// Characters beyond U+FFFF become surrogate pairs; a lone surrogate stays as it is; a
// value beyond U+10FFFF becomes U+FFFD.
std::u16string CuWideToUtf16(std::wstring_view text);
// Surrogate pairs become one character; a lone surrogate stays as it is.
std::wstring CuUtf16ToWide(std::u16string_view units);

// UTF-16 in bytes, little-endian unless bigEndian. An odd trailing byte is ignored.
std::string CuUtf16ToBytes(std::u16string_view units, bool bigEndian = false);
std::u16string CuUtf16FromBytes(const void* bytes, size_t byteCount, bool bigEndian = false);

// The number of UTF-16 code units the wide text takes (lengths counted at byte edges).
size_t CuUtf16Length(std::wstring_view text);

// Compares two wide texts as their UTF-16 code units, unsigned, a prefix first (the order
// UTF-16 peers see; it differs from code-point order above U+FFFF). foldAscii compares
// A-Z as a-z, independent of the process locale. Answers <0, 0 or >0.
int CuUtf16Compare(std::wstring_view a, std::wstring_view b, bool foldAscii = false);

// --- per-unit UTF-8 ----------------------------------------------------------------------

// Codes one unit as 1 to 3 bytes into out; answers the byte count.
int CuUnitUtf8EncodeUnit(char16_t unit, char out[3]);
std::string CuUtf16ToUnitUtf8(std::u16string_view units);
std::string CuWideToUnitUtf8(std::wstring_view text);
// Decodes per-unit (or standard) UTF-8 into UTF-16 units; a 4-byte sequence gives a
// surrogate pair. False when bytes are invalid; out then holds the units decoded before
// the fault.
bool CuUnitUtf8ToUtf16(std::string_view bytes, std::u16string& out);
