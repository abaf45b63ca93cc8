// Credentials of a named profile, from the shared credentials file and the config file of
// the machine's AWS tools. Only the three keys are read; environment keys, single sign-on,
// credential processes and instance roles are not.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace aws {

struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken; // empty without one

    Credentials() = default;
    Credentials(const Credentials&) = default;
    Credentials& operator=(const Credentials&) = default;
    ~Credentials();
};

enum class ProfileFile {
    SharedCredentials, // sections named by the profile
    Config,            // sections "[profile NAME]", and "[default]"
};

// The settings of one profile in an INI text as the AWS tools read it: "[section]" headers,
// "name = value" or "name: value" lines (names in lower case, both sides trimmed), whole-line
// comments with "#" or ";". Indented lines continue the setting above and are never read as
// settings of their own. Later sections and settings of the same name win.
std::map<std::string, std::string> ProfileSettings(std::string_view text, std::string_view profile, ProfileFile kind);

// AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; AWS_CONFIG_FILE, else ~/.aws/config.
// "~" is HOME, else the account's home folder; empty when neither is known.
std::string FilePath(ProfileFile kind);

// The profile's keys from the credentials file, else from the config file: the first file
// whose profile has both the access key id and the secret key. None when neither has.
std::optional<Credentials> LoadCredentials(const std::string& profile);

} // namespace aws
