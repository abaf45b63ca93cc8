// The text of a profile's 'desc' tag, read from the tag's bytes alone (fuzzed). Every count
// is checked against the tag's size; a part that does not fit is passed over.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace huekeeper {

// A version 2 textDescriptionType: the Unicode text when its count is nonzero and below
// twice the ASCII count (a leading FF FE is little-endian, FE FF or none big-endian, the
// mark skipped), else the ASCII text, else empty. A version 4 multiLocalizedUnicodeType
// ('mluc'): its en-US record, else its first. A textType ('text'): its ASCII text.
// Texts end at their first null.
std::wstring DescriptionOfTag(std::span<const uint8_t> tag);

} // namespace huekeeper
