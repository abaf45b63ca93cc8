// Bringing the engine up and down for a whole process: the shared initialisation behind
// the server's and the command-line runner's start-up exports, the teardown behind the
// dispose exports, and the process-wide state they leave (worker options, the
// script-errors log).
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cstdint>
#include <string>

namespace Props {
class PropsInitCallback;
}
namespace Log {
class Logger;
}
struct RenderhostOptions;

// The engine's own events (class "osdk").
inline constexpr uint64_t kEventEngineInitialised = NotificationCode("osdk", "icmp");
inline constexpr uint64_t kEventEngineTeardown = NotificationCode("osdk", "sdst");
inline constexpr uint64_t kEventJobStatus = NotificationCode("osdk", "lros");

// Loads the properties, the devices, the configured logging and the mounts, tells the
// listeners, and makes the script-errors log. runner selects the command-line runner's
// start-up (log "stdout", module "Scriv", devices loaded under a warning-only log).
// Raises Util::BaseException.
void InitEngine(const wchar_t* propertiesPath, const RenderhostOptions* options, bool runner,
                Props::PropsInitCallback* callback);

// Teardown: tells the listeners, unloads the devices, lets go of the property store and
// empties the notification registry.
void DisposeEngine();

// Forces a value of the global store over any configured one; raises "No properties
// dictionary for ForcePropertyValue" without a store.
void ForcePropertyValue(const wchar_t* key, const wchar_t* value);

// What -P and -T gave the server (empty when not given).
const std::string& WorkerCommandPrefix();
const std::string& ExecutionThreadPriorityText();

// The process's script-errors log (header off); null before the engine started.
CountedPtr<Log::Logger> ScriptErrorsLog();
