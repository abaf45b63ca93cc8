// A private world for one test of the property store: HOME and TMPDIR point into a fresh
// temporary folder (XDG_DATA_HOME unset), so the data root and the private temporary
// folder land there, and the global store and logger are dropped afterwards.
// Header-only: a .cpp file in this folder would be linked into every test program here.
#pragma once

#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace TestSupport {

class SavedVariable {
public:
    explicit SavedVariable(const char* name) : m_name(name)
    {
        if (const char* value = std::getenv(name))
            m_value = value;
    }
    ~SavedVariable()
    {
        if (m_value)
            setenv(m_name, m_value->c_str(), 1);
        else
            unsetenv(m_name);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_value;
};

class StoreEnvironment {
public:
    StoreEnvironment()
    {
        std::filesystem::create_directories(Home());
        std::filesystem::create_directories(Temp());
        setenv("HOME", Home().c_str(), 1);
        setenv("TMPDIR", Temp().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
    }
    ~StoreEnvironment()
    {
        Props::ReleaseGlobalDictionary();
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
    }
    StoreEnvironment(const StoreEnvironment&) = delete;
    StoreEnvironment& operator=(const StoreEnvironment&) = delete;

    std::string Home() const { return m_base.Path("home"); }
    std::string Temp() const { return m_base.Path("tmp"); }
    std::string DataRoot() const { return Home() + "/.local/share/velumi"; }
    std::wstring Wide(const std::string& path) const { return CuWidePath(path.c_str()); }
    const TempFolder& Base() const { return m_base; }

private:
    SavedVariable m_home{"HOME"};
    SavedVariable m_tmp{"TMPDIR"};
    SavedVariable m_xdg{"XDG_DATA_HOME"};
    SavedVariable m_path{"PATH"};
    TempFolder m_base;
};

inline std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFileText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace TestSupport
