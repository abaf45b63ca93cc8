// A host with what the child-process class reads, for the tests that start programs
// through it: settings from a map and the temp: mount from a folder (none when empty).
#pragma once

#include "sdk/glue/OxSDK_Glue.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>

namespace childhost {

inline std::map<std::wstring, std::wstring> g_properties;
inline std::wstring g_tempFolder;

inline const wchar_t* GetString(OxSDK_PropertyTable*, const wchar_t* key)
{
    auto found = g_properties.find(key);
    return found == g_properties.end() ? L"" : found->second.c_str();
}

inline int GetMountPath(wchar_t** out, const wchar_t* specifier, int index)
{
    if (std::wcscmp(specifier, L"temp") != 0 || index != 0 || g_tempFolder.empty())
        return 0;
    *out = static_cast<wchar_t*>(std::malloc((g_tempFolder.size() + 1) * sizeof(wchar_t)));
    std::wcscpy(*out, g_tempFolder.c_str());
    return 1;
}

inline void Free(void* block) { std::free(block); }

inline OxSDK_PropertiesSuite g_propertiesSuite{};
inline OxSDK_FileSysSuite g_fileSysSuite{};
inline OxSDK_UtilSuite g_utilSuite{};

inline const SuiteHeader* HostGetSuite(const wchar_t* name)
{
    for (const SuiteHeader* suite : {&g_propertiesSuite.header, &g_fileSysSuite.header, &g_utilSuite.header}) {
        if (std::wcscmp(suite->name, name) == 0)
            return suite;
    }
    return nullptr;
}

inline const OxSDK_MainSuite kHost = {{2, {0, 0, 0}, L"Main"}, HostGetSuite};

// This host as the script host, with no settings and no temp: mount yet.
inline void Adopt()
{
    g_properties.clear();
    g_tempFolder.clear();
    g_propertiesSuite.header = SuiteHeader{3, {0, 0, 0}, L"Properties"};
    g_propertiesSuite.GetString = GetString;
    g_fileSysSuite.header = SuiteHeader{3, {0, 0, 0}, L"FileSys"};
    g_fileSysSuite.GetMountPath = GetMountPath;
    g_utilSuite.header = SuiteHeader{3, {0, 0, 0}, L"Util"};
    g_utilSuite.Free = Free;
    oxsdk::ResetModuleState();
    oxsdk::AdoptScriptHost(&kHost.header);
}

} // namespace childhost
