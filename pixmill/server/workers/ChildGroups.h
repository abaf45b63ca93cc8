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
// children lead. Without onStop the signal then ends the process. With it the first
// signal calls onStop on a thread of its own (the run stops and ends as a run does, its
// clean-up included: EndByTakenStopSignal ends the process after that); a second signal
// ends the process at once.
void KillChildGroupsOnStopSignals(void (*onStop)() = nullptr);

// The first stop signal taken with onStop; 0 when none came.
int TakenStopSignal();
// Ends the process by the taken stop signal, as the signal would have; nothing without one.
void EndByTakenStopSignal();

// Makes this process the one that orphans of its descendants are handed to.
void BecomeChildSubreaper();

// Kills and reaps every child that is none of the workers and that another process (by
// its starter variable) started: the programs of a worker that died, and what they
// started (the whole group of one that leads none). Reaps every child that ended and is
// no worker and no program of this process's own that it saw running: a zombie's
// environment reads empty, so it is known by that alone. The count killed; starters,
// when given, gets the starter of every program killed.
int KillAdoptedChildren(const std::vector<uint32_t>& workers, std::vector<pid_t>* starters = nullptr);

// The server's last act: kills the group of every child (and the child) and reaps them,
// until none is left or the time passed; true when none is left.
bool EndEveryChild(int withinMs);
