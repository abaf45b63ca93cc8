// Base64 (RFC 4648, the standard alphabet with "=" padding) for plug-ins: signatures and keys
// of web services, images that come back inside JSON answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxsdk {

// The value of one alphabet character (0 to 63), or -1 for any other character: for
// decoders of texts with looser rules (white space, text that follows).
int Base64Value(wchar_t c);

// The bytes as padded Base64.
std::string Base64Encode(const void* bytes, size_t count);

// Strict decoding: groups of four alphabet characters, the last one padded with "=" or cut
// short (two or three characters); nothing else, not even line breaks. False for any other
// text; out is then empty.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);

} // namespace oxsdk
