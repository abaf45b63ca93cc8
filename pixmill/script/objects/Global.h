// The Global script library: the global functions of every Ductus script (error reports,
// printing, colour numbers, versions, the host object's address, property look-ups,
// trimming, logging, the request-result cache and the request run's globals).
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>
#include <string>

struct ScriptContext;

// The library's add function: hands the global function table to the run's link.
int AddGlobalLibrary(jseContext link, ScriptContext* context);

// The text without trailing white space (as iswspace classifies it).
std::wstring TrimTrailingSpace(const std::wstring& text);

// The prefix of a script log line at local time now: "YYYY/MM/DD hh:mm:ss L ".
std::wstring ScriptLogLinePrefix(int32_t level);

// Appends "prefix text" as one line to the script log named logName (default specifier
// "glogs") through the file system's rules (AppendScriptLogLine); throws
// Util::BaseException with the cause when the line cannot be written.
void WriteGlobalLogLine(int32_t level, const wchar_t* logName, const wchar_t* text);
