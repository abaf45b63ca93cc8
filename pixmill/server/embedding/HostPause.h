// A script paused in the host's debug callback on this thread. Engine contexts, engine
// variables and borrowed media are accepted from the host only during such a pause: the
// values are checked, never taken on trust.
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>

// Lives while the host callback runs.
class HostPause {
public:
    explicit HostPause(jseContext cx);
    ~HostPause();
    HostPause(const HostPause&) = delete;
    HostPause& operator=(const HostPause&) = delete;
};

// The paused context when engineContext is it, else null.
jseContext PausedContext(void* engineContext);
// A script is paused in the host callback on this thread.
bool ScriptPausedHere();
// Inside the host callback (a request may not be run from there).
bool InsideHostCallback();

// Variables handed to the host during the pause; only those are taken back.
void RememberVariable(jseVariable variable);
jseVariable PausedVariable(uint64_t handle);
