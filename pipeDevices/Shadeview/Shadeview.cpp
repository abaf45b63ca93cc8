// The device: EPS, PostScript, PDF and Illustrator files read by rendering them with
// Ghostscript. It registers its formats only where Ghostscript is found.
#include "pipeDevices/Shadeview/GsDocument.h"
#include "pipeDevices/Shadeview/GsFormats.h"
#include "pipeDevices/Shadeview/GsVersion.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ProgramLookup.h"

#include <string>

namespace {

constexpr const wchar_t* kProgram = L"gs";

void ForceProperty(const wchar_t* key, const wchar_t* value)
{
    oxsdk::CallVoid(&OxSDK_PropertiesSuite::ForceValue, static_cast<OxSDK_PropertyTable*>(nullptr), key, value);
}

// The folder that local.ghostscript.execpath names, else the device folders and PATH.
std::wstring LocateGhostscript()
{
    const wchar_t* folderText = oxsdk::GetPropertyString(L"local.ghostscript.execpath");
    const std::wstring folder = folderText ? folderText : L"";
    const std::wstring found = oxsdk::FindProgram(kProgram, folder);
    if (found.empty() && !folder.empty())
        oxsdk::LogWarningf(L"Shadeview: Couldn't find Ghostscript executable at location '%ls'.",
                           oxsdk::JoinPath(folder, kProgram).c_str());
    return found;
}

void LoadActive()
{
    const std::wstring program = LocateGhostscript();
    if (program.empty())
        return;
    // Ghostscript's version is asked at the first rendering (GsVersion.h), not here: most
    // processes that load the device read no PostScript or PDF.
    ForceProperty(L"paths.ghostscript.execpath", program.c_str());
    if (const int code = shadeview::RegisterFormats(); code != kErrNone)
        oxsdk::LogErrorf(L"Shadeview: the formats could not be registered (%d)", code);
}

// The first failed removal of the formats is the unload's result; a later load asks for
// the version again while it is unknown.
int Unload()
{
    shadeview::DropVersionQuery();
    return shadeview::RemoveFormats();
}

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"195.0", L"Ghostscript Library Read Support",
                                   L"Velumi; renders with Ghostscript, a separate program under its own licence"};
    device.loadActive = LoadActive;
    device.unloadResult = Unload;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
