// The server's side of its worker processes: starting a worker, receiving it when it
// connects (its handshake proves the server started it), serving it from the request
// queue for its whole life, running one request on it, reading its status reports, and
// stopping every worker when the server stops.
//
// Credentials: a local worker presents the token of its launch together with its
// process id, and only a process the monitor holds for that token is served. A slave
// host's workers present global.SlaveWorkerSecret instead; they are never signalled,
// only told "Stop" and disconnected, and the master does not restart them (their own
// host does).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DispatchContext;
struct Request;
struct Response;
struct WorkerDispatchInfo;

// Starts a worker of the priority; host null or empty: this server. The new process id,
// 0 when the process could not be created (logged).
uint32_t StartWorkerProcess(int32_t priority, const wchar_t* host);

// Registers "MediaHandler" and "MediaHandlerStatus" and hands the pool's hooks to the
// server (server layer init); StopWorkerPool takes them back.
void InitWorkerPool();
void StopWorkerPool();

// The command handlers: each reads and checks the worker's credentials, then takes the
// connection over to a thread of its own.
int MediaHandlerCommand(DispatchContext& context);
int MediaHandlerStatusCommand(DispatchContext& context);

// Runs one request on the worker of info and leaves the outcome in the response: type 6
// (answered), 5 (the worker's error, the client already answered), or 7 with the
// monitor's reason or "Child process terminated prematurely" when the worker was lost.
void DispatchToWorker(Request& request, Response& response, WorkerDispatchInfo& info);

// After the stop flag is set: returns when every handler and status thread has ended or
// waitMs has passed.
void WaitForWorkerThreads(int32_t waitMs);

// The worker program's command line for a priority and host (tests and the log line).
// Where worker launches find their command prefix (the server's worker prefix option);
// the server's start hands its option over. Unset: none.
void SetWorkerCommandPrefixSource(const std::string& (*source)());

std::vector<std::string> WorkerCommandLine(int32_t priority, const std::wstring& host);
// The slave workers' shared secret; empty when it is not configured. A slave host refuses
// to start without it (Util::BaseException).
std::wstring SlaveWorkerSecret();
void RequireSlaveWorkerSecret();
