// The cgroups outside programs run in: named for their starter as a sweep knows it in any
// pid namespace, "velumi-child-<pid>-<start>-<pid namespace>-<number>" (the start in clock
// ticks after boot, the namespace the inode of /proc/<pid>/ns/pid), the kernel's bounds of
// a program's memory and processes held in them, and the sweep that ends and removes those
// whose starter has ended. Used by the child-process class and by the server, which starts
// no program of its own through it.
#pragma once

#include <string>
#include <vector>

namespace oxsdk {

// A whole small file's text (a /proc or cgroup file); empty when it cannot be read.
std::string ProcText(const std::string& path);

std::string ProgramCgroupName(int pid, unsigned long long start, unsigned long long pidNamespace, unsigned number);

// This process's next program cgroup name.
std::string NextProgramCgroupName();

// The folder of this process's own cgroup (version 2) when it may make cgroups below it;
// empty else (no unified hierarchy, or no right to write it). For a process in the host's
// leaf (kHostLeafCgroup), the folder above it, where its programs' cgroups go.
std::string OwnCgroupFolder();

// The cgroup a host moves its own processes into, below its unified cgroup: the kernel
// hands controllers down only from a cgroup that holds no process (the hierarchy's root
// aside), so a delegated cgroup that holds the host must pass it on to a leaf first.
inline constexpr char kHostLeafCgroup[] = "velumi-host";

// Moves every process the cgroup of the folder holds into its leaf (made where missing).
// The leaf's folder; empty when it could not be made or a process could not be moved.
std::string MoveIntoLeafCgroup(const std::string& folder);

// Whether the cgroup of the folder was delegated to this process's user: it is theirs
// (not root's), or it carries the service manager's delegation mark.
bool DelegatedToThisUser(const std::string& folder);

// Hands the controllers of wanted that the cgroup of the folder is offered
// (cgroup.controllers) down to the cgroups below it (cgroup.subtree_control), moving the
// processes it holds into its leaf first where it is no hierarchy's root. Nothing is
// moved where nothing is to be handed down, the folder may not be written or it was not
// delegated to this user. The
// controllers of wanted it hands down now, in their order.
std::vector<std::string> HandDownControllers(const std::string& folder, const std::vector<std::string>& wanted);

// At the start of a process that starts programs: where its own unified cgroup may be
// written and is offered the memory and pids controllers, they are handed down to its
// programs' cgroups (the host moving into its leaf). The folder programs get cgroups
// in, as OwnCgroupFolder() gives it.
std::string PrepareProgramCgroups();

// The folder of this process's own cgroup in the version 1 hierarchy of a controller
// ("memory", "pids") when it may make cgroups below it; empty else.
std::string OwnControllerCgroupFolder(const std::string& controller);

// Kills what runs in the cgroups below the folder whose starter has certainly ended, then
// removes them. A name of another pid namespace, or read while /proc numbers processes
// otherwise than this process, is never judged.
void RemoveProgramCgroupsOfEndedProcesses(const std::string& folder);
// The same below every folder programs get cgroups in: the unified one and the version 1
// memory and pids ones.
void RemoveProgramCgroupsOfEndedProcesses();

// The kernel's bounds of one program: its memory (no swap) and its processes (threads
// included), counted by the kernel whatever the program hides from a look at /proc. Held
// by the program's unified cgroup where that hierarchy offers the memory and pids
// controllers; else (a hybrid host, whose unified hierarchy offers none) by cgroups of the
// same name in the version 1 memory and pids hierarchies, which the program joins before
// exec. Without either a bound is not held, and the caller samples.
class ProgramBounds {
public:
    ProgramBounds() = default;
    ~ProgramBounds();
    ProgramBounds(const ProgramBounds&) = delete;
    ProgramBounds& operator=(const ProgramBounds&) = delete;

    // unified: the program's own unified cgroup, empty without one. memoryBytes 0 holds
    // no memory bound.
    void Make(const std::string& unified, const std::string& name, long long memoryBytes, long long processes);
    bool HoldsMemory() const { return !m_memory.empty(); }
    bool HoldsProcesses() const { return !m_pids.empty(); }
    // The version 1 cgroups' process lists the program writes "0" to before exec (-1 for
    // none), closed once it started.
    int JoinFile(int which) const { return m_joins[which]; }
    void CloseJoinFiles();
    // Whether the kernel ended a process of the program for its memory.
    bool MemoryPassed() const;
    // Whether the kernel refused the program a process or thread.
    bool ProcessesRefused() const;
    // The processes in the version 1 memory cgroup (or the pids one).
    void AppendMembers(std::vector<int>* ids) const;

private:
    std::string m_memory; // the cgroup holding the memory bound
    bool m_memoryUnified = false;
    std::string m_pids;
    std::vector<std::string> m_made; // version 1 cgroups, ended and removed with the object
    int m_joins[2] = {-1, -1};
};

} // namespace oxsdk
