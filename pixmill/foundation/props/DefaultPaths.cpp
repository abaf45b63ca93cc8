/*
 * Derives the "paths" keys from the "local" keys in the global property store, then readies the
 * devices folder. Values travel as text: a helper reads a source key, falls back to a default when
 * it is empty, and inserts the result under the target key. Later keys are built from earlier
 * ones, so SetDefaultPaths depends on its order and on a store that is already loaded.
 * InitExternalDevicePath is separate: it settles its own key, extends PATH and hands the list to
 * the device hook.
 */
#include "pixmill/foundation/props/DefaultPaths.h"

#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/DefaultFolders.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"

#include <cstdlib>
#include <vector>

namespace Props {
namespace {

constexpr wchar_t kSep = L'/';

// The first false means no overwriting: a target that already exists raises, so SetDefaultPaths
// can't run twice on the same store.
void Insert(const wchar_t* key, const std::wstring& value) { SetValue(nullptr, key, value.c_str(), false, false); }

// A missing key and an empty value both read as empty text, so either one selects the fallback.
std::wstring ValueOr(const wchar_t* key, const std::wstring& fallback)
{
    std::wstring value = GetString(nullptr, key);
    return value.empty() ? fallback : value;
}

// A list of folders followed by an optional one, texts unchanged.
void SetFolderPair(const wchar_t* sharedKey, const std::wstring& sharedDefault, const wchar_t* localKey,
                   const wchar_t* targetKey)
{
    // With "/srv/fonts" as the shared value and "/usr/share/fonts" as the local one, the target
    // becomes "/srv/fonts;/usr/share/fonts". The pieces are not passed through PathList, so
    // relative ones stay relative.
    std::wstring value = ValueOr(sharedKey, sharedDefault);
    std::wstring local = GetString(nullptr, localKey);
    if (!local.empty())
        value += L";" + local;
    Insert(targetKey, value);
}

// PATH takes ':' between folders; the list's ';' pieces are appended after what is there.
void AppendToSearchPath(const std::wstring& list)
{
    const char* current = std::getenv("PATH");
    std::string path = current ? current : "";
    std::vector<std::wstring> pieces;
    CuRegexSplit(list, L";", pieces);
    for (const std::wstring& piece : pieces) {
        if (piece.empty())
            continue;
        // The separator goes in only after existing text, since an empty element in PATH means the
        // current folder. Empty pieces are skipped above for the same reason.
        if (!path.empty())
            path += ':';
        path += CuNativePath(piece);
    }
    // Changes the environment of the whole process, which programs started later inherit by
    // default.
    setenv("PATH", path.c_str(), 1);
}

} // namespace

std::wstring PathList(const std::wstring& list)
{
    std::vector<std::wstring> pieces;
    CuRegexSplit(list, L";", pieces);
    std::wstring result;
    // An empty piece stands for the current folder here, unlike in AppendToSearchPath. With /w as
    // the current folder, "a;/b" becomes "/w/a;/b".
    for (size_t i = 0; i < pieces.size(); ++i)
        result += (i ? L";" : L"") + CuMakePath(pieces[i].empty() ? std::wstring(L".") : pieces[i], true, kSep);
    return result;
}

void SetPathListProperty(const wchar_t* sourceKey, const wchar_t* targetKey, const wchar_t* defaultText)
{
    Insert(targetKey, PathList(ValueOr(sourceKey, defaultText ? defaultText : L".")));
}

void SetChildPathProperty(const wchar_t* baseKey, const wchar_t* targetKey, const wchar_t* defaultName,
                          const wchar_t* nameKey)
{
    std::wstring base = GetString(nullptr, baseKey);
    // Without a base the target stays missing, and so does whatever is derived from that target in
    // turn.
    if (base.empty())
        return;
    std::wstring name = nameKey ? ValueOr(nameKey, defaultName) : std::wstring(defaultName);
    Insert(targetKey, CuPath(base, kSep, true).AppendPathComponent(name).GetText());
}

void SetDefaultPaths()
{
    // Where the original falls back to the current folder, Linux falls back to the data
    // root (see the README's defaults table).
    SetPathListProperty(L"local.MediaPath", L"paths.MediaPath", DataFolder(L"Media").c_str());
    SetPathListProperty(L"local.ScriptsPath", L"paths.ScriptsPath", DataFolder(L"Scripts").c_str());
    SetFolderPair(L"local.SharedFontsPath", DataFolder(L"Fonts"), L"local.LocalFontsPath", L"paths.FontsPath");
    SetFolderPair(L"local.SharedColorProfilesPath", DataFolder(L"ColorProfiles"), L"local.LocalColorProfilesPath",
                  L"paths.ColorProfilesPath");
    SetPathListProperty(L"local.SysPath", L"paths.SysPath", DataFolder(L"Sys").c_str());
    SetPathListProperty(L"local.TempPath", L"paths.TempPath", PrivateTempFolder().c_str());
    SetPathListProperty(L"local.HotFoldersPath", L"paths.HotFoldersPath", DataFolder(L"HotFolders").c_str());
    SetPathListProperty(L"local.OutputPath", L"paths.OutputPath", DataFolder(L"Generated").c_str());
    // The next four keys read paths.OutputPath, so it has to be inserted before them.
    SetChildPathProperty(L"paths.OutputPath", L"paths.MediaResultsPath", L"MediaResults", nullptr);
    SetChildPathProperty(L"paths.OutputPath", L"paths.MediaCachePath", L"MediaCache", nullptr);
    SetChildPathProperty(L"paths.OutputPath", L"paths.ScriptErrorsPath", L"ScriptErrors", nullptr);
    SetChildPathProperty(L"paths.OutputPath", L"paths.DependenciesPath", L"Dependencies", nullptr);
    Insert(L"paths.GlobalLogFilePath", ValueOr(L"local.SharedLogsPath", DataFolder(L"Logs")));
    SetChildPathProperty(L"paths.GlobalLogFilePath", L"paths.ScriptErrorsLogPath", L"ScriptErrors.log",
                         L"local.ScriptErrorsName");
    // The log keys form a chain. With logs in /d/Logs, a clean host name of h1 and no
    // local.LogFileName, this gives /d/Logs/h1 and the next call /d/Logs/h1/Renderhost.log.
    SetChildPathProperty(L"paths.GlobalLogFilePath", L"paths.LocalLogsPath", L"localhost",
                         L"local.CleanRenderhostHostName");
    SetChildPathProperty(L"paths.LocalLogsPath", L"paths.LogFilePath", L"Renderhost.log", L"local.LogFileName");

    const std::wstring privateTemp = PrivateTempFolder();
    // Compares the derived text with the default, so a temporary folder configured elsewhere is
    // neither created nor checked here. A raise from the check leaves the keys above already
    // inserted.
    if (GetString(nullptr, L"paths.TempPath") == privateTemp)
        EnsurePrivateFolder(privateTemp);
}

void InitExternalDevicePath()
{
    const wchar_t* key = L"paths.ExternalDevicePath";
    if (GetString(nullptr, key)[0] == L'\0') {
        std::wstring list = PathList(ValueOr(L"local.ExternalDevicePath", DataFolder(L"Devices")));
        // An empty value a file left there is filled in; any other existing one is kept.
        const bool present = Lookup(nullptr, key, nullptr) != nullptr;
        SetValue(nullptr, key, list.c_str(), present, false);
    }
    std::wstring folders = GetString(nullptr, key);
    // PATH is extended before the hook runs, so devices see the new folders in it while they load.
    AppendToSearchPath(folders);
    Util::LoadDevicesThroughHook(folders.c_str());
}

} // namespace Props
