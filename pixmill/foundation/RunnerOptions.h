// The command-line runner's options: their declarations for the argument-list parser
// and the values a parse fills. Absent texts stay empty optionals; the runner applies
// its defaults ("default" properties folder, "enableall" format configuration, the
// current folder) itself.
#pragma once

#include "pixmill/foundation/CuArgList.h"

#include <cstdint>
#include <optional>
#include <string>

struct RunnerOptions {
    std::optional<std::wstring> script;
    std::optional<std::wstring> log;
    int32_t scriv = 0;
    int32_t pipeErrorsOk = 0;
    int32_t list = 0;
    int32_t listWith = 0;
    int32_t noPipe = 0;
    int32_t version = 0;
    int32_t leaks = 0;
    int32_t twice = 0;
    std::optional<std::wstring> preScript;
    std::optional<std::wstring> workingDir;
    std::optional<std::wstring> modules;
    std::optional<std::wstring> propDir;
    std::optional<std::wstring> fileFormatConfig;
    std::optional<std::wstring> info;
};

// argv[0] without its folder and its extension.
std::wstring RunnerProgramName(const wchar_t* argv0);

// The runner's declarations bound to options, led by the usage line naming the
// program; null after the parser printed why. Free with CuArgListFree.
CuArgDescriptor* BuildRunnerOptionList(RunnerOptions& options, const wchar_t* programName);

// True when "-fconfig" is given without a value: last, or followed by a flag-like
// argument other than the group opener "-{". A configuration text that starts with "-"
// must be grouped, "-fconfig -{ -Alias_ -}".
bool RunnerFileFormatConfigLacksValue(int argc, wchar_t** argv);

// True when "--help" or "-h" stands outside a "-{ ... -}" group. The parser would take
// "--help" for the script's name ("-" followed by "-" is a value) and refuse "-h".
bool RunnerHelpRequested(int argc, wchar_t** argv);
inline constexpr const wchar_t* kRunnerFileFormatConfigHint = L"-fconfig needs a value; write -fconfig -{ -Alias_ -}";
