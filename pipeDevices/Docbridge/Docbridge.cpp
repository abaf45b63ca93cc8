// The device: Word, Excel, PowerPoint and OpenDocument files read as pages through
// LibreOffice and Ghostscript, with their document properties. It registers its formats
// only where LibreOffice is found.
#include "pipeDevices/Docbridge/DocbridgeFormats.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

void LoadActive()
{
    const std::wstring soffice = oxsdk::LocateLibreOffice();
    if (soffice.empty()) {
        oxsdk::LogInfof(L"LibreOffice installation was not found on this system; no office document support.");
        return;
    }
    oxsdk::SetOfficeProgramPath(soffice);
    if (const int code = docbridge::RegisterFormats(); code != kErrNone)
        oxsdk::LogErrorf(L"Docbridge: the formats could not be registered (%d)", code);
}

void Unload()
{
    docbridge::RemoveFormats();
    oxsdk::RemoveOfficeProfile();
}

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"LibreOffice Filer",
                                   L"Velumi; converts with LibreOffice and Ghostscript, separate programs under "
                                   L"their own licences"};
    device.loadActive = LoadActive;
    device.unload = Unload;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
