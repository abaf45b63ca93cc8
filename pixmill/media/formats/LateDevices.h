// What the format and command tables ask of the device host above them, when the
// command-line runner leaves devices for their first use (DeviceLoader.h): whether any is
// pending, loading those that claim a name or all of them, and, while one loads, its rank
// and what the build's recording host notes. The device host hands its functions over
// once; before that nothing is pending and every call answers neutrally.
#pragma once

#include <string>
#include <vector>

// A script library of a pending device: its name and the global names it defines.
struct PendingScriptLibrary {
    std::wstring name;
    std::vector<std::wstring> globals;
};

struct LateDeviceHost {
    void (*loadAll)();
    void (*loadClaiming)(const std::wstring& key);
    std::vector<std::wstring> (*pendingCommandNames)();
    int (*loadingRank)();
    bool (*loadingPending)();
    void (*noteName)(const std::wstring& key, bool taken);
    std::vector<PendingScriptLibrary> (*pendingLibraries)();
};

// The device host's functions (static data); set once, before any device is pending.
void SetLateDeviceHost(const LateDeviceHost* host);
// Set by the device host as devices become pending and load.
void SetDevicesPending(bool pending);

// Whether any device is pending (cheap: an atomic flag).
bool DevicesPending();
// Loads every pending device, in load order. Listings, and anything about to start a
// second thread, call it.
void LoadPendingDevices();
// The format and command lookups: loads the pending devices whose manifest rows claim the
// name (a format id, name or extension with its dot; a command name; without case).
void LoadDevicesForFormat(const wchar_t* idNameOrExtension);
void LoadDevicesForCommand(const wchar_t* name);
// The same for a file-system kind (name or alternate name), a mount's specifier and a
// script library's global name: only the devices that claim it load (an unknown kind or
// specifier is simply unknown).
void LoadDevicesForKind(const wchar_t* name);
void LoadDevicesForMount(const wchar_t* specifier);
void LoadDevicesForGlobal(const wchar_t* name);
// The script libraries of the pending devices, for the runs that define their globals on
// first use.
std::vector<PendingScriptLibrary> PendingScriptLibraries();
// The command names the pending devices register (as the manifest gives them), for the
// script methods that stand for every command.
std::vector<std::wstring> PendingCommandNames();

// The rank of the device being loaded (its place in the load order, from 1), or 0 when
// no device is loading; the format table inserts a late device's formats by it.
int LoadingDeviceRank();
// Whether the device loading is a pending one (loaded late).
bool LoadingPendingDevice();
// Tells the recording host a name the loading device registers ("f:" and a format id,
// name or extension, "c:" a command name, "k:" a file-system kind's name, "m:" a mount's
// specifier, "g:" a script library's name, "/" and a global it defines, "e:" an error
// table's place among the device's); taken marks one registered already.
void NoteDeviceName(const std::wstring& key, bool taken);
