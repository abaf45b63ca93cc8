/*
 * Turns configuration text into a map of trimmed keys and values, and works out the program's
 * folder and the paths of files named relative to a folder.
 */
#include "Installers/Bootwarden/LauncherConfig.h"

#include <fstream>
#include <sstream>

#include <climits>
#include <unistd.h>

namespace bootwarden {

namespace {

// Also drops '\r', so files with Windows line ends give the same values.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

bool LauncherConfig::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    Parse(text.str());
    return true;
}

// Adds to the values already held.
void LauncherConfig::Parse(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string trimmed = Trimmed(line);
        const size_t equals = trimmed.find('=');
        if (trimmed.empty() || trimmed[0] == '#' || equals == std::string::npos)
            continue;
        // Split at the first '=', so "Key = a=b" stores "a=b". A key given twice keeps its last
        // value.
        m_values[Trimmed(trimmed.substr(0, equals))] = Trimmed(trimmed.substr(equals + 1));
    }
}

std::string LauncherConfig::Get(const std::string& key, const std::string& fallback) const
{
    const auto found = m_values.find(key);
    return found == m_values.end() || found->second.empty() ? fallback : found->second;
}

bool LauncherConfig::Has(const std::string& key) const { return !Get(key).empty(); }

std::string OwnFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminator, so the text is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string text(path, static_cast<size_t>(length));
    const size_t slash = text.rfind('/');
    // A program directly under the root has its only slash at 0, and cutting there would give an
    // empty folder.
    return slash == 0 ? "/" : text.substr(0, slash);
}

std::string FileInFolder(const std::string& folder, const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return name;
    return folder + "/" + name;
}

} // namespace bootwarden
