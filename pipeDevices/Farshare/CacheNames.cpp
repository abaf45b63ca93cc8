/*
 * Turns a cache key into the path its files are named by, and packs and parses the small tag
 * record of an entry. Naming runs one way: text to UTF-16LE bytes, to two zlib checksums, to
 * padded decimals. TagBytes and ReadTag are a pair and must change together; the offset ReadTag
 * reports lets a caller overwrite the time in place.
 */
#include "pipeDevices/Farshare/CacheNames.h"

#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <zlib.h>

namespace farshare {

namespace {

std::vector<uint8_t> Utf16LeBytes(const std::wstring& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    auto unit = [&](uint32_t value) {
        bytes.push_back(static_cast<uint8_t>(value & 0xff));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    };
    for (wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        // Above 0xffff a character becomes a surrogate pair: 0x1f600 gives 0xd83d, then 0xde00.
        if (code >= 0x10000 && code <= 0x10ffff) {
            unit(0xd800 + ((code - 0x10000) >> 10));
            unit(0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            unit(code & 0xffff);
        }
    }
    return bytes;
}

// The largest 32-bit value, 4294967295, has ten digits, so the width is fixed.
std::wstring TenDigits(unsigned long value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%010lu", value);
    return text;
}

} // namespace

std::wstring HashedName(const std::wstring& text, wchar_t separator)
{
    const std::vector<uint8_t> bytes = Utf16LeBytes(text);
    const auto length = static_cast<uInt>(bytes.size());
    const std::wstring c = TenDigits(crc32(0L, bytes.data(), length));
    const std::wstring a = TenDigits(adler32(1L, bytes.data(), length));
    // A CRC of 123456789 with '/' gives "/012/345/0123456789_", so entries spread over two folder
    // levels.
    return L"/" + c.substr(0, 3) + separator + c.substr(3, 3) + separator + c + L"_" + a + L"_0";
}

std::string TagBytes(const std::wstring& key, uint64_t checkTime, const std::wstring& validator)
{
    std::string bytes = "1 " + oxsdk::ToUtf8(key) + "\n";
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<char>((checkTime >> (8 * i)) & 0xff));
    return bytes + oxsdk::ToUtf8(validator);
}

std::optional<TagContents> ReadTag(const std::string& bytes, size_t capacity)
{
    const size_t lineEnd = bytes.find('\n');
    if (lineEnd == std::string::npos || bytes.size() - lineEnd - 1 < 8)
        return std::nullopt;
    TagContents tag;
    tag.checkTimeOffset = lineEnd + 1;
    // Highest byte first, as the lowest is stored first; the cast stops bytes from 0x80 up from
    // sign-extending.
    for (int i = 7; i >= 0; --i)
        tag.checkTime = (tag.checkTime << 8) | static_cast<uint8_t>(bytes[tag.checkTimeOffset + i]);
    // The validator was written as UTF-8 and is read as UTF-8, so a hook's non-ASCII text
    // comes back as it went.
    std::string validator;
    for (size_t at = tag.checkTimeOffset + 8; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '\0' || c == '\n' || c == '\r')
            break;
        // One place is kept for a terminator: a capacity of 512 admits 511 UTF-8 bytes.
        if (validator.size() + 1 >= capacity)
            return std::nullopt;
        validator.push_back(c);
    }
    tag.validator = oxsdk::FromUtf8(validator);
    // Nor does a line break come back through a lax decoding (an overlong form).
    tag.validator.resize(std::min(tag.validator.size(), tag.validator.find_first_of(std::wstring(L"\r\n\0", 3))));
    return tag;
}

} // namespace farshare
