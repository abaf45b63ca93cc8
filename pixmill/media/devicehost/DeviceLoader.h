// The device host: finds the device plug-ins ("*.pdv") of a folder, loads each (through
// its loader library "*.pdvl" when there is one), calls its entry point with the host
// object and the application information, keeps the devices that accept and names them
// in `local.LoadedDevices`. Devices unload in the reverse order.
//
// Loading and unloading run on the thread that starts or stops the engine, before any
// request is served and after all have ended.
//
// The command-line runner may leave devices for their first use: a folder's manifest
// (kDeviceManifestName, written by the build's recording host) names per device file its
// size and time and what it registers. A device the manifest marks lazy, whose file is
// unchanged, is pending after LoadDevices: a registry lookup that its names answer, a
// miss, or any listing loads it (LoadPendingDevices / LoadDevicesClaiming), with the
// checks and logging of a load at start, on the thread of the lookup. Only the runner's
// one script thread looks things up while devices are pending: whatever starts a second
// thread loads every pending device first.
#pragma once

#include "pixmill/media/formats/LateDevices.h"
#include "sdk/OxSDK_Device.h"

#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t kMaxDevices = 100;

// Loads the devices of folder (null: the running program's folder). Each device's
// failure is logged and skips it; only the final property update raises ("No properties
// dictionary for ForcePropertyValue" without a property store).
void LoadDevices(const wchar_t* folder);

// The manifest file of a devices folder.
inline constexpr const char* kDeviceManifestName = "devices.manifest";

// Lets LoadDevices leave the devices that the manifest marks lazy pending (the
// command-line runner); off by default, so servers, workers and the embedding API load
// every device at start.
void SetLazyDeviceLoading(bool lazy);

// Whether any device is pending, loading them and the other questions of the tables:
// LateDevices.h.

// The build's recording host: LoadDevices then loads nothing; WriteDeviceManifestFor
// loads each device of the folder alone, notes what it registers and writes the manifest
// into the folder. 0, or 1 when the manifest cannot be written.
void SetRecordingDeviceHost(bool recording);
int WriteDeviceManifestFor(const std::wstring& folder);
// What the engine's suites tell the recording host while a device loads: an effect a
// manifest cannot stand in for (the device stays eager). The names it keeps come through
// NoteDeviceName (LateDevices.h).
void NoteDeviceEffect(const wchar_t* what);
// Whether the recording host is loading a device (its suites then note what it registers).
bool DeviceHostRecording();

// Calls every kept device with reason 0, last loaded first, and releases its library.
void UnloadDevices();

// The names of the kept devices (file names without extension), in load order.
std::vector<std::wstring> LoadedDeviceNames();

// One kept device's answer to the information request, for the engine's listing.
struct LoadedDeviceInfo {
    std::wstring name;
    std::wstring version;
    std::wstring description;
};
std::vector<LoadedDeviceInfo> LoadedDeviceInfos();

// Whether the process was named to the devices (OxSDK_SetApplicationName).
bool DeviceHostApplicationNamed();

// The folder of the running program with a trailing '/'; empty when unknown.
std::wstring ProgramFolder();

// The device host's init (media start-up): creates the device table and the application
// name and adds the "Devices" section to the engine's "info" text.
void InitDeviceHost();
