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

// Appends prefix (may be null), text and a line end to the virtual file, through the
// file system's rules like any File write: folders are made through the mount, a
// read-only mount refuses (50), a link out of the mount is refused (42) and a FIFO or
// device is refused without blocking. Throws Util::BaseException with the cause.
void AppendScriptLogLine(const std::wstring& virtualPath, const wchar_t* prefix, const wchar_t* text);

// The virtual path (on "glogs") of a LogFile object's name: the rest of the native
// path ScriptLogFilePath makes below the folder.
std::wstring ScriptLogVirtualPath(const std::wstring& folder, const std::wstring& name);

// "YYYY/MM/DD hh:mm:ss <host, exactly 12 wide> <letter> " at the log clock's local time.
std::wstring ScriptLogFilePrefix(int32_t level, const std::wstring& hostName);
