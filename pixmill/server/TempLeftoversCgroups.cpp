// The glue's cgroup sweep, in a file of its own: the glue's headers and the engine's
// foundation both name their classes in Util.
#include "pixmill/server/TempLeftovers.h"

#include "sdk/glue/ChildProcess.h"

void EndProgramsOfEndedProcesses()
{
    Util::ChildProcess::RemoveCgroupsOfEndedProcesses(Util::ChildProcess::ProgramCgroupFolder());
}
