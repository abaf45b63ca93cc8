// The standard specifiers the engine start mounts on the folders of the "paths" keys.
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

namespace VirtualFileSystem {
namespace {

// One row mounts one specifier on the folder a property key names. Rows may share a key and differ
// in rights: "read" and "write" both use paths.MediaPath, but only "write" is writable.
struct PathMount {
    const wchar_t* specifier;
    const wchar_t* key;
    bool writable;
    bool executable;
};

// clang-format off
constexpr PathMount kPathMounts[] = {
    {L"read",         L"paths.MediaPath",          false, false},
    {L"write",        L"paths.MediaPath",          true,  false},
    {L"scripts",      L"paths.ScriptsPath",        false, true},
    {L"fonts",        L"paths.FontsPath",          false, false},
    {L"color",        L"paths.ColorProfilesPath",  false, false},
    {L"profiles",     L"paths.ColorProfilesPath",  false, false},
    {L"devices",      L"paths.ExternalDevicePath", false, true},
    {L"sys",          L"paths.SysPath",            false, true},
    {L"output",       L"paths.OutputPath",         true,  false},
    {L"results",      L"paths.MediaResultsPath",   true,  false},
    {L"cache",        L"paths.MediaCachePath",     true,  false},
    {L"scripterrors", L"paths.ScriptErrorsPath",   true,  false},
    {L"dependencies", L"paths.DependenciesPath",   true,  false},
    {L"logs",         L"paths.LocalLogsPath",      true,  false},
    {L"glogs",        L"paths.GlobalLogFilePath",  true,  false},
    {L"temp",         L"paths.TempPath",           true,  true},
    {L"hotfolders",   L"paths.HotFoldersPath",     true,  false},
};
// clang-format on

} // namespace

// Mounts from the property store come first, then "mem", then the table rows from top to bottom.
// Keep that order when adding mounts here.
void mountPathProperties()
{
    mountFromProperties();
    initRegistry();
    // "mem" has its own kind and no folder key, so it cannot be a row of the table.
    mountWithFlags(memFsKind(), L"mem", true, false);
    // Each key is read when this runs, so the properties must be loaded before the call. The
    // "temp" row, for example, passes true for both flags.
    for (const PathMount& row : kPathMounts)
        mountNative(row.specifier, Props::GetString(nullptr, row.key), row.writable, row.executable);
}

} // namespace VirtualFileSystem
