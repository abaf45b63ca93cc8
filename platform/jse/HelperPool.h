// Internal to the engine layer: the engine's background work (collector sweeping and
// freeing, off-thread compiling) on a pool of our own instead of the engine's, which starts
// a thread per processor in every process. Request scripts are short: a worker or runner
// with one thread per processor paid for starting them and for waking them at every
// collection, more than the background work itself saved.
#pragma once

namespace jse {

// Once per process, after the engine's start and before any context exists. Starts the
// first helper thread; when that fails the engine keeps its own threads.
void InstallHelperPool();

// At process exit while contexts still live (so the engine is not shut down): waits, at
// most two seconds, until no task is queued or running. The engine's own static locks are
// destroyed after this, and a task still sweeping would lock a destroyed one.
void DrainHelperPool();

}  // namespace jse
