/*
 * Decides whether a mount's host list lets a URL's host, and the address it leads to, be used. The
 * list is lowercased and stripped of brackets and leading dots once, and queries get the same case
 * and bracket treatment, so plain comparison suffices. Ordinary hosts match by name or parent
 * domain, whereas local ones must be listed literally. Names and addresses are checked separately,
 * since an ordinary name can lead to a local address.
 */
#include "pipeDevices/Farshare/HostList.h"

#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cwctype>

namespace farshare {

namespace {

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring Trimmed(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos)
        return {};
    return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// "[::1]" and "::1" alike.
std::wstring Unbracketed(const std::wstring& host)
{
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

// "*; .Example.com;;[::1]" sets m_any and stores "example.com" and "::1". An empty text stores
// nothing, yet still counts as configured.
HostList::HostList(const std::wstring& text) : m_configured(true)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring entry = Lower(Trimmed(text.substr(start, end - start)));
        while (!entry.empty() && entry.front() == L'.')
            entry.erase(0, 1);
        if (entry == L"*")
            m_any = true;
        else if (!entry.empty())
            m_entries.push_back(Unbracketed(entry));
        start = end + 1;
    }
}

bool HostList::IsLocalAddress(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        const uint32_t value = ntohl(v4.s_addr);
        return (value >> 24) == 127 || (value >> 16) == 0xa9fe || value == 0;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        if (std::equal(v6.s6_addr, v6.s6_addr + 16, loopback.s6_addr))
            return true;
        // The mask keeps two bits of the second byte, so fe80 to febf match, the link-local range.
        if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80)
            return true;
        // IPv4-mapped addresses carry the IPv4 rules.
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, v6.s6_addr))
            return v6.s6_addr[12] == 127 || (v6.s6_addr[12] == 169 && v6.s6_addr[13] == 254);
        return std::all_of(v6.s6_addr, v6.s6_addr + 16, [](uint8_t b) { return b == 0; });
    }
    return false;
}

bool HostList::IsLocalName(const std::wstring& host)
{
    const std::wstring lower = Lower(Unbracketed(host));
    // Longer than 10 means something stands before ".localhost".
    if (lower == L"localhost" || (lower.size() > 10 && lower.compare(lower.size() - 10, 10, L".localhost") == 0))
        return true;
    return IsLocalAddress(oxsdk::ToUtf8(lower));
}

bool HostList::namesLiterally(const std::wstring& lowerHost) const
{
    for (const std::wstring& entry : m_entries)
        if (entry == lowerHost)
            return true;
    return false;
}

bool HostList::allowsName(const std::wstring& host, bool anyHost) const
{
    const std::wstring lower = Lower(Unbracketed(host));
    if (lower.empty())
        return false;
    // Neither "*" nor anyHost opens a local host; only its own entry does.
    if (IsLocalName(lower))
        return namesLiterally(lower);
    if (anyHost || m_any)
        return true;
    for (const std::wstring& entry : m_entries) {
        if (lower == entry)
            return true;
        // The dot before the match keeps whole labels: "example.com" admits "a.example.com" but
        // not "badexample.com".
        if (lower.size() > entry.size() && lower.compare(lower.size() - entry.size(), entry.size(), entry) == 0 &&
            lower[lower.size() - entry.size() - 1] == L'.')
            return true;
    }
    return false;
}

bool HostList::allowsAddress(const std::string& address, const std::wstring& host) const
{
    if (!IsLocalAddress(address))
        return true;
    const std::wstring lowerHost = Lower(Unbracketed(host));
    return namesLiterally(oxsdk::FromUtf8(address)) || (IsLocalName(lowerHost) && namesLiterally(lowerHost));
}

} // namespace farshare
