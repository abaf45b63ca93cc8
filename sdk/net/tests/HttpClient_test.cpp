// The HTTP client's two engines against real servers on 127.0.0.1: nginx (files, 404,
// 304, Basic authentication, WebDAV PUT, a 302, a throttled download), recording and
// lying Python servers (the socket engine's request bytes, chunked bodies, endless or
// stalled answers), nginx over TLS with a test authority, and tinyproxy.
#include "sdk/net/HttpClient.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/NotificationRegistry.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/NetException.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using nettest::FixturePath;
using nettest::ReadFile;
using nettest::ServerProcess;
using nettest::TempFolder;
using nettest::WriteFile;
using Util::HttpClient;

namespace {

constexpr int kTimeoutMs = 4000;

// A byte stream over a string, for request bodies read from a stream.
class MemoryStream : public Util::Stream {
public:
    explicit MemoryStream(std::string bytes) : m_bytes(std::move(bytes)) {}
    int64_t GetSize() override { return static_cast<int64_t>(m_bytes.size()); }
    void Write(const void* bytes, size_t count) override { m_bytes.append(static_cast<const char*>(bytes), count); }
    size_t Read(void* buffer, size_t count) override
    {
        const size_t taken = std::min(count, m_bytes.size() - m_position);
        std::memcpy(buffer, m_bytes.data() + m_position, taken);
        m_position += taken;
        return taken;
    }
    int Seek(int64_t offset, int origin) override
    {
        if (origin != 0 || offset < 0 || static_cast<size_t>(offset) > m_bytes.size())
            return -1;
        m_position = static_cast<size_t>(offset);
        return 0;
    }
    int64_t Tell() override { return static_cast<int64_t>(m_position); }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    size_t m_position = 0;
};

std::string BodyOf(const HttpClient& client)
{
    size_t length = 0;
    const uint8_t* body = client.getBody(&length);
    return body ? std::string(reinterpret_cast<const char*>(body), length) : std::string();
}

std::wstring HeaderOf(const HttpClient& client, const std::wstring& name)
{
    auto found = client.getResponseHeaders().find(name);
    return found == client.getResponseHeaders().end() ? std::wstring() : found->second;
}

std::string MessageOf(const Util::BaseException& e) { return oxsdk::ToUtf8(e.GetMessageText()); }

// nginx with its own prefix: plain files, a Basic-protected folder, a WebDAV folder, a
// 302 and a throttled folder; a TLS server with a certificate from a test authority and
// one with a certificate made for another name.
class Nginx {
public:
    Nginx()
    {
        for (const char* folder : {"www", "www/secret", "www/dav", "www/slow", "logs", "temp"})
            mkdir((m_folder / folder).c_str(), 0700);
        fileBytes = nettest::PatternBytes(300000);
        WriteFile(m_folder / "www/file.bin", fileBytes);
        WriteFile(m_folder / "www/secret/file.txt", "secret text\n");
        WriteFile(m_folder / "www/slow/big.bin", nettest::PatternBytes(700000));
        MakeCertificates();
        port = nettest::FreePort();
        tlsPort = nettest::FreePort();
        wrongNamePort = nettest::FreePort();
        WriteFile(m_folder / "nginx.conf", Config());
        m_server = std::make_unique<ServerProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", m_folder.path(),
                                                                            "-c", m_folder / "nginx.conf", "-e",
                                                                            m_folder / "logs/error.log"},
                                                   m_folder / "logs/stderr.log");
        up = nettest::WaitForPort(port) && nettest::WaitForPort(tlsPort) && nettest::WaitForPort(wrongNamePort);
    }

    std::string Path(const std::string& name) const { return m_folder / name; }

    std::string fileBytes;
    int port = 0;
    int tlsPort = 0;
    int wrongNamePort = 0;
    bool up = false;

private:
    void MakeCertificates()
    {
        const std::string dir = m_folder.path();
        WriteFile(m_folder / "ip.ext", "subjectAltName=IP:127.0.0.1\n");
        WriteFile(m_folder / "other.ext", "subjectAltName=DNS:other.example\n");
        nettest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=Velumi Test Authority", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
        for (const char* name : {"ip", "other"}) {
            const std::string base = dir + "/" + name;
            nettest::RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", std::string("/CN=") + name,
                                 "-keyout", base + ".key", "-out", base + ".csr"});
            nettest::RunProgram({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                                 dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out",
                                 base + ".pem"});
        }
        nettest::RunProgram({"sh", "-c", "openssl passwd -apr1 secret | sed 's/^/user:/' > " + dir + "/htpasswd"});
    }

    std::string Config() const
    {
        const std::string dir = m_folder.path();
        const std::string p = std::to_string(port);
        auto tlsServer = [&](int tls, const char* name) {
            return "  server { listen 127.0.0.1:" + std::to_string(tls) + " ssl; ssl_certificate " + dir + "/" + name +
                   ".pem; ssl_certificate_key " + dir + "/" + name + ".key; root " + dir +
                   "/www;\n    location = /down { return 302 http://127.0.0.1:" + p + "/file.bin; } }\n";
        };
        return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
               "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
               "  client_body_temp_path " +
               dir + "/temp/body;\n  proxy_temp_path " + dir +
               "/temp/proxy;\n"
               "  fastcgi_temp_path " +
               dir + "/temp/fastcgi;\n  uwsgi_temp_path " + dir +
               "/temp/uwsgi;\n"
               "  scgi_temp_path " +
               dir +
               "/temp/scgi;\n"
               "  server {\n    listen 127.0.0.1:" +
               p + ";\n    root " + dir +
               "/www;\n"
               "    location /secret/ { auth_basic \"velumi\"; auth_basic_user_file " +
               dir +
               "/htpasswd; }\n"
               "    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n"
               "    location = /moved { return 302 http://127.0.0.1:" +
               p +
               "/file.bin; }\n"
               "    location /slow/ { limit_rate 100k; }\n"
               "    location = /connection { return 200 \"$connection\"; }\n"
               "    location = /header { return 200 \"$connection $http_x_test\"; }\n  }\n" +
               tlsServer(tlsPort, "ip") + tlsServer(wrongNamePort, "other") + "}\n";
    }

    TempFolder m_folder;
    std::unique_ptr<ServerProcess> m_server;
};

// One nginx for the whole program, stopped at its exit.
Nginx& SharedNginx()
{
    static Nginx nginx;
    return nginx;
}

class HttpClientTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        s_nginx = &SharedNginx();
        ASSERT_TRUE(s_nginx->up) << ReadFile(s_nginx->Path("logs/error.log"));
        client.useWinHttp = GetParam();
        client.timeout = kTimeoutMs;
        client.proxyMode = Util::HttpProxyMode::None;
    }
    bool Get(const std::wstring& path) { return client.request(L"127.0.0.1", s_nginx->port, path, Util::kHttpGet); }
    // The socket engine answers whether the status is 200, the default engine true.
    bool Answer(bool is200) const { return GetParam() || is200; }

    Nginx* s_nginx = nullptr;
    HttpClient client;
};

TEST_P(HttpClientTest, GetReturnsTheFileByteForByte)
{
    EXPECT_TRUE(Get(L"/file.bin"));
    EXPECT_EQ(client.getStatus(), 200);
    EXPECT_TRUE(BodyOf(client) == s_nginx->fileBytes);
    EXPECT_EQ(HeaderOf(client, L"content-length"), L"300000");
}

TEST_P(HttpClientTest, MissingFileIs404WithoutHeadersOrBody)
{
    EXPECT_EQ(Get(L"/missing.bin"), Answer(false));
    EXPECT_EQ(client.getStatus(), 404);
    EXPECT_TRUE(client.getResponseHeaders().empty());
    size_t length = 12345;
    EXPECT_EQ(client.getBody(&length), nullptr);
    EXPECT_EQ(length, 12345u);
}

TEST_P(HttpClientTest, IfModifiedSinceEqualToLastModifiedIs304)
{
    ASSERT_TRUE(Get(L"/file.bin"));
    const std::wstring modified = HeaderOf(client, L"Last-Modified");
    ASSERT_FALSE(modified.empty());
    client.setHeader(L"If-Modified-Since", modified.c_str());
    EXPECT_EQ(Get(L"/file.bin"), Answer(false));
    EXPECT_EQ(client.getStatus(), 304);
    EXPECT_EQ(client.getBody(nullptr), nullptr);
}

TEST_P(HttpClientTest, BasicAuthenticationIsSentOnlyWhenAllowed)
{
    client.allowBasicAuth = true;
    client.setBasicAuth(L"user", L"secret");
    EXPECT_TRUE(Get(L"/secret/file.txt"));
    EXPECT_EQ(BodyOf(client), "secret text\n");
    if (GetParam()) {
        EXPECT_EQ(client.getServerAuthScheme(), Util::kHttpAuthBasic);
        HttpClient refused;
        refused.useWinHttp = true;
        refused.proxyMode = Util::HttpProxyMode::None;
        refused.setBasicAuth(L"user", L"secret");
        EXPECT_TRUE(refused.request(L"127.0.0.1", s_nginx->port, L"/secret/file.txt", Util::kHttpGet));
        EXPECT_EQ(refused.getStatus(), 401);
        EXPECT_EQ(refused.getServerAuthScheme(), 0);
    }
}

TEST_P(HttpClientTest, PutArrivesByteForByte)
{
    const std::string bytes = nettest::PatternBytes(1500000);
    MemoryStream source(bytes);
    if (GetParam()) {
        client.bodyStream = &source;
        client.bodyLength = static_cast<int64_t>(bytes.size());
        client.setContentLength(client.bodyLength);
    } else {
        client.setBody(bytes.data(), bytes.size());
    }
    const std::string name = GetParam() ? "put by default engine.bin" : "put by socket engine.bin";
    client.request(L"127.0.0.1", s_nginx->port, L"/dav/" + oxsdk::FromUtf8(name), Util::kHttpPut);
    EXPECT_EQ(client.getStatus(), 201);
    EXPECT_TRUE(ReadFile(s_nginx->Path("www/dav/" + name)) == bytes);
}

TEST_P(HttpClientTest, RedirectReachesTheCallerWithItsLocation)
{
    EXPECT_EQ(Get(L"/moved"), Answer(false));
    EXPECT_EQ(client.getStatus(), 302);
    EXPECT_EQ(HeaderOf(client, L"Location"), L"http://127.0.0.1:" + std::to_wstring(s_nginx->port) + L"/file.bin");
}

TEST_P(HttpClientTest, AddressRefusedByTheCheckIsAConnectionFailure)
{
    std::vector<std::string> seen;
    client.addressCheck = [&](const std::string& address) {
        seen.push_back(address);
        return false;
    };
    EXPECT_THROW(Get(L"/file.bin"), Util::ConnectException);
    EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
    client.addressCheck = {};
    EXPECT_THROW(client.request(L"127.0.0.1", nettest::FreePort(), L"/", Util::kHttpGet), Util::ConnectException);
}

TEST_P(HttpClientTest, LineBreakInAHeaderValueIsRefusedBeforeSending)
{
    TempFolder folder;
    ServerProcess recorder({nettest::SystemPython(), FixturePath("http_scripted.py"), "record", folder / "request"},
                           folder / "stderr");
    const int port = std::stoi(recorder.ReadLine());
    for (const wchar_t* value : {L"a\r\nX-Injected: 1", L"a\nb"}) {
        client.setHeader(L"X-Value", value);
        EXPECT_THROW(client.request(L"127.0.0.1", port, L"/", Util::kHttpGet), Util::BaseException);
    }
    usleep(200000);
    EXPECT_EQ(ReadFile(folder / "request"), "");
}

// What the client logs through its host, made here: the texts at info level.
std::vector<std::wstring> g_logged;

void RecordLog(int level, const wchar_t* format, va_list args)
{
    wchar_t text[256] = {};
    std::vswprintf(text, 256, format, args);
    if (level == 32)
        g_logged.emplace_back(text);
}

struct LogSuiteRecord {
    SuiteHeader header;
    void* slots[8];
};
LogSuiteRecord g_logSuite{{3, {0, 0, 0}, L"Util"}, {}};

const SuiteHeader* LogHostSuite(const wchar_t* name)
{
    return std::wcscmp(name, L"Util") == 0 ? &g_logSuite.header : nullptr;
}
const OxSDK_MainSuite kLogHost = {{2, {0, 0, 0}, L"Main"}, LogHostSuite};

// The throttled folder sends 700 KB at 100 KB/s: the first report goes out at once, the
// next after more than 5 seconds. Reports are log lines, never job statuses (the runner
// prints those on the script's standard output).
TEST_P(HttpClientTest, ThrottledDownloadLogsProgress)
{
    g_logged.clear();
    g_logSuite.slots[5] = reinterpret_cast<void*>(RecordLog);
    ApplicationInfo app{L"Scriv", kApplicationScriptRunner};
    oxsdk::DeviceDefinition device{L"1", L"logs", L"none"};
    oxsdk::ResetModuleState();
    oxsdk::DeviceEntry(device, kDeviceLoad, const_cast<OxSDK_MainSuite*>(&kLogHost), &app);
    static int statuses = 0;
    statuses = 0;
    auto listener = [](uint64_t, void*, void*, void*) { ++statuses; };
    NotificationRegistry::Engine().AddListener(listener, NotificationCode("osdk", "lros"), nullptr, false);
    client.timeout = 20000;
    const bool ok = Get(L"/slow/big.bin");
    NotificationRegistry::Engine().RemoveListener(listener);
    oxsdk::ResetModuleState();
    EXPECT_TRUE(ok);
    EXPECT_EQ(statuses, 0);
    ASSERT_GE(g_logged.size(), 2u);
    const std::wregex form(L"Downloaded [0-9]+K of 700K bytes \\([0-9]+%\\)");
    for (const std::wstring& text : g_logged)
        EXPECT_TRUE(std::regex_match(text, form)) << oxsdk::ToUtf8(text);
}

// Lying servers: each answer ends in an error within the time-out, with memory bounded
// by the header limits and the body limit.
TEST_P(HttpClientTest, LyingServersEndInErrorsWithinTheTimeOut)
{
    const struct {
        const char* mode;
        const char* socketMessage;
        const char* defaultMessage;
    } cases[] = {
        {"huge-length", "HTTP response body larger than 4194304 bytes", "HTTP response body larger than 4194304 bytes"},
        {"endless-headers", "HTTP response headers longer than 65536 bytes",
         "HTTP response headers longer than 65536 bytes"},
        {"long-header-line", "Line longer than 8192 characters", "No answer from {host}: Out of memory (27)"},
        {"endless-chunks", "HTTP response body larger than 4194304 bytes",
         "HTTP response body larger than 4194304 bytes"},
        {"stall", "Error:110 Socket read timed out", "The answer of {host} timed out (28)"},
        {"short-body", "HTTP response body ended after 10 of 1000 bytes",
         "The answer of {host} broke off: Transferred a partial file (18)"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        ServerProcess server({nettest::SystemPython(), FixturePath("http_scripted.py"), c.mode}, folder / "stderr");
        const int port = std::stoi(server.ReadLine());
        HttpClient lied;
        lied.useWinHttp = GetParam();
        lied.proxyMode = Util::HttpProxyMode::None;
        lied.timeout = 2000;
        lied.maxBodySize = 4 << 20;
        const auto start = std::chrono::steady_clock::now();
        try {
            lied.request(L"127.0.0.1", port, L"/", Util::kHttpGet);
            ADD_FAILURE() << c.mode;
        } catch (const Util::BaseException& e) {
            std::string expected = GetParam() ? c.defaultMessage : c.socketMessage;
            if (const size_t at = expected.find("{host}"); at != std::string::npos)
                expected.replace(at, 6, "127.0.0.1:" + std::to_string(port));
            EXPECT_EQ(MessageOf(e), expected) << c.mode;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.mode;
    }
}

// A body streamed to a file stops at the caller's size limit (one that announces more is
// refused before a byte is written), and a body that trickles in faster than the stall
// timer stops at the total time limit.
TEST_P(HttpClientTest, StreamedBodiesStopAtTheirLimits)
{
    const struct {
        const char* mode;
        int64_t maxSize;
        int32_t totalTimeout;
        const char* socketMessage;
        const char* defaultMessage;
        size_t maxWritten;
    } cases[] = {
        {"huge-length", 1 << 20, -1,
         "The answer of {host} announces 99999999999999 bytes, more than the limit of 1048576 bytes",
         "The answer of {host} announces 99999999999999 bytes, more than the limit of 1048576 bytes", 0},
        {"endless-chunks", 1 << 20, -1, "The answer of {host} is larger than the limit of 1048576 bytes",
         "The answer of {host} is larger than the limit of 1048576 bytes", 1 << 20},
        {"trickle", -1, 2500, "The answer of {host} took longer than the limit of 2500 ms",
         "The answer of {host} timed out (28)", SIZE_MAX},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        ServerProcess server({nettest::SystemPython(), FixturePath("http_scripted.py"), c.mode}, folder / "stderr");
        const int port = std::stoi(server.ReadLine());
        struct Sink : Util::Stream {
            Sink() : Util::Stream(3, true) {}
            void Write(const void*, size_t count) override { written += count; }
            size_t Read(void*, size_t) override { return 0; }
            size_t written = 0;
        } sink;
        HttpClient lied;
        lied.useWinHttp = GetParam();
        lied.proxyMode = Util::HttpProxyMode::None;
        lied.timeout = 4000;
        lied.responseStream = &sink;
        lied.maxResponseSize = c.maxSize;
        lied.totalTimeout = c.totalTimeout;
        try {
            lied.request(L"127.0.0.1", port, L"/", Util::kHttpGet);
            ADD_FAILURE() << c.mode;
        } catch (const Util::BaseException& e) {
            std::string expected = GetParam() ? c.defaultMessage : c.socketMessage;
            expected.replace(expected.find("{host}"), 6, "127.0.0.1:" + std::to_string(port));
            EXPECT_EQ(MessageOf(e), expected) << c.mode;
        }
        EXPECT_LE(sink.written, c.maxWritten) << c.mode;
    }
}

// The connection nginx answered /connection on (its serial number), through the default
// engine in the group given.
std::string ConnectionOf(int port, const std::string& group)
{
    HttpClient client;
    client.useWinHttp = true;
    client.proxyMode = Util::HttpProxyMode::None;
    client.timeout = kTimeoutMs;
    client.connectionGroup = group;
    client.request(L"127.0.0.1", port, L"/connection", Util::kHttpGet);
    return client.getStatus() == 200 ? BodyOf(client) : "status " + std::to_string(client.getStatus());
}

// Requests of one connection group send on the connection the last one left open, also
// from several threads at once (each thread then needs at most a connection of its own);
// requests without a group each open their own.
TEST(HttpConnections, AGroupKeepsItsConnectionsAlive)
{
    Nginx& nginx = SharedNginx();
    ASSERT_TRUE(nginx.up);
    std::set<std::string> alone, grouped;
    for (int i = 0; i < 5; ++i) {
        alone.insert(ConnectionOf(nginx.port, ""));
        grouped.insert(ConnectionOf(nginx.port, "one"));
    }
    EXPECT_EQ(alone.size(), 5u);
    EXPECT_EQ(grouped.size(), 1u);

    std::mutex lock;
    std::set<std::string> shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const std::string connection = ConnectionOf(nginx.port, "threads");
                std::lock_guard<std::mutex> hold(lock);
                shared.insert(connection);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(shared.count(""), 0u);
    for (const std::string& connection : shared)
        EXPECT_EQ(connection.find("status"), std::string::npos) << connection;
    EXPECT_LE(shared.size(), 8u);
}

// A thread's requests of one group go out through one kept engine handle, on one
// connection: nothing of a request (its headers, its credentials) goes with the next.
TEST(HttpConnections, AKeptHandleCarriesNothingToTheNextRequest)
{
    Nginx& nginx = SharedNginx();
    ASSERT_TRUE(nginx.up);
    auto grouped = [&](HttpClient& client, const wchar_t* path) {
        client.useWinHttp = true;
        client.proxyMode = Util::HttpProxyMode::None;
        client.timeout = kTimeoutMs;
        client.connectionGroup = "kept";
        client.request(L"127.0.0.1", nginx.port, path, Util::kHttpGet);
        return client.getStatus();
    };
    HttpClient signedIn;
    signedIn.user = L"user";
    signedIn.password = L"secret";
    signedIn.allowBasicAuth = true;
    EXPECT_EQ(grouped(signedIn, L"/secret/file.txt"), 200);
    HttpClient anonymous;
    EXPECT_EQ(grouped(anonymous, L"/secret/file.txt"), 401);

    HttpClient marked;
    marked.setHeader(L"X-Test", L"marked");
    ASSERT_EQ(grouped(marked, L"/header"), 200);
    HttpClient plain;
    ASSERT_EQ(grouped(plain, L"/header"), 200);
    const std::string first = BodyOf(marked), second = BodyOf(plain);
    EXPECT_EQ(first.substr(first.find(' ')), " marked");
    EXPECT_EQ(second.substr(second.find(' ')), " ");
    EXPECT_EQ(first.substr(0, first.find(' ')), second.substr(0, second.find(' '))) << "one connection";
}

INSTANTIATE_TEST_SUITE_P(Engines, HttpClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DefaultEngine" : "SocketEngine"; });

// A test authority's certificate is refused until local.HttpClient.CaFile names the
// authority, and a certificate made for another name is refused even then.
TEST(HttpTls, PeerAndNameAreVerified)
{
    Nginx& nginx = SharedNginx();
    ASSERT_TRUE(nginx.up);
    const struct {
        int port;
        bool withAuthority;
        bool served;
    } cases[] = {{nginx.tlsPort, false, false}, {nginx.tlsPort, true, true}, {nginx.wrongNamePort, true, false}};
    for (const auto& c : cases) {
        for (bool useWinHttp : {true, false}) {
            HttpClient client;
            client.useWinHttp = useWinHttp;
            client.secure = true;
            client.proxyMode = Util::HttpProxyMode::None;
            client.timeout = kTimeoutMs;
            if (c.withAuthority)
                client.caFile = oxsdk::FromUtf8(nginx.Path("ca.pem"));
            if (c.served) {
                EXPECT_TRUE(client.request(L"127.0.0.1", c.port, L"/file.bin", Util::kHttpGet));
                EXPECT_EQ(client.getStatus(), 200);
                EXPECT_TRUE(BodyOf(client) == nginx.fileBytes);
            } else {
                EXPECT_THROW(client.request(L"127.0.0.1", c.port, L"/file.bin", Util::kHttpGet), Util::ConnectException)
                    << c.port;
            }
        }
    }
}

class Tinyproxy {
public:
    explicit Tinyproxy(bool basicAuth)
    {
        port = nettest::FreePort();
        WriteFile(m_folder / "tinyproxy.conf", "Port " + std::to_string(port) +
                                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n" +
                                                   (basicAuth ? "BasicAuth user secret\n" : "") +
                                                   "LogLevel Info\nLogFile \"" + (m_folder / "proxy.log") + "\"\n");
        m_server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", m_folder / "tinyproxy.conf"}, m_folder / "log");
        up = nettest::WaitForPort(port);
    }
    // Whether the proxy's log names a request for the path.
    bool Forwarded(const std::string& path) const
    {
        return ReadFile(m_folder / "proxy.log").find(path) != std::string::npos;
    }
    int port = 0;
    bool up = false;

private:
    TempFolder m_folder;
    std::unique_ptr<ServerProcess> m_server;
};

// The default engine's automatic proxy is the proxy environment; a caller that wants
// none gets none.
TEST(HttpProxy, DefaultEngineTakesTheEnvironmentsProxyUnlessToldNone)
{
    Nginx& nginx = SharedNginx();
    Tinyproxy proxy(false);
    ASSERT_TRUE(nginx.up && proxy.up);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port);
    setenv("http_proxy", proxyUrl.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    const struct {
        Util::HttpProxyMode mode;
        const wchar_t* path;
        bool forwarded;
    } cases[] = {{Util::HttpProxyMode::None, L"/file.bin?direct", false},
                 {Util::HttpProxyMode::Default, L"/file.bin?through-proxy", true}};
    for (const auto& c : cases) {
        HttpClient client;
        client.useWinHttp = true;
        client.timeout = kTimeoutMs;
        client.proxyMode = c.mode;
        EXPECT_TRUE(client.request(L"127.0.0.1", nginx.port, c.path, Util::kHttpGet));
        EXPECT_TRUE(BodyOf(client) == nginx.fileBytes);
        usleep(200000);
        EXPECT_EQ(proxy.Forwarded(oxsdk::ToUtf8(c.path)), c.forwarded) << oxsdk::ToUtf8(c.path);
    }
    unsetenv("http_proxy");
}

TEST(HttpProxy, DefaultEngineNegotiatesTheProxyAuthentication)
{
    Nginx& nginx = SharedNginx();
    Tinyproxy proxy(true);
    ASSERT_TRUE(nginx.up && proxy.up);
    HttpClient client;
    client.useWinHttp = true;
    client.timeout = kTimeoutMs;
    client.proxyUser = L"user";
    client.proxyPassword = L"secret";
    client.allowBasicAuth = true;
    EXPECT_TRUE(
        client.requestWinHttp(L"127.0.0.1", proxy.port, L"127.0.0.1", nginx.port, L"/file.bin", Util::kHttpGet));
    EXPECT_EQ(client.getStatus(), 200);
    EXPECT_EQ(client.getProxyAuthScheme(), Util::kHttpAuthBasic);
    EXPECT_TRUE(BodyOf(client) == nginx.fileBytes);

    client.allowBasicAuth = false;
    client.requestWinHttp(L"127.0.0.1", proxy.port, L"127.0.0.1", nginx.port, L"/file.bin", Util::kHttpGet);
    EXPECT_EQ(client.getStatus(), 407);
}

TEST(HttpProxy, SocketEngineWritesTheAbsoluteForm)
{
    Nginx& nginx = SharedNginx();
    Tinyproxy proxy(false);
    ASSERT_TRUE(nginx.up && proxy.up);
    Util::StreamRef<Util::Socket> socket(Util::Socket::Connect("127.0.0.1", static_cast<uint16_t>(proxy.port)));
    socket->SetTimeouts(kTimeoutMs);
    Util::BufferedSocket buffered(socket.get(), 16384);
    HttpClient client;
    EXPECT_TRUE(client.requestOnStream(buffered, HttpClient::kAbsoluteTarget, L"127.0.0.1", nginx.port, L"/file.bin",
                                       Util::kHttpGet));
    EXPECT_TRUE(BodyOf(client) == nginx.fileBytes);
}

// Only a caller that asks has the default engine follow redirects, and never from https
// down to http.
TEST(HttpRedirects, FollowedOnlyWhenAskedAndNeverDownToPlainHttp)
{
    Nginx& nginx = SharedNginx();
    ASSERT_TRUE(nginx.up);
    HttpClient client;
    client.useWinHttp = true;
    client.proxyMode = Util::HttpProxyMode::None;
    client.timeout = kTimeoutMs;
    client.followRedirects = true;
    EXPECT_TRUE(client.request(L"127.0.0.1", nginx.port, L"/moved", Util::kHttpGet));
    EXPECT_EQ(client.getStatus(), 200);
    EXPECT_TRUE(BodyOf(client) == nginx.fileBytes);

    client.secure = true;
    client.caFile = oxsdk::FromUtf8(nginx.Path("ca.pem"));
    EXPECT_THROW(client.request(L"127.0.0.1", nginx.tlsPort, L"/down", Util::kHttpGet), Util::BaseException);
    client.followRedirects = false;
    client.request(L"127.0.0.1", nginx.tlsPort, L"/down", Util::kHttpGet);
    EXPECT_EQ(client.getStatus(), 302);
}

TEST(HttpSocketEngine, WritesTheRequestBytesItIsMeantTo)
{
    TempFolder folder;
    ServerProcess recorder({nettest::SystemPython(), FixturePath("http_scripted.py"), "record", folder / "request"},
                           folder / "stderr");
    const int port = std::stoi(recorder.ReadLine());
    HttpClient client;
    client.timeout = kTimeoutMs;
    client.setHeader(L"X-Test", L"v");
    client.setBody("hello", 5);
    EXPECT_TRUE(client.request(L"127.0.0.1", port, L"a b/\u00e9", Util::kHttpPost));
    EXPECT_EQ(client.getStatus(), 200);
    // A POST reads no response body.
    EXPECT_EQ(client.getBody(nullptr), nullptr);
    const std::string p = std::to_string(port);
    EXPECT_EQ(ReadFile(folder / "request"), "POST /a%20b/%C3%A9 HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n"
                                            "Host: 127.0.0.1:" +
                                                p + "\r\nX-Test: v\r\n\r\nhello");

    // Used again for another server, the client names that one.
    ServerProcess second({nettest::SystemPython(), FixturePath("http_scripted.py"), "record", folder / "second"},
                         folder / "stderr");
    const int secondPort = std::stoi(second.ReadLine());
    EXPECT_TRUE(client.request(L"127.0.0.1", secondPort, L"/", Util::kHttpPost));
    EXPECT_NE(ReadFile(folder / "second").find("\r\nHost: 127.0.0.1:" + std::to_string(secondPort) + "\r\n"),
              std::string::npos);
}

TEST(HttpSocketEngine, ChunkedBodiesAreDecoded)
{
    for (const char* mode : {"chunked-good", "chunked-bad"}) {
        TempFolder folder;
        ServerProcess server({nettest::SystemPython(), FixturePath("http_scripted.py"), mode}, folder / "stderr");
        const int port = std::stoi(server.ReadLine());
        HttpClient client;
        client.timeout = kTimeoutMs;
        if (std::strcmp(mode, "chunked-good") == 0) {
            EXPECT_TRUE(client.request(L"127.0.0.1", port, L"/", Util::kHttpGet));
            EXPECT_EQ(BodyOf(client), "abcdefghijklmnopqrstuvwxyz");
            continue;
        }
        try {
            client.request(L"127.0.0.1", port, L"/", Util::kHttpGet);
            ADD_FAILURE() << "a chunk size of 1g was read";
        } catch (const Util::BaseException& e) {
            EXPECT_EQ(MessageOf(e), "Invalid chunked transfer: chunk size not found");
        }
    }
}

TEST(HttpCollectBody, DeclaredLengthBoundsTheCollectedBody)
{
    HttpClient client;
    Util::HttpCollection state;
    const std::string bytes = "0123456789abcde";
    Util::HttpCollectBody(client, 10, reinterpret_cast<const uint8_t*>(bytes.data()), 15, state);
    EXPECT_EQ(state.bytes.size(), 10u);
    EXPECT_LE(state.bytes.capacity(), 10u);
    Util::HttpCollectBody(client, 10, nullptr, 0, state);
    EXPECT_EQ(BodyOf(client), "0123456789");
}

TEST(HttpClientText, ReasonPhrasesAreTheClassicOnes)
{
    const struct {
        int code;
        const wchar_t* text;
    } cases[] = {{100, L"Continue"},
                 {206, L"Partial Content"},
                 {307, L"Temporary Redirect"},
                 {408, L"Request Time-out"},
                 {414, L"Request-URI Too Large"},
                 {416, L"Requested range not satisfiable"},
                 {504, L"Gateway Time-out"},
                 {505, L"HTTP Version not supported"},
                 {308, nullptr},
                 {418, nullptr},
                 {-1, nullptr}};
    for (const auto& c : cases) {
        const wchar_t* text = HttpClient::statusText(c.code);
        if (!c.text)
            EXPECT_EQ(text, nullptr) << c.code;
        else
            EXPECT_STREQ(text, c.text) << c.code;
    }
}

} // namespace
