// The glue every device plug-in builds in (the static library oxsdk_glue): the exported
// entry point's fixed steps, typed access to the engine's suites with their version
// gates, and the plug-in's own event registry bridged to the engine's. C++ because its
// holders and maps are; what crosses to the engine stays the C records of sdk/.
#pragma once

#include "sdk/OxSDK_Device.h"
#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSuites.h"
#include "sdk/OxSDK_HuekeeperSuite.h"
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/OxSDK_ServiceSuites.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cstddef>
#include <type_traits>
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
// A device reaches the host only through the typed accessors below: a suite is named by
// its record type, a slot by its member (&OxSDK_PipeCmdSuite::GetText). The glue finds
// the record through the module's cache and calls a slot only when the suite's version
// (a signed 16-bit number) is high enough for it; a missing or too old suite skips the
// call: a slot that answers a code gives 29, one that answers a value gives the neutral
// value the caller names, one that answers nothing does nothing.

// The name the host knows each suite record by; a type without one is no suite.
template <class Record>
inline constexpr const wchar_t* kSuiteName = nullptr;
// clang-format off
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PiffSuite> = L"Piff";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_ImagePalSuite> = L"ImagePal";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_FXFSuite> = L"FXF";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_UtilSuite> = L"Util";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_LogSuite> = L"Log";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PropertiesSuite> = L"Properties";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PipeCmdSuite> = L"PipeCmd";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PipeSuite> = L"Pipe";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PipeObjSuite> = L"PipeObj";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PipeContextSuite> = L"PipeContext";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_RasterSuite> = L"Raster";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PixelFillSuite> = L"PixelFill";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_MediaSuite> = L"Media";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PackbitsSuite> = L"Packbits";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_TrackSuite> = L"Track";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PipeIterSuite> = L"PipeIter";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_FileSysSuite> = L"FileSys";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_ModulesSuite> = L"Modules";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_CacheSuite> = L"Cache";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_DuctusSuite> = L"Ductus";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_MetadataLoaderSuite> = L"MetadataLoader";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_XMLMetadataDocSuite> = L"XMLMetadataDoc";
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_PixmillSuite> = L"Pixmill";
// A device's suite, not the engine's: looked up at each use, as it comes and goes with its device.
template <> inline constexpr const wchar_t* kSuiteName<OxSDK_HuekeeperSuite> = OXSDK_HUEKEEPER_SUITE_NAME;
// clang-format on

// What the typed accessors stand on. The suite record of that name, asked of the host on
// first use and cached; null when the host has none (asked again next time) or before load.
const SuiteHeader* GetHostSuite(const wchar_t* name);

// The version a slot needs: 3 for the slots the engine added in version 3, else 2.
int SlotVersion(const wchar_t* suite, int slot);

// The version that every one of a record's first slotCount slots needs.
int RecordVersion(const wchar_t* suite, int slotCount);

// What a slot of type Fn answers.
template <class Fn>
struct SlotResult;
template <class R, class... Params>
struct SlotResult<R (*)(Params...)> {
    using type = R;
};
template <class R, class... Params>
struct SlotResult<R (*)(Params..., ...)> {
    using type = R;
};

// The whole record, when the suite is present with a version that allows every one of
// its slots; null otherwise. For a device that calls several slots of one suite.
template <class Record>
const Record* SuiteRecord()
{
    static_assert(kSuiteName<Record> != nullptr, "a suite record type");
    constexpr int slots = static_cast<int>((sizeof(Record) - sizeof(SuiteHeader)) / sizeof(void*));
    const SuiteHeader* header = GetHostSuite(kSuiteName<Record>);
    if (!header || header->version < RecordVersion(kSuiteName<Record>, slots))
        return nullptr;
    return reinterpret_cast<const Record*>(header);
}

// The function in a slot (a member such as &OxSDK_PipeCmdSuite::GetText) when the suite
// is present and its version allows the slot; null otherwise. The slot is read only once
// its version is known to be there.
template <class Record, class Fn>
Fn SuiteFunction(Fn Record::*slot)
{
    static_assert(kSuiteName<Record> != nullptr, "a slot of a suite record");
    static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>, "a function slot");
    const SuiteHeader* header = GetHostSuite(kSuiteName<Record>);
    if (!header)
        return nullptr;
    const auto* record = reinterpret_cast<const Record*>(header);
    const auto offset = reinterpret_cast<const char*>(&(record->*slot)) - reinterpret_cast<const char*>(header);
    const int index = static_cast<int>((offset - static_cast<ptrdiff_t>(sizeof(SuiteHeader))) / sizeof(void*));
    return header->version >= SlotVersion(kSuiteName<Record>, index) ? record->*slot : nullptr;
}

// Calls a slot that answers a code; 29 when the suite is missing or too old.
template <class Record, class Fn, class... Args>
int CallForCode(Fn Record::*slot, Args&&... args)
{
    Fn fn = SuiteFunction(slot);
    return fn ? static_cast<int>(fn(std::forward<Args>(args)...)) : static_cast<int>(kErrInterfaceNotAvailable);
}

// Calls a slot that answers a value; neutral when the suite is missing or too old.
template <class Record, class Fn, class... Args>
typename SlotResult<Fn>::type CallForValue(Fn Record::*slot, typename SlotResult<Fn>::type neutral, Args&&... args)
{
    Fn fn = SuiteFunction(slot);
    return fn ? fn(std::forward<Args>(args)...) : neutral;
}

// Calls a slot when the suite is there and new enough; nothing otherwise. What the slot
// answers is dropped.
template <class Record, class Fn, class... Args>
void CallVoid(Fn Record::*slot, Args&&... args)
{
    if (Fn fn = SuiteFunction(slot))
        fn(std::forward<Args>(args)...);
}

// ---- Objects ----------------------------------------------------------------------------

// A raster is a pipe object of type kPipeObjRaster at the same address, and the suites hand
// out both kinds of pointer to it; these are the only conversions a device needs. AsRaster
// is for an object the caller knows to be a raster (its type, or an iterator that picks
// only rasters, says so).
inline PipeObj* AsPipeObj(Raster* raster) { return reinterpret_cast<PipeObj*>(raster); }
inline Raster* AsRaster(PipeObj* object) { return reinterpret_cast<Raster*>(object); }
// A track is a pipe object at the same address too (a loader that makes several frames
// hands its track over as the loaded object).
inline PipeObj* AsPipeObj(Track* track) { return reinterpret_cast<PipeObj*>(track); }
// So is a media (a loader that answers an empty document).
inline PipeObj* AsPipeObj(Media* media) { return reinterpret_cast<PipeObj*>(media); }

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
    // At unload, after unload: own removals whose result is the unload's (0 without it).
    int (*unloadResult)() = nullptr;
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
