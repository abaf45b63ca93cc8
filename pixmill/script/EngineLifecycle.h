// What the engine's start leaves for the script layer and its callers: the engine's own
// events, forcing a property over the configured value, and the process's script-errors
// log. The start and stop lists of the process kinds (pixmill/server) make and drop it.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/Logger.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cstdint>

// The engine's own events (class "osdk").
inline constexpr uint64_t kEventEngineInitialised = NotificationCode("osdk", "icmp");
inline constexpr uint64_t kEventEngineTeardown = NotificationCode("osdk", "sdst");
inline constexpr uint64_t kEventJobStatus = NotificationCode("osdk", "lros");

// Forces a value of the global store over any configured one; raises "No properties
// dictionary for ForcePropertyValue" without a store.
void ForcePropertyValue(const wchar_t* key, const wchar_t* value);

// Makes the process's script-errors log: paths.ScriptErrorsLogPath, rolled over as
// local.LogRolloverFrequency names, without line headers.
void MakeScriptErrorsLog();
// Lets go of it (engine teardown).
void DropScriptErrorsLog();
// The process's script-errors log; null before the engine started.
CountedPtr<Log::Logger> ScriptErrorsLog();
