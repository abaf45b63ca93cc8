// printf-style formatting into standard strings (C library conventions: %ls for a wide
// text argument in both wide and narrow formats).
#pragma once

#include <cstdarg>
#include <string>

// Replace the string's content; answer the length, or -1 when the format fails (the
// string is then unchanged). Results of any length are kept whole.
int WStringFormat(std::wstring& target, const wchar_t* format, ...);
int WStringFormatV(std::wstring& target, const wchar_t* format, va_list args);

// The formatted text itself; the empty text when the format fails.
std::wstring WStringFormatted(const wchar_t* format, ...);

// Append to the string; answer the length of the appended text, or -1.
int WStringAppendFormat(std::wstring& target, const wchar_t* format, ...);
int WStringAppendFormatV(std::wstring& target, const wchar_t* format, va_list args);

// Narrow counterpart of WStringFormatV.
int StringFormatV(std::string& target, const char* format, va_list args);
int StringFormat(std::string& target, const char* format, ...);
