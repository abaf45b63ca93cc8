// Wide text and the UTF-8 bytes native paths, program arguments and outside programs'
// output use on this platform. Bad input never throws: a malformed UTF-8 sequence reads
// as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace oxsdk {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view bytes);

} // namespace oxsdk
