// Small operations on wide text: bounded copies, trimming, splitting at a regular
// expression, ASCII case folding and C number reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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
int64_t CuRegexSplit(const std::wstring& text, const std::wstring& pattern, std::vector<std::wstring>& list);

// The text with every character the table names replaced by its text; other characters
// stay (escaping for a wire form, a markup, ...).
struct CuCharReplacement {
    wchar_t from;
    const wchar_t* to;
};
std::wstring CuReplaceChars(std::wstring_view text, std::initializer_list<CuCharReplacement> table);

// A-Z to a-z; every other character stays, whatever the locale says about it.
inline wchar_t CuFoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Compares two names with A-Z folded: negative, 0 or positive as strcmp; null reads as
// the empty text.
int CuCompareNoCase(const wchar_t* a, const wchar_t* b);
// The order CuCompareNoCase gives, for maps and sets of names (wide strings or C texts).
struct CuNoCaseLess {
    using is_transparent = void;
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return CuCompareNoCase(a.c_str(), b.c_str()) < 0;
    }
    bool operator()(const std::wstring& a, const wchar_t* b) const { return CuCompareNoCase(a.c_str(), b) < 0; }
    bool operator()(const wchar_t* a, const std::wstring& b) const { return CuCompareNoCase(a, b.c_str()) < 0; }
    bool operator()(const wchar_t* a, const wchar_t* b) const { return CuCompareNoCase(a, b) < 0; }
};

// The leading integer of the text as C reads a long (white space, sign, automatic base),
// saturated at the 32-bit range as a 32-bit long is; 0 when there is none or text is null.
int32_t CuTextToLong32(const wchar_t* text);
