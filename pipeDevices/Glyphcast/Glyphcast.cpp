// The device: text rendering (drawText, makeText, infoText, sizeText, measureText) and the
// "text" suite, with the font files of the "fonts" mount private to the process.
#include "pipeDevices/Glyphcast/TextCommands.h"
#include "pipeDevices/Glyphcast/TextSuite.h"
#include "sdk/glue/NotificationRegistry.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

constexpr uint64_t kEngineInitialised = NotificationCode("osdk", "icmp");

// Offered in every process kind: scripts of any kind list and test fonts.
void LoadAlways()
{
    oxsdk::CallForValue(&OxSDK_PipeSuite::AddSuite, static_cast<const SuiteHeader*>(nullptr),
                        &glyphcast::kTextSuite.header);
    oxsdk::ModuleRegistry().AddListener(glyphcast::InstallFontFolder, kEngineInitialised, nullptr, false);
}

void Unload()
{
    glyphcast::ResetFontInstallation();
    oxsdk::ModuleRegistry().RemoveListener(glyphcast::InstallFontFolder);
    oxsdk::CallForCode(&OxSDK_PipeSuite::RemoveSuite, &glyphcast::kTextSuite.header);
}

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"203.0", L"GDI-based Text Library.", L"Velumi"};
    device.commands = glyphcast::kTextCommands;
    device.loadAlways = LoadAlways;
    device.unload = Unload;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
