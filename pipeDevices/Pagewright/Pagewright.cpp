// The device: the file format "PDF", written only, one page per selected frame.
#include "pipeDevices/Pagewright/PagewrightFormat.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

FileFormatDescriptor* const kFormats[] = {&pagewright::g_format, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"145.0", L"PDF File Writer", L"Copyright Ostrand. PDF pages made with libHaru."};
    device.formats = kFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
