/*
 * Decodes the reply to wide text, splits it at the bars and checks host and path before storing
 * anything. The target is written only on success, so after kErrBadIndirectReply the caller still
 * holds its old values.
 */
#include "Installers/Fetchwell/IndirectReply.h"

#include "sdk/glue/TextCoding.h"

#include <vector>

namespace fetchwell {

namespace {

// UTF-16LE units as wide text; a pair of surrogates becomes one character, an odd last
// byte is dropped.
std::wstring FromUtf16Le(const uint8_t* bytes, size_t length)
{
    std::wstring text;
    for (size_t at = 0; at + 1 < length; at += 2) {
        const char32_t unit = static_cast<char32_t>(bytes[at] | (bytes[at + 1] << 8));
        // A zero unit ends the text, so padding after it is ignored.
        if (unit == 0)
            break;
        text.push_back(static_cast<wchar_t>(unit));
    }
    return oxsdk::FromUtf8(oxsdk::ToUtf8(text));
}

bool HostIsPlain(const std::wstring& host)
{
    return !host.empty() && host.find_first_of(L"/ \t\r\n\\") == std::wstring::npos;
}

} // namespace

int ParseIndirectReply(const uint8_t* bytes, size_t length, IndirectTarget& target)
{
    const std::wstring text = FromUtf16Le(bytes, std::min(length, kMaxIndirectReply));
    // Starting with one empty segment makes n bars give n + 1 segments. "a|b|c|d" yields title a,
    // host c and path d; b is ignored.
    std::vector<std::wstring> segments(1);
    for (const wchar_t c : text) {
        if (c == L'|')
            segments.emplace_back();
        else
            segments.back().push_back(c);
    }
    if (segments.size() < 3)
        return kErrBadIndirectReply;
    const std::wstring& host = segments[segments.size() - 2];
    const std::wstring& path = segments.back();
    if (!HostIsPlain(host) || path.empty() || path[0] != L'/' || path.find_first_of(L"\r\n") != std::wstring::npos)
        return kErrBadIndirectReply;
    target.title = oxsdk::ToUtf8(segments.front());
    target.host = oxsdk::ToUtf8(host);
    target.path = oxsdk::ToUtf8(path);
    return 0;
}

} // namespace fetchwell
