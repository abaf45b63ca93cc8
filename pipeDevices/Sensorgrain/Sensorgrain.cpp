// The device: camera raw files (DNG, CR2, NEF, ARW ...) read through dcraw, a separate
// program. The format is registered even where dcraw is missing, so such files are named
// as raw files and their reads say what is missing.
#include "pipeDevices/Sensorgrain/SensorgrainFormat.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

FileFormatDescriptor* const kFormats[] = {&sensorgrain::g_format, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"223.0", L"Raw Digital Camera Image file support.",
                                   L"Velumi; decodes with dcraw, a separate program under its own licence"};
    device.formats = kFormats;
    // Before the descriptor is registered, which happens right after these steps.
    device.loadAlways = sensorgrain::SetExtensionList;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
