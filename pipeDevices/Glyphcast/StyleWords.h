// The words of a font style text ("bold italic", "light underline") and their values.
#pragma once

#include <optional>
#include <string>

namespace glyphcast {

// Values 0 and up are font weights; the others mark a flag.
constexpr int kStyleItalic = -1;
constexpr int kStyleUnderline = -2;
constexpr int kStyleStrikeout = -3;
constexpr int kStylePlain = -4;

// The value of a style word, compared without regard to case; none for an unknown word.
// The table is made once, on first use, by whichever thread comes first.
std::optional<int> StyleWordValue(const std::wstring& word);

} // namespace glyphcast
