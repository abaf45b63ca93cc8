// What outside programs leave behind when they end, in a process that has no cgroup to put
// them in (an unprivileged account without a delegated one). Such a process is the child
// subreaper of what it starts: a program's orphaned descendants, however they detached
// themselves (a session of their own, another name, a fresh exec, no longer dumpable), are
// handed to it when the program ends, and it ends them then. They are told from the
// process's own other children by the system-call filter every program runs under, which
// nothing a program starts can shed: more filters than this process holds. Each is ended and
// reaped through a pidfd, never by a number that another process may hold by then.
#pragma once

#include <mutex>
#include <sys/types.h>

namespace Util::adoptions {

// Makes this process the child subreaper of what it starts (once; the setting is the
// process's) and notes the filters it holds itself.
void BecomeReaper();

// Held while a program is forked and noted, and by each sweep: a program that has just
// started, or ended and waits for its object's reap, is never taken for an orphan. Nor is
// one whose pidfd this process holds (an object of another device's copy of this code
// holds its program's from just after the fork until the reap).
std::unique_lock<std::mutex> HoldStarts();
// A program this process started, noted with HoldStarts held, until its object reaped it.
void AddProgram(pid_t pid);
void RemoveProgram(pid_t pid);

// Kills and reaps every child of this process that descends from one of its programs and
// is no program an object still owns, and what they leave in turn, until none is left or a
// few seconds passed. The count ended.
int EndAdopted();

} // namespace Util::adoptions
