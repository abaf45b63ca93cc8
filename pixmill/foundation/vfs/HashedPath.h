// Short, evenly spread file names for arbitrary texts (request URLs, virtual paths):
// "/aaa/bbb/A_B_0", where A is the CRC-32 and B the Adler-32 of the text's UTF-16
// little-endian bytes, each written with a fixed number of digits in the given radix.
#pragma once

#include <cstdint>
#include <string>

// Radices 10 to 41 are supported (digits "0-9a-z" then "-$&%#").
constexpr int32_t kHashedPathMinRadix = 10;
constexpr int32_t kHashedPathMaxRadix = 41;

// Replaces text by its hashed name. Throws Util::BaseException for a radix outside
// the supported range.
void CuHashedPath(std::wstring& text, int32_t radix);
