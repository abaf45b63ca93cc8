#include "linkobjects/AWS/AwsProfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace aws {

namespace {

// A credentials file is a few lines; anything far bigger is not one.
constexpr off_t kMaxFileBytes = 1 << 20;

void Wipe(std::string& text) { explicit_bzero(text.data(), text.size()); }

std::string_view Trim(std::string_view text)
{
    const char* blanks = " \t\r\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether a section header names the profile in a file of that kind.
bool SectionNamesProfile(std::string_view header, std::string_view profile, ProfileFile kind)
{
    if (kind == ProfileFile::SharedCredentials)
        return header == profile;
    if (header == "default")
        return profile == "default";
    // "profile NAME": two words, the first "profile".
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && IsBlank(header[i]))
            ++i;
        const size_t start = i;
        while (i < header.size() && !IsBlank(header[i]))
            ++i;
        if (i > start)
            words.push_back(header.substr(start, i - start));
    }
    return words.size() == 2 && words[0] == "profile" && words[1] == profile;
}

// The whole file, or nothing: only a regular file of sane size is read, and opening never
// waits on a FIFO or a device.
std::optional<std::string> ReadSmallFile(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileBytes) {
        std::string bytes(static_cast<size_t>(info.st_size), '\0');
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string ExpandHome(const std::string& path)
{
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const std::string home = HomeFolder();
        return home.empty() ? std::string() : home + path.substr(1);
    }
    return path;
}

std::optional<Credentials> FromFile(ProfileFile kind, const std::string& profile)
{
    std::optional<std::string> text = ReadSmallFile(FilePath(kind));
    if (!text)
        return std::nullopt;
    std::map<std::string, std::string> settings = ProfileSettings(*text, profile, kind);
    Wipe(*text);
    Credentials found;
    found.accessKeyId = settings["aws_access_key_id"];
    found.secretAccessKey = settings["aws_secret_access_key"];
    found.sessionToken = settings["aws_session_token"];
    for (auto& setting : settings)
        Wipe(setting.second);
    if (found.accessKeyId.empty() || found.secretAccessKey.empty())
        return std::nullopt;
    return found;
}

} // namespace

Credentials::~Credentials()
{
    Wipe(secretAccessKey);
    Wipe(sessionToken);
}

std::map<std::string, std::string> ProfileSettings(std::string_view text, std::string_view profile, ProfileFile kind)
{
    std::map<std::string, std::string> settings;
    bool inProfile = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';')
            continue;
        // An indented line belongs to the setting above (a nested block or a long value).
        if (IsBlank(line.front()))
            continue;
        if (trimmed.front() == '[') {
            const size_t close = trimmed.rfind(']');
            if (close != std::string_view::npos && close > 1)
                inProfile = SectionNamesProfile(trimmed.substr(1, close - 1), profile, kind);
            else
                inProfile = false;
            continue;
        }
        if (!inProfile)
            continue;
        const size_t delimiter = trimmed.find_first_of("=:");
        if (delimiter == std::string_view::npos || delimiter == 0)
            continue;
        std::string& value = settings[Lower(Trim(trimmed.substr(0, delimiter)))];
        Wipe(value);
        value = std::string(Trim(trimmed.substr(delimiter + 1)));
    }
    return settings;
}

std::string FilePath(ProfileFile kind)
{
    const bool credentials = kind == ProfileFile::SharedCredentials;
    const char* given = std::getenv(credentials ? "AWS_SHARED_CREDENTIALS_FILE" : "AWS_CONFIG_FILE");
    if (given && *given)
        return ExpandHome(given);
    return ExpandHome(credentials ? "~/.aws/credentials" : "~/.aws/config");
}

std::optional<Credentials> LoadCredentials(const std::string& profile)
{
    if (std::optional<Credentials> found = FromFile(ProfileFile::SharedCredentials, profile))
        return found;
    return FromFile(ProfileFile::Config, profile);
}

} // namespace aws
