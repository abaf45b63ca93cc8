/*
 * Splits the service's address into host and port and escapes texts for use in JSON strings. The
 * address is split at the first colon, and a text without one keeps the default port.
 */
#include "pipeDevices/Dreamloom/ServiceAddress.h"

#include <cstdio>
#include <cwchar>

namespace dreamloom {

ServiceAddress ParseServiceAddress(const std::wstring& text)
{
    ServiceAddress address;
    const size_t colon = text.find(L':');
    if (colon == std::wstring::npos) {
        address.host = text;
        return address;
    }
    address.host = text.substr(0, colon);
    long port = 0;
    // The test against 100000 comes before the next digit is added, so port stays below 1000000
    // and cannot overflow; "host:80a" gives 80.
    for (size_t i = colon + 1; i < text.size() && text[i] >= L'0' && text[i] <= L'9' && port < 100000; ++i)
        port = port * 10 + (text[i] - L'0');
    address.port = static_cast<int>(port);
    return address;
}

std::wstring JsonEscape(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'"':
            out += L"\\\"";
            break;
        case L'\\':
            out += L"\\\\";
            break;
        case L'\n':
            out += L"\\n";
            break;
        case L'\r':
            out += L"\\r";
            break;
        case L'\t':
            out += L"\\t";
            break;
        case L'\b':
            out += L"\\b";
            break;
        case L'\f':
            out += L"\\f";
            break;
        default:
            if (static_cast<uint32_t>(c) < 0x20) {
                wchar_t escaped[8];
                std::swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace dreamloom
