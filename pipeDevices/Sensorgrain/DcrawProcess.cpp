/*
 * Runs dcraw as a child process, hands its standard output to a reader and keeps the start of its
 * standard error. Read and Finish both wait through PollOutput, which drains the error pipe on the
 * way and takes its timeout from MillisecondsLeft, so one deadline set at construction bounds the
 * whole run. Finish belongs after the last Read, because it closes the output, and before
 * FirstErrorLine, because it collects errors until their pipe ends. IdentifyExitCode stands apart,
 * with a child of its own and no pipes.
 */
#include "pipeDevices/Sensorgrain/DcrawProcess.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/ProgramLookup.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include <fcntl.h>
#include <poll.h>

namespace sensorgrain {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kProgram = L"dcraw";
constexpr const wchar_t* kTimedOut = L"dcraw timed out";
constexpr const wchar_t* kMemoryPassed = L"dcraw's memory passed local.ProgramMemoryBudget; it was ended";
// Enough of standard error for its first lines; the rest is read and dropped.
constexpr size_t kKeptErrorBytes = 4096;
constexpr int kPipeBytes = 1 << 20;

// global.MaximumExecutionTime in seconds; 0 for no limit.
int ExecutionSeconds()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"global.MaximumExecutionTime");
    if (!text || !*text)
        return 0;
    // Text without a leading number parses as 0 and so, like a negative number, means no limit.
    const long seconds = std::wcstol(text, nullptr, 10);
    return seconds > 0 ? static_cast<int>(std::min(seconds, 0x7FFFFFFFL)) : 0;
}

} // namespace

std::wstring LocateDcraw()
{
    std::wstring program = oxsdk::FindProgram(kProgram);
    if (program.empty())
        throw Util::BaseException(L"Could not find DCRaw executable");
    return program;
}

int IdentifyExitCode(const std::wstring& path)
{
    Util::ChildProcessPosix child(0, LocateDcraw(), {L"-i", Util::ChildProcess::PathArgument(path)}, {}, {{path}, {}});
    // Wait reports a timeout or a passed memory budget through its return value too. Both become
    // exceptions here, or Probe would take them for dcraw refusing the file.
    const int code = child.Wait(0);
    if (code == Util::ChildProcess::kTimedOut)
        throw Util::BaseException(kTimedOut);
    if (code == Util::ChildProcess::kMemoryBudgetPassed)
        throw Util::BaseException(kMemoryPassed);
    return code;
}

DcrawProcess::DcrawProcess(const std::vector<std::wstring>& arguments, const std::wstring& input)
{
    const std::wstring program = LocateDcraw();
    m_child = std::make_unique<Util::ChildProcessPosix>(Util::ChildProcess::kStdOut | Util::ChildProcess::kStdErr,
                                                        program, arguments, std::vector<std::wstring>{},
                                                        Util::ChildAccess{{input}, {}});
    // A larger pipe lets dcraw write whole rows without waiting for each read.
    ::fcntl(m_child->GetStdOut()->ReadEnd(), F_SETPIPE_SZ, kPipeBytes);
    if (const int seconds = ExecutionSeconds(); seconds > 0) {
        m_bounded = true;
        m_deadline = Clock::now() + std::chrono::seconds(seconds);
    }
}

void DcrawProcess::KeepErrors()
{
    char block[4096];
    const size_t got = m_child->GetStdErr()->Read(block, sizeof block);
    if (got == 0) {
        m_errorsEnded = true;
        return;
    }
    // With 4000 bytes kept and 500 just read, 96 more are kept. Reading goes on past the cap, so a
    // talkative dcraw does not block on a full error pipe.
    if (m_errors.size() < kKeptErrorBytes)
        m_errors.append(block, std::min(got, kKeptErrorBytes - m_errors.size()));
}

int DcrawProcess::MillisecondsLeft() const
{
    if (!m_bounded)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
    if (left <= 0)
        throw Util::BaseException(kTimedOut);
    return static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

bool DcrawProcess::PollOutput(bool withOutput)
{
    // Both pipes at once: a dcraw that fills its error pipe must not stall its output.
    Util::PipePairStream* out = m_child->GetStdOut();
    // poll skips an entry whose descriptor is -1 and leaves its revents at 0, which is how an
    // unwanted output or an ended error pipe drops out.
    pollfd watched[2] = {{withOutput ? out->ReadEnd() : -1, POLLIN, 0}, {-1, POLLIN, 0}};
    if (!m_errorsEnded)
        watched[1].fd = m_child->GetStdErr()->ReadEnd();
    const int ready = ::poll(watched, 2, MillisecondsLeft());
    // An interrupted or expired wait ends in false; the caller's loop comes back, and
    // MillisecondsLeft throws once the time is up.
    if (ready < 0 && errno != EINTR)
        throw Util::BaseException(L"dcraw's output could not be read");
    if (ready > 0 && watched[1].revents)
        KeepErrors();
    // Any event counts, not just POLLIN: a hang-up must end the wait as well, so that Read can
    // report the end.
    return ready > 0 && watched[0].revents;
}

size_t DcrawProcess::Read(void* buffer, size_t count)
{
    Util::PipePairStream* out = m_child->GetStdOut();
    if (count == 0 || out->ReadEnd() < 0)
        return 0;
    while (!PollOutput(true)) {}
    return out->Read(buffer, count);
}

int DcrawProcess::Finish()
{
    m_child->GetStdOut()->Close(1);
    while (!m_errorsEnded)
        PollOutput(false);
    const int left = MillisecondsLeft();
    // Wait gets whole seconds, so the rest is rounded up: 1500 ms gives 2 and 1 ms gives 1, not
    // the 0 passed when there is no limit.
    const int code = m_child->Wait(left < 0 ? 0 : std::max(1, (left + 999) / 1000));
    if (code == Util::ChildProcess::kTimedOut)
        throw Util::BaseException(kTimedOut);
    if (code == Util::ChildProcess::kMemoryBudgetPassed)
        throw Util::BaseException(kMemoryPassed);
    return code;
}

std::string DcrawProcess::FirstErrorLine() const
{
    const size_t start = m_errors.find_first_not_of(" \r\n\t");
    if (start == std::string::npos)
        return {};
    const size_t end = m_errors.find_first_of("\r\n", start);
    return m_errors.substr(start, std::min(end == std::string::npos ? m_errors.size() : end, start + 400) - start);
}

} // namespace sensorgrain
