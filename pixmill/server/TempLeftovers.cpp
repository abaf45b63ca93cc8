#include "pixmill/server/TempLeftovers.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>

namespace {

uint32_t DecimalPid(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long long value = std::stoull(text);
    return value > 0 && value <= 0x7fffffff ? static_cast<uint32_t>(value) : 0;
}

void RemoveOwned(const std::string& tempFolder, const std::function<bool(uint32_t owner)>& remove)
{
    if (tempFolder.empty())
        return;
    for (const std::string& folder : {tempFolder, tempFolder + "/mem"}) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const uint32_t owner = TempNameOwner(it->path().filename().string());
            std::error_code ignored;
            if (owner != 0 && remove(owner))
                std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

} // namespace

std::string NativeTempFolder()
{
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(L"temp:/", native, nullptr) || native.empty())
        return {};
    return CuWideToUtf8String(native);
}

uint32_t TempNameOwner(const std::string& name)
{
    for (const char* prefix : {"child-", "oo2pdf-", "lo-profile-"}) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = name.substr(std::char_traits<char>::length(prefix));
        // child-<id>-<letters> and oo2pdf-<id>-<letters>; lo-profile-<id>.
        const bool child = prefix[0] != 'l';
        const size_t dash = rest.find('-');
        if (child && (dash == std::string::npos || dash + 1 == rest.size()))
            return 0;
        return DecimalPid(child ? rest.substr(0, dash) : rest);
    }
    if (name.empty() || (name[0] != 'T' && name[0] != 'L'))
        return 0;
    // T<n>_<thread>_<pid> followed by the device's suffix (".pdf", "_meta.txt"), or
    // L<n>_<pid>: numbers joined by "_", the id the last of them.
    const size_t numbers = name[0] == 'T' ? 3 : 2;
    size_t at = 1;
    std::string last;
    for (size_t i = 0; i < numbers; ++i) {
        if (i > 0 && (at >= name.size() || name[at++] != '_'))
            return 0;
        const size_t end = std::min(name.find_first_not_of("0123456789", at), name.size());
        if (end == at)
            return 0;
        last = name.substr(at, end - at);
        at = end;
    }
    if (name[0] == 'L' && at != name.size())
        return 0;
    return DecimalPid(last);
}

void RemoveTempOf(const std::string& tempFolder, uint32_t pid)
{
    RemoveOwned(tempFolder, [pid](uint32_t owner) { return owner == pid; });
}

void RemoveTempOfEndedProcesses(const std::string& tempFolder)
{
    RemoveOwned(tempFolder, [](uint32_t owner) { return ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH; });
}
