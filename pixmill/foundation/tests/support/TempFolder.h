// A fresh folder for one test under $TMPDIR (or /tmp), removed with everything in it.
// Header-only: a .cpp file in this folder would be linked into every test program here.
#pragma once

#include "pixmill/foundation/path/NativePath.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace TestSupport {

class TempFolder {
public:
    // A folder that cannot be made throws, so no test ever writes beside the temp root.
    explicit TempFolder(const std::string& prefix = CurrentSuiteName())
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
        m_path = buffer.data();
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    std::wstring WidePath(const std::string& name) const { return CuWidePath(Path(name).c_str()); }

private:
    // Leftovers of a crashed run then say which tests made them.
    static std::string CurrentSuiteName()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? info->test_suite_name() : "test";
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    }

    std::string m_path;
};

} // namespace TestSupport
