// The text forms of a remote file's URL, without the host: the clean-up that removes the
// system's own query keys, the bare URL, the authority (credentials, host, port, path)
// and percent-decoding. The record (RemoteFile.h) calls these; they throw
// farshare::PipeException with the device's codes.
#pragma once

#include <optional>
#include <string>

namespace farshare {

// After the clean-up: the URL without "_vl_hashkey" and "_vl_locking", the hash key
// (empty when absent), the locking choice the URL makes (none: the setting decides) and
// the extension of the URL's path with its dot (empty when none).
struct CleanedUrl {
    std::wstring url;
    std::wstring hashKey;
    std::optional<bool> locking;
    std::wstring extension;
};
CleanedUrl CleanUrl(const std::wstring& url);

// Everything after the scheme, its colon and one or two slashes, without a last
// component that begins with "." and holds no further "." or "/"; empty when the URL has
// none of the schemes https, http, ftp, pftp.
std::wstring BareUrl(const std::wstring& url);

struct Authority {
    std::wstring user, password; // from the URL; empty when it carries none
    bool urlCredentials = false;
    std::wstring host;
    int port = -1; // -1 when the URL names none
    std::wstring path;
};
// Code 7 "Malformed URL" when the bare URL is no authority and path; the path is
// unescaped for FTP and kept as written for HTTP. A port above 65535 is malformed too.
Authority ParseAuthority(const std::wstring& bare, bool ftp);

// Percent-decoding to single characters 0 to 255; code 7 "Malformed URL (illegal octet
// encoding)" for a "%" without two hexadecimal digits.
std::wstring UrlUnescape(const std::wstring& text);

// "user:password" split at its only colon; false unless both sides are non-empty and
// neither holds ":" (the password may not hold "@" either in a URL, but may here).
bool SplitUserAndPassword(const std::wstring& text, std::wstring& user, std::wstring& password);

// Whether a text holds CR, LF or NUL (refused in anything that reaches a request line).
bool HasLineBreak(const std::wstring& text);

// The URL for logs: "user:********@" in place of the credentials.
std::wstring MaskCredentials(const std::wstring& url);

// A relative Location resolved against the URL it came from (absolute, scheme-relative,
// host-relative and path-relative forms; the query of the base is dropped).
std::wstring ResolveLocation(const std::wstring& base, const std::wstring& location);

// The next URL of a redirect from current: the location resolved against it. Code 7 for
// an empty location or one with a line break, code 1 for a target that is not http or
// https and for a hop from https to http.
std::wstring RedirectTarget(const std::wstring& current, const std::wstring& location);

} // namespace farshare
