// Wide text and the UTF-8 bytes native paths, program arguments and outside programs'
// output use on this platform. Bad input never throws: a malformed UTF-8 sequence reads
// as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace oxsdk {

// Standard UTF-8: a surrogate pair coded one unit at a time becomes its one character; a
// lone surrogate or a value beyond U+10FFFF becomes U+FFFD, so the result is always valid.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view bytes);

} // namespace oxsdk
