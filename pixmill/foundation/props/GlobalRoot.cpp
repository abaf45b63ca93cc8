/*
 * Holds an atomic function pointer that yields the root table; GlobalRoot loads it once, so the
 * null test and the call use the same source.
 */
#include "pixmill/foundation/props/GlobalRoot.h"

#include <atomic>

namespace Props {
namespace {
std::atomic<GlobalRootSource> g_source{nullptr};
}

void SetGlobalRootSource(GlobalRootSource source) { g_source.store(source); }

PropertyTable* GlobalRoot()
{
    GlobalRootSource source = g_source.load();
    return source ? source() : nullptr;
}

} // namespace Props
