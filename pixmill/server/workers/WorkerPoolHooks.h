// What the server asks of its worker pool. The pool hands these functions over at the
// server layer's init (SetWorkerPoolHooks); without them the server runs no worker
// processes and every request it cannot queue is answered with an error.
//
// The pool registers its own commands with the dispatcher at the same init
// (RegisterCommand "MediaHandler" and "MediaHandlerStatus", CommandDispatch.h). Each
// checks the worker's credentials in the message it reads ("InitExecutor" on the request
// connection, "MediaHandlerStatus" on the status connection) before it takes the
// connection over with DispatchContext::TakeConnection; a peer that fails the check gets
// nothing and the handler returns 0 after logging, so the connection closes.
#pragma once

#include <cstdint>

struct WorkerPoolHooks {
    // Starts one worker of the priority whose parent is host (null: this server); its
    // process id, 0 when it could not be started.
    uint32_t (*startWorker)(int32_t priority, const wchar_t* host) = nullptr;
    // One pass of the process monitor with the working-set limit in bytes (0: none).
    void (*monitorPass)(uint64_t workingSetLimit) = nullptr;
    // After the stop flag is set and the queues are unblocked: each handler thread sends
    // "Stop" to its worker and ends; returns when every handler thread has ended or
    // waitMs has passed. Slave workers are ended by "Stop" and by closing their
    // connection, never by a signal.
    void (*stopWorkers)(int32_t waitMs) = nullptr;
};

// Null removes the hooks.
void SetWorkerPoolHooks(const WorkerPoolHooks* hooks);
const WorkerPoolHooks* GetWorkerPoolHooks();
