// The default HTTP engine over libcurl. Authentication is negotiated in the client's
// order (Negotiate, NTLM, Digest, then Basic only when allowed); TLS always verifies the
// peer and its name; redirects are followed only when asked, bounded, never from https
// to http. Every address curl is about to connect to passes the caller's check first.
#include "sdk/net/HttpEngine.h"
#include "sdk/net/NetException.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Util {
inline namespace glue {

namespace {

constexpr const char* kUserAgent = "Ostrand HttpClient Class";
constexpr const char* kSystemAuthorities = "/etc/ssl/certs";

// "host:port" of an absolute URL without credentials (the engine's URLs carry none).
std::string UrlHost(const std::string& url)
{
    const size_t start = url.find("://");
    const size_t from = start == std::string::npos ? 0 : start + 3;
    return url.substr(from, url.find('/', from) - from);
}
constexpr size_t kBodyPiece = 524288;
constexpr size_t kMaxHeaderBlock = 65536;
constexpr long kPoolConnections = 64;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void StartCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connections, name lookups and TLS sessions one group of requests shares within the
// process: a connection goes back to its group's pool when its request ends, and the next
// request of the group to that host (and port, scheme, proxy) sends on it. A group is
// named by its caller: a connection was opened under the group's address check, so only
// requests under the same check may send on it.
class SharedPool {
public:
    SharedPool()
    {
        m_share = curl_share_init();
        if (!m_share)
            return;
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, Lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, Unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            curl_share_setopt(m_share, CURLSHOPT_SHARE, data);
    }
    SharedPool(const SharedPool&) = delete;
    SharedPool& operator=(const SharedPool&) = delete;

    CURLSH* share() const { return m_share; }

    // The group's pool, made on first use; null without a group name. Pools live as long
    // as the process: their connections are what a later request wants.
    static CURLSH* Of(const std::string& group)
    {
        if (group.empty())
            return nullptr;
        static std::mutex lock;
        static auto* pools = new std::map<std::string, std::unique_ptr<SharedPool>>;
        std::lock_guard<std::mutex> hold(lock);
        std::unique_ptr<SharedPool>& pool = (*pools)[group];
        if (!pool)
            pool = std::make_unique<SharedPool>();
        return pool->share();
    }

private:
    static std::mutex& MutexOf(void* self, curl_lock_data data)
    {
        auto* pool = static_cast<SharedPool*>(self);
        return pool->m_locks[static_cast<size_t>(data) % std::size(pool->m_locks)];
    }
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { MutexOf(self, data).lock(); }
    static void Unlock(CURL*, curl_lock_data data, void* self) { MutexOf(self, data).unlock(); }

    CURLSH* m_share = nullptr;
    std::mutex m_locks[CURL_LOCK_DATA_LAST];
};

// The handle of a thread's last request of a group, kept for the group's next: a handle
// keeps its event loop (with the wake-up socket pair libcurl makes for it) and its receive
// buffer, which a new handle makes again for every request. Requests without a group take
// a handle of their own; a request made while the thread's spare is out (from a callback)
// takes a new one. A handle is kept reset, holding nothing of its last request.
class SpareHandle {
public:
    static std::unique_ptr<CURL, EasyDeleter> Take(const std::string& group)
    {
        Spare& spare = Mine();
        if (!group.empty() && spare.handle && spare.group == group)
            return std::move(spare.handle);
        return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
    }
    static void Keep(const std::string& group, std::unique_ptr<CURL, EasyDeleter> handle)
    {
        if (group.empty() || !handle)
            return;
        Spare& spare = Mine();
        spare.group = group;
        spare.handle = std::move(handle);
    }

private:
    struct Spare {
        std::string group;
        std::unique_ptr<CURL, EasyDeleter> handle;
    };
    static Spare& Mine()
    {
        thread_local Spare spare;
        return spare;
    }
};

// Offered scheme bits of one challenge header, in the client's values.
int32_t OfferedSchemes(const std::string& line)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return 0;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    auto starts = [&](const char* name) { return strncasecmp(value.c_str(), name, std::strlen(name)) == 0; };
    if (starts("Negotiate"))
        return kHttpAuthNegotiate;
    if (starts("NTLM"))
        return kHttpAuthNtlm;
    if (starts("Digest"))
        return kHttpAuthDigest;
    if (starts("Basic"))
        return kHttpAuthBasic;
    return 0;
}

int32_t ChosenScheme(int32_t offered, bool allowBasic)
{
    for (int32_t scheme : {kHttpAuthNegotiate, kHttpAuthNtlm, kHttpAuthDigest})
        if (offered & scheme)
            return scheme;
    return allowBasic && (offered & kHttpAuthBasic) ? kHttpAuthBasic : 0;
}

unsigned long CurlSchemes(bool allowBasic)
{
    return CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST | (allowBasic ? CURLAUTH_BASIC : 0);
}

bool StartsWithCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

class Transfer {
public:
    Transfer(const HttpEngineRequest& request, HttpEngineSink& sink) : m_request(request), m_sink(sink) {}

    HttpEngineResult Run();

private:
    void Configure(CURL* handle, curl_slist* headers);
    void ConfigureMethod(CURL* handle);
    void ConfigureLimits(CURL* handle);
    void ConfigureRouting(CURL* handle);
    void ConfigureAuth(CURL* handle);
    void ConfigureTls(CURL* handle);
    void HeaderLine(const std::string& line);
    void StartBody();
    [[noreturn]] void Fail(CURLcode code);

    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnWrite(char* data, size_t size, size_t count, void* self);
    static size_t OnRead(char* data, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);
    static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

    const HttpEngineRequest& m_request;
    HttpEngineSink& m_sink;
    std::exception_ptr m_thrown;
    std::string m_block;      // the header block being read
    std::string m_finalBlock; // the last complete one
    int32_t m_status = -1;
    bool m_headersGiven = false;
    bool m_refusedAddress = false;
    int32_t m_serverOffered = 0;
    int32_t m_proxyOffered = 0;
    bool m_saw401 = false;
    bool m_saw407 = false;
    int64_t m_sent = 0;
    char m_error[CURL_ERROR_SIZE] = {};
};

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    try {
        transfer->HeaderLine(std::string(data, size * count));
        return size * count;
    } catch (...) {
        transfer->m_thrown = std::current_exception();
        return 0;
    }
}

void Transfer::HeaderLine(const std::string& line)
{
    if (line.rfind("HTTP/", 0) == 0)
        m_block.clear();
    if (m_block.size() + line.size() > kMaxHeaderBlock)
        throw BaseException(L"HTTP response headers longer than %d bytes", static_cast<int>(kMaxHeaderBlock));
    m_block += line;
    if (line == "\r\n" || line == "\n") {
        int major = 0, minor = 0, code = 0;
        if (std::sscanf(m_block.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) == 3 && code >= 200) {
            m_finalBlock = m_block;
            m_status = code;
        }
        return;
    }
    if (StartsWithCase(line, "WWW-Authenticate:")) {
        m_saw401 = true;
        m_serverOffered |= OfferedSchemes(line);
    } else if (StartsWithCase(line, "Proxy-Authenticate:")) {
        m_saw407 = true;
        m_proxyOffered |= OfferedSchemes(line);
    }
}

void Transfer::StartBody()
{
    if (m_headersGiven)
        return;
    m_headersGiven = true;
    m_sink.Headers(m_status, m_finalBlock);
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    try {
        transfer->StartBody();
        transfer->m_sink.Body(reinterpret_cast<const uint8_t*>(data), size * count);
        return size * count;
    } catch (...) {
        transfer->m_thrown = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

size_t Transfer::OnRead(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const HttpEngineRequest& request = transfer->m_request;
    const int64_t left = request.bodyLength - transfer->m_sent;
    const size_t want = static_cast<size_t>(
        std::min<int64_t>({left, static_cast<int64_t>(size * count), static_cast<int64_t>(kBodyPiece)}));
    if (want == 0)
        return 0;
    try {
        size_t got;
        if (request.bodyStream) {
            got = request.bodyStream->Read(data, want);
        } else {
            std::memcpy(data, request.body + transfer->m_sent, want);
            got = want;
        }
        if (got == 0)
            throw BaseException(L"WinHttpWriteData failed (error %d) with %llu bytes remaining.\n", 0,
                                static_cast<unsigned long long>(left));
        transfer->m_sent += static_cast<int64_t>(got);
        return got;
    } catch (...) {
        transfer->m_thrown = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// Authentication may send the body again.
int Transfer::OnSeek(void* self, curl_off_t offset, int origin)
{
    auto* transfer = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > transfer->m_request.bodyLength)
        return CURL_SEEKFUNC_CANTSEEK;
    if (Stream* stream = transfer->m_request.bodyStream) {
        const int64_t start = stream->Tell() - transfer->m_sent;
        if (stream->Tell() < 0 || stream->Seek(start + offset, 0) < 0)
            return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer->m_sent = offset;
    return CURL_SEEKFUNC_OK;
}

curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address)
{
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->m_request.addressCheck) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (address->family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
        else if (address->family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
        bool allowed = false;
        try {
            allowed =
                raw && inet_ntop(address->family, raw, text, sizeof text) && transfer->m_request.addressCheck(text);
        } catch (...) {
            allowed = false;
        }
        if (!allowed) {
            transfer->m_refusedAddress = true;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void Transfer::ConfigureAuth(CURL* handle)
{
    if (!m_request.user.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, m_request.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, m_request.password.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CurlSchemes(m_request.allowBasicAuth));
    }
    if (!m_request.proxyUser.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, m_request.proxyUser.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, m_request.proxyPassword.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CurlSchemes(m_request.allowBasicAuth));
    }
}

// The system's authorities always; a configured file adds its own beside them. No
// setting turns verification off.
void Transfer::ConfigureTls(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_request.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_request.caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, kSystemAuthorities);
    }
}

void Transfer::ConfigureMethod(CURL* handle)
{
    if (m_request.headOnly) {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (m_request.sendsBody) {
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(handle, CURLOPT_READDATA, this);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, OnSeek);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, this);
        if (m_request.verb == "PUT") {
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_request.bodyLength));
        } else {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.bodyLength));
        }
    }
    if (m_request.verb != "GET" && m_request.verb != "HEAD" && m_request.verb != "PUT" && m_request.verb != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, m_request.verb.c_str());
}

// Half of the time-out to connect, and the same without a byte before the transfer is
// given up; a long transfer that keeps moving has no limit.
void Transfer::ConfigureLimits(CURL* handle)
{
    if (m_request.totalTimeoutMs >= 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(m_request.totalTimeoutMs)));
    if (m_request.timeoutMs < 0)
        return;
    const long half = std::max(1L, static_cast<long>(m_request.timeoutMs / 2));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, half);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (half + 999) / 1000));
}

void Transfer::ConfigureRouting(CURL* handle)
{
    switch (m_request.proxyMode) {
    case HttpProxyMode::Named:
        curl_easy_setopt(handle, CURLOPT_PROXY, m_request.proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
        break;
    case HttpProxyMode::None:
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        break;
    case HttpProxyMode::Default:
        break;
    }
    if (m_request.followRedirects) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        const bool tls = m_request.url.rfind("https:", 0) == 0;
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
    }
}

void Transfer::Configure(CURL* handle, curl_slist* headers)
{
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, m_error);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyPiece));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_URL, m_request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
    if (CURLSH* pool = SharedPool::Of(m_request.connectionGroup)) {
        curl_easy_setopt(handle, CURLOPT_SHARE, pool);
        // Room for the idle connections of every thread's last host (libcurl keeps 5).
        curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kPoolConnections);
    }
    ConfigureMethod(handle);
    ConfigureLimits(handle);
    ConfigureRouting(handle);
    ConfigureAuth(handle);
    ConfigureTls(handle);
}

// The messages name the host and the cause; the codes stay for the logs.
void Transfer::Fail(CURLcode code)
{
    const std::string host = UrlHost(m_request.url);
    const char* cause = curl_easy_strerror(code);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        throw ConnectException(L"Couldn't connect to %s: %s (%d)", host.c_str(), cause, static_cast<int>(code));
    case CURLE_OPERATION_TIMEDOUT:
        if (m_status < 0)
            throw ConnectException(L"Couldn't connect to %s: timed out (%d)", host.c_str(), static_cast<int>(code));
        throw BaseException(L"The answer of %s timed out (%d)", host.c_str(), static_cast<int>(code));
    default:
        break;
    }
    if (m_status < 0)
        throw BaseException(L"No answer from %s: %s (%d)", host.c_str(), cause, static_cast<int>(code));
    throw BaseException(L"The answer of %s broke off: %s (%d)", host.c_str(), cause, static_cast<int>(code));
}

HttpEngineResult Transfer::Run()
{
    StartCurl();
    std::unique_ptr<CURL, EasyDeleter> handle = SpareHandle::Take(m_request.connectionGroup);
    if (!handle)
        throw BaseException(L"WinHttpOpen Failed (%d)\n", 0);
    curl_slist* raw = nullptr;
    for (const std::string& line : m_request.headers) {
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw BaseException(L"Invalid character in HTTP header %s", line.substr(0, line.find(':')).c_str());
        curl_slist* grown = curl_slist_append(raw, line.c_str());
        if (!grown) {
            curl_slist_free_all(raw);
            throw BaseException(L"WinHttpOpenRequest Failed (%d)\n", 0);
        }
        raw = grown;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    Configure(handle.get(), headers.get());
    const CURLcode code = curl_easy_perform(handle.get());
    // The handle must not point at this transfer's header list or callbacks once it is
    // kept; the next request sets its own.
    curl_easy_reset(handle.get());
    SpareHandle::Keep(m_request.connectionGroup, std::move(handle));
    if (m_thrown)
        std::rethrow_exception(m_thrown);
    if (code != CURLE_OK) {
        if (m_refusedAddress)
            throw ConnectException(L"Error: The address of host %s is not allowed", UrlHost(m_request.url).c_str());
        Fail(code);
    }
    StartBody();
    HttpEngineResult result;
    result.status = m_status;
    if (m_saw401 && !m_request.user.empty())
        result.serverAuthScheme = ChosenScheme(m_serverOffered, m_request.allowBasicAuth);
    if (m_saw407 && !m_request.proxyUser.empty())
        result.proxyAuthScheme = ChosenScheme(m_proxyOffered, m_request.allowBasicAuth);
    return result;
}

} // namespace

HttpEngineResult RunHttpEngine(const HttpEngineRequest& request, HttpEngineSink& sink)
{
    Transfer transfer(request, sink);
    return transfer.Run();
}

} // namespace glue
} // namespace Util
