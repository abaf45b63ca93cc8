// The device: the file format "SGI", read only.
#include "pipeDevices/Sgi/SgiFormat.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

FileFormatDescriptor* const kFormats[] = {&sgi::g_format, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"SGI File Support", L"Velumi"};
    device.formats = kFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
