// The cgroups outside programs run in: named for their starter as a sweep knows it in any
// pid namespace, "velumi-child-<pid>-<start>-<pid namespace>-<number>" (the start in clock
// ticks after boot, the namespace the inode of /proc/<pid>/ns/pid), and the sweep that
// ends and removes those whose starter has ended. Used by the child-process class and by
// the server, which starts no program of its own through it.
#pragma once

#include <string>

namespace oxsdk {

// A whole small file's text (a /proc or cgroup file); empty when it cannot be read.
std::string ProcText(const std::string& path);

std::string ProgramCgroupName(int pid, unsigned long long start, unsigned long long pidNamespace, unsigned number);

// This process's next program cgroup name.
std::string NextProgramCgroupName();

// The folder of this process's own cgroup (version 2) when it may make cgroups below it;
// empty else (no unified hierarchy, or no right to write it).
std::string OwnCgroupFolder();

// Kills what runs in the cgroups below the folder whose starter has certainly ended, then
// removes them. A name of another pid namespace, or read while /proc numbers processes
// otherwise than this process, is never judged.
void RemoveProgramCgroupsOfEndedProcesses(const std::string& folder);

} // namespace oxsdk
