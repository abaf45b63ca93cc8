/*
 * Converts Exif values between bytes and text in both directions. Integer parsing is layered:
 * AfterSign takes the sign, Magnitude reads the digits in 64 bits, and the two At functions bring
 * the result into 32 bits and report where they stopped, so that ParseRational can go on after the
 * slash. The public parsers add the demand that nothing is left over. The text decoders don't fail
 * but fall back: ASCII to one character per byte, UTF-16 to U+FFFD.
 */
#include "pipeDevices/Metadata/ExifText.h"

#include "pipeDevices/Metadata/ExifTags.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>

#include <locale.h>

namespace exif {

namespace {

// Copies instead of casting the pointer, since a value inside a block need not be aligned for T.
// The caller must have sizeof(T) bytes there.
template <class T>
T Load(const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// "%f": six decimals with a full stop, whatever the process locale says.
std::wstring FixedSix(double value)
{
    // Large enough for any double: the biggest has 309 digits before the full stop, and a sign,
    // the stop and six decimals bring it to 317.
    char text[400];
    // to_chars writes no terminator, so the string is built up to result.ptr. 1.5 becomes
    // "1.500000".
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::wstring(text, result.ptr);
}

locale_t CLocale()
{
    // Created on first use and kept for the life of the process, so it is not freed.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// The digits after an optional sign: C takes white space only before the sign.
const wchar_t* AfterSign(const wchar_t* at, bool& negative)
{
    while (std::iswspace(static_cast<wint_t>(*at)))
        ++at;
    // The sign is only noted here; the callers apply it after checking the range.
    negative = *at == L'-';
    if (*at == L'-' || *at == L'+')
        ++at;
    return at;
}

// The magnitude of a base-0 number, saturated at the largest 64-bit value; the end of the
// digits in *end (at `at` when there are none).
bool Magnitude(const wchar_t* at, unsigned long long& magnitude, const wchar_t** end)
{
    // wcstoull would itself accept white space and a sign, so without this test "--5" and "- 5"
    // would pass as numbers.
    if (*at == L'-' || *at == L'+' || std::iswspace(static_cast<wint_t>(*at)))
        return false;
    wchar_t* stop = nullptr;
    // wcstoull sets errno on overflow but doesn't clear it on success, so an old ERANGE would
    // spoil a good value.
    errno = 0;
    magnitude = std::wcstoull(at, &stop, 0);
    if (errno == ERANGE)
        magnitude = std::numeric_limits<unsigned long long>::max();
    *end = stop;
    // No digits leaves stop at the start. For "0x" the 0 counts as a number and the end stays at
    // the x, which the callers then refuse.
    return stop != at;
}

bool ParseUnsignedAt(const wchar_t* text, uint32_t& value, const wchar_t** end)
{
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!Magnitude(AfterSign(text, negative), magnitude, end))
        return false;
    // Checked before the sign, so a magnitude that is too large gives 4294967295 either way.
    // Within range a minus wraps: "-1" also gives 4294967295.
    if (magnitude > std::numeric_limits<uint32_t>::max())
        value = std::numeric_limits<uint32_t>::max();
    else
        value = negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
    return true;
}

bool ParseSignedAt(const wchar_t* text, int32_t& value, const wchar_t** end)
{
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!Magnitude(AfterSign(text, negative), magnitude, end))
        return false;
    // The limit is compared before negating, because 2147483648 doesn't fit an int32_t.
    // "-2147483648" and anything below give the minimum, and "3000000000" gives 2147483647.
    if (negative)
        value = magnitude >= 0x80000000ull ? std::numeric_limits<int32_t>::min() : -int32_t(magnitude);
    else
        value = magnitude > 0x7FFFFFFFull ? std::numeric_limits<int32_t>::max() : int32_t(magnitude);
    return true;
}

// "1/200" gives 1 and 200, "5" gives 5 and 0. On failure the outputs may already have been
// changed.
template <class T, class Parse>
bool ParseRational(const std::wstring& text, T& numerator, T& denominator, Parse parse)
{
    const wchar_t* end = nullptr;
    if (!parse(text.c_str(), numerator, &end))
        return false;
    denominator = 0;
    if (*end == 0)
        return true;
    // Refuses "1.5", and also "1 /200", since white space is taken only in front of a number.
    if (*end != L'/')
        return false;
    // The second number goes through the same parser, so it may have its own sign and leading
    // space; "1/" fails for want of digits.
    const wchar_t* second = end + 1;
    return parse(second, denominator, &end) && *end == 0;
}

// One element per character, which relies on a wchar_t of 32 bits for characters past U+FFFF.
void AppendCharacter(std::wstring& out, char32_t c) { out.push_back(static_cast<wchar_t>(c)); }

// Standard UTF-8 of one to four bytes; false for anything else (and for U+FFFF, which
// marks bytes that were never text).
bool DecodeUtf8(const uint8_t* bytes, size_t size, std::wstring& out)
{
    for (size_t i = 0; i < size;) {
        const uint8_t lead = bytes[i];
        // Leads 0x80 to 0xC1 get 0: they are continuation bytes or could only start an overlong
        // pair.
        size_t length = lead < 0x80                   ? 1
                        : lead >= 0xC2 && lead < 0xE0 ? 2
                        : lead >= 0xE0 && lead < 0xF0 ? 3
                        : lead >= 0xF0 && lead < 0xF5 ? 4
                                                      : 0;
        // A sequence cut off by the end of the value is refused before its missing bytes are read.
        if (length == 0 || i + length > size)
            return false;
        // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
        // bytes. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
        if (overlong || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) || c == 0xFFFF)
            return false;
        // A later failure leaves these characters in out, so the caller must discard them.
        AppendCharacter(out, c);
        i += length;
    }
    return true;
}

} // namespace

// Reads as many bytes as the type's size, without a check. Rationals are not reduced: 10 over 20
// stays "10/20".
std::wstring FormatTiffValue(uint16_t type, const uint8_t* component)
{
    switch (type) {
    case kTiffByte:
    case kTiffUndefined:
        return std::to_wstring(unsigned(component[0]));
    case kTiffSByte:
        return std::to_wstring(int(int8_t(component[0])));
    case kTiffShort:
        return std::to_wstring(Load<uint16_t>(component));
    case kTiffSShort:
        return std::to_wstring(Load<int16_t>(component));
    case kTiffLong:
        return std::to_wstring(Load<uint32_t>(component));
    case kTiffSLong:
        return std::to_wstring(Load<int32_t>(component));
    case kTiffRational:
        return std::to_wstring(Load<uint32_t>(component)) + L'/' + std::to_wstring(Load<uint32_t>(component + 4));
    case kTiffSRational:
        return std::to_wstring(Load<int32_t>(component)) + L'/' + std::to_wstring(Load<int32_t>(component + 4));
    case kTiffFloat:
        return FixedSix(double(Load<float>(component)));
    case kTiffDouble:
        return FixedSix(Load<double>(component));
    default:
        return {};
    }
}

std::wstring DecodeAsciiValue(const uint8_t* bytes, size_t size)
{
    // Skipped for an empty value, whose pointer may be null.
    const void* zero = size > 0 ? std::memchr(bytes, 0, size) : nullptr;
    if (zero)
        size = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
    std::wstring text;
    if (DecodeUtf8(bytes, size, text))
        return text;
    // One bad sequence turns the whole value to Latin-1, and assign drops what DecodeUtf8 had
    // added. A lone E9 becomes U+00E9.
    text.assign(size, L'\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<wchar_t>(bytes[i]);
    return text;
}

bool ParseUnsigned32(const std::wstring& text, uint32_t& value)
{
    const wchar_t* end = nullptr;
    // Trailing white space fails, unlike leading.
    return ParseUnsignedAt(text.c_str(), value, &end) && *end == 0;
}

bool ParseSigned32(const std::wstring& text, int32_t& value)
{
    const wchar_t* end = nullptr;
    return ParseSignedAt(text.c_str(), value, &end) && *end == 0;
}

bool ParseUnsignedRational(const std::wstring& text, uint32_t& numerator, uint32_t& denominator)
{
    return ParseRational(text, numerator, denominator, ParseUnsignedAt);
}

bool ParseSignedRational(const std::wstring& text, int32_t& numerator, int32_t& denominator)
{
    return ParseRational(text, numerator, denominator, ParseSignedAt);
}

bool ParseDouble(const std::wstring& text, double& value)
{
    const wchar_t* start = text.c_str();
    wchar_t* end = nullptr;
    // The fixed locale keeps the full stop as decimal sign, so "1,5" fails everywhere. Overflow is
    // not an error: "1e999" gives infinity.
    value = wcstod_l(start, &end, CLocale());
    return end != start && *end == 0;
}

std::wstring DecodeUtf16(const uint8_t* bytes, size_t size, bool bigEndian)
{
    std::wstring text;
    // An odd last byte is ignored.
    const size_t units = size / 2;
    auto unit = [&](size_t i) -> char32_t {
        return bigEndian ? (bytes[2 * i] << 8) | bytes[2 * i + 1] : bytes[2 * i] | (bytes[2 * i + 1] << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u == 0)
            break;
        // The bound comes first, so a high surrogate in last place doesn't read past the end. D83D
        // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            AppendCharacter(text, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else {
            AppendCharacter(text, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
    }
    return text;
}

std::vector<uint8_t> EncodeUtf16(const std::wstring& text, bool bigEndian)
{
    std::vector<uint8_t> bytes;
    // Only a first guess: a character past U+FFFF takes four bytes.
    bytes.reserve(text.size() * 2);
    auto put = [&](uint32_t u) {
        bytes.push_back(uint8_t(bigEndian ? u >> 8 : u));
        bytes.push_back(uint8_t(bigEndian ? u : u >> 8));
    };
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            // The reverse of DecodeUtf16: 0x1F600 less 0x10000 is 0xF600, whose upper part 0x3D
            // gives D83D and lower ten bits 0x200 give DE00.
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return bytes;
}

} // namespace exif
