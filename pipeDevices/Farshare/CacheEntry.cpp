// The cache entry of a record: its names below "cache:/Farshare", the freshness decision
// and the tag, all through the Piff suite.
#include "pipeDevices/Farshare/CacheNames.h"
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/RemoteFile.h"
#include "pipeDevices/Farshare/UrlForms.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/PartialFile.h"
#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace farshare {

namespace {

// Tags are a key line, 8 bytes and a validator of fewer than 512 characters.
constexpr size_t kMaxTagBytes = 1 << 16;
constexpr size_t kValidatorCapacity = 512;

using PiffHolder = oxsdk::HostHolder<PiffHandle, &OxSDK_PiffSuite::Close>;

constexpr const wchar_t* kCacheRoot = L"cache:/Farshare";

// The whole tag, or none when it cannot be opened.
std::optional<std::string> ReadTagFile(PiffHandle* handle)
{
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const size_t got =
            oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t{0}, chunk, size_t{1}, sizeof chunk, handle);
        if (got == 0)
            break;
        bytes.append(chunk, got);
        if (bytes.size() > kMaxTagBytes)
            throw PipeException(kInternalIo, L"Farshare: Couldn't read tag file");
    }
    return bytes;
}

} // namespace

const std::wstring& RemoteFile::cacheKey()
{
    if (m_cacheKey.empty())
        m_cacheKey = std::wstring(L"sys:") + (m_ftp ? L"ftp:/" : L"http:/") + bareUrl();
    return m_cacheKey;
}

// A hash key names the entry only within the URL's own scheme and host, so no request
// steers the entry another host's URL reads: a key that is a URL of the same scheme and
// host is taken as it is, a URL of another is ignored, and any other key is taken below
// the URL's scheme and host.
std::wstring RemoteFile::entryKey()
{
    if (m_hashKey.empty())
        return cacheKey();
    const auto schemeOf = [](const std::wstring& url) {
        const size_t colon = url.find(L"://");
        std::wstring scheme = colon == std::wstring::npos ? L"" : url.substr(0, colon);
        for (wchar_t& c : scheme)
            c = static_cast<wchar_t>(std::towlower(c));
        return scheme;
    };
    const std::wstring scheme = schemeOf(m_url);
    const std::wstring host = ParseAuthority(bareUrl(), m_ftp).host;
    const std::wstring keyScheme = schemeOf(m_hashKey);
    if (keyScheme.empty() || BareUrl(m_hashKey).empty())
        return std::wstring(L"sys:") + (m_ftp ? L"ftp:/" : L"http:/") + host + L"?" + m_hashKey;
    const std::wstring keyHost = ParseAuthority(BareUrl(m_hashKey), keyScheme == L"ftp").host;
    if (keyScheme == scheme && ::wcscasecmp(keyHost.c_str(), host.c_str()) == 0)
        return m_hashKey;
    oxsdk::LogWarningf(L"Farshare: The hash key names another host's URL; ignored");
    return cacheKey();
}

const std::wstring& RemoteFile::cacheBasePath()
{
    if (m_cacheBasePath.empty())
        m_cacheBasePath = kCacheRoot + HashedName(entryKey(), L'/');
    return m_cacheBasePath;
}

const std::wstring& RemoteFile::dataPath()
{
    if (m_dataPath.empty())
        m_dataPath = cacheBasePath() + L"-0000" + m_extension;
    return m_dataPath;
}

const std::wstring& RemoteFile::tagPath()
{
    if (m_tagPath.empty())
        m_tagPath = cacheBasePath() + L".tag";
    return m_tagPath;
}

namespace {

std::wstring NativePathOf(const std::wstring& path)
{
    oxsdk::HostMemory native(
        oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, static_cast<wchar_t*>(nullptr), path.c_str()));
    if (!native)
        throw PipeException(kInternalIo, L"Farshare: No native path for the cache file %ls", path.c_str());
    return native.as<wchar_t>();
}

} // namespace

// A download killed with its process leaves its partial file; another process may be
// downloading into the same cache now, and its partial files hold their writer's lock.
// Entries lie two folders down.
void RemoteFile::removeAbandonedPartials()
{
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            const std::string root = oxsdk::ToUtf8(NativePathOf(kCacheRoot));
            for (const std::string& path : oxsdk::RemoveAbandonedPartialFiles(root, 2))
                oxsdk::LogWarningf(L"Farshare: Removed the partial download %ls", oxsdk::FromUtf8(path).c_str());
        } catch (const Util::BaseException& failure) {
            oxsdk::LogWarningf(L"Farshare: Couldn't look for partial downloads: %ls", failure.GetMessageText());
        }
    });
}

std::wstring RemoteFile::dataNativePath() { return NativePathOf(dataPath()); }

std::wstring RemoteFile::tagNativePath() { return NativePathOf(tagPath()); }

bool RemoteFile::isCacheFresh(std::wstring* validator, bool decide)
{
    if (validator)
        validator->clear();
    if (oxsdk::CallForValue(&OxSDK_PiffSuite::Exists, 0, dataPath().c_str()) == 0) {
        oxsdk::LogInfof(L"Farshare: No cache file");
        return false;
    }
    if (!validator || m_refreshInterval == 0)
        return true;
    if (m_refreshInterval < 0)
        return false;
    PiffHolder tag;
    if (oxsdk::OpenVirtualFile(&tag, tagPath().c_str(), decide ? L"r+b" : L"rb") != 0 || !tag)
        return false;
    const std::optional<std::string> bytes = ReadTagFile(tag.get());
    const std::optional<TagContents> contents = ReadTag(*bytes, kValidatorCapacity);
    if (!contents)
        throw PipeException(kInternalIo, L"Farshare: Couldn't read tag file");
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t due = contents->checkTime + static_cast<uint64_t>(m_refreshInterval);
    const auto since = static_cast<unsigned long long>(now - contents->checkTime);
    if (now < due) {
        oxsdk::LogInfof(L"Farshare: Don't check for newer copy...too soon; last check was only %llu seconds ago. "
                        L"(%llu < %llu)",
                        since, static_cast<unsigned long long>(now), static_cast<unsigned long long>(due));
        oxsdk::LogInfof(L"Farshare: Got it from the cache");
        return true;
    }
    if (decide) {
        oxsdk::LogInfof(L"Farshare: File in cache, but let's check for a fresh one since %llu seconds have elapsed "
                        L"(%llu >= %llu)",
                        since, static_cast<unsigned long long>(now), static_cast<unsigned long long>(due));
        uint8_t stamp[8];
        for (int i = 0; i < 8; ++i)
            stamp[i] = static_cast<uint8_t>((now >> (8 * i)) & 0xff);
        if (oxsdk::CallForCode(&OxSDK_PiffSuite::Seek, tag.get(), static_cast<int64_t>(contents->checkTimeOffset), 0) !=
                0 ||
            oxsdk::WriteVirtualFile(stamp, sizeof stamp, tag.get()) != sizeof stamp)
            throw PipeException(kInternalIo, L"Farshare: Couldn't write to tag file");
    }
    *validator = contents->validator;
    return false;
}

void RemoteFile::writeTag(const std::wstring& validator)
{
    // The key line names the entry for people; the password stays out of it.
    const std::wstring prefix = std::wstring(L"sys:") + (m_ftp ? L"ftp:/" : L"http:/");
    const std::wstring shown = prefix + MaskCredentials(L"x://" + bareUrl()).substr(4);
    const std::string bytes = TagBytes(shown, static_cast<uint64_t>(std::time(nullptr)), validator);
    // Written whole beside the tag and put in its place, as the data file is: a reader sees
    // the old tag or the new one. A temporary file a dead writer left goes at the next
    // start of a process that uses the cache.
    const std::string target = oxsdk::ToUtf8(tagNativePath());
    std::string temp;
    const int fd = oxsdk::CreatePartialFile(target, &temp);
    if (fd < 0)
        throw PipeException(kInternalIo, L"Farshare: Couldn't open tag file for writing");
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break;
        written += static_cast<size_t>(done);
    }
    // Renamed before the close ends the file's lock, so no sweep takes it in between.
    const bool complete = written == bytes.size() && ::fchmod(fd, 0644) == 0;
    const bool renamed = complete && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!renamed)
        ::unlink(temp.c_str());
    if (::close(fd) != 0 || !renamed)
        throw PipeException(kInternalIo, L"Farshare: Couldn't write to tag file %ls", tagPath().c_str());
}

} // namespace farshare
