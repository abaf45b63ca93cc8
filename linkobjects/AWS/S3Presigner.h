// Presigned Amazon S3 URLs: a query-string signature (AWS4-HMAC-SHA256, service "s3") made
// per call from the request and the credentials alone, with no state between calls.
#pragma once

#include "linkobjects/AWS/AwsProfile.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace aws {

enum class HttpMethod { Get, Put };

// Seconds a presigned URL may live: the service refuses others.
constexpr int32_t kMinExpirySeconds = 1;
constexpr int32_t kMaxExpirySeconds = 604800;

struct PresignRequest {
    HttpMethod method = HttpMethod::Get;
    std::string bucket;
    std::string key; // UTF-8
    std::string region;
    int32_t seconds = 0;
    std::time_t now = 0;
};

struct PresignedUrl {
    std::string url;
    // For the log: the canonical request with the session token masked, and the string to
    // sign. Neither holds the secret key.
    std::string loggedCanonicalRequest;
    std::string stringToSign;
};

// Letters, digits, ".", "-" and "_", 1 to 255 characters: what may enter the URL's host.
bool IsBucketName(std::string_view bucket);
// Lower-case letters, digits and hyphens, 1 to 63 characters.
bool IsRegionName(std::string_view region);
// A lower-case DNS label without dots, 3 to 63 characters: the bucket leads the host name;
// any other bucket goes in the path.
bool IsVirtualHostBucket(std::string_view bucket);
// "s3.amazonaws.com" for us-east-1, else "s3.<region>.amazonaws.com".
std::string EndpointHost(std::string_view region);
// Percent-encoding in upper-case hex; the unreserved characters stay, and "/" too when asked.
std::string UriEncode(std::string_view text, bool keepSlash);

// What Presign throws when libcrypto fails: its code.
struct SigningFailure {
    int code;
};

// The request, checked by the functions above, signed; throws SigningFailure.
PresignedUrl Presign(const PresignRequest& request, const Credentials& credentials);

} // namespace aws
