// The remote file device (Farshare.pdv): http://, https:// and ftp:// paths read and
// written like local files through a cache, on the mounts that the property tables
// filesystem.farshare.<specifier> make. It loads under every application kind.
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/FarshareKind.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

const ErrorTableEntry* const kErrorTables[] = {farshare::kFarshareErrorTable, nullptr};

const oxsdk::DeviceDefinition kFarshareDevice = [] {
    oxsdk::DeviceDefinition device{L"225.0", L"Farshare (HTTP/FTP) File System", L"Velumi remote file system"};
    device.everyApplication = true;
    device.errorTables = kErrorTables;
    device.loadActive = farshare::RegisterKind;
    device.unload = farshare::RemoveKind;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kFarshareDevice)
