// Wide text as standard UTF-8, for what plug-ins send to outside services (signed texts,
// URLs): a character beyond U+FFFF is one 4-byte sequence.
#pragma once

#include <string>
#include <string_view>

namespace oxsdk {

// A surrogate pair coded one unit at a time becomes its one character; a lone surrogate or a
// value beyond U+10FFFF becomes U+FFFD, so the result is always valid UTF-8.
std::string Utf8FromWide(std::wstring_view text);

} // namespace oxsdk
