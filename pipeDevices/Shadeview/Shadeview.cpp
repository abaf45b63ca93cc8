// The device: EPS, PostScript, PDF and Illustrator files read by rendering them with
// Ghostscript. It registers its formats only where Ghostscript is found.
#include "pipeDevices/Shadeview/GsDocument.h"
#include "pipeDevices/Shadeview/GsFormats.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ProgramLookup.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kProgram = L"gs";
// Asking a program for its version never takes this long; a hung one must not hold the load.
constexpr int kVersionSeconds = 30;

// Runs the program with the arguments and hands back what it wrote to standard output:
// its exit code, or 1 when it cannot be started.
int CuExec(std::string* output, const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    try {
        Util::ChildProcessPosix child(program, arguments);
        const int code = child.Wait(kVersionSeconds);
        if (output) {
            char block[4096];
            for (size_t got; output->size() < 65536 && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
                output->append(block, got);
        }
        return code;
    } catch (const Util::BaseException& e) {
        oxsdk::LogWarningf(L"CuExec-exception: '%ls'", e.GetMessageText());
        return 1;
    }
}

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

void QueryVersion(const std::wstring& program)
{
    const wchar_t* known = oxsdk::GetPropertyString(L"local.ghostscript.version");
    if (known && *known)
        return;
    std::string output;
    if (CuExec(&output, program, {L"-v"}) != 0)
        return;
    const std::wstring version = shadeview::ParseGhostscriptVersion(output);
    if (!version.empty())
        ForceProperty(L"local.ghostscript.version", version.c_str());
}

void LoadActive()
{
    const std::wstring program = LocateGhostscript();
    if (program.empty())
        return;
    ForceProperty(L"paths.ghostscript.execpath", program.c_str());
    QueryVersion(program);
    if (const int code = shadeview::RegisterFormats(); code != kErrNone)
        oxsdk::LogErrorf(L"Shadeview: the formats could not be registered (%d)", code);
}

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"195.0", L"Ghostscript Library Read Support",
                                   L"Velumi; renders with Ghostscript, a separate program under its own licence"};
    device.loadActive = LoadActive;
    // The first failed removal of the formats is the unload's result.
    device.unloadResult = shadeview::RemoveFormats;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
