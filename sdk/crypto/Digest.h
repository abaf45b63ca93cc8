// SHA-256, HMAC-SHA256 and MD5 for plug-ins, from OpenSSL's libcrypto: the signatures of web
// services that script extensions compute. The engine's own hashing lives inside
// libpixmill.so, which plug-ins do not link; this gives the same results. Nothing else of a
// plug-in includes OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxsdk {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

// 0, or libcrypto's error code (never 0) when it could not compute; out is then zeroed.
int Sha256(std::string_view data, Sha256Digest& out);
int HmacSha256(const void* key, size_t keyLength, std::string_view data, Sha256Digest& out);
// MD5 names content where a format asks for it (a JPEG's extended XMP); never for security.
int Md5(std::string_view data, Md5Digest& out);

// The bytes as lower-case hexadecimal.
std::string HexLower(const uint8_t* bytes, size_t count);
inline std::string HexLower(const Sha256Digest& digest) { return HexLower(digest.data(), digest.size()); }

} // namespace oxsdk
