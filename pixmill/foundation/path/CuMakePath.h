// Path texts: the specifier test and the normaliser every native and virtual path
// passes through.
#pragma once

#include <string>

// Both '/' and '\\' separate path segments, in native and virtual paths alike.
inline bool CuIsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Just past the colon when text starts with a specifier (a letter or '_', then letters,
// digits or '_', then ':'), else null.
const wchar_t* CuSkipSpecifier(const wchar_t* text);

// A clean path text with one separator: runs of '/' and '\\' collapse, single-dot
// segments vanish, double-dot segments remove the segment before them. A text without
// leading separator or specifier gets the current folder (makeAbsolute) or a separator
// in front. Raises Util::BaseException "Illegal path: %ls" for a path that climbs above
// its root or holds a segment of three or more dots. A null text gives "".
std::wstring CuMakePath(const wchar_t* text, bool makeAbsolute, wchar_t separator);
inline std::wstring CuMakePath(const std::wstring& text, bool makeAbsolute, wchar_t separator)
{
    return CuMakePath(text.c_str(), makeAbsolute, separator);
}
