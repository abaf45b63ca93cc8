#include "pixmill/media/formats/LateDevices.h"

#include <atomic>

namespace {

std::atomic<const LateDeviceHost*> g_host{nullptr};
std::atomic<bool> g_pending{false};

} // namespace

void SetLateDeviceHost(const LateDeviceHost* host) { g_host.store(host); }

void SetDevicesPending(bool pending) { g_pending.store(pending, std::memory_order_release); }

bool DevicesPending() { return g_pending.load(std::memory_order_acquire); }

void LoadPendingDevices()
{
    const LateDeviceHost* host = g_host.load();
    if (DevicesPending() && host)
        host->loadAll();
}

void LoadDevicesForFormat(const wchar_t* idNameOrExtension)
{
    const LateDeviceHost* host = g_host.load();
    if (DevicesPending() && host && idNameOrExtension && *idNameOrExtension)
        host->loadClaiming(std::wstring(L"f:") + idNameOrExtension);
}

void LoadDevicesForCommand(const wchar_t* name)
{
    const LateDeviceHost* host = g_host.load();
    if (DevicesPending() && host && name && *name)
        host->loadClaiming(std::wstring(L"c:") + name);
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
