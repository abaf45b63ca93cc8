// One run of dcraw: found by the program lookup, started from an argument vector in its
// own process group, its standard output read as a byte source while its standard error
// is drained beside it, every wait bounded by global.MaximumExecutionTime.
#pragma once

#include "pipeDevices/Sensorgrain/DcrawOutput.h"
#include "sdk/glue/ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sensorgrain {

// dcraw's full path by the glue's lookup (the folders of paths.ExternalDevicePath, then
// PATH); throws Util::BaseException "Could not find DCRaw executable" when it is nowhere.
std::wstring LocateDcraw();

// The identification run ("-i" and the path) with every stream on /dev/null: its exit
// code. Throws Util::BaseException when dcraw is missing, cannot start or times out.
int IdentifyExitCode(const std::wstring& path);

class DcrawProcess : public ByteSource {
public:
    // Starts dcraw with its standard output and error on pipes; throws
    // Util::BaseException when it is missing or cannot start.
    explicit DcrawProcess(const std::vector<std::wstring>& arguments, const std::wstring& input);
    // An unfinished run's process group is killed and reaped.
    ~DcrawProcess() override = default;
    DcrawProcess(const DcrawProcess&) = delete;
    DcrawProcess& operator=(const DcrawProcess&) = delete;

    // Standard output; 0 at its end. Throws Util::BaseException "dcraw timed out" at the
    // time limit.
    size_t Read(void* buffer, size_t count) override;
    // Stops reading (a dcraw still writing gets a broken pipe) and waits for the end: the
    // exit code. Throws "dcraw timed out" at the time limit.
    int Finish();
    // The first line dcraw wrote to standard error, empty when none.
    std::string FirstErrorLine() const;

private:
    void KeepErrors();
    // Milliseconds to the time limit, -1 without one; throws "dcraw timed out" past it.
    int MillisecondsLeft() const;
    // Waits for either pipe and keeps what standard error brought: true when standard
    // output (watched when withOutput) has something to read.
    bool PollOutput(bool withOutput);

    std::unique_ptr<Util::ChildProcess> m_child;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_bounded = false;
    bool m_errorsEnded = false;
    std::string m_errors;
};

} // namespace sensorgrain
