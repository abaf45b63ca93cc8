// The configured logging that replaces the start-up log once the properties are loaded:
// a log file with rollover, optionally echoed to standard output (a path ending in '+'),
// optionally collected for e-mailed reports, with a severity mask, a header switch and a
// module-code filter.
#pragma once

#include <cstdint>

namespace Log {

// Reads paths.LogFilePath and the local.Log* settings and installs the logger they
// describe. Throws what it cannot handle, after putting the start-up log back in place.
void ConfigureFromProperties(bool withEmail);

// Makes the sinks for path (a file, "stdout"/"stderr", "null" or a folder for nothing,
// a trailing '+' for a copy on standard output) and e-mailed reports of the lines in
// emailMask when recipients are given, and installs a new global logger over them.
void InstallLogger(const wchar_t* path, int32_t rolloverKind, const wchar_t* recipients, int32_t emailMask,
                   int32_t period);

} // namespace Log
