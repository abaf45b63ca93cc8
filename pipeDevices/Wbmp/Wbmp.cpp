// The device: the file format "WBMP", read and written.
#include "pipeDevices/Wbmp/WbmpFormat.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

FileFormatDescriptor* const kFormats[] = {&wbmp::g_format, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"223.0", L"WAP BMP file support.", L"Velumi"};
    device.formats = kFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
