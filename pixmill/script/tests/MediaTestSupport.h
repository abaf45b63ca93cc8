// What the Media script tests share: the engine started once, a shell that captures
// output, and a script run that prints what each expression gives.
#pragma once

#include "pixmill/imageops/ImageOps.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <string>

namespace mediatest {

inline const char* kConvert = "/usr/bin/convert";
inline const char* kPython = "/usr/bin/python3";

// Output of a shell command, its standard error included; *status its exit status.
inline std::string Shell(const std::string& command, int* status) { return opstest::Shell(command, status, true); }

// Prints what a value gives: "undefined" for no value, else its JSON text.
inline const char kShow[] = "function show(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }\n";

// The body of a report, after its header line.
inline std::wstring Body(const std::wstring& report)
{
    size_t at = report.find(L":\n");
    return at == std::wstring::npos ? report : report.substr(at + 2);
}

// Runs the script text (show() defined) as main.dct and checks what it printed and the
// body of its one report (error null: no report).
inline void CheckScript(scripttest::ScriptTestHost& host, const std::string& text, const wchar_t* printed,
                        const wchar_t* error)
{
    host.WriteFile("scripts", "main.dct", std::string(kShow) + text);
    auto run = host.RunFile(L"main.dct");
    EXPECT_EQ(run.printed, printed) << text;
    if (error) {
        ASSERT_EQ(run.reports.size(), 1u) << text;
        EXPECT_EQ(Body(run.reports[0]), error) << text;
    } else {
        EXPECT_TRUE(run.reports.empty()) << text << ": " << (run.reports.empty() ? L"" : run.reports[0]);
    }
}

} // namespace mediatest
