/*
 * Takes URLs apart by scanning wide strings, keeping no state between calls. One route strips two
 * "_vl_" parameters from a URL and derives a file extension from its path. Another drops the
 * scheme in BareUrl, a form that ParseAuthority can split into credentials, host, port and path.
 * Redirect locations are first resolved against the current URL, then checked by scheme. Bad input
 * gives an empty or false result in the scanning helpers and BareUrl, but a PipeException in
 * ParseAuthority, UrlUnescape and RedirectTarget. Schemes are compared case-sensitively.
 */
#include "pipeDevices/Farshare/UrlForms.h"

#include "pipeDevices/Farshare/FarshareErrors.h"

#include <cwctype>

namespace farshare {

namespace {

// The bound of 128 keeps the result to ASCII, since iswalnum alone may accept further letters
// depending on the locale.
bool IsWordChar(wchar_t c) { return (c < 128 && std::iswalnum(c)) || c == L'_'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
// What the patterns' "." never matches.
bool IsLineTerminator(wchar_t c) { return c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029; }

// A text too short for the prefix compares unequal, but "at" must not exceed text.size(), or
// compare throws std::out_of_range.
bool StartsWith(const std::wstring& text, size_t at, const wchar_t* prefix)
{
    return text.compare(at, std::wcslen(prefix), prefix) == 0;
}

// The length of "http://", "https://" or "ftp://" at the start, else 0.
size_t CleanScheme(const std::wstring& url)
{
    for (const wchar_t* scheme : {L"https://", L"http://", L"ftp://"})
        if (StartsWith(url, 0, scheme))
            return std::wcslen(scheme);
    return 0;
}

// The path part of a clean-up match: after a host of word labels joined by single dots
// and an optional ":digits", up to the first "?"; none without a host.
std::optional<std::wstring> PathGroup(const std::wstring& url)
{
    size_t at = CleanScheme(url);
    if (at == 0)
        return std::nullopt;
    auto label = [&](size_t from) {
        size_t end = from;
        while (end < url.size() && (IsWordChar(url[end]) || url[end] == L'-'))
            ++end;
        return end;
    };
    size_t end = label(at);
    // No label starts with "[", so "end" still equals "at" here and the bracketed host is skipped
    // as a whole.
    if (at < url.size() && url[at] == L'[') {
        end = url.find(L']', at);
        if (end == std::wstring::npos)
            return std::nullopt;
        ++end;
    } else if (end == at) {
        return std::nullopt;
    }
    while (end < url.size() && url[end] == L'.') {
        const size_t next = label(end + 1);
        // A dot without a label after it ends the host and stays in the returned path.
        if (next == end + 1)
            break;
        end = next;
    }
    if (end < url.size() && url[end] == L':' && end + 1 < url.size() && IsDigit(url[end + 1])) {
        ++end;
        while (end < url.size() && IsDigit(url[end]))
            ++end;
    }
    const size_t query = url.find(L'?', end);
    return url.substr(end, query == std::wstring::npos ? std::wstring::npos : query - end);
}

// Extensions name cache files: printable ASCII without the characters no file name may
// hold, no "%" or blank, at most 32 characters.
std::wstring ExtensionOf(const std::wstring& path)
{
    // The last dot may belong to a directory: "/v1.2/readme" gives ".2/readme", which the "/" in
    // the forbidden set then rejects.
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos)
        return {};
    std::wstring candidate = path.substr(dot);
    if (candidate.size() > 32)
        return {};
    // Testing for control characters first also keeps a null character away from wcschr, which
    // would match it against the terminator of the set.
    for (wchar_t c : candidate)
        if (c <= L' ' || c >= 127 || std::wcschr(L"?/\\:*\"<>|%", c))
            return {};
    return candidate;
}

// Cuts the last "?key=value" or "&key=value" (value non-empty) out of the URL, keeping
// the separator of what follows; the value, or none.
std::optional<std::wstring> CutKey(std::wstring& url, const wchar_t* key)
{
    const std::wstring needle = std::wstring(key) + L"=";
    // Scans backwards so that the last occurrence wins; an earlier duplicate stays in the URL. The
    // decrement inside the condition lets index 0 be visited without the unsigned counter
    // wrapping.
    for (size_t at = url.size(); at-- > 0;) {
        if ((url[at] != L'?' && url[at] != L'&') || !StartsWith(url, at + 1, needle.c_str()))
            continue;
        const size_t valueStart = at + 1 + needle.size();
        size_t valueEnd = valueStart;
        while (valueEnd < url.size() && url[valueEnd] != L'&' && !IsLineTerminator(url[valueEnd]))
            ++valueEnd;
        // A value that is empty or cut short by a line terminator does not count, and the search
        // goes on towards the start.
        if (valueEnd == valueStart || (valueEnd < url.size() && url[valueEnd] != L'&'))
            continue;
        std::wstring value = url.substr(valueStart, valueEnd - valueStart);
        std::wstring rest;
        // The separator in front of the key replaces the one behind the value: cutting k from
        // "a?k=1&x=2" leaves "a?x=2", so the query still opens with "?".
        if (valueEnd < url.size())
            rest = url[at] + url.substr(valueEnd + 1);
        url = url.substr(0, at) + rest;
        return value;
    }
    return std::nullopt;
}

// Case does not matter. An unknown word gives no choice at all, which differs from an explicit
// false.
std::optional<bool> LockingChoice(const std::wstring& value)
{
    std::wstring lower;
    for (wchar_t c : value)
        lower.push_back(static_cast<wchar_t>(std::towlower(c)));
    if (lower == L"1" || lower == L"true" || lower == L"yes" || lower == L"on")
        return true;
    if (lower == L"0" || lower == L"false" || lower == L"no" || lower == L"off")
        return false;
    return std::nullopt;
}

int HexValue(wchar_t c)
{
    if (IsDigit(c))
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Host, port and path after the credentials (if any); false when they do not match.
bool ParseHostAndPath(const std::wstring& text, size_t at, Authority& out)
{
    size_t end = at;
    std::wstring host;
    if (at < text.size() && text[at] == L'[') {
        // An IPv6 literal: the host is what the brackets hold.
        end = text.find(L']', at);
        if (end == std::wstring::npos || end == at + 1)
            return false;
        host = text.substr(at + 1, end - at - 1);
        if (host.find_first_not_of(L"0123456789abcdefABCDEF:.") != std::wstring::npos)
            return false;
        ++end;
    } else {
        while (end < text.size() && text[end] != L'/' && text[end] != L':')
            ++end;
        if (end == at)
            return false;
        host = text.substr(at, end - at);
    }
    // Stays -1 when the text names no port, which keeps that case apart from an explicit port 0.
    int port = -1;
    if (end < text.size() && text[end] == L':') {
        size_t digits = end + 1;
        long value = 0;
        while (digits < text.size() && IsDigit(text[digits])) {
            value = value * 10 + (text[digits] - L'0');
            // Checked after each digit, so a long run of digits is refused before "value" could
            // overflow.
            if (value > 65535)
                return false;
            ++digits;
        }
        if (digits == end + 1)
            return false;
        port = static_cast<int>(value);
        end = digits;
    }
    std::wstring path;
    if (end < text.size()) {
        if (text[end] != L'/')
            return false;
        // The slash after the host is dropped, so "host/a/b" gives the path "a/b", and both "host"
        // and "host/" give an empty one.
        path = text.substr(end + 1);
        for (wchar_t c : path)
            if (IsLineTerminator(c))
                return false;
    }
    out.host = std::move(host);
    out.port = port;
    out.path = std::move(path);
    return true;
}

} // namespace

CleanedUrl CleanUrl(const std::wstring& url)
{
    CleanedUrl out;
    out.url = url;
    if (std::optional<std::wstring> path = PathGroup(url))
        out.extension = ExtensionOf(*path);
    if (url.find(L"_vl_") == std::wstring::npos)
        return out;
    // CutKey edits the copy in out.url, so the second call works on a URL that has already lost
    // the first parameter.
    if (std::optional<std::wstring> key = CutKey(out.url, L"_vl_hashkey"))
        out.hashKey = *key;
    // The parameter is removed even when LockingChoice does not recognise its value; locking then
    // has no value.
    if (std::optional<std::wstring> locking = CutKey(out.url, L"_vl_locking"))
        out.locking = LockingChoice(*locking);
    return out;
}

std::wstring BareUrl(const std::wstring& url)
{
    size_t at = 0;
    for (const wchar_t* scheme : {L"https:", L"http:", L"ftp:", L"pftp:"}) {
        if (StartsWith(url, 0, scheme)) {
            at = std::wcslen(scheme);
            break;
        }
    }
    if (at == 0 || at >= url.size() || url[at] != L'/')
        return {};
    // One slash after the scheme is accepted as well as two; a third would remain at the front of
    // the result.
    at += (at + 1 < url.size() && url[at + 1] == L'/') ? 2 : 1;
    std::wstring rest = url.substr(at);
    for (wchar_t c : rest)
        if (IsLineTerminator(c))
            return {};
    const size_t slash = rest.rfind(L'/');
    // A last component "/.name" (one dot, at its start) is not part of the file's name.
    if (slash != std::wstring::npos && slash + 2 < rest.size() && rest[slash + 1] == L'.' &&
        rest.find(L'.', slash + 2) == std::wstring::npos)
        rest.erase(slash);
    return rest;
}

Authority ParseAuthority(const std::wstring& bare, bool ftp)
{
    Authority out;
    bool matched = false;
    // user ":" password "@", each without ":" or "@"
    const size_t colon = bare.find_first_of(L":@");
    if (colon != std::wstring::npos && colon > 0 && bare[colon] == L':') {
        const size_t at = bare.find_first_of(L":@", colon + 1);
        // When the rest after "@" is no valid host, the text is read again without credentials:
        // "host:21/a@" ends up as host "host", port 21 and path "a@".
        if (at != std::wstring::npos && at > colon + 1 && bare[at] == L'@' && ParseHostAndPath(bare, at + 1, out)) {
            // Unescaping comes after the split, so an encoded delimiter is plain data:
            // "a%3Ab:p%40q@h" gives user "a:b" and password "p@q".
            out.user = UrlUnescape(bare.substr(0, colon));
            out.password = UrlUnescape(bare.substr(colon + 1, at - colon - 1));
            out.urlCredentials = true;
            matched = true;
        }
    }
    if (!matched && !ParseHostAndPath(bare, 0, out))
        throw PipeException(kMalformedUrl, L"Malformed URL");
    out.host = UrlUnescape(out.host);
    // For other schemes the path keeps its escapes as written.
    if (ftp)
        out.path = UrlUnescape(out.path);
    return out;
}

// Each "%XX" becomes one character from 0 to 255, "%41" giving 4 * 16 + 1 = 65, "A"; multi-byte
// sequences are not combined, and "+" is left alone. A cut-off or non-hex escape throws.
std::wstring UrlUnescape(const std::wstring& text)
{
    if (text.find(L'%') == std::wstring::npos)
        return text;
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            out.push_back(text[i]);
            continue;
        }
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw PipeException(kMalformedUrl, L"Malformed URL (illegal octet encoding)");
        out.push_back(static_cast<wchar_t>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Needs exactly one colon with text on both sides; "a:b:c", ":b" and "a:" all fail and leave the
// two output strings untouched.
bool SplitUserAndPassword(const std::wstring& text, std::wstring& user, std::wstring& password)
{
    const size_t colon = text.find(L':');
    if (colon == 0 || colon == std::wstring::npos || colon + 1 >= text.size() ||
        text.find(L':', colon + 1) != std::wstring::npos)
        return false;
    user = text.substr(0, colon);
    password = text.substr(colon + 1);
    return true;
}

bool HasLineBreak(const std::wstring& text)
{
    // The explicit length 3 is needed to include the null character, at which the literal would
    // otherwise end.
    return text.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos;
}

std::wstring MaskCredentials(const std::wstring& url)
{
    const size_t scheme = url.find(L':');
    if (scheme == std::wstring::npos)
        return url;
    size_t start = scheme + 1;
    while (start < url.size() && url[start] == L'/')
        ++start;
    const size_t end = url.find(L'/', start);
    // Searching back from the first slash after the host part ignores an "@" later in the path.
    const size_t at = url.rfind(L'@', end == std::wstring::npos ? std::wstring::npos : end);
    if (at == std::wstring::npos || at < start)
        return url;
    const size_t colon = url.find(L':', start);
    const size_t userEnd = colon != std::wstring::npos && colon < at ? colon : at;
    return url.substr(0, userEnd) + L":********" + url.substr(at);
}

std::wstring ResolveLocation(const std::wstring& base, const std::wstring& location)
{
    const size_t colon = location.find(L':');
    const size_t firstSlash = location.find(L'/');
    // A colon counts as the end of a scheme only ahead of the first slash, so "/a:b" is still
    // relative.
    if (colon != std::wstring::npos && colon > 0 && (firstSlash == std::wstring::npos || colon < firstSlash))
        return location; // has a scheme
    const size_t schemeEnd = base.find(L"://");
    if (schemeEnd == std::wstring::npos)
        return location;
    // Must come before the test for a single slash, which would match too and wrongly keep the old
    // host. Only the scheme and its colon are taken from the base.
    if (StartsWith(location, 0, L"//"))
        return base.substr(0, schemeEnd + 1) + location;
    const size_t hostEnd = base.find(L'/', schemeEnd + 3);
    const std::wstring origin = base.substr(0, hostEnd);
    if (!location.empty() && location[0] == L'/')
        return origin + location;
    std::wstring path = hostEnd == std::wstring::npos ? L"/" : base.substr(hostEnd);
    path = path.substr(0, path.find_first_of(L"?#"));
    if (!location.empty() && location[0] == L'?')
        return origin + path + location;
    return origin + path.substr(0, path.rfind(L'/') + 1) + location;
}

std::wstring RedirectTarget(const std::wstring& current, const std::wstring& location)
{
    // Resolving first gives a relative location the scheme of the current URL, so the checks below
    // see the address that would be requested.
    const std::wstring target = ResolveLocation(current, location);
    if (location.empty() || HasLineBreak(target))
        throw PipeException(kMalformedUrl, L"Farshare: Redirect without a usable location");
    const bool toHttps = StartsWith(target, 0, L"https://");
    if (!toHttps && !StartsWith(target, 0, L"http://"))
        throw PipeException(kHttpLoadFailed, L"Farshare: Redirect to a location that is not HTTP");
    // Going from http to https is allowed; only the step down is refused.
    if (StartsWith(current, 0, L"https:") && !toHttps)
        throw PipeException(kHttpLoadFailed, L"Farshare: Redirect from https to http refused");
    return target;
}

} // namespace farshare
