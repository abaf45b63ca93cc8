// The worker's side of the worker protocol: a Workcell process connects to the server,
// proves it was started by that server (its launch token), takes over the server's
// properties, starts the engine, and then runs one request after another until the
// server says "Stop". A thread watches the parent and ends the worker with its process
// group when the parent is gone.
#pragma once

#include "pixmill/foundation/CountedPtr.h"

#include <cstdint>
#include <string>

namespace Util {
class BufferedSocket;
class MemStream;
} // namespace Util

// What the worker's command line gave it, and its own two choices.
struct WorkerOptions {
    std::string logFile; // empty: no logger before the server's properties
    int32_t logLevel = 0;
    std::string host;
    uint16_t port = 0;
    bool askProperties = true;
    int32_t priority = 5;
    bool noRestart = false;
    // Starts the engine with the server's properties (null: the worker's own) once the
    // server answered; the caller's start list (StartWorker), so the worker loop knows
    // nothing of the process start.
    void (*startEngine)(Util::MemStream* serverProperties, bool emailLogs) = nullptr;
};

// The whole life of a worker; returns after "Stop" or an error (logged).
void RunWorker(const WorkerOptions& options);

// The status connection to the server, opened on first use ("MediaHandlerStatus" with
// the launch token); an empty pointer in a process that is not a worker.
CountedPtr<Util::BufferedSocket> OpenStatusConnection();

// Sends "scripttimer" for the running script (the script layer's timer writer).
void SendScriptTimer(bool reset, uint32_t seconds);

// Whether the parent still runs, watched through a pidfd: ends the process group when
// it does not. parentPid 0 or not this process's parent (a slave host's master): the
// direct parent is watched.
void StartParentHealthThread(uint32_t parentPid);
