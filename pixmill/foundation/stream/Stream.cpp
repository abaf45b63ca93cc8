#include "pixmill/foundation/stream/Stream.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"

#include <cwchar>

namespace Util {

namespace {

constexpr int kEnd = -1;

int ReadOneByte(Stream& stream)
{
    uint8_t byte;
    return stream.Read(&byte, 1) == 1 ? byte : kEnd;
}

// kEnd when the stream ends before the lead byte or inside a sequence (a cut text);
// 0xFFFF for a bad sequence.
int ReadUnit(Stream& stream)
{
    int lead = ReadOneByte(stream);
    if (lead == kEnd)
        return kEnd;
    if (lead < 0x80)
        return lead;
    int length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    if (length == 0)
        return 0xFFFF;
    // Continuation bytes are read one at a time: a bad one ends the sequence there.
    unsigned char bytes[3] = {static_cast<unsigned char>(lead)};
    for (int i = 1; i < length; ++i) {
        int next = ReadOneByte(stream);
        if (next == kEnd)
            return kEnd;
        if ((next & 0xC0) != 0x80)
            return 0xFFFF;
        bytes[i] = static_cast<unsigned char>(next);
    }
    return CuUtf8DecodeChar(bytes, length);
}

} // namespace

void Stream::WriteString(const wchar_t* text, size_t count)
{
    if (!text)
        count = 0;
    else if (count == 0)
        count = wcslen(text);
    std::u16string units = CuWideToUtf16(std::wstring_view(text ? text : L"", count));

    // One write for the whole text: the bytes are those of writing unit by unit.
    std::string bytes(8, '\0');
    uint64_t wireCount = units.size();
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(wireCount >> (8 * i));
    bytes += CuUtf16ToUnitUtf8(units);
    Write(bytes.data(), bytes.size());
}

uint16_t Stream::ReadUtf8Char()
{
    int unit = ReadUnit(*this);
    return unit == kEnd ? 0xFFFF : static_cast<uint16_t>(unit);
}

std::wstring Stream::ReadString()
{
    uint8_t countBytes[8];
    size_t got = 0;
    while (got < sizeof countBytes) {
        size_t n = Read(countBytes + got, sizeof countBytes - got);
        if (n == 0)
            throw BaseException(L"Counted text ended in its count.");
        got += n;
    }
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i)
        count = (count << 8) | countBytes[i];

    // The count comes from outside: grow as units arrive, never reserve it up front.
    std::u16string units;
    for (uint64_t i = 0; i < count; ++i) {
        int unit = ReadUnit(*this);
        if (unit == kEnd)
            throw BaseException(L"Counted text ended after %llu of %llu characters.",
                                static_cast<unsigned long long>(i), static_cast<unsigned long long>(count));
        units.push_back(static_cast<char16_t>(unit));
    }
    return CuUtf16ToWide(units);
}

} // namespace Util
