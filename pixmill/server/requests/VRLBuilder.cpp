/*
 * Collects named values and writes them out as one URL text. Values that are set pass through
 * Store, which refuses bad names and NULs at once, while the script text is checked and encoded
 * only when GetUrl runs. The parameters sit in a sorted map, so the URL lists them in name order
 * whatever the order of the calls, and setting a name again replaces its value.
 */
#include "pixmill/server/requests/VRLBuilder.h"

#include "pixmill/foundation/BaseException.h"

#include <cwchar>

namespace {

bool IsControl(wchar_t c) { return c < 0x20 || c == 0x7F; }

bool NeedsEscape(wchar_t c)
{
    return IsControl(c) || c == L'%' || c == L'&' || c == L'=' || c == L'?' || c == L'+' || c == L'#';
}

void RefuseNul(std::wstring_view text)
{
    if (text.find(L'\0') != std::wstring_view::npos)
        throw Util::BaseException(L"A request URL cannot hold a NUL character");
}

void CheckName(std::wstring_view name)
{
    RefuseNul(name);
    bool bad = name.empty();
    for (wchar_t c : name)
        bad = bad || IsControl(c) || c == L'=' || c == L'&' || c == L'?' || c == L'#';
    if (bad)
        throw Util::BaseException(L"Illegal request URL parameter name: %ls", std::wstring(name).c_str());
}

} // namespace

std::wstring EncodeUrlValue(std::wstring_view text)
{
    RefuseNul(text);
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (!NeedsEscape(c)) {
            out.push_back(c);
            continue;
        }
        // Escaped characters are all below 0x80, so the percent sign, two hex digits and the
        // terminator fill the four places exactly: '&' becomes "%26".
        wchar_t escape[4];
        std::swprintf(escape, 4, L"%%%02X", static_cast<unsigned>(c));
        out += escape;
    }
    return out;
}

VRLBuilder::VRLBuilder() { Store(L"f", L"main", false); }

void VRLBuilder::Store(std::wstring_view name, std::wstring_view value, bool raw)
{
    CheckName(name);
    RefuseNul(value);
    m_parameters.insert_or_assign(std::wstring(name), Value{std::wstring(value), raw});
}

void VRLBuilder::SetFunction(const wchar_t* value) { SetParam(L"f", value); }

void VRLBuilder::SetParam(std::wstring_view name, const wchar_t* value)
{
    if (!value) {
        // Removal skips CheckName: a name it refuses was never stored, so there is nothing to
        // erase.
        m_parameters.erase(std::wstring(name));
        return;
    }
    Store(name, value, false);
}

void VRLBuilder::SetParam(std::wstring_view name, std::wstring_view value) { Store(name, value, false); }

void VRLBuilder::SetRawParam(std::wstring_view name, std::wstring_view value) { Store(name, value, true); }

std::wstring VRLBuilder::GetUrl() const
{
    std::wstring url;
    // A root with or without its leading slash gives the same start: script "a/b" with the default
    // root begins "/rhost/a/b?f=main".
    if (root.empty() || root.front() != L'/')
        url += L'/';
    url += root;
    url += L'/';
    url += EncodeUrlValue(script);
    bool first = true;
    for (const auto& [name, value] : m_parameters) {
        url += first ? L'?' : L'&';
        first = false;
        url += name;
        url += L'=';
        url += value.raw ? value.text : EncodeUrlValue(value.text);
    }
    return url;
}
