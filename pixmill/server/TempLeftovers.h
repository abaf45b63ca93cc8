// What a process leaves in temp: when it ends in the middle of its work: the names that
// carry its id and pid namespace (sdk/glue/TempNames.h). A server removes a dead worker's;
// a stopped or killed runner's go at its own stop or at the next runner's start, once
// their process no longer runs. Only names of this process's pid namespace are judged:
// an id of another namespace (containers sharing one TMPDIR) means nothing here, so its
// names stay, whatever runs under that id here.
//
// A process is known to run by the read lock it holds, as long as it lives, on the byte
// at its id in "<temp>/.owners" (HoldTempOwnership): a process in another pid namespace
// that shares the folder is still seen. Removal works through folder handles: a link is
// removed as itself, never followed.
#pragma once

#include <cstdint>
#include <string>

// The native folder of temp:, empty when it has none.
std::string NativeTempFolder();

// Whose a name in temp: is: a process id and its pid namespace.
struct TempOwner {
    uint32_t pid = 0;
    unsigned long long pidNamespace = 0;
};

// The process a name in temp: belongs to, <owner> being "<pid>-<pid namespace>":
// "child-<owner>-XXXXXX" (a program's private folder), "oo2pdf-<owner>-XXXXXX" (the
// converter's), "lo-profile-<owner>-XXXXXX" (an office profile), "mem-<owner>-<letters>"
// (the loans' folder of a process that found "mem" not its user's alone),
// "T<n>_<thread>_<pid>_<pid namespace>_<8 letters>" (a device's work file or folder, a
// suffix after it) and "L<n>_<pid>_<pid namespace>_<8 letters>" (a memory file's loan);
// pid 0 for any other name.
TempOwner TempNameOwner(const std::string& name);

// Marks this process as running for the sweeps of that folder until it ends (or holds
// another folder). Called before the process makes any name there.
void HoldTempOwnership(const std::string& tempFolder);

// Whether some other process holds ownership of the folder: waits up to withinMs for all
// of them to end; true when none is left. An owners file of another user's (or a link in
// its place) is taken as held.
bool WaitForOtherTempOwners(const std::string& tempFolder, int withinMs);

// A server's start and stop: removes the names of this process and of processes that
// ended; when alone (no other process holds the folder, WaitForOtherTempOwners) also
// every other entry of this user's but the loans' folder and the owners file. Another
// user's entries, a running process's names and another namespace's stay.
void ClearTempFolder(const std::string& tempFolder, bool alone);

// Removes what the process (of this pid namespace) left in the native temp folder and its
// "mem" folder.
void RemoveTempOf(const std::string& tempFolder, uint32_t pid);

// Removes what processes that no longer run left there. A name whose process holds its
// ownership, or whose id a process here has (but a zombie), stays: it may be that
// process's.
void RemoveTempOfEndedProcesses(const std::string& tempFolder);

// Ends the programs that processes which ended left running in cgroups of their own (see
// the child-process class), and removes those cgroups.
void EndProgramsOfEndedProcesses();
