// The LogFile script library: a script's own log file below the global log folder, with
// the engine's rollover rule and severity constants.
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>
#include <string>

struct ScriptContext;

// The library's add function: hands the LogFile class and its constants to the run's link.
int AddLogFileLibrary(jseContext link, ScriptContext* context);

// The path of a script log: name appended as one component to the folder made absolute.
// Throws Util::BaseException "Illegal path: %ls" for a name that leads out of the folder.
std::wstring ScriptLogFilePath(const std::wstring& folder, const std::wstring& name);

// "YYYY/MM/DD hh:mm:ss <host, exactly 12 wide> <letter> " at the log clock's local time.
std::wstring ScriptLogFilePrefix(int32_t level, const std::wstring& hostName);
