// The server's execution threads: one worker process each, with its priority, built from
// local.ExecutionThreadPriorities or, when that is empty, local.MaxExecutionThreads.
#pragma once

#include <vector>

// The priority list as the settings give it now: a comma list of numbers 0 to 7 and
// "[n]" marks (the list ends there on a machine with fewer than n processors), with one
// entry 0 appended unless the list holds one or starts with "+"; "none" gives no entry
// (logged at severe level). Empty: entry 0 and local.MaxExecutionThreads entries 1.
std::vector<int> BuildExecutionThreadPriorities();
// The list built once, and its size less one: the number of worker processes.
const std::vector<int>& GetExecutionThreadPriorities();
int GetWorkerProcessCount();
