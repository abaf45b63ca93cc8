// Bootwarden.conf in the launcher's folder: key=value lines in UTF-8, blank lines and
// lines starting with '#' ignored. It holds what the launcher and the download utility
// need to know about this machine (base folder, update server, saved person's data).
#pragma once

#include <map>
#include <string>

namespace bootwarden {

class LauncherConfig {
public:
    // Reads the file; a missing file gives an empty configuration (false).
    bool Load(const std::string& path);
    void Parse(const std::string& text);
    // The value, or fallback when the key is missing or empty.
    std::string Get(const std::string& key, const std::string& fallback = {}) const;
    bool Has(const std::string& key) const;
    void Set(const std::string& key, const std::string& value) { m_values[key] = value; }

private:
    std::map<std::string, std::string> m_values;
};

// The folder holding the running program (from /proc/self/exe), without a final '/'.
std::string OwnFolder();
// A value naming a file: a relative one is taken from the launcher's folder.
std::string FileInFolder(const std::string& folder, const std::string& name);

} // namespace bootwarden
