// The hosts a mount may reach (its "AllowedHosts" key): a ";" list of host names or
// domain suffixes matched without case at a dot boundary, "*" for any host. Loopback and
// link-local hosts and addresses (127/8, ::1, 169.254/16, fe80::/10, "localhost") are
// reached only when an entry names them literally, even under "*".
#pragma once

#include <string>
#include <vector>

namespace farshare {

class HostList {
public:
    // configured false: the key is absent (what that means is the caller's choice).
    HostList() = default;
    explicit HostList(const std::wstring& text);

    bool configured() const { return m_configured; }
    bool empty() const { return m_entries.empty() && !m_any; }
    // A host name (or literal address) of a URL; anyHost stands for an absent list.
    bool allowsName(const std::wstring& host, bool anyHost) const;
    // The numeric address a connection goes to, for the request's host.
    bool allowsAddress(const std::string& address, const std::wstring& host) const;

    static bool IsLocalName(const std::wstring& host);
    static bool IsLocalAddress(const std::string& address);

private:
    bool namesLiterally(const std::wstring& lowerHost) const;

    bool m_configured = false;
    bool m_any = false;
    std::vector<std::wstring> m_entries; // lower case, no leading dot
};

} // namespace farshare
