// The AWS extension's reader of credential and config files: any bytes, either kind of file,
// any profile name. It never fails, and what it reads comes from the text.
#include "FuzzInput.h"
#include "linkobjects/AWS/AwsProfile.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const auto kind = input.Flag() ? aws::ProfileFile::Config : aws::ProfileFile::SharedCredentials;
    const size_t nameLength = input.Byte() % 16;
    std::string profile;
    for (size_t i = 0; i < nameLength; ++i)
        profile += static_cast<char>(input.Byte());
    const std::string_view text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    for (const auto& [name, value] : aws::ProfileSettings(text, profile, kind)) {
        fuzz::Check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                    "a setting never spans lines");
        fuzz::Check(value.size() <= text.size(), "a value comes from the text");
    }
    return 0;
}
