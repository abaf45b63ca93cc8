// The device: AI image generation on a web service that scripts reach through pipe
// commands. No service ships with the system; one is configured in local.Dreamloom.*.
#include "pipeDevices/Dreamloom/AiCommands.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"AI image generation.", L"Velumi"};
    device.commands = dreamloom::kAiCommands;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
