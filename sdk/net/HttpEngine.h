// The default HTTP engine as the client sees it: one request described in the client's
// own terms, answered through a sink. platform/http implements it (the only code that
// sees the transfer library); Util::HttpClient::requestWinHttp is its one caller.
#pragma once

#include "sdk/glue/Stream.h"
#include "sdk/net/Socket.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Util {
inline namespace glue {

// Authentication scheme values the client reports (the same bits as the original's).
enum HttpAuthScheme : int32_t {
    kHttpAuthBasic = 1,
    kHttpAuthNtlm = 2,
    kHttpAuthPassport = 4,
    kHttpAuthDigest = 8,
    kHttpAuthNegotiate = 16,
};

enum class HttpProxyMode {
    Default, // the proxy environment (http_proxy, https_proxy, no_proxy)
    Named,   // only the proxy named
    None,    // never a proxy
};

struct HttpEngineRequest {
    std::string url; // absolute, request target already encoded
    std::string verb;
    std::vector<std::string> headers; // "Name: value", checked for line breaks
    const uint8_t* body = nullptr;    // used when bodyStream is null
    Stream* bodyStream = nullptr;
    int64_t bodyLength = 0;
    bool sendsBody = false; // PUT and POST
    bool headOnly = false;
    int32_t timeoutMs = -1;      // connect and stall limits are each half of it
    int32_t totalTimeoutMs = -1; // the whole transfer
    HttpProxyMode proxyMode = HttpProxyMode::Default;
    std::string proxy; // "host:port" or "host" with HttpProxyMode::Named
    std::string user, password, proxyUser, proxyPassword;
    bool allowBasicAuth = false;
    std::string caFile; // extra authorities (PEM) beside the system's store
    AddressCheck addressCheck;
    bool followRedirects = false;
    // Requests naming one group share connections within the process (one kept alive per
    // host); empty: a connection of the request's own, closed at its end. Only requests
    // under the same address check may share a group.
    std::string connectionGroup;
};

class HttpEngineSink {
public:
    virtual ~HttpEngineSink() = default;
    // The final response's status and its raw header block (status line first), once,
    // before any body byte.
    virtual void Headers(int32_t status, const std::string& block) = 0;
    virtual void Body(const uint8_t* data, size_t length) = 0;
};

struct HttpEngineResult {
    int32_t status = -1;
    int32_t serverAuthScheme = 0;
    int32_t proxyAuthScheme = 0;
};

// Sends the request and hands the final response to the sink. Throws
// Util::ConnectException when no connection was made (refused, unresolved, not allowed,
// TLS refused) and Util::BaseException for other failures; what the sink throws passes
// through unchanged.
HttpEngineResult RunHttpEngine(const HttpEngineRequest& request, HttpEngineSink& sink);

} // namespace glue
} // namespace Util
