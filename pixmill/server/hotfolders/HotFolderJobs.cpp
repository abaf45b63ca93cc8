/*
 * Prepares text for job URLs and tests file names against a list of extensions. Encoding goes unit
 * by unit through UTF-16, so the result is plain ASCII whatever the input.
 */
#include "pixmill/server/hotfolders/HotFolderJobs.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/server/hotfolders/OutputNaming.h"

#include <cwctype>

namespace {

bool Encoded(char16_t unit)
{
    return unit <= 0x20 || unit == 0x22 || unit == 0x23 || unit == 0x25 || unit == 0x26 || unit == 0x2B ||
           unit == 0x2F || unit == 0x39 || (unit >= 0x3A && unit <= 0x40) || (unit >= 0x5B && unit <= 0x5E) ||
           unit == 0x60 || (unit >= 0x7B && unit <= 0x7F);
}

void AppendByte(std::wstring& out, unsigned byte)
{
    // The high four bits come first: 0x20 gives "%20".
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    out += L'%';
    out += kHex[(byte >> 4) & 0xF];
    out += kHex[byte & 0xF];
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

} // namespace

std::wstring PercentEncode(std::wstring_view text)
{
    std::wstring out;
    // "a b" becomes "a%20b", and U+00E9, two bytes in UTF-8, becomes "%C3%A9".
    for (char16_t unit : CuWideToUtf16(text)) {
        if (unit < 0x80) {
            if (Encoded(unit))
                AppendByte(out, unit);
            else
                out += static_cast<wchar_t>(unit);
            continue;
        }
        // Three bytes hold the UTF-8 form of any single 16-bit unit.
        char bytes[3];
        const int count = CuUnitUtf8EncodeUnit(unit, bytes);
        for (int i = 0; i < count; ++i)
            AppendByte(out, static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

bool IsIgnoredExtension(const std::wstring& file, const std::vector<std::wstring>& extensions)
{
    // Items are compared whole, so they must have the form ExtensionOf returns; an empty list
    // matches nothing.
    const std::wstring extension = ExtensionOf(LastPathComponent(file));
    for (const std::wstring& item : extensions) {
        if (EqualNoCase(extension, item))
            return true;
    }
    return false;
}
