/*
 * Builds the lists of paths an outside program may read or write for one run, and gathers the
 * folders that hold files belonging to others. The grant functions only fill a ChildAccess from
 * what the caller passes; apart from the check for GPU devices they look nothing up, and they
 * start no program. OthersFolders joins two sources, the settings and the host's mounts, so the
 * same folder can appear twice in its result.
 */
#include "sdk/glue/ProgramGrants.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"

#include <sstream>

#include <unistd.h>

namespace oxsdk {

// Here rather than with the office routines: every program's grants are judged against it,
// and the child-process class is built into programs that have no office routines.
std::wstring OfficeProfilesFolder()
{
    // Only an absolute root counts: a missing, empty or relative setting gives an empty path, and
    // OthersFolders then adds no profiles folder.
    const wchar_t* root = GetPropertyString(L"local.DataRoot");
    return root && *root == L'/' ? JoinPath(root, L"OfficeProfiles") : std::wstring();
}

} // namespace oxsdk

namespace Util {

std::vector<std::string> OthersFolders()
{
    std::vector<std::string> folders;
    for (const wchar_t* key :
         {L"local.HotFolderPlaces", L"paths.HotFoldersPath", L"paths.TempPath", L"paths.OutputPath",
          L"paths.MediaResultsPath", L"paths.MediaCachePath", L"paths.ScriptErrorsPath", L"paths.DependenciesPath",
          L"paths.GlobalLogFilePath", L"paths.LocalLogsPath"}) {
        const wchar_t* value = oxsdk::GetPropertyString(key);
        // A missing setting reads as an empty list. "/a;;/b" gives "/a" and "/b", since empty
        // entries are skipped; a value without a semicolon is one folder.
        std::istringstream list(value ? oxsdk::ToUtf8(value) : std::string());
        for (std::string folder; std::getline(list, folder, ';');)
            if (!folder.empty())
                folders.push_back(folder);
    }
    // The clean office profiles: every conversion starts from a copy of one.
    if (const std::wstring profiles = oxsdk::OfficeProfilesFolder(); !profiles.empty())
        folders.push_back(oxsdk::ToUtf8(profiles));
    // A host may mount them elsewhere than the settings say; a mount has one folder or more.
    auto mountPath = oxsdk::SuiteFunction(&OxSDK_FileSysSuite::GetMountPath);
    for (const wchar_t* mount :
         {L"temp", L"output", L"results", L"cache", L"scripterrors", L"dependencies", L"logs", L"glogs", L"hotfolders"})
        for (int index = 0; mountPath; ++index) {
            wchar_t* folder = nullptr;
            // The index counts up from 0 until the host answers something other than 1 or gives no
            // folder, which ends this mount's list.
            if (mountPath(&folder, mount, index) != 1 || !folder)
                break;
            folders.push_back(oxsdk::ToUtf8(folder));
            oxsdk::FreeHostMemory(folder);
        }
    return folders;
}

ChildAccess GhostscriptAccess(const std::wstring& document, const std::wstring& pageFolder)
{
    ChildAccess access{{document}};
    if (!pageFolder.empty())
        access.write.push_back(pageFolder);
    return access;
}

ChildAccess GhostscriptAccess(int document, const std::wstring& pageFolder)
{
    // The braces fill the read paths, the write paths and the opened files, in that order; the
    // document goes in by descriptor, so no path to it is granted.
    ChildAccess access{{}, {}, {document}};
    if (!pageFolder.empty())
        access.write.push_back(pageFolder);
    return access;
}

ChildAccess AiInstallationAccess(const std::wstring& outputFolder, const std::wstring& source)
{
    ChildAccess access{{}, {outputFolder}};
    // Only devices present at the time of the call are granted.
    for (const char* device : {"/dev/dri", "/dev/nvidiactl", "/dev/nvidia0", "/dev/nvidia-uvm", "/dev/kfd"})
        if (::access(device, F_OK) == 0)
            access.write.push_back(oxsdk::FromUtf8(device));
    if (!source.empty())
        access.read.push_back(source);
    return access;
}

ChildAccess SofficeAccess(const std::wstring& document, const std::wstring& outputFolder, const std::wstring& profile)
{
    return ChildAccess{{document}, {outputFolder, profile}};
}

ChildAccess Oo2pdfAccess(const std::wstring& document, const std::wstring& workFolder, const std::wstring& soffice)
{
    ChildAccess access{{document}, {workFolder}};
    // "/opt/office/program/soffice" grants reading "/opt/office/program"; a name without a slash
    // is granted as it stands, because rfind then gives npos.
    if (!soffice.empty())
        access.read.push_back(soffice.substr(0, soffice.rfind(L'/')));
    return access;
}

} // namespace Util
