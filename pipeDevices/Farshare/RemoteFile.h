// One remote file as an operation sees it: the URL of a virtual path, parsed on first
// use, with the settings of its mount; the names of its cache entry and lock file; the
// freshness decision and the tag; the lock; and the transfers (Transfer.cpp).
#pragma once

#include "pipeDevices/Farshare/HostList.h"
#include "sdk/OxSDK_Lists.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace farshare {

// Every socket the device's clients open gets this receive time-out (milliseconds) when
// it is not negative; the most recently built record sets it.
extern std::atomic<int32_t> g_receiveTimeout;

struct LockHold;

// Readers of a fresh copy share an entry; a download, refresh, upload or removal takes it
// alone.
enum class LockMode { Shared, Exclusive };

class RemoteFile {
public:
    // mode null: reading. Raises code 8 for blank credential settings.
    RemoteFile(const wchar_t* virtualPath, const wchar_t* mode, StringDict* props);
    // A redirect's follow-up: the previous record's read, FTP and passive flags and
    // default port, the settings read again, a lock count of 0.
    RemoteFile(const RemoteFile& previous, const std::wstring& url, StringDict* props);
    ~RemoteFile();
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;

    bool disabled() const { return m_disabled; }
    bool reading() const { return m_read; }
    bool ftp() const { return m_ftp; }
    bool secure() const;
    const std::wstring& url() const { return m_url; }
    const std::wstring& hashKey() const { return m_hashKey; }
    const std::wstring& extension() const { return m_extension; }

    const std::wstring& bareUrl();
    // Host, port, path and credentials; codes 7 and 8.
    void parseAuthority();
    const std::wstring& host() const { return m_host; }
    int port() const { return m_port; }
    const std::wstring& path() const { return m_path; }
    const std::wstring& user() const { return m_user; }
    const std::wstring& password() const { return m_password; }
    // Whether the server credentials were given for another host and port than this
    // record's (a redirect hop): they are then not sent.
    void dropCredentials();

    // Cache entry (CacheEntry.cpp).
    const std::wstring& cacheKey();
    // The text the entry's names are made of: the cache key or the honoured hash key.
    std::wstring entryKey();
    const std::wstring& cacheBasePath();
    const std::wstring& dataPath();
    const std::wstring& tagPath();
    std::wstring dataNativePath();
    std::wstring tagNativePath();
    // decide false: only reads (no check time is written). With decide, an elapsed
    // interval writes the current time as the check time. The validator is filled when
    // the answer is false after reading the tag.
    bool isCacheFresh(std::wstring* validator, bool decide);
    void writeTag(const std::wstring& validator);
    // Once per process: the partial files that dead downloads left anywhere in the cache.
    static void removeAbandonedPartials();

    // Lock file (LockFile.cpp).
    const std::string& lockPath();
    // force: also with locking off. false when the wait ran out (and no lock was broken);
    // once: false at once when someone else holds the entry.
    bool acquireLock(bool force, LockMode mode, bool once = false);
    void releaseLock();
    // Whether this record alone holds the entry shared (it may then trade it for an
    // exclusive hold to download).
    bool holdsSharedAlone() const;
    // Whether this record alone holds the entry exclusively (a download may then go on
    // under the hold it has).
    bool holdsExclusiveAlone() const;
    // An exclusive hold this record alone has becomes shared, as one step.
    void shareLock();
    int lockCount() const { return m_lockCount; }

    // Transfers (Transfer.cpp).
    void fetch(StringDict* props);
    void upload();

private:
    friend class Transfer;
    void readSettings(StringDict* props);
    void readProxyCredentials(StringDict* props);
    void readCredentialSettings(StringDict* props);

    bool m_read = true;
    bool m_ftp = false;
    bool m_passive = false;
    int m_defaultPort = -1;
    int m_lockCount = 0;
    bool m_useWinHttp = true;
    bool m_locking = true;
    std::wstring m_url;
    std::wstring m_bareUrl;
    std::wstring m_host;
    int m_port = -1;
    std::wstring m_path;
    std::wstring m_user, m_password;
    bool m_urlCredentials = false;
    std::wstring m_hashKey;
    std::wstring m_extension;
    std::wstring m_proxyHost;
    int m_proxyPort = 0;
    std::wstring m_proxyUser, m_proxyPassword;
    bool m_allowBasicAuth = true;
    std::wstring m_userNameAndPassword;
    bool m_hasUserName = false;
    std::wstring m_userName, m_passwordSetting;
    int64_t m_refreshInterval = 900;
    bool m_disabled = false;
    int32_t m_lockTryDelay = 15000;
    int32_t m_maxLockTries = 240;
    bool m_breakLock = true;
    int32_t m_responseTimeout = 60000;
    // Every transfer's limits: bytes of one download, milliseconds of the whole transfer.
    static constexpr int64_t kDefaultMaxDownloadSize = int64_t{1} << 30;
    static constexpr int64_t kDefaultTransferTimeout = 3600000;
    int64_t m_maxDownloadSize = kDefaultMaxDownloadSize;
    int64_t m_transferTimeout = kDefaultTransferTimeout;
    std::wstring m_userAgent;
    HostList m_allowedHosts;
    std::wstring m_allowedHostsText; // as configured, naming the mount's connection group

    std::wstring m_cacheKey, m_cacheBasePath, m_dataPath, m_tagPath;
    std::string m_lockPath;
    std::shared_ptr<LockHold> m_hold;
};

using RemoteFilePtr = std::shared_ptr<RemoteFile>;

} // namespace farshare
