#include "Installers/Bootwarden/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, Child& child)
{
    if (argv.empty())
        return EINVAL;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.inputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.inputFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    if (options.stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderrFd, 2);
    if (!options.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child gets default signal handling and an empty mask: the launcher blocks the
    // signals it reads through its signalfd.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return error;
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
