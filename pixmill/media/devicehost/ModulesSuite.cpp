// The suite "Modules": the engine's event registry and the host globals for plug-ins.
// Every slot meets the plug-in through the edge helpers, so no exception leaves; slots
// without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "sdk/glue/NotificationRegistry.h"

namespace {

using Util::GuardValue;

void ModulesAddListener(OxSDK_NotificationCallback callback, uint64_t eventCode, void* listenerContext)
{
    NoteDeviceEffect(L"an engine listener");
    GuardValue(0, [&] {
        if (callback)
            NotificationRegistry::Engine().AddListener(callback, eventCode, listenerContext, false);
        return 0;
    });
}

void ModulesAddCrossModuleListener(OxSDK_NotificationCallback callback, void* listenerContext)
{
    GuardValue(0, [&] {
        if (callback)
            NotificationRegistry::Engine().AddListener(callback, 0, listenerContext, true);
        return 0;
    });
}

void ModulesRemoveListener(OxSDK_NotificationCallback callback)
{
    GuardValue(0, [&] {
        NotificationRegistry::Engine().RemoveListener(callback);
        return 0;
    });
}

void ModulesBroadcast(uint64_t eventCode, void* data1, void* data2, int crossModule)
{
    GuardValue(0, [&] {
        NotificationRegistry::Engine().Broadcast(NotificationEvent{eventCode, data1, data2}, crossModule != 0);
        return 0;
    });
}

// The engine's side of HostGlobals: the counted copies in the record's layout, so that
// holding the record keeps the objects alive.
struct HostGlobalsHolder {
    CountedPtr<Props::PropertyTable> properties; // no counted property dictionary yet
    CountedPtr<Log::Logger> logger;
    void* fileSystems = nullptr;
};

static_assert(sizeof(HostGlobalsHolder) == sizeof(HostGlobals), "HostGlobals mirrors the engine's holder");

HostGlobals* ModulesGetHostGlobals()
{
    return GuardValue<HostGlobals*>(nullptr, [] {
        static HostGlobalsHolder* holder = [] {
            auto* made = new HostGlobalsHolder; // never freed: plug-ins keep the pointer
            made->logger = Log::GetGlobalLogger();
            return made;
        }();
        return reinterpret_cast<HostGlobals*>(holder);
    });
}

// clang-format off
const OxSDK_ModulesSuite kModulesSuite = {
    {3, {0, 0, 0}, L"Modules"},
    ModulesAddListener,
    ModulesAddCrossModuleListener,
    ModulesRemoveListener,
    ModulesRemoveListener,
    ModulesBroadcast,
    nullptr,
    ModulesGetHostGlobals,
};
// clang-format on

} // namespace

const OxSDK_ModulesSuite& ModulesSuite() { return kModulesSuite; }
