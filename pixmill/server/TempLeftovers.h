// What a process leaves in temp: when it ends in the middle of its work: the names that
// carry its id. A server removes a dead worker's; a stopped or killed runner's go at its
// own stop or at the next runner's start, once no process of that id runs.
#pragma once

#include <cstdint>
#include <string>

// The native folder of temp:, empty when it has none.
std::string NativeTempFolder();

// The process a name in temp: belongs to: "child-<pid>-XXXXXX" (a program's private
// folder), "lo-profile-<pid>" (its office profile), "T<n>_<thread>_<pid>" (a device's
// work file or folder) and "L<n>_<pid>" (a memory file's loan); 0 for any other name.
uint32_t TempNameOwner(const std::string& name);

// Removes what the process left in the native temp folder and its "mem" folder.
void RemoveTempOf(const std::string& tempFolder, uint32_t pid);

// Removes what processes that no longer run left there. A name whose process id is in use
// stays: it may be that process's.
void RemoveTempOfEndedProcesses(const std::string& tempFolder);
