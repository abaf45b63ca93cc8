/*
 * Runs the configuration start in a fixed order: start-up log, global store, derived paths, then a
 * few keys about the start itself. The log comes first because loading the store reports its
 * failures there instead of raising them. The path step reads and writes through the global store,
 * so it must follow the store's creation, and the callback is told of the points before and after
 * it. The last step records the log path, the property folders and the data root for later
 * readers.
 */
#include "pixmill/foundation/props/InitProperties.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogSetup.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/DefaultFolders.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyPaths.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropsInitCallback.h"

#include <unistd.h>

namespace Props {
namespace {

constexpr wchar_t kSep = L'/';

// The start-up log until logging is set up from the properties. Its folder is made only
// for the default path, which lies in the data root.
void StartStartupLog(const std::wstring& path, bool isDefault)
{
    if (isDefault)
        CuMakeParentDirectories(path.c_str());
    Log::InstallLogger(path.c_str(), 1, nullptr, 3, 0);
}

} // namespace

std::wstring DefaultInitialLogPath() { return DataFolder(L"Ostrand.log"); }

// On success the result points into out, so it is valid only while out lives unchanged. On null,
// out is left as it was.
const wchar_t* FindDefaultPropertiesFolder(std::wstring& out)
{
    const std::wstring tree = InstallationTree();
    if (tree.empty())
        return nullptr;
    // For a tree X this tests X/Properties/local.properties, then drops the last component and
    // returns X/Properties.
    CuPath path(tree, kSep, true);
    path.AppendPathComponent(L"Properties").AppendPathComponent(L"local.properties");
    struct stat info;
    if (CuStat(path.GetText().c_str(), &info) != 0)
        return nullptr;
    path.RemoveLastPathComponents(1);
    out = path.GetText();
    return out.c_str();
}

void InitProperties(const wchar_t* propertiesPath, const wchar_t* initialLogPath, const wchar_t* moduleName,
                    PropsInitCallback* callback)
{
    const bool defaultLog = !initialLogPath || !*initialLogPath;
    const std::wstring logPath = defaultLog ? DefaultInitialLogPath() : std::wstring(initialLogPath);
    if (moduleName)
        Log::SetModuleName(moduleName);
    StartStartupLog(logPath, defaultLog);

    // Declared out here because propertiesPath may point into it until the store has been built.
    std::wstring found;
    // When no default folder is found this becomes null, and the store then holds the built-in
    // defaults alone.
    if (propertiesPath && CuCompareNoCase(propertiesPath, L"default") == 0)
        propertiesPath = FindDefaultPropertiesFolder(found);
    CreateGlobalDictionary(propertiesPath, logPath.c_str(), callback);

    // The last point at which a callback can change "local" keys and still affect the derived
    // paths.
    if (callback)
        callback->OnPhase(nullptr, L"prePaths");
    SetDefaultPaths();
    if (callback)
        callback->OnPhase(nullptr, L"post");
    // Inserted without overwriting, so a property file that already defines this key makes the
    // start raise.
    SetValue(nullptr, L"local.InitialLogFilePath", logPath.c_str(), false, false);
    // The folders the store reads, for the devices: no outside program may write them.
    std::wstring folders;
    // The shared pointer keeps the store alive through the loop, even if the global reference is
    // dropped meanwhile.
    if (auto store = GetGlobalDictionary())
        for (const std::wstring& folder : store->Folders())
            folders += (folders.empty() ? L"" : L";") + folder;
    // Overwriting is on here, so a value that came from the property files gives way to the
    // computed list.
    SetValue(nullptr, L"local.PropertiesFolders", folders.c_str(), true, true);
    // The data root, for the devices' per-user state (the clean office profiles).
    SetValue(nullptr, L"local.DataRoot", DataRoot().c_str(), true, true);
}

} // namespace Props
