/*
 * Derives the program name from argv[0], builds the table that ties command-line options to fields
 * of RunnerOptions, and checks the raw arguments for a -fconfig without a value and for a help
 * request. Both checks read argv directly rather than through the table, start after the program
 * name and skip null entries.
 */
#include "pixmill/foundation/RunnerOptions.h"

#include <cwchar>
#include <cwctype>

std::wstring RunnerProgramName(const wchar_t* argv0)
{
    std::wstring name = argv0 ? argv0 : L"";
    // Either kind of slash ends the folder part, so "/opt/bin/run.exe" and "bin\run.exe" both come
    // out as "run".
    const size_t slash = name.find_last_of(L"/\\");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    // Only the last dot cuts, and a leading one is kept: "run.v2.exe" gives "run.v2", while ".run"
    // stays whole.
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.erase(dot);
    return name;
}

// The list is given the addresses of fields in o, so o must stay in place for as long as the list
// is used to parse.
CuArgDescriptor* BuildRunnerOptionList(RunnerOptions& o, const wchar_t* programName)
{
    // clang-format off
    return CuArgListBuild(0,
        L"", L"usage: %ls -scriv [options] [<Script>] [<Log>]", programName ? programName : L"",
        L"[%S]:<Script>", &o.script, L"Filename of Ductus to execute",
        L"[%S]:<Log>", &o.log, L"Filename of logging file, if desired",
        L"-scriv", kCuArgFlag, &o.scriv, L"Always the first arg",
        L"-pipeerrsok", kCuArgFlag, &o.pipeErrorsOk, L"Pipe errors don't stop script execution",
        L"-list", kCuArgFlag, &o.list, L"List Pipe calls",
        L"-listwith", kCuArgFlag, &o.listWith, L"List Pipe calls with line #'s",
        L"-nopipe", kCuArgFlag, &o.noPipe, L"Turn off calling Pipe functions",
        L"-version", kCuArgFlag, &o.version, L"Show Scriv and component version information",
        L"-leaks", kCuArgFlag, &o.leaks, L"Show memory allocated by script execution",
        L"-twice", kCuArgFlag, &o.twice, L"Run supplied script twice when checking for leaks",
        L"-pre %S:<prescript>", &o.preScript, L"Run this script prior to memory leak test",
        L"-wd %S:<Working Dir>", &o.workingDir, L"Directory from which all relative file references will be based",
        L"-modules %S:<Additional Modules Path>", &o.modules, L"Path of additional modules directories to scan",
        L"-propdir %S:<Prop Dir>", &o.propDir, L"Directory from which to load properties files",
        L"-fconfig %S:<Config Str>", &o.fileFormatConfig,
            L"Supply a file format string (default is all enabled)\n"
            L"    a string that starts with - goes between -{ and -}: -fconfig -{ -Alias_ -}",
        L"-info %S:v|p|f|x", &o.info,
        L"Return info about v)irtual filesystems, p)roperties,\n    f)onts or x) the pipe-command document",
        nullptr);
    // clang-format on
}

namespace {

// As the parser tells a value from a flag: a leading '-' makes a flag unless a digit or
// one of "(+-." follows.
bool LooksLikeFlag(const wchar_t* arg)
{
    // arg[1] is tested before wcschr, which would otherwise find the terminating null and take a
    // lone "-" for a value. So "-" and "-x" are flags, while "-5" and "-.5" are values.
    return arg[0] == L'-' && !(std::iswdigit(arg[1]) || (arg[1] && std::wcschr(L"(+-.", arg[1])));
}

// "-fconfig" or a prefix of it that picks it (no other runner option starts with "-f").
bool NamesFileFormatConfig(const wchar_t* arg)
{
    static const std::wstring flag = L"-fconfig";
    const size_t length = std::wcslen(arg);
    // A lone "-" names no option, and anything longer than the flag can't be a prefix of it: "-f"
    // and "-FCON" match, "-fconfigs" doesn't.
    if (length < 2 || length > flag.size())
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::towlower(arg[i]) != flag[i])
            return false;
    }
    return true;
}

} // namespace

bool RunnerFileFormatConfigLacksValue(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || !NamesFileFormatConfig(argv[i]))
            continue;
        // A following flag means the value is missing, except "-{", which opens a braced value.
        // "-fconfig -list" or a final "-fconfig" gives true; "-fconfig -{ -Alias_ -}" gives false.
        const wchar_t* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!next || (LooksLikeFlag(next) && std::wcscmp(next, L"-{") != 0))
            return true;
    }
    return false;
}

bool RunnerHelpRequested(int argc, wchar_t** argv)
{
    // Counts open braces, so that "-h" within "-fconfig -{ -h -}" is part of the value and not a
    // request for help. A stray "-}" is ignored, which keeps the count from going below 0.
    int depth = 0;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i])
            continue;
        const std::wstring arg = argv[i];
        if (arg == L"-{")
            ++depth;
        else if (arg == L"-}" && depth > 0)
            --depth;
        else if (depth == 0 && (arg == L"--help" || arg == L"-h"))
            return true;
    }
    return false;
}
