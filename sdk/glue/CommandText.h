// Texts put into a pipe command line between double quotes (load name="%ls"): a
// backslash and a double quote are escaped, so a file name can close no quote and add
// no parameter.
#pragma once

#include <string>
#include <string_view>

namespace oxsdk {

inline std::wstring EscapeCommandText(std::wstring_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"')
            out += L'\\';
        out += c;
    }
    return out;
}

} // namespace oxsdk
