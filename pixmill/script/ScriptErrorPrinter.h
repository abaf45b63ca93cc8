// The engine's error printer: turns the engine's message about a failed script into one
// report headed by where it failed, and hands it to the run (lastErrorText and every
// print handler, or the log when the run has none).
#pragma once

#include "platform/jse/jse.h"

#include <string>

// The report for a message raised at line of source inside function (each may be empty
// or null): the header line, then the message with its "Error near " lines left out.
std::wstring FormatScriptErrorReport(const wchar_t* source, unsigned line, const wchar_t* function,
                                     const wchar_t* message);

// Installed in every link by InitScriptEngine.
void ScriptErrorPrinter(jseContext cx, const wchar_t* message);
