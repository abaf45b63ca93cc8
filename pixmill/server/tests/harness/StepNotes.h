// Notes a test script leaves as files named "<milliseconds>-<s or e>-<tag>.txt" when a
// job starts and ends, read back as "s-tag" and "e-tag" in the order they were made; a
// tie in the time sorts an end before a start.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace servertest {

inline std::vector<std::string> ReadStepNotes(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (std::string& name : names)
        name = name.substr(name.find('-') + 1, name.size() - name.find('-') - 5);
    return names;
}

// Whether a and b were both noted, a first.
inline bool StepBefore(const std::vector<std::string>& steps, const std::string& a, const std::string& b)
{
    auto x = std::find(steps.begin(), steps.end(), a);
    auto y = std::find(steps.begin(), steps.end(), b);
    return x != steps.end() && y != steps.end() && x < y;
}

} // namespace servertest
