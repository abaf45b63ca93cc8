// Calls from the foundation into layers above it. The higher layer hands its function over
// at its init; until then each hook does nothing (no devices load, no suite is found).
#pragma once

#include "sdk/OxSDK_Suite.h"

namespace Util {

using LoadDevicesHook = void (*)(const wchar_t* folder);
using FindSuiteHook = const SuiteHeader* (*)(const wchar_t* name);

void SetLoadDevicesHook(LoadDevicesHook hook);
void SetFindSuiteHook(FindSuiteHook hook);

// Loads the devices of a folder through the hook; nothing without one.
void LoadDevicesThroughHook(const wchar_t* folder);

// The registered suite of that name (case-insensitive), or null when none or no hook.
const SuiteHeader* FindSuiteThroughHook(const wchar_t* name);

} // namespace Util
