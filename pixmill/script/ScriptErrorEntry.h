// One entry of the script-errors log, as every process writes it: a header line with the
// local time and the host's name, the request URL (or the runner's script) on a "VRL:"
// line, then the report indented by two spaces, and a blank line, so the entries of
// different runs stand apart.
#pragma once

#include <ctime>
#include <string>

// The entry for the report text of the run named by url (empty: no "VRL:" line), at the
// local time given, for the host of that name.
std::wstring ScriptErrorEntry(const std::tm& localTime, const std::wstring& hostName, const std::wstring& url,
                              const std::wstring& text);

// Writes the entry for the report to the process's script-errors log, at the current
// local time and for local.RenderhostHostName; nothing when global.ScriptErrorLogging is
// set to anything but "true" or the text is empty. False when writing failed (said at
// severe level).
bool WriteScriptErrorEntry(const std::wstring& url, const std::wstring& text);
