/*
 * Turns the raw bytes of a description tag into a wide string. DescriptionOfTag reads the type
 * signature in the first four bytes and hands the tag to one of three readers, which decode
 * through Ascii or Utf16. Numbers are big-endian, and sizes are widened to 64 bits before they are
 * added, so a huge count cannot wrap past a bounds check. Nothing is kept between calls, and when
 * no part can be read the result is an empty string.
 */
#include "pipeDevices/Huekeeper/ProfileDescription.h"

#include "platform/icc/Icc.h"

namespace huekeeper {

namespace {

using icc::ReadBig16;
using icc::ReadBig32;

// Text that stops at its first null.
std::wstring UpToNull(std::wstring text)
{
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

std::wstring Ascii(const uint8_t* bytes, size_t count)
{
    std::wstring text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i)
        text += static_cast<wchar_t>(bytes[i]);
    return UpToNull(std::move(text));
}

// UTF-16 units, pairs of surrogates joined; a lone surrogate stays as it is.
std::wstring Utf16(const uint8_t* bytes, size_t units, bool littleEndian)
{
    auto unit = [&](size_t i) -> uint32_t {
        const uint8_t* p = bytes + 2 * i;
        return littleEndian ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]);
    };
    std::wstring text;
    text.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const uint32_t first = unit(i);
        if (first >= 0xD800 && first < 0xDC00 && i + 1 < units) {
            const uint32_t second = unit(i + 1);
            if (second >= 0xDC00 && second < 0xE000) {
                // A worked pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. One
                // wchar_t has to hold that, so it must be wider than 16 bits.
                text += static_cast<wchar_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                ++i;
                continue;
            }
        }
        text += static_cast<wchar_t>(first);
    }
    return UpToNull(std::move(text));
}

std::wstring TextDescription(std::span<const uint8_t> tag)
{
    const uint64_t size = tag.size();
    if (size < 12)
        return {};
    const uint64_t asciiCount = ReadBig32(tag.data() + 8);
    const bool asciiFits = 12 + asciiCount <= size;
    // After the ASCII text come 4 bytes that are passed over and the 4-byte Unicode count. With an
    // ASCII count of 5, the Unicode count sits at 21 and the units start at 25.
    if (asciiFits && 20 + asciiCount <= size) {
        const uint64_t unicodeCount = ReadBig32(tag.data() + 16 + asciiCount);
        const uint64_t start = 20 + asciiCount;
        if (unicodeCount != 0 && unicodeCount < 2 * asciiCount && start + 2 * unicodeCount <= size) {
            const uint8_t* units = tag.data() + start;
            size_t count = static_cast<size_t>(unicodeCount) - 1; // the last unit is its terminator
            bool littleEndian = false;
            if (count > 0 && ((units[0] == 0xFF && units[1] == 0xFE) || (units[0] == 0xFE && units[1] == 0xFF))) {
                littleEndian = units[0] == 0xFF;
                units += 2;
                --count;
            }
            return Utf16(units, count, littleEndian);
        }
    }
    if (asciiFits && asciiCount != 0)
        return Ascii(tag.data() + 12, static_cast<size_t>(asciiCount));
    return {};
}

std::wstring MultiLocalized(std::span<const uint8_t> tag)
{
    const uint64_t size = tag.size();
    if (size < 16)
        return {};
    const uint64_t records = ReadBig32(tag.data() + 8);
    const uint64_t recordSize = ReadBig32(tag.data() + 12);
    // A record needs 12 bytes: language and country, 2 each, then length and offset, 4 each. A
    // larger record size is accepted and used as the stride.
    if (recordSize < 12 || 16 + records * recordSize > size)
        return {};
    auto recordAt = [&](uint64_t i) { return tag.data() + 16 + i * recordSize; };
    uint64_t chosen = records;
    for (uint64_t i = 0; i < records && chosen == records; ++i) {
        const uint8_t* record = recordAt(i);
        if (ReadBig16(record) == ('e' << 8 | 'n') && ReadBig16(record + 2) == ('U' << 8 | 'S'))
            chosen = i;
    }
    if (records == 0)
        return {};
    if (chosen == records)
        chosen = 0;
    const uint64_t length = ReadBig32(recordAt(chosen) + 4);
    const uint64_t offset = ReadBig32(recordAt(chosen) + 8);
    // The offset counts from the start of the tag, not from the end of the records, and the length
    // is in bytes.
    if (offset + length > size)
        return {};
    return Utf16(tag.data() + offset, static_cast<size_t>(length / 2), false);
}

} // namespace

std::wstring DescriptionOfTag(std::span<const uint8_t> tag)
{
    if (tag.size() < 8)
        return {};
    switch (ReadBig32(tag.data())) {
    case icc::Signature("mluc"):
        return MultiLocalized(tag);
    case icc::Signature("text"):
        return Ascii(tag.data() + 8, tag.size() - 8);
    default:
        return TextDescription(tag);
    }
}

} // namespace huekeeper
