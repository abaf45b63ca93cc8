/*
 * Forwards questions and load requests to a device host installed as a table of function pointers.
 * Two process-wide atomics are the whole state: the host pointer and a pending flag. Requests that
 * load or list pending devices reach the host only while the flag is set and a host is installed;
 * otherwise they do nothing or return an empty list. The rank, loading and name-noting calls
 * depend on the host alone.
 */
#include "pixmill/media/formats/LateDevices.h"

#include <atomic>

namespace {

std::atomic<const LateDeviceHost*> g_host{nullptr};
std::atomic<bool> g_pending{false};

} // namespace

void SetLateDeviceHost(const LateDeviceHost* host) { g_host.store(host); }

// The release store pairs with the acquire load in DevicesPending, so a thread that sees the new
// flag also sees what was written before it was set.
void SetDevicesPending(bool pending) { g_pending.store(pending, std::memory_order_release); }

bool DevicesPending() { return g_pending.load(std::memory_order_acquire); }

void LoadPendingDevices()
{
    const LateDeviceHost* host = g_host.load();
    if (DevicesPending() && host)
        host->loadAll();
}

namespace {

// Loads the pending devices whose rows hold the key: its kind ("f:" ...) and the name.
void LoadClaiming(const wchar_t* kind, const wchar_t* name)
{
    const LateDeviceHost* host = g_host.load();
    // The key is the prefix followed by the name, so the format extension ".pcx" is asked for as
    // "f:.pcx".
    if (DevicesPending() && host && name && *name)
        host->loadClaiming(kind + std::wstring(name));
}

} // namespace

void LoadDevicesForFormat(const wchar_t* idNameOrExtension) { LoadClaiming(L"f:", idNameOrExtension); }

void LoadDevicesForCommand(const wchar_t* name) { LoadClaiming(L"c:", name); }

void LoadDevicesForKind(const wchar_t* name) { LoadClaiming(L"k:", name); }

void LoadDevicesForMount(const wchar_t* specifier) { LoadClaiming(L"m:", specifier); }

void LoadDevicesForGlobal(const wchar_t* name) { LoadClaiming(L"j:", name); }

std::vector<PendingScriptLibrary> PendingScriptLibraries()
{
    const LateDeviceHost* host = g_host.load();
    return DevicesPending() && host ? host->pendingLibraries() : std::vector<PendingScriptLibrary>();
}

std::vector<std::wstring> PendingCommandNames()
{
    const LateDeviceHost* host = g_host.load();
    return DevicesPending() && host ? host->pendingCommandNames() : std::vector<std::wstring>();
}

int LoadingDeviceRank()
{
    const LateDeviceHost* host = g_host.load();
    return host ? host->loadingRank() : 0;
}

bool LoadingPendingDevice()
{
    const LateDeviceHost* host = g_host.load();
    return host && host->loadingPending();
}

void NoteDeviceName(const std::wstring& key, bool taken)
{
    if (const LateDeviceHost* host = g_host.load())
        host->noteName(key, taken);
}
