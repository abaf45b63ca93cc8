// What the metadata device's test programs share: the engine started in process with its
// suites and the sys mount, outside tools run by argument vector, files and documents.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace metadata_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Starts the engine once per program: suites, logger, and "sys" on the source tree's Sys.
void StartEngine();

// Runs a tool by its argument vector; its standard output, and its status in *status.
std::string RunTool(const std::vector<std::string>& argv, int* status = nullptr);

Bytes ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const Bytes& bytes);

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

const OxSDK_XMLMetadataDocSuite& Xml();

struct Doc {
    XmlDocument* doc = nullptr;
    Doc() = default;
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    ~Doc();
};

// The document as text (UTF-8).
std::string DocText(XmlDocument* doc);

} // namespace metadata_test
