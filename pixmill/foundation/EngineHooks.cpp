/*
 * Keeps each hook in an atomic pointer, so it can be set while other threads call through it.
 */
#include "pixmill/foundation/EngineHooks.h"

#include <atomic>

namespace Util {

namespace {
std::atomic<LoadDevicesHook> loadDevices{nullptr};
std::atomic<FindSuiteHook> findSuite{nullptr};
} // namespace

void SetLoadDevicesHook(LoadDevicesHook hook) { loadDevices.store(hook); }

void SetFindSuiteHook(FindSuiteHook hook) { findSuite.store(hook); }

void LoadDevicesThroughHook(const wchar_t* folder)
{
    if (auto hook = loadDevices.load())
        hook(folder);
}

const SuiteHeader* FindSuiteThroughHook(const wchar_t* name)
{
    // Loaded once, so the pointer tested is the pointer called.
    auto hook = findSuite.load();
    return hook ? hook(name) : nullptr;
}

} // namespace Util
