// The device: the layered-document format "Layerdeck" (PSD and PSB).
#include "pipeDevices/Layerdeck/LayerdeckFormat.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

FileFormatDescriptor* const kFormats[] = {&layerdeck::g_format, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"234.0", L"Layerdeck file support.", L"Copyright Ostrand. All rights reserved."};
    device.formats = kFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
