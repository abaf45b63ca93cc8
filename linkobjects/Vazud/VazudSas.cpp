/*
 * Builds shared access signatures as text. BuildSas drives the steps: it fixes the expiry, puts
 * together the string to sign for the chosen kind, has Sign compute the HMAC under the decoded
 * key, and writes the query, with the blob's URL in front when there is a path. Permissions,
 * expiry, protocol and version stand both in the signed text and in the query and must agree, or
 * the service computes another signature. Escaping therefore touches the URL alone, never the
 * signed text. No state is kept between calls.
 */
#include "linkobjects/Vazud/VazudSas.h"

#include "linkobjects/Vazud/ConnectionString.h"
#include "sdk/crypto/Digest.h"
#include "sdk/glue/Base64.h"
#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <cstring>
#include <cwchar>
#include <vector>

namespace vazud {

namespace {

using oxsdk::ScriptFailure;

// The decoded key, wiped however the signing ends.
struct KeyBytes {
    std::vector<uint8_t> bytes;
    KeyBytes() = default;
    // Copying is ruled out so that the key bytes do not spread into a second object.
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { explicit_bzero(bytes.data(), bytes.size()); }
};

bool StartsWithSlash(std::wstring_view path) { return !path.empty() && path.front() == L'/'; }

// The signature's Base64 in a query: only "/", "=" and "+" are unsafe there.
std::wstring EncodeSignature(std::string_view base64)
{
    // An HMAC-SHA256 has 32 bytes, so its Base64 has 44 characters and ends in one "=", which
    // becomes a closing %3D.
    std::wstring out;
    for (char c : base64) {
        if (c == '/')
            out += L"%2F";
        else if (c == '=')
            out += L"%3D";
        else if (c == '+')
            out += L"%2B";
        else
            out += static_cast<wchar_t>(c);
    }
    return out;
}

// The blob path in the URL: the service signs the decoded path, so characters a URL cannot
// carry (blanks, "?", "#", "%", non-ASCII ...) are sent escaped as UTF-8; "/" and the
// unreserved characters stay as they are.
std::wstring EscapePath(std::wstring_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::wstring out;
    // The unsigned type keeps bytes above 127 positive, so c >> 4 stays a valid index into kHex.
    // The letter ü is C3 BC in UTF-8 and becomes %C3%BC.
    for (unsigned char c : oxsdk::ToUtf8(path)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-._~/", c)) {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(kHex[c >> 4]);
            out += static_cast<wchar_t>(kHex[c & 15]);
        }
    }
    return out;
}

// Turns 2013-05-24T01:00:00Z into 2013-05-24T01%3A00%3A00Z for the query; the string to sign keeps
// the plain colons.
std::wstring EscapeColons(std::wstring_view expiry)
{
    std::wstring out;
    for (wchar_t c : expiry)
        out += c == L':' ? std::wstring(L"%3A") : std::wstring(1, c);
    return out;
}

} // namespace

std::wstring EndPoint(const Account& account)
{
    return account.protocol + L"://" + account.name + L".blob." + account.suffix;
}

std::wstring ExpiryText(std::time_t now, int32_t seconds)
{
    // Negative seconds are accepted and give an expiry before now.
    const std::time_t when = now + seconds;
    std::tm utc{};
    if (!gmtime_r(&when, &utc))
        throw ScriptFailure(L"Vazud: the expiry time cannot be written");
    wchar_t text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 113 and 4 are written as 2013-05.
    std::swprintf(text, 64, L"%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::wstring AccountStringToSign(const Account& account, std::wstring_view permissions, std::wstring_view expiry)
{
    // account, permissions, services b, resource types o, start, expiry, IP range, protocol,
    // version
    std::wstring text = account.name + L"\n";
    // Start and IP range are not used, but their empty lines must stay: one follows the resource
    // type o, the other the expiry. Without them the later fields would move up and the signature
    // would not match.
    text.append(permissions).append(L"\nb\no\n\n").append(expiry).append(L"\n\n");
    text.append(account.protocol).append(L"\n").append(kSasVersion).append(L"\n");
    return text;
}

std::wstring ServiceStringToSign(const Account& account, std::wstring_view path, std::wstring_view permissions,
                                 std::wstring_view expiry)
{
    // Both "c/b" and "/c/b" give "/blob/acct/c/b" for the account acct. The path goes in
    // unescaped.
    std::wstring resource = L"/blob/" + account.name;
    if (!StartsWithSlash(path))
        resource += L'/';
    resource.append(path);
    // permissions, start, expiry, resource, identifier, IP range, protocol, version, then the
    // five response headers
    std::wstring text(permissions);
    text.append(L"\n\n").append(expiry).append(L"\n").append(resource).append(L"\n\n\n");
    // The first of the five line breaks ends the version and the other four separate five empty
    // headers. Nothing follows the last header, whereas the account form ends in a line break.
    text.append(account.protocol).append(L"\n").append(kSasVersion).append(L"\n\n\n\n\n");
    return text;
}

std::wstring Sign(const std::wstring& keyBase64, std::wstring_view stringToSign)
{
    KeyBytes key;
    // The code, -1 for a bad character or -2 for a key that is too long, goes into the message as
    // a number.
    const int decoded = DecodeAccountKey(keyBase64, key.bytes);
    if (decoded != 0)
        throw ScriptFailure(L"Failed to decode secret key string from base64, utilerr code %d.", decoded);
    oxsdk::Sha256Digest mac;
    const int failed = oxsdk::HmacSha256(key.bytes.data(), key.bytes.size(), oxsdk::ToUtf8(stringToSign), mac);
    if (failed != 0)
        throw ScriptFailure(L"HMAC encryption failed with error code %d", failed);
    const std::string base64 = oxsdk::Base64Encode(mac.data(), mac.size());
    return std::wstring(base64.begin(), base64.end());
}

std::wstring BuildSas(const Account& account, const std::wstring* path, int32_t seconds, std::wstring_view permissions,
                      SasKind kind, std::time_t now)
{
    // Computed once, so the signed text and the se parameter carry the same time.
    const std::wstring expiry = ExpiryText(now, seconds);
    const std::wstring blobPath = path ? *path : std::wstring();
    const std::wstring stringToSign = kind == SasKind::Service
                                          ? ServiceStringToSign(account, blobPath, permissions, expiry)
                                          : AccountStringToSign(account, permissions, expiry);
    const std::wstring signature = Sign(account.key, stringToSign);
    std::wstring out;
    if (path) {
        out = EndPoint(account);
        // Adds the slash by the same rule as ServiceStringToSign, so the URL names the blob that
        // was signed.
        if (!StartsWithSlash(*path))
            out += L'/';
        out += EscapePath(*path);
    }
    out.append(L"?sv=").append(kSasVersion);
    // The service form names its resource (a blob); the account form its services and types.
    out.append(kind == SasKind::Service ? L"&sr=b" : L"&ss=b&srt=o");
    // Permissions go in as they are; PermissionsArgument has already limited them to letters.
    out.append(L"&sp=").append(permissions);
    out.append(L"&se=").append(EscapeColons(expiry));
    out.append(L"&spr=").append(account.protocol);
    // Narrowing loses nothing here, because Base64 is plain ASCII.
    const std::string sig(signature.begin(), signature.end());
    out.append(L"&sig=").append(EncodeSignature(sig));
    return out;
}

} // namespace vazud
