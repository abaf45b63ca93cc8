// Bytes between a server and a record's cache entry: the fetch that decides under the
// entry's lock whether to download, the download hooks other modules register, the
// built-in HTTP download with its redirects, the FTP download, and the upload of a file
// written locally. A download lands in a temporary file beside the data file and
// replaces it only when complete, so a failed one leaves the old copy.
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/RemoteFile.h"
#include "pipeDevices/Farshare/UrlForms.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/FtpClient.h"
#include "sdk/net/HttpClient.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A new file beside the target with a unique name, removed unless kept.
class TempDownload {
public:
    explicit TempDownload(const std::string& target) : m_path(target + ".XXXXXX")
    {
        m_fd = ::mkostemp(m_path.data(), O_CLOEXEC);
        if (m_fd < 0)
            throw PipeException(kInternalIo, L"Farshare: Couldn't create a temporary file beside %ls (%d)",
                                oxsdk::FromUtf8(target).c_str(), errno);
        ::fchmod(m_fd, 0644);
    }
    ~TempDownload()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_kept)
            ::unlink(m_path.c_str());
    }
    TempDownload(const TempDownload&) = delete;
    TempDownload& operator=(const TempDownload&) = delete;

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    void Truncate()
    {
        if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
            throw PipeException(kInternalIo, L"Farshare: Couldn't reset the temporary file (%d)", errno);
    }
    // The size of what lies at the path now (a hook may have replaced the file).
    int64_t SizeOnDisk() const
    {
        struct stat record;
        return ::lstat(m_path.c_str(), &record) == 0 && S_ISREG(record.st_mode) ? record.st_size : -1;
    }
    void KeepAs(const std::string& target)
    {
        ::close(m_fd);
        m_fd = -1;
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            throw PipeException(kInternalIo, L"Farshare: Couldn't replace the cache file (%d)", errno);
        m_kept = true;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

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

} // namespace

// The steps of one download; a friend of the record.
class Transfer {
public:
    Transfer(RemoteFile& file, StringDict* props) : m_file(file), m_props(props) {}

    void download(const std::wstring& validator)
    {
        oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, m_file.dataPath().c_str());
        const std::string native = oxsdk::ToUtf8(m_file.dataNativePath());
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
            client.put(m_file.host(), m_file.port(), userOrNull(), m_file.password().c_str(), oxsdk::FromUtf8(native),
                       m_file.path());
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
        client.proxyMode = Util::HttpProxyMode::None;
        // A silent server would otherwise hold the worker for ever.
        client.timeout = m_file.m_responseTimeout;
        client.addressCheck = addressCheck(m_file);
        client.bodyStream = &body;
        client.bodyLength = record.st_size;
        if (record.st_size != 0)
            client.setContentLength(record.st_size);
        client.setHeader(L"x-ms-blob-type", L"BlockBlob");
        try {
            client.requestWinHttp(L"", 0, m_file.host(), m_file.port(), L"/" + m_file.path(), Util::kHttpPut);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        const int32_t status = client.getStatus();
        if (status != 200 && status != 201)
            throw Util::BaseException(L"Attempt to write file via HTTP failed with status code %d", status);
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

    static Util::AddressCheck addressCheck(const RemoteFile& file)
    {
        HostList list = file.m_allowedHosts;
        std::wstring host = file.host();
        return [list, host](const std::string& address) { return list.allowsAddress(address, host); };
    }

    void ftpDownload(const std::string& native, const std::wstring& validator)
    {
        try {
            m_file.parseAuthority();
            if (!m_file.m_allowedHosts.allowsName(m_file.host(), !m_file.m_allowedHosts.configured()))
                throw Util::BaseException(L"Farshare: The host '%ls' is not allowed", m_file.host().c_str());
            Util::FtpClient client(m_file.m_passive);
            configure(client);
            const std::wstring remoteTime =
                client.get(m_file.host(), m_file.port(), userOrNull(), m_file.password().c_str(),
                           oxsdk::FromUtf8(native), m_file.path(), validator.empty() ? nullptr : validator.c_str());
            m_file.writeTag(remoteTime);
            oxsdk::LogInfof(L"Farshare: Retrieved It");
        } catch (const PipeException& failure) {
            throw PipeException(failure.code() == kMalformedUrl || failure.code() == kBadCredentials ? failure.code()
                                                                                                     : kFtpLoadFailed,
                                L"%ls", failure.GetMessageText());
        } catch (const Util::BaseException& failure) {
            throw PipeException(kFtpLoadFailed, L"%ls", failure.GetMessageText());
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
        if (!m_file.m_allowedHosts.allowsName(m_file.host(), false)) {
            oxsdk::LogInfof(L"Farshare: The host '%ls' is not in AllowedHosts", m_file.host().c_str());
            return 403;
        }
        std::unique_ptr<RemoteFile> follow;
        RemoteFile* current = &m_file;
        for (int hop = 0;; ++hop) {
            temp.Truncate();
            FdStream body(temp.fd());
            Util::HttpClient client;
            prepare(client, *current, validator, body);
            send(client, *current);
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
        client.timeout = ClientTimeout();
        client.responseStream = &body;
        // Through a proxy only names are checked: the proxy's address is not the host's.
        if (file.m_proxyHost.empty())
            client.addressCheck = addressCheck(file);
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
    oxsdk::LogInfof(L"Farshare: Getting %ls", MaskCredentials(L"x://" + bareUrl()).substr(4).c_str());
    std::wstring validator;
    if (isCacheFresh(&validator, false))
        return;
    // Taken even with locking off: one download per entry at a time. When the wait
    // gives up, the download goes on without it.
    acquireLock(true);
    try {
        if (!isCacheFresh(&validator, true))
            Transfer(*this, props).download(validator);
    } catch (...) {
        releaseLock();
        throw;
    }
    releaseLock();
}

void RemoteFile::upload()
{
    if (m_read)
        return;
    Transfer(*this, nullptr).upload();
}

} // namespace farshare
