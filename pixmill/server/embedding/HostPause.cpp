#include "pixmill/server/embedding/HostPause.h"

#include <unordered_set>
#include <vector>

namespace {

struct Pause {
    jseContext cx = nullptr;
    std::unordered_set<uint64_t> variables;
};

// Innermost last; a callback's own run (loadScript in an evaluation) pauses again.
thread_local std::vector<Pause> tPauses;

} // namespace

HostPause::HostPause(jseContext cx) { tPauses.push_back(Pause{cx, {}}); }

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
    if (variable && !tPauses.empty())
        tPauses.back().variables.insert(reinterpret_cast<uint64_t>(variable));
}

jseVariable PausedVariable(uint64_t handle)
{
    if (!handle || tPauses.empty() || !tPauses.back().variables.count(handle))
        return nullptr;
    return reinterpret_cast<jseVariable>(handle);
}
