/*
 * Turns a text into a file name by running CRC-32 and Adler-32 over the same bytes, writing both
 * at one fixed width and cutting the two folder names from the first six CRC digits.
 */
#include "pixmill/foundation/vfs/HashedPath.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"

#include <algorithm>
#include <zlib.h>

namespace {

constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz-$&%#";

// The number of digits 2^32 - 1 needs in the radix.
int32_t DigitsFor(int32_t radix)
{
    // Radix 41 gives 6 digits and radix 10 gives 10, so the six digits needed for the folder names
    // are there in every supported radix.
    int32_t width = 0;
    for (uint64_t rest = UINT32_MAX; rest; rest /= static_cast<uint64_t>(radix))
        ++width;
    return width;
}

std::wstring Digits(uint32_t value, int32_t radix, int32_t width)
{
    // Starts as all zeros and is filled from the right: 83 in radix 41 at width 6 gives 000021.
    std::wstring out(static_cast<size_t>(width), L'0');
    for (int32_t at = width - 1; at >= 0 && value; --at) {
        out[static_cast<size_t>(at)] = kDigits[value % static_cast<uint32_t>(radix)];
        value /= static_cast<uint32_t>(radix);
    }
    return out;
}

} // namespace

void CuHashedPath(std::wstring& text, int32_t radix)
{
    if (radix < kHashedPathMinRadix || radix > kHashedPathMaxRadix)
        throw Util::BaseException(L"Hashed path radix %d is not supported", radix);
    std::string bytes = CuUtf16ToBytes(CuWideToUtf16(text), false);
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    // zlib takes lengths as uInt; a text that long is hashed in pieces.
    uLong crc = crc32(0L, Z_NULL, 0);
    // Adler-32 starts at 1, not 0, so an empty text hashes to 0 and 1.
    uLong adler = adler32(0L, Z_NULL, 0);
    for (size_t done = 0; done < bytes.size();) {
        auto piece = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
        crc = crc32(crc, data + done, piece);
        adler = adler32(adler, data + done, piece);
        done += piece;
    }
    int32_t width = DigitsFor(radix);
    std::wstring a = Digits(static_cast<uint32_t>(crc), radix, width);
    std::wstring b = Digits(static_cast<uint32_t>(adler), radix, width);
    text = L"/" + a.substr(0, 3) + L"/" + a.substr(3, 3) + L"/" + a + L"_" + b + L"_0";
}
