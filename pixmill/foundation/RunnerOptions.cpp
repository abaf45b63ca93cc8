#include "pixmill/foundation/RunnerOptions.h"

std::wstring RunnerProgramName(const wchar_t* argv0)
{
    std::wstring name = argv0 ? argv0 : L"";
    const size_t slash = name.find_last_of(L"/\\");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.erase(dot);
    return name;
}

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
        L"-fconfig %S:<Config Str>", &o.fileFormatConfig, L"Supply a file format string (default is all enabled)",
        L"-info %S:v|p|f", &o.info, L"Return info about v)irtual filesystems, p)roperties\n    or f)onts",
        nullptr);
    // clang-format on
}
