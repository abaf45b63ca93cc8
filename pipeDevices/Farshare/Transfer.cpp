// Bytes between a server and a record's cache entry: the fetch that decides under the
// entry's lock whether to download, the download hooks other modules register, the
// built-in HTTP download with its redirects, the FTP download, and the upload of a file
// written locally. A download lands in a temporary file beside the data file and
// replaces it only when complete, so a failed one leaves the old copy.
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/RemoteFile.h"
#include "pipeDevices/Farshare/UrlForms.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/PartialFile.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/FtpClient.h"
#include "sdk/net/HttpClient.h"
#include "sdk/net/NetException.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace farshare {

namespace {

constexpr int kMaxRedirects = 10;

// A file descriptor as the HTTP client's body source or destination.
class FdStream : public Util::Stream {
public:
    explicit FdStream(int fd) : Util::Stream(3, true), m_fd(fd) {}
    void Write(const void* bytes, size_t count) override
    {
        const auto* at = static_cast<const char*>(bytes);
        while (count > 0) {
            const ssize_t done = ::write(m_fd, at, count);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                throw Util::BaseException(L"Farshare: Couldn't write the downloaded file (%d)", errno);
            at += done;
            count -= static_cast<size_t>(done);
        }
    }
    size_t Read(void* buffer, size_t count) override
    {
        for (;;) {
            const ssize_t done = ::read(m_fd, buffer, count);
            if (done >= 0)
                return static_cast<size_t>(done);
            if (errno != EINTR)
                throw Util::BaseException(L"Farshare: Couldn't read the file to send (%d)", errno);
        }
    }

private:
    int m_fd;
};

// A new partial file beside the target, removed unless kept. It holds this process's lock
// until it is kept or removed, so no sweep takes it while it is being written.
class TempDownload {
public:
    explicit TempDownload(const std::string& target)
    {
        m_fd = oxsdk::CreatePartialFile(target, &m_path);
        if (m_fd < 0)
            throw PipeException(kInternalIo, L"Farshare: Couldn't create a temporary file beside %ls (%d)",
                                oxsdk::FromUtf8(target).c_str(), errno);
        ::fchmod(m_fd, 0644);
    }
    ~TempDownload()
    {
        if (!m_kept)
            ::unlink(m_path.c_str());
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TempDownload(const TempDownload&) = delete;
    TempDownload& operator=(const TempDownload&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    // Only a file that holds bytes is cut: cutting an empty one to nothing has the file
    // system write the download out at its close as if it replaced an older file.
    void Truncate()
    {
        struct stat record;
        if (::fstat(m_fd, &record) != 0 || (record.st_size != 0 && ::ftruncate(m_fd, 0) != 0) ||
            ::lseek(m_fd, 0, SEEK_SET) != 0)
            throw PipeException(kInternalIo, L"Farshare: Couldn't reset the temporary file (%d)", errno);
    }
    // The size of what lies at the path now (a hook may have replaced the file).
    int64_t SizeOnDisk() const
    {
        struct stat record;
        return ::lstat(m_path.c_str(), &record) == 0 && S_ISREG(record.st_mode) ? record.st_size : -1;
    }
    // Renamed while still open: a closed partial file is free for a sweep to take.
    void KeepAs(const std::string& target)
    {
        const bool renamed = ::rename(m_path.c_str(), target.c_str()) == 0;
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        if (!renamed)
            throw PipeException(kInternalIo, L"Farshare: Couldn't replace the cache file (%d)", error);
        m_kept = true;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

// The temporary files of downloads and tag writes that died beside the entry's data file
// and tag (both lie in one folder): the partial files no living writer holds, and those
// of the older form, the name + "." + six characters, which held no lock: while the entry
// is held alone only a dead download leaves one of them.
void RemovePartials(const std::string& target, const std::string& tag)
{
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    const auto nameOf = [](const std::string& path) {
        const size_t at = path.rfind('/');
        return path.substr(at == std::string::npos ? 0 : at + 1);
    };
    const std::string names[] = {nameOf(target), nameOf(tag)};
    const auto older = [&](const std::string& name) {
        for (const std::string& base : names)
            if (name.size() == base.size() + 7 && name.compare(0, base.size() + 1, base + ".") == 0)
                return true;
        return false;
    };
    const auto mine = [&](const std::string& name) {
        for (const std::string& base : names)
            if (name.compare(0, base.size() + 2, "." + base + ".") == 0)
                return true;
        return false;
    };
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const bool removed = older(name) ? ::unlinkat(::dirfd(listing), name.c_str(), 0) == 0
                                         : mine(name) && oxsdk::RemoveAbandonedPartialFile(::dirfd(listing), name);
        if (removed)
            oxsdk::LogWarningf(L"Farshare: Removed the partial download %ls", oxsdk::FromUtf8(name).c_str());
    }
    ::closedir(listing);
}

// The numeric addresses of the environment's proxy for this scheme (the variables the
// default engine reads), so the address check lets the connection to it pass; empty
// without one.
std::vector<std::string> EnvironmentProxyAddresses(bool secure)
{
    const char* value = secure ? std::getenv("https_proxy") : std::getenv("http_proxy");
    if (secure && (!value || !*value))
        value = std::getenv("HTTPS_PROXY");
    if (!value || !*value)
        return {};
    std::string text = value;
    if (const size_t scheme = text.find("://"); scheme != std::string::npos)
        text.erase(0, scheme + 3);
    if (const size_t at = text.rfind('@'); at != std::string::npos)
        text.erase(0, at + 1);
    std::string host;
    if (!text.empty() && text[0] == '[')
        host = text.substr(1, text.find(']') - 1);
    else
        host = text.substr(0, text.find_first_of(":/"));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        char numeric[INET6_ADDRSTRLEN] = {};
        const void* raw =
            at->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
        if (::inet_ntop(at->ai_family, raw, numeric, sizeof numeric))
            addresses.emplace_back(numeric);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// Requests under the same address check (host list and proxy) send on the connections
// earlier ones left open: a hundred small files take one connection, not a hundred.
std::string ConnectionGroup(const std::wstring& hosts, const std::wstring& proxyHost, int proxyPort)
{
    return "Farshare\n" + oxsdk::ToUtf8(hosts) + "\n" + oxsdk::ToUtf8(proxyHost) + ":" + std::to_string(proxyPort);
}

int32_t ClientTimeout()
{
    const int32_t timeout = g_receiveTimeout.load(std::memory_order_relaxed);
    return timeout < 0 ? -1 : timeout;
}

bool EndsWithNoCase(const std::wstring& text, const wchar_t* suffix)
{
    const size_t length = std::wcslen(suffix);
    return text.size() >= length && ::wcscasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

bool IsRedirect(int32_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::wstring ResponseHeader(const Util::HttpClient& client, const wchar_t* name)
{
    const auto& headers = client.getResponseHeaders();
    const auto found = headers.find(name);
    return found == headers.end() ? std::wstring() : found->second;
}

// No connection to the record's host (refused, unresolved, not allowed, TLS refused):
// said with the host and port, apart from the failures of a transfer under way.
PipeException CouldNotConnect(const RemoteFile& file, const Util::BaseException& failure)
{
    const bool literal = file.host().find(L':') != std::wstring::npos;
    return PipeException(kCouldNotConnect, L"Farshare: Could not connect to %ls%ls%ls:%d (%ls)", literal ? L"[" : L"",
                         file.host().c_str(), literal ? L"]" : L"", file.port(), failure.GetMessageText());
}

} // namespace

// The steps of one download; a friend of the record.
class Transfer {
public:
    Transfer(RemoteFile& file, StringDict* props) : m_file(file), m_props(props) {}

    // alone: the entry's exclusive lock is held, so a temporary file left beside the data
    // file is a dead download's and goes.
    void download(const std::wstring& validator, bool alone)
    {
        oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, m_file.dataPath().c_str());
        const std::string native = oxsdk::ToUtf8(m_file.dataNativePath());
        if (alone)
            RemovePartials(native, oxsdk::ToUtf8(m_file.tagNativePath()));
        if (m_file.ftp())
            ftpDownload(native, validator);
        else
            httpDownload(native, validator);
    }

    void upload()
    {
        oxsdk::LogInfof(L"Sending file %ls", MaskCredentials(m_file.url()).c_str());
        const std::string native = oxsdk::ToUtf8(m_file.dataNativePath());
        m_file.parseAuthority();
        if (!m_file.m_allowedHosts.allowsName(m_file.host(), m_file.ftp() && !m_file.m_allowedHosts.configured()))
            throw Util::BaseException(L"Farshare: The host '%ls' is not allowed", m_file.host().c_str());
        if (m_file.ftp()) {
            Util::FtpClient client(m_file.m_passive);
            configure(client);
            client.timeout = m_file.m_responseTimeout;
            try {
                client.put(m_file.host(), m_file.port(), userOrNull(), m_file.password().c_str(),
                           oxsdk::FromUtf8(native), m_file.path());
            } catch (const Util::ConnectException& failure) {
                throw CouldNotConnect(m_file, failure);
            } catch (const Util::BaseException& failure) {
                throw Util::BaseException(L"Farshare: Couldn't send %ls: %ls", MaskCredentials(m_file.url()).c_str(),
                                          failure.GetMessageText());
            }
            return;
        }
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Util::BaseException(L"Farshare: Couldn't open the file to send (%d)", errno);
        struct stat record;
        ::fstat(fd, &record);
        FdStream body(fd);
        Util::HttpClient client;
        client.useWinHttp = true;
        client.secure = m_file.secure();
        client.proxyMode = Util::HttpProxyMode::Default;
        // A silent server would otherwise hold the worker for ever; a slow one, too.
        client.timeout = m_file.m_responseTimeout;
        client.totalTimeout = static_cast<int32_t>(m_file.m_transferTimeout);
        client.addressCheck = addressCheck(m_file, EnvironmentProxyAddresses(m_file.secure()));
        client.connectionGroup = ConnectionGroup(m_file.m_allowedHostsText, L"", 0);
        client.bodyStream = &body;
        client.bodyLength = record.st_size;
        if (record.st_size != 0)
            client.setContentLength(record.st_size);
        client.setHeader(L"x-ms-blob-type", L"BlockBlob");
        try {
            client.requestWinHttp(L"", 0, m_file.host(), m_file.port(), L"/" + m_file.path(), Util::kHttpPut);
        } catch (const Util::ConnectException& failure) {
            ::close(fd);
            throw CouldNotConnect(m_file, failure);
        } catch (const Util::BaseException& failure) {
            ::close(fd);
            throw Util::BaseException(L"Farshare: Couldn't send %ls: %ls", MaskCredentials(m_file.url()).c_str(),
                                      failure.GetMessageText());
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // A server that creates the file answers 201, one that replaces it 204 (WebDAV).
        const int32_t status = client.getStatus();
        if (status != 200 && status != 201 && status != 204)
            throw Util::BaseException(L"Attempt to write file via HTTP failed with status code %d (%ls, %ls)", status,
                                      Util::HttpClient::statusText(status), MaskCredentials(m_file.url()).c_str());
    }

private:
    const wchar_t* userOrNull() const { return m_file.user().empty() ? nullptr : m_file.user().c_str(); }

    void configure(Util::FtpClient& client)
    {
        const int32_t timeout = ClientTimeout();
        if (timeout >= 0)
            client.timeout = timeout;
        client.addressCheck = addressCheck(m_file);
    }

    static Util::AddressCheck addressCheck(const RemoteFile& file, std::vector<std::string> proxies = {})
    {
        HostList list = file.m_allowedHosts;
        std::wstring host = file.host();
        return [list, host, proxies](const std::string& address) {
            return std::find(proxies.begin(), proxies.end(), address) != proxies.end() ||
                   list.allowsAddress(address, host);
        };
    }

    void ftpDownload(const std::string& native, const std::wstring& validator)
    {
        try {
            m_file.parseAuthority();
            if (!m_file.m_allowedHosts.allowsName(m_file.host(), !m_file.m_allowedHosts.configured()))
                throw Util::BaseException(L"Farshare: The host '%ls' is not allowed", m_file.host().c_str());
            Util::FtpClient client(m_file.m_passive);
            configure(client);
            client.maxSize = m_file.m_maxDownloadSize;
            client.totalTimeout = static_cast<int32_t>(m_file.m_transferTimeout);
            const std::wstring remoteTime =
                client.get(m_file.host(), m_file.port(), userOrNull(), m_file.password().c_str(),
                           oxsdk::FromUtf8(native), m_file.path(), validator.empty() ? nullptr : validator.c_str());
            m_file.writeTag(remoteTime);
            oxsdk::LogInfof(L"Farshare: Retrieved It");
        } catch (const PipeException& failure) {
            throw PipeException(failure.code() == kMalformedUrl || failure.code() == kBadCredentials ? failure.code()
                                                                                                     : kFtpLoadFailed,
                                L"%ls", failure.GetMessageText());
        } catch (const Util::ConnectException& failure) {
            throw CouldNotConnect(m_file, failure);
        } catch (const Util::BaseException& failure) {
            throw PipeException(kFtpLoadFailed, L"Farshare: Couldn't get %ls: %ls",
                                MaskCredentials(m_file.url()).c_str(), failure.GetMessageText());
        }
    }

    // The hooks first: the first that answers 0 or more decides. -1 when none did.
    int runHooks(const std::string& tempPath, const std::wstring& validator, std::wstring& newValidator)
    {
        const auto* suite = oxsdk::SuiteRecord<OxSDK_PixmillSuite>();
        if (!suite || !suite->HookIterateBegin)
            return -1;
        HookIterator* iterator = suite->HookIterateBegin(L"FarshareUrlDownloader");
        if (!iterator)
            return -1;
        int code = -1;
        const std::wstring temp = oxsdk::FromUtf8(tempPath);
        while (HookRecord* record = suite->HookIterateNext(iterator)) {
            auto* hook = reinterpret_cast<UrlDownloaderHook*>(record);
            if (!hook->download)
                continue;
            const wchar_t* name = record->name ? record->name : L"";
            oxsdk::LogDebugf(L"Farshare: Trying Download Function '%ls'", name);
            wchar_t* result = nullptr;
            code = hook->download(m_file.url().c_str(), temp.c_str(), validator.c_str(), &result);
            oxsdk::HostMemory held(result);
            oxsdk::LogDebugf(L"Farshare: Download Function '%ls' returned code '%d' and result '%ls'", name, code,
                             result ? result : L"NULL");
            if (result && *result) {
                if (code == 200)
                    newValidator = result;
                else if (code >= 0)
                    oxsdk::LogErrorf(L"FarshareURLDownloadFunction returned error: %ls", result);
            }
            if (code >= 0)
                break;
        }
        suite->HookIterateEnd(iterator);
        return code;
    }

    void httpDownload(const std::string& native, const std::wstring& validator)
    {
        if (HasLineBreak(validator))
            throw PipeException(kMalformedUrl, L"Farshare: Line break in the validator");
        TempDownload temp(native);
        std::wstring newValidator;
        int code = runHooks(temp.path(), validator, newValidator);
        if (code == 200 && temp.SizeOnDisk() <= 0)
            throw PipeException(kInternalIo, L"Farshare: The download function answered 200 without the file");
        if (code < 0)
            code = httpGet(temp, validator, newValidator);
        if (code != 200)
            return;
        temp.KeepAs(native);
        m_file.writeTag(newValidator);
        oxsdk::LogInfof(L"Farshare: Http request succeeded!");
    }

    int32_t httpGet(TempDownload& temp, const std::wstring& validator, std::wstring& newValidator)
    {
        m_file.parseAuthority();
        if (HasLineBreak(m_file.m_userAgent))
            throw PipeException(kMalformedUrl, L"Farshare: Line break in the UserAgent");
        // Refused like an answer of 403, but said: without a cached copy the open fails
        // with a code that names the cause, not as an unexplained I/O error.
        if (!m_file.m_allowedHosts.allowsName(m_file.host(), false))
            throw PipeException(kHostNotAllowed, L"Farshare: The host '%ls' is not in the AllowedHosts of its mount",
                                m_file.host().c_str());
        std::unique_ptr<RemoteFile> follow;
        RemoteFile* current = &m_file;
        for (int hop = 0;; ++hop) {
            temp.Truncate();
            FdStream body(temp.fd());
            Util::HttpClient client;
            prepare(client, *current, validator, body);
            try {
                send(client, *current);
            } catch (const Util::ConnectException& failure) {
                throw CouldNotConnect(*current, failure);
            } catch (const Util::BaseException& failure) {
                throw Util::BaseException(L"Farshare: Couldn't get %ls: %ls", MaskCredentials(current->url()).c_str(),
                                          failure.GetMessageText());
            }
            const int32_t status = client.getStatus();
            if (status == 200) {
                if (client.responseLength <= 0)
                    throw PipeException(kBadHttpResponse, L"Farshare: No body in response");
                newValidator = ResponseHeader(client, L"Last-Modified");
                if (client.getServerAuthScheme() != 0 || client.getProxyAuthScheme() != 0)
                    oxsdk::LogInfof(L"Farshare: Auth = %d, Proxy Auth = %d", client.getServerAuthScheme(),
                                    client.getProxyAuthScheme());
                return 200;
            }
            if (status == 304) {
                oxsdk::LogInfof(L"Farshare: No update necessary");
                return 304;
            }
            if (!IsRedirect(status))
                throw PipeException(kHttpLoadFailed, L"Farshare: HTTP request failed with response %d - '%ls')", status,
                                    Util::HttpClient::statusText(status));
            if (hop >= kMaxRedirects)
                throw PipeException(kHttpLoadFailed, L"Farshare: More than %d redirects", kMaxRedirects);
            follow = nextHop(*current, status, ResponseHeader(client, L"Location"));
            current = follow.get();
        }
    }

    std::unique_ptr<RemoteFile> nextHop(RemoteFile& current, int32_t status, const std::wstring& location)
    {
        const std::wstring target = RedirectTarget(current.url(), location);
        oxsdk::LogInfof(L"Farshare: Redirect (%d) to '%ls'", status, MaskCredentials(target).c_str());
        auto next = std::make_unique<RemoteFile>(current, target, m_props);
        next->parseAuthority();
        if (!m_file.m_allowedHosts.allowsName(next->host(), false))
            throw PipeException(kHttpLoadFailed, L"Farshare: Redirect to the host '%ls', which is not allowed",
                                next->host().c_str());
        // Server credentials go only where the first URL pointed.
        if (next->host() != m_file.host() || next->port() != m_file.port())
            next->dropCredentials();
        return next;
    }

    void prepare(Util::HttpClient& client, const RemoteFile& file, const std::wstring& validator, FdStream& body)
    {
        client.useWinHttp = file.m_useWinHttp;
        client.secure = file.secure();
        client.proxyMode = Util::HttpProxyMode::None;
        if (!validator.empty())
            client.setHeader(L"If-Modified-Since", validator.c_str());
        if (EndsWithNoCase(file.path(), L".mov"))
            client.setHeader(L"User-Agent", L"Quicktime");
        else if (!file.m_userAgent.empty())
            client.setHeader(L"User-Agent", file.m_userAgent.c_str());
        if (!file.user().empty()) {
            if (client.useWinHttp) {
                client.user = file.user();
                client.password = file.password();
            } else {
                client.setBasicAuth(file.user(), file.password());
            }
        }
        if (!file.m_proxyUser.empty()) {
            client.proxyUser = file.m_proxyUser;
            client.proxyPassword = file.m_proxyPassword;
        }
        client.allowBasicAuth = file.m_allowBasicAuth;
        // Without a proxy of the mount's own, the environment's (http_proxy, https_proxy,
        // no_proxy) as the default engine reads it.
        if (file.m_proxyHost.empty())
            client.proxyMode = Util::HttpProxyMode::Default;
        client.timeout = ClientTimeout();
        client.maxResponseSize = m_file.m_maxDownloadSize;
        client.totalTimeout = static_cast<int32_t>(m_file.m_transferTimeout);
        client.responseStream = &body;
        client.connectionGroup = ConnectionGroup(file.m_allowedHostsText, file.m_proxyHost, file.m_proxyPort);
        // Through a proxy only names are checked: the proxy's address is not the host's.
        // The environment's proxy may be bypassed (no_proxy), so its addresses pass and
        // every other address is checked.
        if (file.m_proxyHost.empty())
            client.addressCheck = addressCheck(file, EnvironmentProxyAddresses(file.secure()));
    }

    // With a proxy the default engine sends the request through it.
    void send(Util::HttpClient& client, const RemoteFile& file)
    {
        const std::wstring path = L"/" + file.path();
        if (!file.m_proxyHost.empty())
            client.requestWinHttp(file.m_proxyHost, file.m_proxyPort, file.host(), file.port(), path, Util::kHttpGet);
        else if (client.useWinHttp)
            client.requestWinHttp(L"", 0, file.host(), file.port(), path, Util::kHttpGet);
        else
            client.request(file.host(), file.port(), path, Util::kHttpGet);
    }

    RemoteFile& m_file;
    StringDict* m_props;
};

void RemoteFile::fetch(StringDict* props)
{
    removeAbandonedPartials();
    oxsdk::LogInfof(L"Farshare: Getting %ls", MaskCredentials(L"x://" + bareUrl()).substr(4).c_str());
    std::wstring validator;
    // Under an exclusive hold of its own the record decides at once; otherwise a fresh
    // copy is served without waiting for the entry alone.
    if (!holdsExclusiveAlone() && isCacheFresh(&validator, false))
        return;
    // A reader that holds the entry shared trades it for an exclusive hold while it
    // downloads: two readers upgrading in place would wait for each other.
    const bool traded = holdsSharedAlone();
    if (traded)
        releaseLock();
    // Taken even with locking off: one download per entry at a time. When the wait
    // gives up, the download goes on without it.
    const bool alone = acquireLock(true, LockMode::Exclusive) && m_lockCount > 0;
    try {
        if (!isCacheFresh(&validator, true)) {
            try {
                Transfer(*this, props).download(validator, alone);
            } catch (const Util::BaseException& failure) {
                // A check that fails leaves the copy the cache has: it is served.
                if (oxsdk::CallForValue(&OxSDK_PiffSuite::Exists, 0, dataPath().c_str()) == 0)
                    throw;
                oxsdk::LogWarningf(L"Farshare: Couldn't check %ls for a newer copy; the cached copy is served (%ls)",
                                   MaskCredentials(m_url).c_str(), failure.GetMessageText());
            }
        }
    } catch (...) {
        releaseLock();
        if (traded)
            acquireLock(true, LockMode::Shared);
        throw;
    }
    releaseLock();
    if (traded && !acquireLock(true, LockMode::Shared))
        throw PipeException(kLockTimedOut, L"Farshare: Timed out waiting for lock");
}

void RemoteFile::upload()
{
    if (m_read)
        return;
    Transfer(*this, nullptr).upload();
}

} // namespace farshare
