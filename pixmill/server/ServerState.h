// Process-wide state of the request server: the stop flag every loop polls, the session
// id and the counters GetRhostStatus reports, the records of the worker handler threads
// (ThreadStatus, one per worker, in a map by process id) and the execution-thread
// priority list that decides how many workers run.
#pragma once

#include "pixmill/foundation/PlainMutex.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Set once by StopServer; a process launches its server once.
bool ServerStopping();
void SetServerStopping();
// A launch after an earlier stop in the same process (tests) clears it first.
void ClearServerStopping();

uint32_t ServerSessionId();
void SetServerSessionId(uint32_t id);

// The three counters; changed only atomically.
void AddRequestCount(int32_t amount);
void AddErrorCount(int32_t amount);
void AddGenerationCount(int32_t amount);
int32_t RequestCount();
int32_t ErrorCount();
int32_t GenerationCount();
void ResetServerCounters();

// The port the listener is bound to (0 before it is; the listener sets it), and the
// address the server's connections to itself use: local.MediaSocketBindAddress when it
// names one address other than 0.0.0.0, else 127.0.0.1.
uint16_t ServerListenPort();
void SetServerListenPort(uint16_t port);
std::wstring ServerSelfAddress();

// The next connection number: 1, 2, ... and 0 after the largest signed 32-bit value.
uint32_t NextConnectionNumber();

// The record of one worker handler thread; shared between the map and its thread.
struct ThreadStatus {
    ThreadStatus(uint32_t processId, uint32_t priority);

    // Under the record's lock: updated = now, status = text (empty for null).
    void SetStatus(const wchar_t* text);
    // Under the record's lock: executed + 1, started = updated = now, "Executing", and the
    // request's "client" parameter (empty for null).
    void SetExecuting(const wchar_t* client);
    // The request ended: updated = now, started = 0, status and client emptied.
    void SetIdle();

    struct Snapshot {
        uint32_t processId = 0;
        uint32_t priority = 0;
        time_t created = 0;
        time_t started = 0;
        time_t updated = 0;
        int32_t executed = 0;
        std::wstring status;
        std::wstring client;
    };
    Snapshot Copy() const;

    const uint32_t processId;
    const uint32_t priority;

private:
    mutable Util::PlainMutex m_lock;
    Snapshot m_state GUARDED_BY(m_lock);
};

// The handler thread enters its record when it starts and removes it when it ends.
void AddThreadStatus(std::shared_ptr<ThreadStatus> record);
void RemoveThreadStatus(uint32_t processId);
std::shared_ptr<ThreadStatus> FindThreadStatus(uint32_t processId);
// Copies of every record in process-id order.
std::vector<ThreadStatus::Snapshot> SnapshotThreadStatus();

// The execution-thread priority list of local.ExecutionThreadPriorities (or
// local.MaxExecutionThreads); built once, its size kept as the worker count. "none"
// logs "ExecutionThreadPriorities set to none!" and gives an empty list.
std::vector<int32_t> GetExecutionThreadPriorities();
// The list's size ("getNumberOfWorkcells"); GetWorkerProcessCount is one less.
int32_t GetWorkcellCount();
int32_t GetWorkerProcessCount();
// Parses a priority list text as the property holds it (tests; "[n]" against cpus).
std::vector<int32_t> ParseExecutionThreadPriorities(const wchar_t* text, int32_t maxThreads, int32_t cpus);
// Forgets the built list (tests).
void ResetExecutionThreadPriorities();
