// Starting worker processes and naming them safely afterwards.
//
// A worker is started with posix_spawn from an argument vector (never a shell) as the
// leader of a process group of its own. The server keeps a pidfd of it until it reaps
// it, so neither the pid nor the group id can be reused while a signal may still be
// sent: a kill is SIGKILL to the whole group (children of the worker die with it) and
// then the reap.
//
// Each launch carries a random token on a pipe the worker inherits as descriptor
// kWorkerTokenDescriptor (never in its environment, which /proc shows to every process
// of the user); the worker reads it once and hands it back in its handshake, which is
// how the server tells its own workers from any other peer on the port.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The descriptor on which a worker finds its launch token (or, on a slave host, the
// shared slave secret), and the variable that names it: a descriptor number is no secret.
inline constexpr int kWorkerTokenDescriptor = 3;
inline constexpr const char* kWorkerTokenFdVariable = "VELUMI_WORKER_TOKEN_FD";

class WorkerHandle {
public:
    // Starts the program with the arguments (argv[0] is the program's path) and the
    // server's environment plus the extra "NAME=value" entries (replacing any of the same
    // name). A non-empty secret is written to a pipe the child reads on
    // kWorkerTokenDescriptor, named by kWorkerTokenFdVariable. Null on failure, with the
    // errno in error.
    static std::shared_ptr<WorkerHandle> Spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& extraEnvironment, int& error,
                                               const std::string& secret = std::string());
    WorkerHandle(const WorkerHandle&) = delete;
    WorkerHandle& operator=(const WorkerHandle&) = delete;
    // Kills the group if it still runs and reaps the leader.
    ~WorkerHandle();

    uint32_t Pid() const { return static_cast<uint32_t>(m_pid); }
    // False once the leader has ended (a zombie is dead).
    bool IsRunning() const;
    // Waits at most timeoutMs for the leader to end; true when it has.
    bool WaitForExit(int timeoutMs) const;
    // SIGKILL to the leader through its pidfd and to its group; true when the leader was
    // signalled (false when it had already ended).
    bool Kill();
    // Sends a signal to the leader alone through its pidfd; false when that failed.
    bool Signal(int signal);

private:
    WorkerHandle(int pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    void KillGroupAndReap() noexcept;

    int m_pid;
    int m_pidfd;
    std::mutex m_reapLock;
    bool m_reaped = false;
};

// The workers this process started and has not reaped yet (whoever holds their handles).
std::vector<uint32_t> UnreapedWorkerPids();
// The workers reaped since the last call: the server removes what they left in temp:.
std::vector<uint32_t> TakeReapedWorkerPids();

// pidfd_open and pidfd_send_signal; -1 with errno on failure.
int PidfdOpen(int pid);
int PidfdSendSignal(int pidfd, int signal);

// 32 random bytes as 64 hexadecimal characters.
std::string MakeWorkerToken();
// Compares in time that does not depend on where the texts differ.
bool TokensEqual(const std::wstring& a, const std::wstring& b);

// The folder of this process's program ("/proc/self/exe"), with a trailing "/".
std::string OwnProgramFolder();
// The worker program: "Workcell" beside the server's program, else beside the engine's
// library (a host such as a JVM), unless a test named one.
std::string WorkerProgramPath();
void SetWorkerProgramPathForTests(const std::string& path);

// Splits an administrator's command prefix into words at blanks and tabs, with no shell:
// double and single quotes group a word and are removed; nothing else is special.
std::vector<std::string> SplitCommandPrefix(const std::string& prefix);
