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
#include <sys/xattr.h>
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

namespace {

// Whether a list of the separator holds item.
bool ListHolds(const std::string& list, char separator, const std::string& item)
{
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, separator);)
        if (part == item)
            return true;
    return false;
}

// The folder of this process's own cgroup in the unified hierarchy (controller empty) or
// in the version 1 one of controller, when it may make cgroups below it; empty else.
std::string OwnFolderIn(const std::string& controller)
{
    const std::string type = controller.empty() ? "cgroup2" : "cgroup";
    std::string mount, root;
    const std::string mounts = ProcText("/proc/self/mountinfo");
    std::istringstream lines(mounts);
    for (std::string line; mount.empty() && std::getline(lines, line);) {
        // "id parent device root mount-point options ... - type source super-options"
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fileSystem, source, options;
        tail >> fileSystem >> source >> options;
        if (fileSystem != type || (!controller.empty() && !ListHolds(options, ',', controller)))
            continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, device;
        head >> id >> parent >> device >> root >> mount;
    }
    if (mount.empty())
        return {};
    // "id:controllers:path"; the unified hierarchy's line is "0::path".
    std::string path;
    std::istringstream own(ProcText("/proc/self/cgroup"));
    for (std::string line; path.empty() && std::getline(own, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                               : ListHolds(controllers, ',', controller))
            path = line.substr(second + 1);
    }
    if (path.empty() || path[0] != '/')
        return {};
    // A mount of a part of the hierarchy holds the paths below its root.
    if (root != "/" && !root.empty()) {
        if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
            return {};
        path = path.size() == root.size() ? "/" : path.substr(root.size());
    }
    std::string folder = mount + (path == "/" ? std::string() : path);
    return ::access((folder + "/cgroup.procs").c_str(), W_OK) == 0 ? folder : std::string();
}

// Writes a whole small text to a cgroup file; false when it could not.
bool WriteCgroupFile(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return wrote;
}

// The number a "key value" line of a cgroup file gives for key; 0 without one.
long long KeyedValue(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// Kills what runs in the cgroup below the folder (its cgroup.kill where it has one, else
// each process its list names, round by round, so one forked meanwhile goes too) and
// removes it. A killed process leaves its cgroup a moment after the signal.
void EndAndRemoveCgroup(int folder, const std::string& name)
{
    const int cgroup = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cgroup < 0)
        return;
    const int kill = ::openat(cgroup, "cgroup.kill", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (kill >= 0) {
        [[maybe_unused]] const ssize_t wrote = ::write(kill, "1", 1);
        ::close(kill);
    }
    for (int tries = 0; ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY && tries < 400; ++tries) {
        if (kill < 0) {
            const int procs = ::openat(cgroup, "cgroup.procs", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (procs >= 0) {
                char block[4096];
                std::string ids;
                for (ssize_t got; (got = ::read(procs, block, sizeof block)) > 0;)
                    ids.append(block, static_cast<size_t>(got));
                ::close(procs);
                std::istringstream list(ids);
                for (long id; list >> id;)
                    if (id > 0)
                        ::kill(static_cast<pid_t>(id), SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(cgroup);
}

// The folders programs get cgroups in below this process's own: the unified one and the
// version 1 memory and pids ones, each where this process may make cgroups there.
std::vector<std::string> ProgramCgroupParents()
{
    std::vector<std::string> folders;
    for (const char* controller : {"", "memory", "pids"})
        if (std::string folder = OwnFolderIn(controller); !folder.empty())
            folders.push_back(std::move(folder));
    return folders;
}

// The controllers of the unified hierarchy a program's cgroup below the folder gets: those
// its cgroup.subtree_control hands down, asked for once where the folder offers them (the
// kernel refuses it for a folder that holds processes itself, save the root).
bool UnifiedControls(const std::string& folder, const std::string& controller)
{
    const auto holds = [&controller](std::string list) {
        std::erase(list, '\n');
        return ListHolds(list, ' ', controller);
    };
    const std::string control = folder + "/cgroup.subtree_control";
    if (holds(ProcText(control)))
        return true;
    if (!holds(ProcText(folder + "/cgroup.controllers")))
        return false;
    WriteCgroupFile(control, "+" + controller);
    return holds(ProcText(control));
}

} // namespace

// The folder of this process's own cgroup (version 2) when it may make cgroups below it;
// empty else (no unified hierarchy, or no right to write it). In the host's leaf, the
// folder above it: the leaf holds the host, its programs' cgroups lie beside it.
std::string OwnCgroupFolder()
{
    const std::string own = OwnFolderIn({});
    const size_t slash = own.rfind('/');
    if (slash == std::string::npos || own.compare(slash + 1, std::string::npos, kHostLeafCgroup) != 0)
        return own;
    const std::string above = own.substr(0, slash);
    return ::access((above + "/cgroup.procs").c_str(), W_OK) == 0 ? above : own;
}

std::string MoveIntoLeafCgroup(const std::string& folder)
{
    const std::string leaf = folder + "/" + kHostLeafCgroup;
    struct stat facts {};
    if (::mkdir(leaf.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::lstat(leaf.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)))
        return {};
    const int join = ::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (join < 0)
        return {};
    // One process a write; one that ended meanwhile is no failure.
    bool movedAll = true;
    std::istringstream list(ProcText(folder + "/cgroup.procs"));
    for (long id; list >> id;) {
        const std::string line = std::to_string(id) + "\n";
        if (::write(join, line.data(), line.size()) != static_cast<ssize_t>(line.size()) && errno != ESRCH)
            movedAll = false;
    }
    ::close(join);
    return movedAll ? leaf : std::string();
}

bool DelegatedToThisUser(const std::string& folder)
{
    // The service manager hands a cgroup to a user by making it theirs; for root, who may
    // write every cgroup, only its delegation mark tells a delegated one from a login
    // session's, whose processes are not ours to move.
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) != 0)
        return false;
    if (facts.st_uid == ::geteuid() && ::geteuid() != 0)
        return true;
    for (const char* mark : {"trusted.delegate", "user.delegate"}) {
        char value[8] = {};
        const ssize_t got = ::getxattr(folder.c_str(), mark, value, sizeof value - 1);
        if (got == 1 && value[0] == '1')
            return true;
    }
    return false;
}

std::vector<std::string> HandDownControllers(const std::string& folder, const std::vector<std::string>& wanted)
{
    const std::string offered = ProcText(folder + "/cgroup.controllers");
    const std::string handed = ProcText(folder + "/cgroup.subtree_control");
    const auto holds = [](const std::string& list, const std::string& controller) {
        std::istringstream words(list);
        for (std::string word; words >> word;)
            if (word == controller)
                return true;
        return false;
    };
    std::string request;
    for (const std::string& controller : wanted)
        if (!holds(handed, controller) && holds(offered, controller))
            request += (request.empty() ? "+" : " +") + controller;
    const std::string control = folder + "/cgroup.subtree_control";
    bool asked = request.empty();
    if (!asked && ::access(control.c_str(), W_OK) == 0 && ::access((folder + "/cgroup.procs").c_str(), W_OK) == 0) {
        // Only the hierarchy's root has no type; any other cgroup that holds processes
        // hands nothing down. A process its starter forks meanwhile lands beside the
        // leaf: moved in the next round.
        const bool root = ::access((folder + "/cgroup.type").c_str(), F_OK) != 0;
        const bool movable = root || DelegatedToThisUser(folder);
        for (int round = 0; !asked && round < 8; ++round) {
            if (!root && !ProcText(folder + "/cgroup.procs").empty() &&
                (!movable || MoveIntoLeafCgroup(folder).empty()))
                break;
            asked = WriteCgroupFile(control, request);
        }
    }
    std::vector<std::string> now;
    for (const std::string& controller : wanted)
        if (holds(handed, controller) || (asked && holds(offered, controller)))
            now.push_back(controller);
    return now;
}

std::string PrepareProgramCgroups()
{
    if (const std::string folder = OwnCgroupFolder(); !folder.empty())
        HandDownControllers(folder, {"memory", "pids"});
    return OwnCgroupFolder();
}

std::string OwnControllerCgroupFolder(const std::string& controller)
{
    return controller.empty() ? std::string() : OwnFolderIn(controller);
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
    for (const std::string& name : ended)
        EndAndRemoveCgroup(top, name);
    ::closedir(listing);
}

void RemoveProgramCgroupsOfEndedProcesses()
{
    for (const std::string& folder : ProgramCgroupParents())
        RemoveProgramCgroupsOfEndedProcesses(folder);
}

// ---- ProgramBounds ---------------------------------------------------------------------

void ProgramBounds::Make(const std::string& unified, const std::string& name, long long memoryBytes,
                         long long processes)
{
    const std::string parent = unified.empty() ? std::string() : unified.substr(0, unified.rfind('/'));
    // A version 1 cgroup of the program's name below this process's own in a hierarchy;
    // empty when none may be made.
    auto made = [this, &name](const char* controller, int join) {
        const std::string folder = OwnFolderIn(controller);
        if (folder.empty() || ::mkdir((folder + "/" + name).c_str(), 0700) != 0)
            return std::string();
        const std::string own = folder + "/" + name;
        m_made.push_back(own);
        m_joins[join] = ::open((own + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        return m_joins[join] >= 0 ? own : std::string();
    };
    if (memoryBytes > 0) {
        // No swap: what the program takes past the budget ends it, never slows the host.
        if (!parent.empty() && UnifiedControls(parent, "memory")) {
            if (WriteCgroupFile(unified + "/memory.max", std::to_string(memoryBytes))) {
                WriteCgroupFile(unified + "/memory.swap.max", "0");
                WriteCgroupFile(unified + "/memory.oom.group", "1");
                m_memory = unified;
                m_memoryUnified = true;
            }
        } else if (const std::string own = made("memory", 0); !own.empty()) {
            const std::string bytes = std::to_string(memoryBytes);
            if (WriteCgroupFile(own + "/memory.limit_in_bytes", bytes)) {
                // Present where the kernel counts swap; the memory bound comes first.
                WriteCgroupFile(own + "/memory.memsw.limit_in_bytes", bytes);
                m_memory = own;
            }
        }
    }
    if (processes > 0) {
        if (!parent.empty() && UnifiedControls(parent, "pids")) {
            if (WriteCgroupFile(unified + "/pids.max", std::to_string(processes)))
                m_pids = unified;
        } else if (const std::string own = made("pids", 1); !own.empty()) {
            if (WriteCgroupFile(own + "/pids.max", std::to_string(processes)))
                m_pids = own;
        }
    }
}

void ProgramBounds::CloseJoinFiles()
{
    for (int& fd : m_joins) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

ProgramBounds::~ProgramBounds()
{
    CloseJoinFiles();
    for (const std::string& own : m_made) {
        const std::string folder = own.substr(0, own.rfind('/'));
        const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0)
            continue;
        EndAndRemoveCgroup(top, own.substr(own.rfind('/') + 1));
        ::close(top);
    }
}

bool ProgramBounds::MemoryPassed() const
{
    if (m_memory.empty())
        return false;
    if (m_memoryUnified) {
        const std::string events = ProcText(m_memory + "/memory.events");
        return KeyedValue(events, "oom_kill") > 0 || KeyedValue(events, "oom_group_kill") > 0;
    }
    const std::string control = ProcText(m_memory + "/memory.oom_control");
    return KeyedValue(control, "oom_kill") > 0 || KeyedValue(control, "under_oom") > 0;
}

bool ProgramBounds::ProcessesRefused() const
{
    return !m_pids.empty() && KeyedValue(ProcText(m_pids + "/pids.events"), "max") > 0;
}

void ProgramBounds::AppendMembers(std::vector<int>* ids) const
{
    for (const std::string& own : m_made) {
        std::istringstream list(ProcText(own + "/cgroup.procs"));
        for (long id; list >> id;)
            if (id > 0)
                ids->push_back(static_cast<int>(id));
    }
}

} // namespace oxsdk
