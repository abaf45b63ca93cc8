// What the Media script tests share: the engine started once, a shell that captures
// output, and a script run that prints what each expression gives.
#pragma once

#include "pixmill/imageops/ImageOps.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace mediatest {

inline const char* kConvert = "/usr/bin/convert";
inline const char* kPython = "/usr/bin/python3";

// Output of a shell command; *status receives its exit status.
inline std::string Shell(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int raw = ::pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Prints what a value gives: "undefined" for no value, else its JSON text.
inline const char kShow[] = "function show(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }\n";

// The body of a report, after its header line.
inline std::wstring Body(const std::wstring& report)
{
    size_t at = report.find(L":\n");
    return at == std::wstring::npos ? report : report.substr(at + 2);
}

// Starts the engine (every built-in command registered) once per program.
class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { StartEngine(); }
};

} // namespace mediatest
