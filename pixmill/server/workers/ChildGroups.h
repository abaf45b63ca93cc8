// No outside program outlives the process that started it. Devices start programs as
// leaders of their own process groups (the glue's child processes), so a worker's group
// no longer takes them along when it ends: a worker that ends kills its children's groups
// first, and the server, a child subreaper, takes in the programs of a worker that died
// and kills them at its next monitor pass.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

// The variable the glue sets in every program it starts: the id of the starting process.
inline constexpr const char* kChildStarterVariable = "VELUMI_CHILD_OF";

// The children of this process that lead their own process group.
std::vector<pid_t> ChildGroupLeaders();

// Kills the group of every child that leads one.
void KillChildGroups();

// The command-line runner: SIGINT and SIGTERM first kill the groups this process's
// children lead, then end it by that signal as before.
void KillChildGroupsOnStopSignals();

// Makes this process the one that orphans of its descendants are handed to.
void BecomeChildSubreaper();

// Kills and reaps every child that is none of the workers and that another process (by
// its starter variable) started: the programs of a worker that died. The count killed.
int KillAdoptedChildren(const std::vector<uint32_t>& workers);
