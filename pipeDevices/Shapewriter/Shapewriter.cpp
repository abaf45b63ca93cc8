// The device: SWF movies. Writes movies of lossless bitmaps itself; describes and renders
// movies through the outside renderer dump-gnash (ours is built from platform/flipbook).
#include "pipeDevices/Shapewriter/ShapewriterFormat.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

FileFormatDescriptor* const kFormats[] = {&shapewriter::g_format, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"186.0", L"Shockwave Flash file support.", L"Velumi"};
    device.formats = kFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
