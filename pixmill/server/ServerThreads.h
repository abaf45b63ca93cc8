// The server's own threads (reader pool, poll loop, persistent connections, lock-queue
// thread, reaper, monitor) are counted, so StopServer can wait for them with a bound
// before it releases what they use.
#pragma once

#include <cstdint>
#include <functional>

// Starts a counted thread; an exception that escapes the body is logged, never lost in
// std::terminate.
void StartServerThread(std::function<void()> body);
// Waits until no counted thread runs or waitMs has passed; true when none runs.
bool WaitForServerThreads(int32_t waitMs);
int32_t RunningServerThreads();
