#include "sdk/glue/ProgramLookup.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

namespace {

bool IsProgram(const std::wstring& path)
{
    const std::string native = ToUtf8(path);
    struct stat facts {};
    return ::stat(native.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && ::access(native.c_str(), X_OK) == 0;
}

// The first folder of the list (separated by sep) that holds the program.
std::wstring SearchList(const std::wstring& list, wchar_t sep, const std::wstring& name)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(sep, start);
        if (end == std::wstring::npos)
            end = list.size();
        const std::wstring folder = list.substr(start, end - start);
        // An empty entry would mean the working folder, which is never searched.
        if (!folder.empty()) {
            const std::wstring candidate = JoinPath(folder, name);
            if (IsProgram(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    while (!path.empty() && (path.back() == L'/' || path.back() == L'\\'))
        path.pop_back();
    return path + L"/" + name;
}

std::wstring FindProgram(const std::wstring& name, const std::wstring& folder)
{
    // A name with a folder part would escape the lookup.
    if (name.empty() || name.find(L'/') != std::wstring::npos)
        return {};
    if (!folder.empty()) {
        const std::wstring candidate = JoinPath(folder, name);
        return IsProgram(candidate) ? candidate : std::wstring();
    }
    if (const wchar_t* devices = GetPropertyString(L"paths.ExternalDevicePath"); devices && *devices) {
        std::wstring found = SearchList(devices, L';', name);
        if (!found.empty())
            return found;
    }
    const char* path = std::getenv("PATH");
    return path ? SearchList(FromUtf8(path), L':', name) : std::wstring();
}

} // namespace oxsdk
