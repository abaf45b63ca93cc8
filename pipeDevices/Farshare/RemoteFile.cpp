/*
 * Turns a virtual path and its mount's settings into the record that locking, caching and
 * transfers work from. The constructors read the settings, clean the URL and decode the proxy
 * credentials, but keep the server credentials as written. Host, port, path, user and password
 * stay unset until parseAuthority runs, so a caller must run it before reading them. A redirect
 * gets a new record, built from the previous one and the same steps.
 */
#include "pipeDevices/Farshare/RemoteFile.h"

#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/UrlForms.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <cwchar>
#include <cwctype>

namespace farshare {

std::atomic<int32_t> g_receiveTimeout{-1};

namespace {

// A null dictionary answers like one without the key, so every setting then takes its default.
const wchar_t* Find(StringDict* props, const wchar_t* key)
{
    if (!props)
        return nullptr;
    return oxsdk::CallForValue(&OxSDK_UtilSuite::DictionaryFind, static_cast<const wchar_t*>(nullptr), props, key);
}

// As wcstol with base 0: a text that is no number reads as 0.
long Number(const wchar_t* text)
{
    if (!text)
        return 0;
    // Base 0 honours prefixes and stops at the first character that does not fit: "0x10" reads as
    // 16, "010" as 8 and "30s" as 30.
    return std::wcstol(text, nullptr, 0);
}

// The fallback is for an absent key only. A present text that is no number gives 0, so
// LockingEnabled "true" turns locking off.
long NumberOr(StringDict* props, const wchar_t* key, long fallback)
{
    const wchar_t* text = Find(props, key);
    return text ? Number(text) : fallback;
}

bool EqualsNoCase(const wchar_t* text, const wchar_t* other) { return text && ::wcscasecmp(text, other) == 0; }

} // namespace

// An empty mode reads too, and so does "r+", since only the first character counts; upload then
// returns without sending.
RemoteFile::RemoteFile(const wchar_t* virtualPath, const wchar_t* mode, StringDict* props)
    : m_read(!mode || mode[0] == L'r' || mode[0] == 0), m_url(virtualPath ? virtualPath : L"")
{
    readSettings(props);
}

// readSettings runs after the copies: the previous default port survives only if the settings name
// neither DefaultPort nor an http or https Specifier.
RemoteFile::RemoteFile(const RemoteFile& previous, const std::wstring& url, StringDict* props)
    : m_read(previous.m_read), m_ftp(previous.m_ftp), m_passive(previous.m_passive),
      m_defaultPort(previous.m_defaultPort), m_url(url)
{
    readSettings(props);
}

bool RemoteFile::secure() const { return !m_ftp && m_url.compare(0, 6, L"https:") == 0; }

// The settings in their order; a disabled mount reads no further (the record keeps the
// defaults, and the kind answers every operation as an undefined file system).
void RemoteFile::readSettings(StringDict* props)
{
    // Returning here also leaves the URL uncleaned, g_receiveTimeout as an earlier record set it,
    // and blank credential settings unreported.
    if (Number(Find(props, L"Disabled")) > 0) {
        m_disabled = true;
        return;
    }
    m_responseTimeout = static_cast<int32_t>(NumberOr(props, L"ResponseTimeout", 60000));
    if (m_responseTimeout < 0)
        m_responseTimeout = 60000;
    m_maxDownloadSize = NumberOr(props, L"MaxDownloadSize", kDefaultMaxDownloadSize);
    if (m_maxDownloadSize <= 0)
        m_maxDownloadSize = kDefaultMaxDownloadSize;
    m_transferTimeout = NumberOr(props, L"TransferTimeout", kDefaultTransferTimeout);
    // Transfer narrows this value to 32 bits, so a larger one must not get through; 0 gives the
    // default hour, not an unlimited transfer.
    if (m_transferTimeout <= 0 || m_transferTimeout > INT32_MAX)
        m_transferTimeout = kDefaultTransferTimeout;
    m_locking = NumberOr(props, L"LockingEnabled", 1) != 0;
    // acquireLock multiplies this by MaxLockTries for its whole wait: 15000 ms times 240 is one
    // hour. It asks again at least every 50 ms, so the delay is not the polling step. A 0 in
    // either setting means no wait.
    m_lockTryDelay = static_cast<int32_t>(NumberOr(props, L"LockTryDelay", 15000));
    if (m_lockTryDelay < 0)
        m_lockTryDelay = 15000;
    m_maxLockTries = static_cast<int32_t>(NumberOr(props, L"MaxLockTries", 240));
    if (m_maxLockTries < 0)
        m_maxLockTries = 240;
    m_breakLock = NumberOr(props, L"BreakLockOnFailure", 1) != 0;
    m_refreshInterval = NumberOr(props, L"RefreshInterval", 900);
    // DefaultPort wins over Specifier. A negative one leaves the choice to the scheme in
    // parseAuthority.
    if (const wchar_t* port = Find(props, L"DefaultPort")) {
        m_defaultPort = static_cast<int>(Number(port));
    } else if (const wchar_t* specifier = Find(props, L"Specifier")) {
        if (EqualsNoCase(specifier, L"https"))
            m_defaultPort = 443;
        else if (EqualsNoCase(specifier, L"http"))
            m_defaultPort = 80;
    }
    m_ftp = Number(Find(props, L"FTP")) > 0;
    m_passive = props && oxsdk::CallForValue(&OxSDK_UtilSuite::DictionaryGetBool, 0, props, L"Passive", 0) != 0;
    if (const wchar_t* proxy = Find(props, L"ProxyHost")) {
        const std::wstring text = proxy;
        // "proxy:8080" gives port 8080; without a colon the whole text is the host and the port is
        // 80.
        const size_t colon = text.rfind(L':');
        m_proxyHost = text.substr(0, colon);
        m_proxyPort = colon == std::wstring::npos ? 80 : static_cast<int>(Number(text.c_str() + colon + 1));
    }
    m_useWinHttp = NumberOr(props, L"UseWinHttp", 1) > 0;
    m_allowBasicAuth = NumberOr(props, L"AllowBasicAuthentication", 1) > 0;
    if (const wchar_t* agent = Find(props, L"UserAgent"))
        m_userAgent = agent;
    // Without the key the list stays unconfigured, which Transfer passes on as "any host" for FTP
    // but not for HTTP.
    if (const wchar_t* hosts = Find(props, L"AllowedHosts")) {
        m_allowedHosts = HostList(hosts);
        m_allowedHostsText = hosts;
    }
    g_receiveTimeout.store(m_responseTimeout, std::memory_order_relaxed);

    CleanedUrl cleaned = CleanUrl(m_url);
    m_url = std::move(cleaned.url);
    m_hashKey = std::move(cleaned.hashKey);
    m_extension = std::move(cleaned.extension);
    // The URL's own choice overrides LockingEnabled, so this must follow the settings. A fetch
    // locks either way, because it forces the lock.
    if (cleaned.locking)
        m_locking = *cleaned.locking;
    readProxyCredentials(props);
    readCredentialSettings(props);
}

// The pair wins over the separate keys. It is split before unescaping, so an escaped colon stays
// inside its part: "a%3Ab:c" gives user "a:b" and password "c".
void RemoteFile::readProxyCredentials(StringDict* props)
{
    if (const wchar_t* pair = Find(props, L"ProxyUserNameAndPassword")) {
        std::wstring user, password;
        if (!SplitUserAndPassword(pair, user, password))
            throw PipeException(kBadCredentials, L"The ProxyUserNameAndPassword property must contain a username "
                                                 L"and password, seperated by a ':'");
        m_proxyUser = UrlUnescape(user);
        m_proxyPassword = UrlUnescape(password);
    } else if (const wchar_t* user = Find(props, L"ProxyUserName")) {
        if (!*user)
            throw PipeException(kBadCredentials,
                                L"The ProxyUserName property can't be blank if it is present in the properties");
        m_proxyUser = UrlUnescape(user);
        const wchar_t* password = Find(props, L"ProxyPassword");
        m_proxyPassword = password ? UrlUnescape(password) : std::wstring();
    }
}

// Both forms are stored, so a blank UserName raises even beside a pair. A pair that cannot be
// split raises later, in parseAuthority, and only if the URL carries no credentials.
void RemoteFile::readCredentialSettings(StringDict* props)
{
    if (const wchar_t* pair = Find(props, L"UserNameAndPassword"))
        m_userNameAndPassword = pair;
    if (const wchar_t* user = Find(props, L"UserName")) {
        if (!*user)
            throw PipeException(kBadCredentials,
                                L"The UserName property can't be blank if it is present in the properties");
        m_hasUserName = true;
        m_userName = user;
        if (const wchar_t* password = Find(props, L"Password"))
            m_passwordSetting = password;
    }
}

const std::wstring& RemoteFile::bareUrl()
{
    if (m_bareUrl.empty())
        m_bareUrl = BareUrl(m_url);
    return m_bareUrl;
}

// Credentials in the URL win over UserNameAndPassword, and that over UserName.
void RemoteFile::parseAuthority()
{
    // A port of 0 or more marks the URL as parsed, so credentials dropped later are not filled in
    // again.
    if (m_port >= 0)
        return;
    Authority parsed = ParseAuthority(bareUrl(), m_ftp);
    if (parsed.urlCredentials) {
        m_user = parsed.user;
        m_password = parsed.password;
    } else if (!m_userNameAndPassword.empty()) {
        std::wstring user, password;
        if (!SplitUserAndPassword(m_userNameAndPassword, user, password))
            throw PipeException(kBadCredentials, L"The Farshare UserNameAndPassword property must contain a username "
                                                 L"and password, seperated by a ':'");
        m_user = UrlUnescape(user);
        m_password = UrlUnescape(password);
    } else if (m_hasUserName) {
        m_user = UrlUnescape(m_userName);
        m_password = UrlUnescape(m_passwordSetting);
    }
    m_host = parsed.host;
    m_path = parsed.path;
    // The URL's port comes first, then the mount's, then the scheme's: an https URL without a port
    // gets 8443 under DefaultPort 8443, otherwise 443.
    if (parsed.port >= 0)
        m_port = parsed.port;
    else if (m_defaultPort >= 0)
        m_port = m_defaultPort;
    else
        m_port = m_ftp ? 21 : (secure() ? 443 : 80);
    // FTP sends user, password and path within command lines, where a line break would end one
    // command and begin another.
    if (HasLineBreak(m_host) || (m_ftp && (HasLineBreak(m_path) || HasLineBreak(m_user) || HasLineBreak(m_password))))
        throw PipeException(kMalformedUrl, L"Malformed URL (line break in %ls)",
                            m_ftp ? L"the path or credentials" : L"the host");
}

// Call it after parseAuthority, as nextHop does; before it, the parse would fill both in. An empty
// user makes prepare send no server credentials, while the proxy's stay.
void RemoteFile::dropCredentials()
{
    m_user.clear();
    m_password.clear();
}

} // namespace farshare
