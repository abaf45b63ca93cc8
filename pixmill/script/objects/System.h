// The System script library: the functions of the object System, through which a
// script asks about and acts on its host and engine (memory, timers, fonts, native
// paths and mounts, its time-out, further scripts, the host and its processor).
#pragma once

#include "pixmill/script/ScriptLibrary.h"

#include <cstdint>
#include <string>

// The library data of one run's System object; freed with the object, at the latest
// when the run's link ends.
struct SystemLibraryData {
    ScriptContext* context = nullptr;
    uint64_t timerStart = 0; // tick count in milliseconds; 0 until startTimer
};

// The source loadScript interprets: the include of the path, then the call of the
// function (when named) with the arguments text, which stays code on purpose. Throws
// Util::BaseException "Illegal path: %ls" for a path holding a double quote or a line
// break, and "Illegal function name '%ls'." for a name that is not an identifier.
std::wstring LoadScriptSource(const std::wstring& path, const std::wstring& functionName,
                              const std::wstring& argumentsText);

extern const ScriptLibraryDescriptor kSystemLibrary;
