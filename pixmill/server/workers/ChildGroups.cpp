#include "pixmill/server/workers/ChildGroups.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ProcessFacts {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = 0;
};

// The parent and group of a process from /proc/<pid>/stat; false when it is gone.
bool ReadFacts(pid_t pid, ProcessFacts* facts)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    // The name may hold blanks and parentheses: the fields follow the last ")".
    const char* end = std::strrchr(text, ')');
    char state = 0;
    int parent = 0, group = 0;
    if (!end || std::sscanf(end + 1, " %c %d %d", &state, &parent, &group) != 3)
        return false;
    facts->pid = pid;
    facts->parent = parent;
    facts->group = group;
    facts->state = state;
    return true;
}

// Programs of this process's own seen running, whose ends their owners reap.
std::mutex g_ownLock;
std::set<pid_t> g_own;

// The children of every thread of this process, from /proc/self/task/<tid>/children (a
// few files, where walking /proc reads every process of the machine: the server looks
// several times a second).
std::vector<ProcessFacts> Children()
{
    std::vector<ProcessFacts> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return children;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
        std::FILE* file = std::fopen(path.c_str(), "re");
        if (!file)
            continue;
        for (int pid = 0; std::fscanf(file, "%d", &pid) == 1;) {
            ProcessFacts facts;
            if (ReadFacts(static_cast<pid_t>(pid), &facts) && facts.parent == self)
                children.push_back(facts);
        }
        std::fclose(file);
    }
    ::closedir(tasks);
    return children;
}

// The starter the glue wrote into the process's environment; 0 when none.
pid_t StarterOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string environment;
    char block[4096];
    for (ssize_t got; environment.size() < (size_t(1) << 20) && (got = ::read(fd, block, sizeof block)) > 0;)
        environment.append(block, static_cast<size_t>(got));
    ::close(fd);
    const std::string key = std::string(kChildStarterVariable) + "=";
    for (size_t at = 0; at < environment.size();) {
        const size_t end = std::min(environment.find('\0', at), environment.size());
        if (environment.compare(at, key.size(), key) == 0)
            return static_cast<pid_t>(std::atol(environment.c_str() + at + key.size()));
        at = end + 1;
    }
    return 0;
}

// ---- From a signal handler: system calls only ------------------------------------------

// Kills the group of every child listed in /proc/self/task/<tid>/children.
void KillThreadChildren(const char* tid)
{
    char path[96] = "/proc/self/task/";
    size_t length = std::strlen(path);
    for (const char* p = tid; *p && length < 70; ++p)
        path[length++] = *p;
    std::memcpy(path + length, "/children", 10);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[4096];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long pid = 0;
    for (ssize_t i = 0; i < (got > 0 ? got : 0); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
        } else if (pid > 0) {
            ::kill(static_cast<pid_t>(-pid), SIGKILL);
            pid = 0;
        }
    }
    if (pid > 0)
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
}

struct LinuxDirent {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

void KillChildGroupsFromHandler()
{
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return;
    alignas(8) char block[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, tasks, block, sizeof block);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent*>(block + at);
            if (entry->name[0] >= '0' && entry->name[0] <= '9')
                KillThreadChildren(entry->name);
            at += entry->length;
        }
    }
    ::close(tasks);
}

// The first stop signal taken and the pipe that wakes the thread that stops the run.
std::atomic<int> g_takenSignal{0};
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int signal)
{
    const int saved = errno;
    // Taken before the programs die, so the run that waits on one sees it was stopped and
    // tries nothing again.
    int none = 0;
    const bool first = g_stopPipe[1] >= 0 && g_takenSignal.compare_exchange_strong(none, signal);
    KillChildGroupsFromHandler();
    if (first) {
        const char wake = 1;
        while (::write(g_stopPipe[1], &wake, 1) < 0 && errno == EINTR) {}
    } else {
        // No stopping thread, or a second signal: the signal, raised again with its default
        // action, ends the process at once.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(signal, &standard, nullptr);
        ::raise(signal);
    }
    errno = saved;
}

// Waits for the first stop signal and stops the run on this thread (a handler may not).
void WatchStopPipe(void (*onStop)())
{
    char wake = 0;
    ssize_t got;
    do {
        got = ::read(g_stopPipe[0], &wake, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1)
        onStop();
}

} // namespace

std::vector<pid_t> ChildGroupLeaders()
{
    std::vector<pid_t> leaders;
    for (const ProcessFacts& child : Children())
        if (child.group == child.pid)
            leaders.push_back(child.pid);
    return leaders;
}

void KillChildGroups()
{
    for (pid_t leader : ChildGroupLeaders())
        ::kill(-leader, SIGKILL);
}

void KillChildGroupsOnStopSignals(void (*onStop)())
{
    if (onStop && g_stopPipe[0] < 0 && ::pipe2(g_stopPipe, O_CLOEXEC) == 0)
        std::thread(WatchStopPipe, onStop).detach();
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction previous {};
        // A signal the caller ignores stays ignored.
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}

int TakenStopSignal() { return g_takenSignal.load(); }

void EndByTakenStopSignal()
{
    const int signal = g_takenSignal.load();
    if (signal == 0)
        return;
    KillChildGroups(); // a program the run started after the signal
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

void BecomeChildSubreaper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A starter inherited from whoever started this process would mark its workers as
    // strangers' programs.
    ::unsetenv(kChildStarterVariable);
}

int KillAdoptedChildren(const std::vector<uint32_t>& workers, std::vector<pid_t>* starters)
{
    int killed = 0;
    const pid_t self = ::getpid();
    const pid_t ownGroup = ::getpgrp();
    const std::vector<ProcessFacts> children = Children();
    std::lock_guard hold(g_ownLock);
    std::erase_if(g_own, [&children](pid_t pid) {
        return std::none_of(children.begin(), children.end(), [pid](const ProcessFacts& c) { return c.pid == pid; });
    });
    for (const ProcessFacts& child : children) {
        if (std::find(workers.begin(), workers.end(), static_cast<uint32_t>(child.pid)) != workers.end())
            continue;
        if (child.state == 'Z') {
            // Ended: an orphan taken in (soffice.bin, gpg) unless it is a program of our own.
            if (g_own.count(child.pid) == 0)
                ::waitpid(child.pid, nullptr, WNOHANG);
            continue;
        }
        // Programs this process started itself (in-process requests) are their owner's.
        const pid_t starter = StarterOf(child.pid);
        if (starter == self)
            g_own.insert(child.pid);
        if (starter == 0 || starter == self)
            continue;
        // One that leads no group of its own is in the group of the program that started
        // it (soffice.bin in soffice's), which goes with it.
        const bool workersGroup =
            std::find(workers.begin(), workers.end(), static_cast<uint32_t>(child.group)) != workers.end();
        if (child.group == child.pid || (child.group != ownGroup && !workersGroup))
            ::kill(-child.group, SIGKILL);
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {}
        if (starters)
            starters->push_back(starter);
        ++killed;
    }
    return killed;
}

bool EndEveryChild(int withinMs)
{
    const pid_t ownGroup = ::getpgrp();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    for (;;) {
        const std::vector<ProcessFacts> children = Children();
        if (children.empty())
            return true;
        for (const ProcessFacts& child : children) {
            if (child.state != 'Z') {
                if (child.group != ownGroup)
                    ::kill(-child.group, SIGKILL);
                ::kill(child.pid, SIGKILL);
            }
            ::waitpid(child.pid, nullptr, WNOHANG);
        }
        if (std::chrono::steady_clock::now() >= until)
            return Children().empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
