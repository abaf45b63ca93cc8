#include "linkobjects/AWS/S3Presigner.h"

#include "sdk/crypto/Digest.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <utility>
#include <vector>

namespace aws {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kService = "s3";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr const char* kMask = "********";

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerOrDigit(c) || (c >= 'A' && c <= 'Z'); }

std::string Timestamp(std::time_t now, const char* format)
{
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

oxsdk::Sha256Digest Mac(std::string_view key, std::string_view data)
{
    oxsdk::Sha256Digest mac;
    const int failed = oxsdk::HmacSha256(key.data(), key.size(), data, mac);
    if (failed != 0)
        throw SigningFailure{failed};
    return mac;
}

std::string_view View(const oxsdk::Sha256Digest& digest)
{
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The key chain of the scope: date, region, service, "aws4_request".
std::string Signature(const Credentials& credentials, const std::string& date, const std::string& region,
                      const std::string& stringToSign)
{
    std::string secret = std::string("AWS4") + credentials.secretAccessKey;
    oxsdk::Sha256Digest key = Mac(secret, date);
    explicit_bzero(secret.data(), secret.size());
    key = Mac(View(key), region);
    key = Mac(View(key), kService);
    key = Mac(View(key), "aws4_request");
    const std::string signature = oxsdk::HexLower(Mac(View(key), stringToSign));
    explicit_bzero(key.data(), key.size());
    return signature;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Names and values encoded, pairs in byte order of the encoded names.
std::string CanonicalQuery(Query query)
{
    for (auto& [name, value] : query) {
        name = UriEncode(name, false);
        value = UriEncode(value, false);
    }
    std::sort(query.begin(), query.end());
    std::string text;
    for (const auto& [name, value] : query) {
        if (!text.empty())
            text += '&';
        text += name + '=' + value;
    }
    return text;
}

} // namespace

bool IsBucketName(std::string_view bucket)
{
    if (bucket.empty() || bucket.size() > 255)
        return false;
    return std::all_of(bucket.begin(), bucket.end(), [](char c) { return IsAlnum(c) || std::strchr(".-_", c); });
}

bool IsRegionName(std::string_view region)
{
    if (region.empty() || region.size() > 63)
        return false;
    return std::all_of(region.begin(), region.end(), [](char c) { return IsLowerOrDigit(c) || c == '-'; });
}

bool IsVirtualHostBucket(std::string_view bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-')
        return false;
    return std::all_of(bucket.begin(), bucket.end(), [](char c) { return IsLowerOrDigit(c) || c == '-'; });
}

std::string EndpointHost(std::string_view region)
{
    if (region == "us-east-1")
        return "s3.amazonaws.com";
    return "s3." + std::string(region) + ".amazonaws.com";
}

std::string UriEncode(std::string_view text, bool keepSlash)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

PresignedUrl Presign(const PresignRequest& request, const Credentials& credentials)
{
    const std::string date = Timestamp(request.now, "%Y%m%d");
    const std::string amzDate = Timestamp(request.now, "%Y%m%dT%H%M%SZ");
    const std::string scope = date + "/" + request.region + "/" + kService + "/aws4_request";
    const std::string endpoint = EndpointHost(request.region);
    const bool virtualHost = IsVirtualHostBucket(request.bucket);
    const std::string host = virtualHost ? request.bucket + "." + endpoint : endpoint;
    // S3 takes the key's bytes as they are: no "." or ".." folding, "/" kept.
    std::string path = "/";
    if (!virtualHost)
        path += UriEncode(request.bucket, false) + "/";
    path += UriEncode(request.key, true);

    Query query = {
        {"X-Amz-Algorithm", kAlgorithm}, {"X-Amz-Credential", credentials.accessKeyId + "/" + scope},
        {"X-Amz-Date", amzDate},         {"X-Amz-Expires", std::to_string(request.seconds)},
        {"X-Amz-SignedHeaders", "host"},
    };
    if (!credentials.sessionToken.empty())
        query.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
    const char* method = request.method == HttpMethod::Put ? "PUT" : "GET";
    const std::string canonical = std::string(method) + "\n" + path + "\n" + CanonicalQuery(query) + "\nhost:" + host +
                                  "\n\nhost\n" + kUnsignedPayload;
    oxsdk::Sha256Digest hash;
    const int failed = oxsdk::Sha256(canonical, hash);
    if (failed != 0)
        throw SigningFailure{failed};

    PresignedUrl result;
    result.stringToSign = std::string(kAlgorithm) + "\n" + amzDate + "\n" + scope + "\n" + oxsdk::HexLower(hash);
    const std::string signature = Signature(credentials, date, request.region, result.stringToSign);
    result.url = "https://" + host + path + "?" + CanonicalQuery(query) + "&X-Amz-Signature=" + signature;
    result.loggedCanonicalRequest = canonical;
    if (!credentials.sessionToken.empty()) {
        const std::string token = "X-Amz-Security-Token=" + UriEncode(credentials.sessionToken, false);
        const size_t at = result.loggedCanonicalRequest.find(token);
        if (at != std::string::npos)
            result.loggedCanonicalRequest.replace(at, token.size(), std::string("X-Amz-Security-Token=") + kMask);
    }
    return result;
}

} // namespace aws
