#include "Installers/Bootwarden/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bootwarden {

namespace {

int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

int StatusOf(int status)
{
    if (WIFEXITED(status))
        return static_cast<int8_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kNoStatus;
}

// Waits at most ms for the child to end; true when it did.
bool WaitEnded(const Child& child, int ms)
{
    if (child.pidfd < 0) {
        for (int waited = 0;; waited += 50) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid != 0)
                return true;
            if (waited >= ms)
                return false;
            usleep(50000);
        }
    }
    pollfd entry{child.pidfd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, ms);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

} // namespace

namespace {

// The child's side of Spawn, between fork and exec: system calls only (the launcher may
// have threads). Never returns; a failure's errno goes to reportFd.
[[noreturn]] void BecomeChild(char* const* args, const SpawnOptions& options, pid_t launcher, int reportFd)
{
    // A launcher that is killed takes its components along: they get SIGTERM, the server's
    // stop, when it ends. The launcher may have died before the request was made.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != launcher)
        _exit(127);
    setpgid(0, 0);
    int error = 0;
    const int input = options.inputFd >= 0 ? options.inputFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || dup2(input, 0) < 0)
        error = errno;
    if (error == 0 && options.stdoutFd >= 0 && dup2(options.stdoutFd, 1) < 0)
        error = errno;
    if (error == 0 && options.stderrFd >= 0 && dup2(options.stderrFd, 2) < 0)
        error = errno;
    if (error == 0 && !options.folder.empty() && chdir(options.folder.c_str()) != 0)
        error = errno;
    if (error == 0) {
        // Default signal handling and an empty mask: the launcher blocks the signals it
        // reads through its signalfd. A death signal that came meanwhile is taken here.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args, environ);
        error = errno;
    }
    while (write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {}
    _exit(127);
}

} // namespace

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, Child& child)
{
    if (argv.empty())
        return EINVAL;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The report pipe closes at the exec: Spawn returns once the program runs, or with
    // the errno that kept it from running.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t launcher = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (pid == 0)
        BecomeChild(args.data(), options, launcher, report[1]);
    close(report[1]);
    setpgid(pid, pid); // the group exists before anyone signals it
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof error) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return error;
    }
    child.pid = pid;
    child.pidfd = OpenPidfd(pid);
    return 0;
}

int ReapChild(Child& child, bool block)
{
    if (child.pid <= 0)
        return kNoStatus;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(child.pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return kNoStatus;
    if (child.pidfd >= 0)
        close(child.pidfd);
    child = Child{};
    return done < 0 ? kNoStatus : StatusOf(status);
}

void StopChild(Child& child, int graceSeconds)
{
    if (child.pid <= 0)
        return;
    kill(-child.pid, SIGTERM);
    if (!WaitEnded(child, graceSeconds * 1000))
        kill(-child.pid, SIGKILL);
    ReapChild(child);
}

int RunToEnd(const std::vector<std::string>& argv, std::string* output, int limitSeconds, int abortFd)
{
    int pipeEnds[2] = {-1, -1};
    if (output && pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -errno;
    SpawnOptions options;
    options.stdoutFd = pipeEnds[1];
    Child child;
    const int error = Spawn(argv, options, child);
    if (output)
        close(pipeEnds[1]);
    if (error != 0) {
        if (output)
            close(pipeEnds[0]);
        return -error;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    bool ended = false, aborted = false;
    int reading = output ? pipeEnds[0] : -1;
    while (!ended && !aborted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Without a pidfd the child is looked at every 100 ms.
        pollfd entries[3] = {{reading, POLLIN, 0}, {child.pidfd, POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int wait = child.pidfd < 0 ? 100 : static_cast<int>(std::min<int64_t>(left.count(), 3600000));
        if (poll(entries, 3, wait) < 0 && errno != EINTR)
            break;
        aborted = entries[2].revents & POLLIN;
        if (entries[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t got = read(reading, buffer, sizeof buffer);
            if (got > 0 && output->size() < (size_t(64) << 20))
                output->append(buffer, static_cast<size_t>(got));
            else if (got == 0 || (got < 0 && errno != EINTR))
                reading = -1;
            continue; // the output is read to its end before the child counts as ended
        }
        ended = WaitEnded(child, 0);
    }
    if (output)
        close(pipeEnds[0]);
    if (!ended)
        kill(-child.pid, SIGKILL);
    // Tools report 0 to 255; only components speak in signed codes.
    const int status = ReapChild(child);
    if (aborted)
        return kRunAborted;
    return status >= -128 && status < 0 ? status & 0xff : status;
}

uint64_t StartTimeOf(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    // The name may hold blanks and parentheses: the fields follow the last ")"; the start
    // is the 22nd field, the 20th after the name.
    const char* end = strrchr(text, ')');
    char state = 0;
    if (!end || sscanf(end + 1, " %c", &state) != 1 || state == 'Z' || state == 'X')
        return 0; // an ended one counts as gone
    const char* field = end;
    for (int skip = 0; field && skip < 20; ++skip)
        field = strchr(field + 1, ' ');
    return field ? strtoull(field + 1, nullptr, 10) : 0;
}

std::string BootId()
{
    char text[64] = {};
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    std::string id(text, got > 0 ? static_cast<size_t>(got) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

bool StopStranger(pid_t pid, uint64_t startTime, int graceSeconds)
{
    if (pid <= 0 || startTime == 0)
        return true;
    // The descriptor holds the process: once the start matches, a signal through it cannot
    // reach a process that later got the same pid, and while it runs its group is its own.
    Child stranger{pid, OpenPidfd(pid)};
    if (stranger.pidfd < 0)
        return true;
    const auto close = [&stranger] { ::close(stranger.pidfd); };
    if (StartTimeOf(pid) != startTime) {
        close();
        return true;
    }
    const auto signal = [&stranger](int number) {
        kill(-stranger.pid, number);
#ifdef SYS_pidfd_send_signal
        syscall(SYS_pidfd_send_signal, stranger.pidfd, number, nullptr, 0); // also when it left its group
#endif
    };
    signal(SIGTERM);
    bool ended = WaitEnded(stranger, graceSeconds * 1000);
    if (!ended) {
        signal(SIGKILL);
        ended = WaitEnded(stranger, graceSeconds * 1000);
    } else {
        kill(-pid, SIGKILL); // what the leader started and left behind in its group
    }
    close();
    return ended;
}

bool IsProgram(const std::string& path)
{
    struct stat facts {};
    return stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(const std::string& name)
{
    const char* path = getenv("PATH");
    const std::string list = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        if (!folder.empty() && IsProgram(folder + "/" + name))
            return folder + "/" + name;
        start = end + 1;
    }
    return {};
}

} // namespace bootwarden
