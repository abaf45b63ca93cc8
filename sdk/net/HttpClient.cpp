/*
 * Sends HTTP requests through one of two engines: a plain socket engine written out here, and the
 * default engine behind RunHttpEngine, which also handles https. Both start with resetResponse,
 * put the headers of interest into responseHeaders and pass body pieces through Deliver, which
 * enforces the limits before it calls bodyCallback. A last call with null data tells the callback
 * that the body is complete; it doesn't come when a transfer fails with an exception. The response
 * fields belong to the latest request, so a client object handles one request at a time.
 */
#include "sdk/net/HttpClient.h"

#include "sdk/glue/Base64.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

namespace Util {
inline namespace glue {

namespace {

// The method number is the index into this table, so the order has to follow the numbers of the
// method constants.
constexpr const char* kVerbs[] = {"GET", "HEAD", "PUT", "POST", "DELETE"};
constexpr size_t kStatusLineLimit = 2047;
constexpr size_t kSocketBodyPiece = 65536;
// Body reads of the socket engine: large, so a fast transfer takes few calls.
constexpr size_t kSocketReadPiece = 524288;

const char* VerbOf(int method)
{
    if (method < 0 || method >= static_cast<int>(std::size(kVerbs)))
        throw BaseException(L"Unknown HTTP method %d", method);
    return kVerbs[method];
}

// Statuses whose headers (and, for GET, body) are read: success and the redirects the
// caller follows itself.
bool ReadsHeaders(int32_t status)
{
    switch (status) {
    case 200:
    case 206:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        return true;
    default:
        return false;
    }
}

// A header value that could end the header early never leaves the client.
void CheckHeaderText(const std::wstring& name, const std::wstring& value)
{
    // Line breaks and NUL are refused in name and value alike. A colon is refused in the name
    // only, where it would move the border between name and value.
    auto bad = [](wchar_t c) { return c == L'\r' || c == L'\n' || c == 0; };
    if (std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad) ||
        name.find(L':') != std::wstring::npos)
        throw BaseException(L"Invalid character in HTTP header %ls", name.c_str());
}

// Gives -1 for "unknown" when the header is missing, has no number, is negative or doesn't fit 64
// bits. The callers then go without a declared length.
int64_t ExpectedLength(const StringDict& headers)
{
    auto found = headers.find(L"Content-Length");
    if (found == headers.end())
        return -1;
    errno = 0;
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(found->second.c_str(), &end, 0);
    if (errno != 0 || end == found->second.c_str() || value < 0)
        return -1;
    return value;
}

// An IPv6 literal goes in brackets.
std::wstring UrlHostName(const std::wstring& host)
{
    return host.find(L':') != std::wstring::npos && host.front() != L'[' ? L"[" + host + L"]" : host;
}

// The port is always written out, with 80 in place of 0, so "example.com" and 0 give
// "example.com:80".
std::wstring HostText(const std::wstring& host, int port)
{
    return UrlHostName(host) + L":" + std::to_wstring(port == 0 ? 80 : port);
}

// Reads a hexadecimal chunk size in 64 bits; anything else on the line, or a size past
// 64 bits, is no chunk size.
bool ParseChunkSize(const std::string& line, uint64_t& size)
{
    if (line.empty())
        return false;
    size = 0;
    // Each digit shifts the value by four bits: "1A3" goes 1, then 1 * 16 + 10 = 26, then 26 * 16
    // + 3 = 419.
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Tested before the shift, while the top four bits are still there to be seen; afterwards
        // a size that is too large would look like a small one.
        if (size > (UINT64_MAX >> 4))
            return false;
        size = (size << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

// The clock in whole seconds and the time of the last report; no lock, since the
// monotonic clock needs no widening and the report time is one atomic word.
constexpr int64_t kNeverReported = INT64_MIN;
// One value for the whole process, so transfers that run at the same time share a single report
// interval.
std::atomic<int64_t> g_lastReport{kNeverReported};

int64_t ClockSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Compares character by character in lower case, and on a common beginning the shorter text comes
// first. Texts that differ only in case are equal in this order, so a map sorted by it keeps one
// entry for "Host" and "host".
bool CaseLess::operator()(const std::wstring& left, const std::wstring& right) const
{
    const size_t count = std::min(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        const wint_t a = std::towlower(left[i]);
        const wint_t b = std::towlower(right[i]);
        if (a != b)
            return a < b;
    }
    return left.size() < right.size();
}

// Works on the UTF-8 bytes: blanks, control characters and everything from 0x7f up become a
// percent sign and two hex digits, so "/a b" turns into "/a%20b". A percent sign passes unchanged,
// which keeps a path that is already encoded from being encoded twice.
std::string EncodeRequestTarget(const std::wstring& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    const std::string bytes = oxsdk::ToUtf8(path);
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Makes the next HttpReportProgress call log at once instead of waiting out the interval left by
// an earlier transfer.
void HttpResetProgress() { g_lastReport.store(kNeverReported, std::memory_order_relaxed); }

void HttpReportProgress(uint64_t received, int64_t expected)
{
    const int64_t now = ClockSeconds();
    int64_t last = g_lastReport.load(std::memory_order_relaxed);
    // Whole seconds are compared: after a report at 100, a call at 105 stays silent and one at 106
    // logs.
    if (last != kNeverReported && now - last <= 5)
        return;
    // When several threads get here with the same old time, the exchange succeeds for one of them;
    // the others return without logging.
    if (!g_lastReport.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    // A declared length of 0 would divide by zero: it reads as no length.
    if (expected <= 0)
        oxsdk::LogInfof(L"Downloaded %llu bytes", static_cast<unsigned long long>(received));
    else
        oxsdk::LogInfof(L"Downloaded %lluK of %lldK bytes (%llu%%)", static_cast<unsigned long long>(received / 1000),
                        static_cast<long long>(expected / 1000),
                        static_cast<unsigned long long>(received * 100 / static_cast<uint64_t>(expected)));
}

// Takes one piece of a body, or null data for its end. With a responseStream the pieces go
// straight there and nothing is kept in memory. Otherwise they gather in state.bytes and move to
// responseBody only at the end, so a broken transfer leaves no partial body in responseBody.
void HttpCollectBody(HttpClient& client, int64_t expected, const uint8_t* data, size_t length, HttpCollection& state)
{
    if (client.responseStream) {
        if (data) {
            client.responseStream->Write(data, length);
            client.responseLength += static_cast<int64_t>(length);
        }
        return;
    }
    std::vector<uint8_t>& bytes = state.bytes;
    if (!data) {
        // The swap hands the bytes over without copying. An empty body counts as none, so getBody
        // returns null for it. The swap with a temporary vector then frees the memory, which clear
        // would not do.
        client.responseBody.swap(bytes);
        client.hasResponseBody = !client.responseBody.empty();
        std::vector<uint8_t>().swap(bytes);
        return;
    }
    size_t room = length;
    if (expected > 0) {
        // Never past the declared length; the first allocation is capped and grows
        // with the bytes that arrive.
        const uint64_t left = static_cast<uint64_t>(expected) - std::min<uint64_t>(bytes.size(), expected);
        // With 1000 bytes declared and 900 held, a piece of 200 is cut to 100.
        room = static_cast<size_t>(std::min<uint64_t>(left, length));
        if (bytes.capacity() == 0)
            bytes.reserve(static_cast<size_t>(std::min<int64_t>(expected, HttpClient::kFirstAllocation)));
        const size_t wanted = bytes.size() + room;
        // Capacity at least doubles but stops at the declared length: 400 reserved, 500 wanted and
        // 1000 declared gives 800. A false large length therefore costs memory only as bytes
        // really arrive.
        if (wanted > bytes.capacity())
            bytes.reserve(static_cast<size_t>(
                std::min<uint64_t>(static_cast<uint64_t>(expected), std::max<size_t>(wanted, bytes.capacity() * 2))));
    }
    // Tested before the bytes are added, so the buffer never holds more than the limit. A negative
    // maxBodySize means no limit.
    if (client.maxBodySize >= 0 && bytes.size() + room > static_cast<uint64_t>(client.maxBodySize))
        throw BaseException(L"HTTP response body larger than %lld bytes", static_cast<long long>(client.maxBodySize));
    bytes.insert(bytes.end(), data, data + room);
}

// The certificate file starts from the host's property when there is one, and the caller can still
// replace it before a request.
HttpClient::HttpClient()
{
    if (const wchar_t* configured = oxsdk::GetPropertyString(L"local.HttpClient.CaFile"))
        caFile = configured;
}

// Replaces the value of a header that is already set; null removes the header. The text isn't
// checked here but in HeaderLines, when the request is built.
void HttpClient::setHeader(const std::wstring& name, const wchar_t* value)
{
    if (!value) {
        requestHeaders.erase(name);
        return;
    }
    requestHeaders[name] = value;
}

void HttpClient::setContentLength(int64_t length) { setHeader(L"Content-Length", std::to_wstring(length).c_str()); }

// Copies the bytes, so the caller's buffer may go away afterwards, and sets the Content-Length
// header to match. A bodyStream takes precedence over these bytes when both are set.
void HttpClient::setBody(const void* bytes, size_t length)
{
    const auto* first = static_cast<const uint8_t*>(bytes);
    body.assign(first, first + length);
    bodyLength = static_cast<int64_t>(length);
    setContentLength(static_cast<int64_t>(length));
}

// Depends on useWinHttp, so choose the engine first. For the default engine the name and password
// are only stored and handed over with the request; for the socket engine they become a ready
// Authorization header, which stays until it is changed or removed.
void HttpClient::setBasicAuth(const std::wstring& newUser, const std::wstring& newPassword)
{
    if (useWinHttp) {
        user = newUser;
        password = newPassword;
        return;
    }
    const std::string pair = oxsdk::ToUtf8(newUser) + ":" + oxsdk::ToUtf8(newPassword);
    setHeader(L"Authorization", (L"Basic " + oxsdk::FromUtf8(oxsdk::Base64Encode(pair.data(), pair.size()))).c_str());
}

// The pointer leads into the client's own buffer and is valid only until the next request clears
// it. Without a body the result is null and length is left untouched.
const uint8_t* HttpClient::getBody(size_t* length) const
{
    if (!hasResponseBody)
        return nullptr;
    if (length)
        *length = responseBody.size();
    return responseBody.data();
}

// Clears what an earlier request left behind and starts the clock for totalTimeout. The vectors
// are swapped away to give their memory back. It doesn't touch status, which both engines set to
// -1 themselves.
void HttpClient::resetResponse()
{
    delivered = 0;
    started = std::chrono::steady_clock::now();
    std::vector<uint8_t>().swap(responseBody);
    hasResponseBody = false;
    std::vector<uint8_t>().swap(collection.bytes);
    responseHeaders.clear();
    responseLength = 0;
}

// An announced length past the limit is refused before a byte of the body is taken:
// counting the bytes alone let a caller's file grow to the limit first.
void HttpClient::RefuseAnnounced(int64_t expected) const
{
    // An unknown length of -1 always passes here; Deliver then catches such a body by counting its
    // bytes.
    if (maxResponseSize >= 0 && expected > maxResponseSize)
        throw BaseException(L"The answer of %s announces %lld bytes, more than the limit of %lld bytes",
                            hostShown.c_str(), static_cast<long long>(expected),
                            static_cast<long long>(maxResponseSize));
}

// Both engines send their body pieces through here. The limits are checked before the callback
// sees the piece, so a piece that crosses one is never handed on. Null data skips the checks and
// only marks the end.
void HttpClient::Deliver(int64_t expected, const uint8_t* data, size_t length)
{
    if (data) {
        delivered += static_cast<int64_t>(length);
        if (expected >= 0 && delivered > expected)
            throw BaseException(L"The answer of %s is longer than its announced %lld bytes", hostShown.c_str(),
                                static_cast<long long>(expected));
        if (maxResponseSize >= 0 && delivered > maxResponseSize)
            throw BaseException(L"The answer of %s is larger than the limit of %lld bytes", hostShown.c_str(),
                                static_cast<long long>(maxResponseSize));
        // The time is looked at when a piece arrives, so a silent connection is ended by the
        // socket's own timeout and not by this test.
        if (totalTimeout >= 0 && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(totalTimeout))
            throw BaseException(L"The answer of %s took longer than the limit of %d ms", hostShown.c_str(),
                                static_cast<int>(totalTimeout));
    }
    bodyCallback(*this, expected, data, length, collection);
}

// Shared by both engines, so a header with a forbidden character throws no matter which of them
// sends the request.
std::vector<std::string> HttpClient::HeaderLines(const StringDict& headers)
{
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        CheckHeaderText(name, value);
        lines.push_back(oxsdk::ToUtf8(name) + ": " + oxsdk::ToUtf8(value));
    }
    return lines;
}

// ---- Socket engine ----------------------------------------------------------------------

bool HttpClient::request(const std::wstring& host, int port, const std::wstring& path, int method)
{
    // The socket engine has no TLS: https goes through the default engine.
    if (useWinHttp || secure || port == 443)
        return requestWinHttp(L"", 0, host, port, path, method);
    // Port 0 stands for 80. The socket is declared before the buffered stream because the stream
    // only points to it and has to be destroyed first.
    StreamRef<Socket> socket(
        Socket::Connect(oxsdk::ToUtf8(host), static_cast<uint16_t>(port == 0 ? 80 : port), addressCheck, timeout));
    socket->SetTimeouts(timeout);
    BufferedSocket buffered(socket.get(), 16384);
    return requestOnStream(buffered, 0, host, port, path, method);
}

std::string HttpClient::RequestTarget(int flags, const std::wstring& host, int port, const std::wstring& path) const
{
    std::string target;
    if (flags & kAbsoluteTarget)
        target = "http://" + oxsdk::ToUtf8(HostText(host, port));
    if (path.empty() || path[0] != L'/')
        target += '/';
    return target + EncodeRequestTarget(path);
}

void HttpClient::WriteRequest(BufferedSocket& stream, int flags, const std::wstring& host, int port,
                              const std::wstring& path, int method)
{
    // Host and Connection belong to this request only: a client used again for another
    // host must not name the first one.
    StringDict headers = requestHeaders;
    // A Host or Connection header set by the caller wins over the one made here.
    if (!host.empty() && headers.find(L"Host") == headers.end())
        headers[L"Host"] = HostText(host, port);
    if (!(flags & kKeepConnection) && headers.find(L"Connection") == headers.end())
        headers[L"Connection"] = L"close";
    // Headers, verb and target are all built before the first write, so an invalid header or
    // method throws while nothing has been sent.
    const std::vector<std::string> lines = HeaderLines(headers);
    std::string head = std::string(VerbOf(method)) + " " + RequestTarget(flags, host, port, path) + " HTTP/1.1\r\n";
    for (const std::string& line : lines)
        head += line + "\r\n";
    head += "\r\n";
    stream.Write(head);
    // Sends exactly bodyLength bytes from the stream. Nothing here adds a Content-Length header
    // for it, so the caller sets that through setContentLength.
    if (bodyStream) {
        std::vector<uint8_t> piece(kSocketBodyPiece);
        int64_t left = bodyLength;
        while (left > 0) {
            const size_t got =
                bodyStream->Read(piece.data(), static_cast<size_t>(std::min<int64_t>(left, piece.size())));
            // The server was told to expect more bytes and would wait for them, so a stream that
            // ends early fails the request.
            if (got == 0)
                throw BaseException(L"Request body stream ended %lld bytes early", static_cast<long long>(left));
            stream.Write(piece.data(), got);
            left -= static_cast<int64_t>(got);
        }
    } else if (!body.empty()) {
        stream.Write(body.data(), body.size());
    }
    stream.Flush();
}

// Reads up to the empty line that ends the headers, or to the end of the stream. Lines without a
// colon are passed over, and when a name comes twice the later value replaces the earlier one.
void HttpClient::ReadResponseHeaders(BufferedSocket& stream)
{
    std::string line;
    size_t total = 0;
    for (;;) {
        if (!stream.ReadLine(line, kMaxHeaderLine) || line.empty())
            return;
        // ReadLine has removed the line end, so two bytes are added back for it. The sum limits
        // the number of header lines as well as their length.
        total += line.size() + 2;
        if (total > kMaxHeaderBlock)
            throw BaseException(L"HTTP response headers longer than %d bytes", static_cast<int>(kMaxHeaderBlock));
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t start = colon + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
            ++start;
        responseHeaders[oxsdk::FromUtf8(line.substr(0, colon))] = oxsdk::FromUtf8(line.substr(start));
    }
}

// Each round reads a size line, that many bytes and the empty line behind them: "1A" announces 26
// bytes. A size of 0 ends the body. No total length is known up front, so Deliver gets -1 and the
// limits work on the running count.
void HttpClient::ReadChunkedBody(BufferedSocket& stream)
{
    std::string line;
    // The buffer isn't zeroed, which is fine because only the bytes that Read reports are passed
    // on.
    const auto piece = std::make_unique_for_overwrite<uint8_t[]>(kSocketBodyPiece);
    for (;;) {
        uint64_t size = 0;
        if (!stream.ReadLine(line, kMaxHeaderLine) || !ParseChunkSize(line, size))
            throw BaseException(L"Invalid chunked transfer: chunk size not found");
        if (size == 0)
            break;
        while (size > 0) {
            const size_t got =
                stream.Read(piece.get(), static_cast<size_t>(std::min<uint64_t>(size, kSocketBodyPiece)));
            if (got == 0)
                throw BaseException(L"Invalid chunked transfer endcoding");
            Deliver(-1, piece.get(), got);
            size -= got;
        }
        // Line end that follows the chunk's data. If anything else stands here, the size didn't
        // match the data and the next size line couldn't be found.
        if (!stream.ReadLine(line, kMaxHeaderLine) || !line.empty())
            throw BaseException(L"Invalid chunked transfer endcoding");
    }
    // The body is complete at this point, so the callback hears of its end before the trailer
    // lines, which are read and dropped.
    Deliver(-1, nullptr, 0);
    // Trailer lines up to the empty one, within the header limits.
    size_t total = 0;
    while (stream.ReadLine(line, kMaxHeaderLine) && !line.empty()) {
        total += line.size() + 2;
        if (total > kMaxHeaderBlock)
            throw BaseException(L"HTTP response headers longer than %d bytes", static_cast<int>(kMaxHeaderBlock));
    }
}

// Reads a body that isn't chunked. With a declared length it stops exactly there; without one the
// end of the connection ends the body. A declared length of 0 skips the loop and still makes the
// final call.
void HttpClient::ReadPlainBody(BufferedSocket& stream)
{
    const int64_t expected = ExpectedLength(responseHeaders);
    RefuseAnnounced(expected);
    HttpResetProgress();
    const size_t pieceSize =
        static_cast<size_t>(expected >= 0 ? std::min<int64_t>(expected + 1, kSocketReadPiece) : kSocketReadPiece);
    const auto piece = std::make_unique_for_overwrite<uint8_t[]>(pieceSize);
    uint64_t received = 0;
    while (expected < 0 || received < static_cast<uint64_t>(expected)) {
        size_t want = pieceSize;
        // Never asks for more than the rest of the body, so bytes that follow it on a kept
        // connection stay in the stream for the next reader.
        if (expected >= 0)
            want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(expected) - received));
        const size_t got = stream.Read(piece.get(), want);
        if (got == 0)
            break;
        received += got;
        Deliver(expected, piece.get(), got);
        HttpReportProgress(received, expected);
    }
    // A body cut short is no body: a caller would otherwise keep a partial file.
    if (expected >= 0 && received < static_cast<uint64_t>(expected))
        throw BaseException(L"HTTP response body ended after %llu of %lld bytes",
                            static_cast<unsigned long long>(received), static_cast<long long>(expected));
    Deliver(expected, nullptr, 0);
}

// Runs one request on a stream the caller has connected, which allows a connection to be used
// again. The result is true for status 200 only; for the rest the caller looks at status, which
// stays -1 when no valid status line came.
bool HttpClient::requestOnStream(BufferedSocket& stream, int flags, const std::wstring& host, int port,
                                 const std::wstring& path, int method)
{
    status = -1;
    resetResponse();
    hostShown = oxsdk::ToUtf8(HostText(host, port));
    WriteRequest(stream, flags, host, port, path, method);

    std::string line;
    if (!stream.ReadLine(line, kStatusLineLimit))
        return false;
    int major = 0, minor = 0, code = 0;
    // "HTTP/1.1 206 Partial Content" gives 1, 1 and 206. All three numbers are required, and the
    // text after the code is ignored.
    if (std::sscanf(line.c_str(), "HTTP/%d.%d %d ", &major, &minor, &code) != 3)
        return false;
    status = code;
    if (!ReadsHeaders(status))
        return status == 200;
    ReadResponseHeaders(stream);
    // Only GET reads a body, so with the other methods whatever the server sends after the headers
    // stays unread in the stream.
    if (method == kHttpGet) {
        auto coding = responseHeaders.find(L"transfer-encoding");
        if (coding != responseHeaders.end() && coding->second == L"chunked")
            ReadChunkedBody(stream);
        else
            ReadPlainBody(stream);
    }
    return status == 200;
}

// ---- Default engine ---------------------------------------------------------------------

class HttpClient::EngineSink : public HttpEngineSink {
public:
    explicit EngineSink(HttpClient& client) : m_client(client) {}

    // Decides for the whole answer whether its body is of interest. For a status outside
    // ReadsHeaders only the number is kept, and Body and End then do nothing.
    void Headers(int32_t status, const std::string& block) override
    {
        m_client.status = status;
        m_reads = ReadsHeaders(status);
        if (!m_reads)
            return;
        m_client.StoreHeaderBlock(block);
        m_expected = ExpectedLength(m_client.responseHeaders);
        // Throws from inside the engine's callback, before any body piece has been taken.
        m_client.RefuseAnnounced(m_expected);
        HttpResetProgress();
    }

    void Body(const uint8_t* data, size_t length) override
    {
        if (!m_reads)
            return;
        m_received += length;
        m_client.Deliver(m_expected, data, length);
        HttpReportProgress(m_received, m_expected);
    }

    // Called after the engine has returned. If the engine throws instead, this is skipped and the
    // callback never takes a broken body for a complete one.
    void End()
    {
        if (m_reads)
            m_client.Deliver(m_expected, nullptr, 0);
    }

private:
    HttpClient& m_client;
    bool m_reads = false;
    int64_t m_expected = -1;
    uint64_t m_received = 0;
};

// Splits the raw block of the default engine into responseHeaders, under the same size limits as
// the socket engine. Control characters other than line breaks, and bytes from 127 up, are turned
// into blanks first.
void HttpClient::StoreHeaderBlock(const std::string& raw)
{
    std::string block = raw;
    for (char& c : block) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\r' && byte != '\n') || byte >= 127)
            c = ' ';
    }
    // Starting at the first line break leaves out the status line, which has no header in it.
    size_t position = block.find_first_of("\r\n");
    size_t total = 0;
    while (position != std::string::npos) {
        // Skips whole runs of line breaks, so CR LF pairs and empty lines need no special
        // handling. The loop ends when nothing follows or the last line had no line end.
        position = block.find_first_not_of("\r\n", position);
        if (position == std::string::npos)
            break;
        const size_t end = block.find_first_of("\r\n", position);
        const std::string line = block.substr(position, end == std::string::npos ? std::string::npos : end - position);
        position = end;
        if (line.size() > kMaxHeaderLine || (total += line.size() + 2) > kMaxHeaderBlock)
            throw BaseException(L"HTTP response headers longer than %d bytes", static_cast<int>(kMaxHeaderBlock));
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        responseHeaders[oxsdk::FromUtf8(line.substr(0, colon))] =
            oxsdk::FromUtf8(colon + 2 <= line.size() ? line.substr(colon + 2) : "");
    }
}

// Fills one request structure from the client's fields and lets the engine do the rest. The result
// is true whenever the engine returns, whatever the server answered, so the caller must check
// status.
bool HttpClient::requestWinHttp(const std::wstring& proxyHost, int proxyPort, const std::wstring& host, int port,
                                const std::wstring& path, int method)
{
    resetResponse();
    status = -1;
    proxyAuthScheme = serverAuthScheme = 0;
    hostShown = oxsdk::ToUtf8(HostText(host, port));

    HttpEngineRequest request;
    const bool tls = secure || port == 443;
    // Port 0 becomes 443 with TLS and 80 without, while port 443 turns TLS on by itself.
    const int wirePort = port == 0 ? (tls ? 443 : 80) : port;
    request.url =
        std::string(tls ? "https://" : "http://") + oxsdk::ToUtf8(UrlHostName(host)) + ":" + std::to_string(wirePort);
    if (path.empty() || path[0] != L'/')
        request.url += '/';
    request.url += EncodeRequestTarget(path);
    request.verb = VerbOf(method);
    request.headers = HeaderLines(requestHeaders);
    request.sendsBody = method == kHttpPut || method == kHttpPost;
    request.headOnly = method == kHttpHead;
    request.bodyStream = bodyStream;
    // Points into the client's own body instead of copying it, so body must not change while the
    // engine runs.
    request.body = body.data();
    request.bodyLength = bodyStream ? bodyLength : static_cast<int64_t>(body.size());
    request.timeoutMs = timeout;
    request.totalTimeoutMs = totalTimeout;
    if (!proxyHost.empty()) {
        // A proxy host passed to this call takes precedence over the client's proxyMode.
        request.proxyMode = HttpProxyMode::Named;
        request.proxy = oxsdk::ToUtf8(proxyHost);
        if (proxyPort != 0)
            request.proxy.append(":").append(std::to_string(proxyPort));
    } else {
        // Named makes no sense without a host name, so it falls back to Default; other modes pass
        // through unchanged.
        request.proxyMode = proxyMode == HttpProxyMode::Named ? HttpProxyMode::Default : proxyMode;
    }
    request.user = oxsdk::ToUtf8(user);
    request.password = oxsdk::ToUtf8(password);
    request.proxyUser = oxsdk::ToUtf8(proxyUser);
    request.proxyPassword = oxsdk::ToUtf8(proxyPassword);
    request.allowBasicAuth = allowBasicAuth;
    request.caFile = oxsdk::ToUtf8(caFile);
    request.addressCheck = addressCheck;
    request.followRedirects = followRedirects;
    request.connectionGroup = connectionGroup;

    EngineSink sink(*this);
    const HttpEngineResult result = RunHttpEngine(request, sink);
    // Set again after the run, because the engine's final result counts and Headers may have
    // stored an earlier status.
    status = result.status;
    serverAuthScheme = result.serverAuthScheme;
    proxyAuthScheme = result.proxyAuthScheme;
    sink.End();
    return true;
}

// ---- Reason phrases ---------------------------------------------------------------------

const wchar_t* HttpClient::statusText(int32_t code)
{
    struct Phrase {
        int32_t code;
        const wchar_t* text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, L"Continue"},
        {101, L"Switching Protocols"},
        {200, L"OK"},
        {201, L"Created"},
        {202, L"Accepted"},
        {203, L"Non-Authoritative Information"},
        {204, L"No Content"},
        {205, L"Reset Content"},
        {206, L"Partial Content"},
        {300, L"Multiple Choices"},
        {301, L"Moved Permanently"},
        {302, L"Found"},
        {303, L"See Other"},
        {304, L"Not Modified"},
        {305, L"Use Proxy"},
        {307, L"Temporary Redirect"},
        {400, L"Bad Request"},
        {401, L"Unauthorized"},
        {402, L"Payment Required"},
        {403, L"Forbidden"},
        {404, L"Not Found"},
        {405, L"Method Not Allowed"},
        {406, L"Not Acceptable"},
        {407, L"Proxy Authentication Required"},
        {408, L"Request Time-out"},
        {409, L"Conflict"},
        {410, L"Gone"},
        {411, L"Length Required"},
        {412, L"Precondition Failed"},
        {413, L"Request Entity Too Large"},
        {414, L"Request-URI Too Large"},
        {415, L"Unsupported Media Type"},
        {416, L"Requested range not satisfiable"},
        {417, L"Expectation Failed"},
        {500, L"Internal Server Error"},
        {501, L"Not Implemented"},
        {502, L"Bad Gateway"},
        {503, L"Service Unavailable"},
        {504, L"Gateway Time-out"},
        {505, L"HTTP Version not supported"},
    };
    for (const Phrase& phrase : kPhrases)
        if (phrase.code == code)
            return phrase.text;
    return nullptr;
}

} // namespace glue
} // namespace Util
