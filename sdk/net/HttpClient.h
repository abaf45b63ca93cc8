// Util::HttpClient: one HTTP/1.1 request at a time over the default engine (with
// authentication negotiation and TLS) or over a raw socket (chunked bodies decoded here).
// Redirects are never followed: 301, 302, 303, 307 and 308 reach the caller with their
// headers, so the caller checks each hop. Used by one thread at a time.
#pragma once

#include "sdk/glue/Stream.h"
#include "sdk/net/BufferedSocket.h"
#include "sdk/net/HttpEngine.h"
#include "sdk/net/Socket.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Util {
inline namespace glue {

struct CaseLess {
    bool operator()(const std::wstring& left, const std::wstring& right) const;
};
using StringDict = std::map<std::wstring, std::wstring, CaseLess>;

class HttpClient;

// Gathers what HttpCollectBody receives: the bytes so far.
struct HttpCollection {
    std::vector<uint8_t> bytes;
};

// Receives each piece of the body and, with data null, its end.
using HttpBodyCallback = void (*)(HttpClient& client, int64_t expected, const uint8_t* data, size_t length,
                                  HttpCollection& state);
void HttpCollectBody(HttpClient& client, int64_t expected, const uint8_t* data, size_t length, HttpCollection& state);

// Logs the progress text (info) when more than 5 seconds passed since the last report;
// HttpResetProgress makes the next report go out at once. A log line, not a job status:
// the command-line runner prints job statuses on the script's standard output.
void HttpReportProgress(uint64_t received, int64_t expected);
void HttpResetProgress();

enum HttpMethod : int32_t { kHttpGet = 0, kHttpHead = 1, kHttpPut = 2, kHttpPost = 3, kHttpDelete = 4 };

class HttpClient {
public:
    // Request-target flags of requestOnStream.
    static constexpr int kAbsoluteTarget = 1;
    static constexpr int kKeepConnection = 2;
    // The first allocation for a declared length, and the header limits.
    static constexpr size_t kFirstAllocation = 1 << 20;
    static constexpr size_t kMaxHeaderLine = 8192;
    static constexpr size_t kMaxHeaderBlock = 65536;

    HttpClient();
    virtual ~HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool request(const std::wstring& host, int port, const std::wstring& path, int method);
    // proxyHost empty: no named proxy (proxyMode decides between the environment and none).
    bool requestWinHttp(const std::wstring& proxyHost, int proxyPort, const std::wstring& host, int port,
                        const std::wstring& path, int method);
    bool requestOnStream(BufferedSocket& stream, int flags, const std::wstring& host, int port,
                         const std::wstring& path, int method);

    // A null value removes the header.
    void setHeader(const std::wstring& name, const wchar_t* value);
    void setContentLength(int64_t length);
    void setBody(const void* bytes, size_t length);
    void setBasicAuth(const std::wstring& user, const std::wstring& password);

    int32_t getStatus() const { return status; }
    // Null (and length untouched) when no body was collected.
    const uint8_t* getBody(size_t* length) const;
    static const wchar_t* statusText(int32_t code);
    void resetResponse();

    const StringDict& getRequestHeaders() const { return requestHeaders; }
    const StringDict& getResponseHeaders() const { return responseHeaders; }
    int32_t getServerAuthScheme() const { return serverAuthScheme; }
    int32_t getProxyAuthScheme() const { return proxyAuthScheme; }

    // What callers set directly.
    std::vector<uint8_t> body;
    Stream* bodyStream = nullptr; // borrowed; its length is bodyLength
    int64_t bodyLength = 0;
    Stream* responseStream = nullptr; // borrowed
    int64_t responseLength = 0;
    HttpBodyCallback bodyCallback = HttpCollectBody;
    int32_t timeout = -1;
    bool allowBasicAuth = false;
    bool useWinHttp = false;
    std::wstring user, password, proxyUser, proxyPassword;

    // Beyond the original fields: the limit of a body collected in memory, TLS on a port
    // other than 443, the proxy choice of the default engine, extra authorities
    // (local.HttpClient.CaFile at construction), the address check of every connection,
    // and redirects followed by the default engine (off: the caller checks each hop).
    int64_t maxBodySize = 64 << 20;
    bool secure = false;
    HttpProxyMode proxyMode = HttpProxyMode::Default;
    std::wstring caFile;
    AddressCheck addressCheck;
    bool followRedirects = false;
    // Limits of one response body, whatever it is delivered to (-1: none): its bytes,
    // and the milliseconds from the request to its last byte (the stall timer alone lets
    // a trickling body run for ever). Past either the request throws.
    int64_t maxResponseSize = -1;
    int32_t totalTimeout = -1;
    // The default engine's connection group (HttpEngineRequest::connectionGroup): requests
    // of one group send on the connections earlier ones left open.
    std::string connectionGroup;

private:
    friend void HttpCollectBody(HttpClient&, int64_t, const uint8_t*, size_t, HttpCollection&);
    class EngineSink;

    std::string RequestTarget(int flags, const std::wstring& host, int port, const std::wstring& path) const;
    void WriteRequest(BufferedSocket& stream, int flags, const std::wstring& host, int port, const std::wstring& path,
                      int method);
    void ReadResponseHeaders(BufferedSocket& stream);
    void ReadChunkedBody(BufferedSocket& stream);
    void ReadPlainBody(BufferedSocket& stream);
    void StoreHeaderBlock(const std::string& block);
    static std::vector<std::string> HeaderLines(const StringDict& headers);
    void RefuseAnnounced(int64_t expected) const;
    void Deliver(int64_t expected, const uint8_t* data, size_t length);

    StringDict requestHeaders;
    int32_t status = -1;
    StringDict responseHeaders;
    std::vector<uint8_t> responseBody;
    bool hasResponseBody = false;
    HttpCollection collection;
    int32_t proxyAuthScheme = 0;
    int32_t serverAuthScheme = 0;
    int64_t delivered = 0;
    std::chrono::steady_clock::time_point started;
    std::string hostShown;
};

// Percent-encodes blanks, control characters and every byte of non-ASCII characters (as
// UTF-8) in a request target; everything else, '%' included, goes as it is.
std::string EncodeRequestTarget(const std::wstring& path);

} // namespace glue
} // namespace Util
