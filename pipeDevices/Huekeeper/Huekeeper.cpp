// The device: the "huekeeper" suite (profiles for the engine, the format devices and the
// script class), the colour commands and the start-up settings, offered only to processes
// that run scripts.
#include "pipeDevices/Huekeeper/ColorCommands.h"
#include "pipeDevices/Huekeeper/HuekeeperSuite.h"
#include "pipeDevices/Huekeeper/ProfileHandle.h"
#include "pipeDevices/Huekeeper/Settings.h"
#include "sdk/glue/NotificationRegistry.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <dlfcn.h>

namespace {

constexpr uint64_t kEngineInitialised = NotificationCode("osdk", "icmp");

void OnEngineInitialised(uint64_t, void*, void*, void*)
{
    huekeeper::ApplyStartupSettings();
    huekeeper::ApplyIntentDefault();
}

// LittleCMS keeps its contexts in its own globals, and the device's context lives as long as
// the profiles that scripts' media still hold at exit: LittleCMS stays mapped when the device
// is unloaded, so neither it nor those profiles ever point into a library that is gone.
void KeepLittleCmsLoaded() { dlopen("liblcms2.so.2", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); }

void LoadActive()
{
    KeepLittleCmsLoaded();
    oxsdk::CallForValue(&OxSDK_PipeSuite::AddSuite, static_cast<const SuiteHeader*>(nullptr),
                        &huekeeper::kHuekeeperSuite.header);
    oxsdk::ModuleRegistry().AddListener(OnEngineInitialised, kEngineInitialised, nullptr, false);
}

void Unload()
{
    oxsdk::CallForCode(&OxSDK_PipeSuite::RemoveSuite, &huekeeper::kHuekeeperSuite.header);
    oxsdk::ModuleRegistry().RemoveListener(OnEngineInitialised);
    huekeeper::ResetSettings();
    huekeeper::ApplyIntentDefault();
    huekeeper::ForgetLiveHandles();
}

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"204.0", L"Color Management Library.", L"Velumi"};
    device.commands = huekeeper::kColorCommands;
    device.loadActive = LoadActive;
    device.unload = Unload;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
