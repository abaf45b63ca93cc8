/*
 * Finds the local program and runs it once with a time limit. InstallationProgram looks up the
 * path and refuses a file that group or others may write; RunInstallation starts the program it is
 * given, waits for it and then passes its two output streams to the log. RunInstallation does not
 * repeat the check, so the check covers just a path that came from InstallationProgram.
 */
#include "pipeDevices/Dreamloom/LocalInstallation.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"

#include <sys/stat.h>

namespace dreamloom {

namespace {

constexpr const wchar_t* kProgram = L"sd.sh";
constexpr size_t kLoggedBytes = size_t(64) << 10;

std::wstring Property(const wchar_t* key)
{
    const wchar_t* value = oxsdk::GetPropertyString(key);
    return value ? value : L"";
}

// The first of the ";"-separated folders that holds the program.
std::wstring SearchFolders(const std::wstring& list)
{
    // Empty entries are skipped, and a folder without the program lets the search go on: "/a;;/b"
    // tries /a, then /b. Moving start past the separator also ends the loop after the last folder.
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos)
            end = list.size();
        const std::wstring folder = list.substr(start, end - start);
        if (!folder.empty()) {
            std::wstring found = oxsdk::FindProgram(kProgram, folder);
            if (!found.empty())
                return found;
        }
        start = end + 1;
    }
    return {};
}

std::wstring Locate()
{
    const std::wstring root = Property(L"local.ProgramPath");
    // A set local.ProgramPath decides alone: when the program is missing there, the devices
    // folders are not tried.
    if (!root.empty())
        return oxsdk::FindProgram(kProgram, oxsdk::JoinPath(oxsdk::JoinPath(root, L"Bin"), L"Pixmill"));
    std::wstring folders = Property(L"paths.ExternalDevicePath");
    if (folders.empty())
        folders = Property(L"local.ExternalDevicePath");
    return SearchFolders(folders);
}

// Everything the pipe held: the output the child process kept, never waiting on a
// descendant that still holds the pipe open.
std::string Collected(Util::PipePairStream* stream)
{
    std::string text;
    if (!stream)
        return text;
    stream->Drain();
    stream->Close(1);
    char block[32768];
    for (size_t got; (got = stream->Read(block, sizeof block)) > 0;) {
        text.append(block, got);
        // The text may grow past 128 KiB before it is cut back to its last 64 KiB, so the kept
        // bytes are moved now and then instead of for each block.
        if (text.size() > 2 * kLoggedBytes)
            text.erase(0, text.size() - kLoggedBytes);
    }
    if (text.size() > kLoggedBytes)
        text.erase(0, text.size() - kLoggedBytes);
    return text;
}

void LogOutput(Util::PipePairStream* stream)
{
    std::string text = Collected(stream);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        oxsdk::LogInfof(L"%ls", oxsdk::FromUtf8(text).c_str());
}

} // namespace

std::wstring InstallationProgram()
{
    const std::wstring program = Locate();
    if (program.empty())
        throw Util::BaseException(L"The AI command line program %ls was not found.", kProgram);
    struct stat facts {};
    // Mode 0755 passes; 0775 has the group write bit and is refused, as is a path that cannot be
    // examined or is no regular file.
    if (::stat(oxsdk::ToUtf8(program).c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Util::BaseException(L"The AI command line program '%ls' may be changed by others; it is not run.",
                                  program.c_str());
    return program;
}

int RunInstallation(const std::wstring& program, const std::vector<std::wstring>& arguments, int timeoutSeconds,
                    const Util::ChildAccess& access)
{
    Util::ChildProcessPosix child(Util::ChildProcess::kStdOut | Util::ChildProcess::kStdErr, program, arguments, {},
                                  access);
    const int exit = child.Wait(timeoutSeconds);
    // The output is read once Wait has returned, also after a time-out, so what an ended run wrote
    // is still logged.
    LogOutput(child.GetStdOut());
    LogOutput(child.GetStdErr());
    if (exit == Util::ChildProcess::kTimedOut)
        oxsdk::LogErrorf(L"The AI command line did not finish within %d seconds; it was ended.", timeoutSeconds);
    if (exit == Util::ChildProcess::kMemoryBudgetPassed)
        oxsdk::LogErrorf(L"The AI command line's memory passed local.ProgramMemoryBudget; it was ended.");
    return exit;
}

} // namespace dreamloom
