/*
 * Keeps a per-thread stack of script pauses, pushed and popped by HostPause around a host
 * callback. The query functions look at the calling thread's stack only, so no lock is needed.
 * Contexts and variables are matched against the innermost pause.
 */
#include "pixmill/server/embedding/HostPause.h"

#include <memory>
#include <unordered_set>
#include <vector>

namespace {

struct Pause {
    jseContext cx = nullptr;
    std::unique_ptr<std::unordered_set<uint64_t>> variables; // made by the first hand-out
};

// Innermost last; a callback's own run (loadScript in an evaluation) pauses again.
thread_local std::vector<Pause> tPauses;

} // namespace

HostPause::HostPause(jseContext cx) { tPauses.push_back(Pause{cx, nullptr}); }

// Drops the variables remembered during this pause too, so their handles are refused afterwards.
// Pauses must end in reverse order, on the thread that began them.
HostPause::~HostPause() { tPauses.pop_back(); }

jseContext PausedContext(void* engineContext)
{
    if (!engineContext || tPauses.empty() || tPauses.back().cx != engineContext)
        return nullptr;
    return tPauses.back().cx;
}

bool ScriptPausedHere() { return !tPauses.empty(); }

bool InsideHostCallback() { return !tPauses.empty(); }

void RememberVariable(jseVariable variable)
{
    if (!variable || tPauses.empty())
        return;
    Pause& pause = tPauses.back();
    if (!pause.variables)
        pause.variables = std::make_unique<std::unordered_set<uint64_t>>();
    pause.variables->insert(reinterpret_cast<uint64_t>(variable));
}

jseVariable PausedVariable(uint64_t handle)
{
    // Outer pauses are not searched: a variable remembered there is refused until the nested pause
    // ends.
    if (!handle || tPauses.empty() || !tPauses.back().variables || !tPauses.back().variables->count(handle))
        return nullptr;
    return reinterpret_cast<jseVariable>(handle);
}
