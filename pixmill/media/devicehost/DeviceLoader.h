// The device host: finds the device plug-ins ("*.pdv") of a folder, loads each (through
// its loader library "*.pdvl" when there is one), calls its entry point with the host
// object and the application information, keeps the devices that accept and names them
// in `local.LoadedDevices`. Devices unload in the reverse order.
//
// Loading and unloading run on the thread that starts or stops the engine, before any
// request is served and after all have ended.
#pragma once

#include "sdk/OxSDK_Device.h"

#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t kMaxDevices = 100;

// Loads the devices of folder (null: the running program's folder). Each device's
// failure is logged and skips it; only the final property update raises ("No properties
// dictionary for ForcePropertyValue" without a property store).
void LoadDevices(const wchar_t* folder);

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
