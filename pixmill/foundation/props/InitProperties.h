// The engine start of configuration, run first by every process that reads property
// files (server, command-line runner, IDE); workers receive the store instead.
#pragma once

#include <string>

namespace Props {

class PropsInitCallback;

// Opens the start-up log (null or empty: "Ostrand.log" in the data root), records the
// module name (at most 255 characters), loads the store from propertiesPath ("default"
// in any case: FindDefaultPropertiesFolder; null: the defaults alone), derives the
// "paths" keys (telling the callback "prePaths" and "post" around them) and inserts
// local.InitialLogFilePath and local.PropertiesFolders (the ';'-separated folders the
// store reads, which no outside program is let write). Raises what those steps raise.
void InitProperties(const wchar_t* propertiesPath, const wchar_t* initialLogPath, const wchar_t* moduleName,
                    PropsInitCallback* callback);

// The folder "Properties" three levels above the running program (a program at
// X/bin/host/prog gives X/Properties), when it holds local.properties; else null. The
// program's path comes from /proc/self/exe, so links to the program do not move it.
const wchar_t* FindDefaultPropertiesFolder(std::wstring& out);

// The start-up log used when the caller names none.
std::wstring DefaultInitialLogPath();

} // namespace Props
