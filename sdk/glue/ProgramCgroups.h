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
// empty else (no unified hierarchy, or no right to write it).
std::string OwnCgroupFolder();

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
