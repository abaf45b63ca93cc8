// The launcher's child processes: started from an argument vector (never a shell), each
// leading its own process group, watched through a pidfd, and sent SIGTERM by the kernel
// when the launcher ends without stopping them (killed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bootwarden {

struct Child {
    pid_t pid = -1;
    int pidfd = -1; // readable once the child ended
};

struct SpawnOptions {
    std::string folder; // working folder; empty keeps the launcher's
    int stdoutFd = -1;  // standard output; -1 inherits the launcher's
    int stderrFd = -1;  // standard error; -1 inherits the launcher's
    int inputFd = -1;   // standard input; -1 is /dev/null
};

// 0 and the child, or the errno of the failed start.
int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, Child& child);

// Reaps an ended (or, when block, a running) child: its exit status read as a signed
// 8-bit number, 128 + n for a death by signal n; kNoStatus when none could be read.
constexpr int kNoStatus = 0x800300FD;
int ReapChild(Child& child, bool block = true);

// SIGTERM to the child's group, SIGKILL after graceSeconds, then reaped.
void StopChild(Child& child, int graceSeconds = 10);

// Runs a program to its end (at most limitSeconds, then its group is killed); standard
// output into *output when given (else inherited). The exit status (0 to 255, 128 + n
// for a death by signal n), or -errno when it could not start. When abortFd becomes
// readable (a stop request) the group is killed and the result is kRunAborted.
constexpr int kRunAborted = 995;
int RunToEnd(const std::vector<std::string>& argv, std::string* output, int limitSeconds, int abortFd = -1);

// A process's start (clock ticks after the boot, from /proc/<pid>/stat): with the pid and
// the boot's id it names one process, never a later one given the same pid. 0 when the
// process is gone.
uint64_t StartTimeOf(pid_t pid);
std::string BootId();

// Stops the group of a process this launcher did not start (a component of a launcher
// that was killed) as StopChild does, when the pid still names the process that started
// at startTime; waits for it to end. False when it would not end.
bool StopStranger(pid_t pid, uint64_t startTime, int graceSeconds = 10);

// The first executable "name" in the folders of PATH; empty when there is none.
std::string FindOnPath(const std::string& name);
bool IsProgram(const std::string& path);

} // namespace bootwarden
