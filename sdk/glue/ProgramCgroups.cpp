// The cgroup sweep and names, shared by the child-process class and the server.
#include "sdk/glue/ProgramCgroups.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

std::string ProcText(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char block[4096];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR);)
        if (got > 0)
            text.append(block, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

namespace {

// A running process's start (clock ticks after boot); 0 for one gone or a zombie.
unsigned long long StartOf(int pid)
{
    const std::string stat = ProcText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3 && (field == "Z" || field == "X"))
            return 0;
        if (number == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

constexpr char kCgroupPrefix[] = "velumi-child-";

unsigned long long OwnPidNamespace()
{
    struct stat info {};
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<unsigned long long>(info.st_ino) : 0;
}

// /proc numbers processes as this process does (it may be the mount of another pid
// namespace): only then does an id read there name the process this id names.
bool ProcOfOwnNamespace()
{
    char link[32] = {};
    const ssize_t length = ::readlink("/proc/self", link, sizeof link - 1);
    return length > 0 && std::string(link, static_cast<size_t>(length)) == std::to_string(::getpid());
}

// Whether the starter a cgroup is named for has certainly ended: its id in this process's
// pid namespace names no process now, another one (its start differs) or one that ended.
// A name of another namespace or of another form is never judged.
bool CgroupStarterEnded(const std::string& name)
{
    if (name.rfind(kCgroupPrefix, 0) != 0)
        return false;
    std::vector<std::string> numbers;
    std::istringstream parts(name.substr(sizeof kCgroupPrefix - 1));
    for (std::string part; std::getline(parts, part, '-');)
        numbers.push_back(part);
    if (numbers.size() != 4)
        return false;
    for (const std::string& number : numbers)
        if (number.empty() || number.size() > 20 || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
    const unsigned long long pidNamespace = std::strtoull(numbers[2].c_str(), nullptr, 10);
    if (pidNamespace == 0 || pidNamespace != OwnPidNamespace() || !ProcOfOwnNamespace())
        return false;
    const int pid = std::atoi(numbers[0].c_str());
    if (pid <= 0)
        return false;
    const unsigned long long named = std::strtoull(numbers[1].c_str(), nullptr, 10);
    if (named == 0) // its starter could not read its own start
        return false;
    if (const unsigned long long start = StartOf(pid); start != 0)
        return start != named;
    return ::kill(pid, 0) != 0 && errno == ESRCH; // a zombie is left for its parent's reap
}

} // namespace

std::string ProgramCgroupName(int pid, unsigned long long start, unsigned long long pidNamespace, unsigned number)
{
    return kCgroupPrefix + std::to_string(pid) + "-" + std::to_string(start) + "-" + std::to_string(pidNamespace) +
           "-" + std::to_string(number);
}

// This process's next program cgroup name.
std::string NextProgramCgroupName()
{
    static std::atomic<unsigned> made{0};
    static const unsigned long long pidNamespace = OwnPidNamespace();
    // Read at each start: a forked process has an id and start of its own.
    const unsigned long long start = ProcOfOwnNamespace() ? StartOf(::getpid()) : 0;
    return ProgramCgroupName(::getpid(), start, pidNamespace, ++made);
}

// The folder of this process's own cgroup (version 2) when it may make cgroups below it;
// empty else (no unified hierarchy, or no right to write it).
std::string OwnCgroupFolder()
{
    std::string mount;
    const std::string mounts = ProcText("/proc/self/mountinfo");
    for (size_t start = 0, end; start < mounts.size(); start = end + 1) {
        end = mounts.find('\n', start);
        if (end == std::string::npos)
            end = mounts.size();
        const std::string line = mounts.substr(start, end - start);
        if (line.find(" - cgroup2 ") == std::string::npos)
            continue;
        // The mount point is the fifth field.
        size_t field = 0;
        for (int i = 0; i < 4 && field != std::string::npos; ++i)
            field = line.find(' ', field + (i ? 1 : 0));
        if (field != std::string::npos) {
            mount = line.substr(field + 1, line.find(' ', field + 1) - field - 1);
            break;
        }
    }
    if (mount.empty())
        return {};
    const std::string own = ProcText("/proc/self/cgroup");
    const size_t at = own.rfind("0::/");
    if (at == std::string::npos || (at > 0 && own[at - 1] != '\n'))
        return {};
    std::string path = own.substr(at + 3, own.find('\n', at) - at - 3);
    std::string folder = mount + (path == "/" ? std::string() : path);
    return ::access((folder + "/cgroup.procs").c_str(), W_OK) == 0 ? folder : std::string();
}

// The cgroups that processes which died without ending their programs left below the
// folder: what still runs in one is killed, then the cgroup goes. A live process's own
// ones are left alone, and so are those of a process this one cannot judge (another pid
// namespace's, whose ids mean nothing here). A link is never followed (cgroupfs has none).
void RemoveProgramCgroupsOfEndedProcesses(const std::string& folder)
{
    const int top = folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = top >= 0 ? ::fdopendir(top) : nullptr;
    if (!listing) {
        if (top >= 0)
            ::close(top);
        return;
    }
    std::vector<std::string> ended;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_type == DT_DIR && CgroupStarterEnded(entry->d_name))
            ended.emplace_back(entry->d_name);
    for (const std::string& name : ended) {
        const int cgroup = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cgroup < 0)
            continue;
        const int kill = ::openat(cgroup, "cgroup.kill", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (kill >= 0) {
            [[maybe_unused]] const ssize_t wrote = ::write(kill, "1", 1);
            ::close(kill);
        }
        ::close(cgroup);
        for (int tries = 0; ::unlinkat(top, name.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY && tries < 200; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::closedir(listing);
}

} // namespace oxsdk
