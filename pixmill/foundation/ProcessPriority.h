// Operating-system priority of a process, by name.
#pragma once

// Sets the nice value of every thread of the process (id 0 = this process) from the
// name, compared without regard to case: "highest" -10, "high" -5, "normal" 0, "low" 5,
// "lowest" 19. Answers true when set, false when the system refused a raise (the process
// keeps its priority; the caller logs that as a warning). Raises Util::BaseException for
// a null or unknown name, a process that does not exist, or any other refusal.
bool CuSetProcessOSPriority(int processId, const wchar_t* priorityName);

// True when the process's first thread already has the nice value of the name (same names
// and errors as above). Every thread gets the value CuSetProcessOSPriority gives, and new
// threads inherit their creator's, so a caller that re-applies one priority before each job
// can skip the per-thread walk when this answers true.
bool CuProcessHasOSPriority(int processId, const wchar_t* priorityName);
