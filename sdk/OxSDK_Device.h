// What a device plug-in exports and receives: the entry point the engine calls to load,
// describe and unload it, the application information handed over at load, and the
// optional loader library's entry point.
#pragma once

#include "OxSDK_Suite.h"

// Why the entry point is called.
OXSDK_CONSTANT(int, kDeviceUnload, 0);
OXSDK_CONSTANT(int, kDeviceLoad, 1);
OXSDK_CONSTANT(int, kDeviceInfo, 2); // 3 and 4 are answered alike
OXSDK_CONSTANT(int, kDeviceInfoLast, 4);

// Results of a load besides an error code.
OXSDK_CONSTANT(int, kDeviceKeep, 0);
OXSDK_CONSTANT(int, kDeviceDecline, 1);

// Application kinds in the flags of ApplicationInfo.
OXSDK_CONSTANT(int32_t, kApplicationServer, 1);
OXSDK_CONSTANT(int32_t, kApplicationScriptRunner, 2);

#ifdef __cplusplus
extern "C" {
#endif

// The process that loads the device. Both fields are zero until the process names itself.
typedef struct ApplicationInfo {
    const wchar_t* applicationName;
    int32_t flags;
} ApplicationInfo;

static_assert(sizeof(ApplicationInfo) == 16, "devices read this record by offset");
static_assert(offsetof(ApplicationInfo, flags) == 8, "devices read this record by offset");

// Filled by a device for the information reasons; the texts are the device's static data.
typedef struct DeviceInfo {
    const wchar_t* version;
    const wchar_t* description;
    const wchar_t* copyright;
} DeviceInfo;

static_assert(sizeof(DeviceInfo) == 24, "devices fill this record by offset");

// The one export of a device, named "OxSDKDeviceEntrypoint". hostOrInfo is the host object
// (load), a DeviceInfo (information) or null (unload).
typedef int (*OxSDKDeviceEntrypointProc)(int reason, void* hostOrInfo, const ApplicationInfo* app);

// The export of a loader library "<device>.pdvl", named "OxSDKDeviceLoaderEntrypoint": the
// module handle of the device it loaded itself, or the value 2 to skip the device.
typedef void* (*OxSDKDeviceLoaderEntrypointProc)(const SuiteHeader* host, const wchar_t* devicePath);

// The loader library's result that skips the device silently.
#define OXSDK_LOADER_SKIP ((void*)(uintptr_t)2)

#ifdef __cplusplus
}
#endif
