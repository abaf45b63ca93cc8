// The DigiMarc device (DigiMarc.pdv): the commands digimarcEmbed, digimarcDetect and
// digimarcRead over the watermarking kit's five calls (WatermarkSdk.h). The vendor's kit is
// not available on Linux: the installed device carries the absent kit, so embedding fails with
// "DigiMarc: Not Implemented", detection answers false and reading returns nothing.
#include "pipeDevices/DigiMarc/DigimarcCommands.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

const ErrorTableEntry* const kErrorTables[] = {digimarc::kDigimarcErrorTable, nullptr};

const oxsdk::DeviceDefinition kDigimarcDevice = [] {
    oxsdk::DeviceDefinition device{L"203.0", L"DigiMarc watermarking support.",
                                   L"Velumi DigiMarc device; the watermarking kit is not part of it"};
    device.commands = digimarc::kDigimarcCommands;
    device.errorTables = kErrorTables;
    device.loadActive = digimarc::StartKit;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDigimarcDevice)
