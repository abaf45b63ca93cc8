#include "pixmill/foundation/path/NativePath.h"

#include "pixmill/foundation/TextConvert.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kEscapeBase = 0xDC00; // an undecodable byte b becomes kEscapeBase + b

// Escaped bytes go back out as themselves. Any other lone surrogate keeps its own 3-byte
// form rather than becoming U+FFFD, so different lone surrogates name different files.
void AppendPathChar(std::string& out, uint32_t ch)
{
    if (ch >= kEscapeBase + 0x80 && ch <= kEscapeBase + 0xFF) {
        out += static_cast<char>(ch - kEscapeBase);
    } else if (ch >= 0xD800 && ch <= 0xDFFF) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        CuAppendUtf8(out, static_cast<char32_t>(ch));
    }
}

// Length of the valid UTF-8 sequence at text (with its code point), or 0.
size_t DecodeSequence(const unsigned char* text, uint32_t& ch)
{
    const unsigned char lead = text[0];
    size_t length;
    uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        ch = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        ch = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        ch = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        ch = (ch << 6) | (text[i] & 0x3F);
    }
    const bool surrogate = ch >= 0xD800 && ch <= 0xDFFF;
    return (ch < minimum || ch > 0x10FFFF || surrogate) ? 0 : length;
}

} // namespace

std::string CuNativePath(const wchar_t* path)
{
    std::string out;
    if (!path)
        return out;
    for (; *path; ++path)
        AppendPathChar(out, static_cast<uint32_t>(*path));
    return out;
}

std::wstring CuWidePath(const char* path)
{
    std::wstring out;
    if (!path)
        return out;
    const auto* text = reinterpret_cast<const unsigned char*>(path);
    while (*text) {
        if (*text < 0x80) {
            out += static_cast<wchar_t>(*text++);
            continue;
        }
        uint32_t ch = 0;
        const size_t length = DecodeSequence(text, ch);
        if (length == 0) {
            out += static_cast<wchar_t>(kEscapeBase + *text++);
            continue;
        }
        out += static_cast<wchar_t>(ch);
        text += length;
    }
    return out;
}
