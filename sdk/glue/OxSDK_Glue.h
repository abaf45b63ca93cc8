// The glue every device plug-in builds in (the static library oxsdk_glue): the exported
// entry point's fixed steps, lazy access to the engine's suites with their version
// gates, and the plug-in's own event registry bridged to the engine's. C++ because its
// holders and maps are; what crosses to the engine stays the C records of sdk/.
#pragma once

#include "sdk/OxSDK_Device.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/OxSDK_ServiceSuites.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cstddef>
#include <utility>

namespace oxsdk {

// ---- Module state -------------------------------------------------------------------

// The host object and application information the entry point received at load; null
// before.
const SuiteHeader* Host();
const ApplicationInfo* Application();

// This library's own event registry.
NotificationRegistry& ModuleRegistry();

// ---- Suites -------------------------------------------------------------------------

// The suite record of that name, asked of the host on first use and cached; null when
// the host has none (asked again next time) or before load.
const SuiteHeader* GetHostSuite(const wchar_t* name);

// The version a slot needs: 3 for the slots the engine added in version 3, else 2.
int SlotVersion(const wchar_t* suite, int slot);

// The function in slot n when the suite is present and its version (a signed 16-bit
// number) is high enough for that slot; null otherwise.
void* SuiteSlot(const wchar_t* suite, int slot);

// Calls slot n as a function of type Fn. A missing or too old suite skips the call: a
// slot that answers a code gives 29, one that answers a value gives the neutral value,
// one that answers nothing does nothing.
template <class Fn, class... Args>
int CallForCode(const wchar_t* suite, int slot, Args&&... args)
{
    auto fn = reinterpret_cast<Fn>(SuiteSlot(suite, slot));
    return fn ? static_cast<int>(fn(std::forward<Args>(args)...)) : static_cast<int>(kErrInterfaceNotAvailable);
}

template <class Fn, class T, class... Args>
T CallForValue(const wchar_t* suite, int slot, T neutral, Args&&... args)
{
    auto fn = reinterpret_cast<Fn>(SuiteSlot(suite, slot));
    return fn ? static_cast<T>(fn(std::forward<Args>(args)...)) : neutral;
}

template <class Fn, class... Args>
void CallVoid(const wchar_t* suite, int slot, Args&&... args)
{
    if (auto fn = reinterpret_cast<Fn>(SuiteSlot(suite, slot)))
        fn(std::forward<Args>(args)...);
}

// A typed record when the suite is present with at least minVersion (every slot the
// caller then uses must be allowed by that version); null otherwise.
template <class Record>
const Record* SuiteRecord(const wchar_t* name, int minVersion = 2)
{
    const SuiteHeader* suite = GetHostSuite(name);
    return suite && suite->version >= minVersion ? reinterpret_cast<const Record*>(suite) : nullptr;
}

// ---- The device -----------------------------------------------------------------------

// What a device registers; every array ends at a null entry and is static data.
struct DeviceDefinition {
    const wchar_t* version;
    const wchar_t* description;
    const wchar_t* copyright;
    // Registers under every application kind, not only for the script runner.
    bool everyApplication = false;
    const PipeCommandDescriptor* const* commands = nullptr;
    FileFormatDescriptor* const* formats = nullptr;
    const ErrorTableEntry* const* errorTables = nullptr;
    // Own steps: at load whatever the application (suites it offers, filtered
    // listeners), at load when active, and at unload before the glue removes the records.
    void (*loadAlways)() = nullptr;
    void (*loadActive)() = nullptr;
    void (*unload)() = nullptr;
};

// The class base the engine gave a table of this device; 0 when not registered.
ErrorCode ErrorClassBase(const ErrorTableEntry* table);

// The entry point's work; OXSDK_DEVICE_ENTRYPOINT exports it. No exception leaves it: a
// thrown code is the result, anything else 48.
int DeviceEntry(const DeviceDefinition& device, int reason, void* hostOrInfo, const ApplicationInfo* app) noexcept;

// The two listeners that bridge this library's registry and the engine's.
void ForwardEventToHost(uint64_t code, void* userData, void* data1, void* data2);
void ForwardEventFromHost(uint64_t code, void* userData, void* data1, void* data2);

// Script extensions: the host object found through the script engine (a device gets it
// at load), and the event bridge a device sets up at load, made at most once.
void AdoptScriptHost(const SuiteHeader* host);
void ListenToHost();

// Forgets the host and the cached suites (tests that load the glue twice in one process).
void ResetModuleState();

} // namespace oxsdk

// Defines the device's one export from its definition (a DeviceDefinition object).
#define OXSDK_DEVICE_ENTRYPOINT(definition)                                                                            \
    extern "C" __attribute__((visibility("default"))) int OxSDKDeviceEntrypoint(int reason, void* hostOrInfo,          \
                                                                                const ApplicationInfo* app)            \
    {                                                                                                                  \
        return oxsdk::DeviceEntry((definition), reason, hostOrInfo, app);                                              \
    }
