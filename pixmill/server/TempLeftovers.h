// What a process leaves in temp: when it ends in the middle of its work: the names that
// carry its id. A server removes a dead worker's; a stopped or killed runner's go at its
// own stop or at the next runner's start, once their process no longer runs.
//
// A process is known to run by the read lock it holds, as long as it lives, on the byte
// at its id in "<temp>/.owners" (HoldTempOwnership): a process in another pid namespace
// that shares the folder, whose id means nothing here, is still seen. Removal works
// through folder handles: a link is removed as itself, never followed.
#pragma once

#include <cstdint>
#include <string>

// The native folder of temp:, empty when it has none.
std::string NativeTempFolder();

// The process a name in temp: belongs to: "child-<pid>-XXXXXX" (a program's private
// folder), "lo-profile-<pid>" (its office profile), "T<n>_<thread>_<pid>" (a device's
// work file or folder) and "L<n>_<pid>" (a memory file's loan); 0 for any other name.
uint32_t TempNameOwner(const std::string& name);

// Marks this process as running for the sweeps of that folder until it ends (or holds
// another folder). Called before the process makes any name there.
void HoldTempOwnership(const std::string& tempFolder);

// Whether some other process holds ownership of the folder: waits up to withinMs for all
// of them to end; true when none is left.
bool WaitForOtherTempOwners(const std::string& tempFolder, int withinMs);

// Removes everything in the folder, which stays.
void EmptyTempFolder(const std::string& tempFolder);

// Removes what the process left in the native temp folder and its "mem" folder.
void RemoveTempOf(const std::string& tempFolder, uint32_t pid);

// Removes what processes that no longer run left there. A name whose process holds its
// ownership, or whose id a process here has, stays: it may be that process's.
void RemoveTempOfEndedProcesses(const std::string& tempFolder);

// Ends the programs that processes which ended left running in cgroups of their own (see
// the child-process class), and removes those cgroups.
void EndProgramsOfEndedProcesses();
