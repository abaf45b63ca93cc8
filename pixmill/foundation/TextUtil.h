// Small operations on wide text: bounded copies, trimming and splitting at a regular
// expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A malloc'ed copy of at most n characters (n 0 = all); a null text gives an empty text;
// null when memory runs out.
wchar_t* CuWcsDupN(const wchar_t* text, size_t n);

// The text without leading white space and, when trimRight, without trailing white space
// (white space as iswspace classifies it). A null text gives an empty text.
std::wstring CuTrim(const wchar_t* text, bool trimRight);

// Splits text at every match of the regular expression pattern and appends the pieces to
// list: the piece before each match, then the rest (possibly empty). Splitting stops at
// the first empty match that ends where the current piece starts. A match that cuts a
// character in its UTF-8 form cuts after that character. Returns the number of strings
// now in list, or -1 when the pattern fails (pieces already appended stay).
int64_t CuRegexSplit(const std::wstring& text, const std::wstring& pattern,
                     std::vector<std::wstring>& list);
