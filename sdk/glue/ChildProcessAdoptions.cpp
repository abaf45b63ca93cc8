#include "sdk/glue/ChildProcessAdoptions.h"

#include "sdk/glue/ProgramCgroups.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Util::adoptions {

namespace {

using Clock = std::chrono::steady_clock;

// How long a sweep goes on killing what keeps appearing (a process forking as it dies).
constexpr auto kSweepBound = std::chrono::seconds(5);

std::mutex g_lock;
std::vector<pid_t> g_programs;

// The filters a process runs under, from its status: the count where the kernel gives it,
// else 1 for filter mode; -1 when the status cannot be read.
int FilterCount(const std::string& status)
{
    if (const size_t at = status.find("\nSeccomp_filters:"); at != std::string::npos)
        return std::atoi(status.c_str() + at + 17);
    if (const size_t at = status.find("\nSeccomp:"); at != std::string::npos)
        return std::atoi(status.c_str() + at + 9) == 2 ? 1 : 0;
    return -1;
}

int OwnFilters()
{
    static const int own = FilterCount(oxsdk::ProcText("/proc/self/status"));
    return own;
}

// The parent a status names; 0 when it names none.
pid_t ParentOf(const std::string& status)
{
    const size_t at = status.find("\nPPid:");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(status.c_str() + at + 6));
}

// The children of every thread of this process (an orphan is handed to any of them).
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        const std::string text = oxsdk::ProcText(it->path().string() + "/children");
        const char* p = text.c_str();
        for (char* next = nullptr;; p = next) {
            const long pid = std::strtol(p, &next, 10);
            if (next == p)
                break;
            if (pid > 0 && std::find(children.begin(), children.end(), pid) == children.end())
                children.push_back(static_cast<pid_t>(pid));
        }
    }
    return children;
}

// The processes this process holds pidfds of: the programs objects own, whichever copy of
// this code started them (each device links its own, with a list of its own).
std::vector<pid_t> HeldPidfds()
{
    std::vector<pid_t> held;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        char target[64];
        const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target - 1);
        if (length <= 0 || std::string_view(target, static_cast<size_t>(length)) != "anon_inode:[pidfd]")
            continue;
        const std::string info = oxsdk::ProcText("/proc/self/fdinfo/" + it->path().filename().string());
        if (const size_t at = info.find("\nPid:"); at != std::string::npos)
            held.push_back(static_cast<pid_t>(std::atol(info.c_str() + at + 5)));
    }
    return held;
}

// A pidfd of the child when it descends from a program of this process (a zombie too); -1
// else. The status is read once the pidfd holds the process: an id reaped and taken again
// meanwhile names no child of this process, or one that is no program's.
int AdoptedDescriptor(pid_t pid, int ownFilters)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return -1;
    const std::string status = oxsdk::ProcText("/proc/" + std::to_string(pid) + "/status");
    if (ParentOf(status) != ::getpid() || FilterCount(status) <= ownFilters) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void BecomeReaper()
{
    static const bool once = [] {
        OwnFilters();
        return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    }();
    (void)once;
}

std::unique_lock<std::mutex> HoldStarts() { return std::unique_lock<std::mutex>(g_lock); }

void AddProgram(pid_t pid) { g_programs.push_back(pid); }

void RemoveProgram(pid_t pid)
{
    std::lock_guard hold(g_lock);
    if (const auto it = std::find(g_programs.begin(), g_programs.end(), pid); it != g_programs.end())
        g_programs.erase(it);
}

int EndAdopted()
{
    const int ownFilters = OwnFilters();
    if (ownFilters < 0)
        return 0;
    std::lock_guard hold(g_lock);
    int ended = 0;
    const Clock::time_point until = Clock::now() + kSweepBound;
    // Each round ends what is adopted now; what those leave is handed over as they die, so
    // the next round finds it.
    for (;;) {
        std::vector<int> killed;
        const std::vector<pid_t> owned = HeldPidfds();
        for (const pid_t pid : Children()) {
            if (std::find(g_programs.begin(), g_programs.end(), pid) != g_programs.end() ||
                std::find(owned.begin(), owned.end(), pid) != owned.end())
                continue;
            const int fd = AdoptedDescriptor(pid, ownFilters);
            if (fd < 0)
                continue;
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            killed.push_back(fd);
        }
        if (killed.empty())
            return ended;
        for (const int fd : killed) {
            pollfd ending{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            while (::poll(&ending, 1, static_cast<int>(std::max<long long>(left, 0))) < 0 && errno == EINTR) {}
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) < 0 &&
                   errno == EINTR) {}
            ::close(fd);
            ++ended;
        }
        if (Clock::now() >= until)
            return ended;
    }
}

} // namespace Util::adoptions
