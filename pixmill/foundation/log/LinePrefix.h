// The prefix of a log line: local date and time, the process's module name and the
// severity letter, always 31 characters. The clock is replaceable so dated names and
// prefixes can be checked without waiting for a date.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Log {

inline constexpr size_t kPrefixRoom = 128;     // wide characters, terminator included
inline constexpr size_t kModuleNameRoom = 256; // 255 characters and the terminator

// Fills out with the current local time; false when the time could not be read.
using LocalTimeSource = bool (*)(std::tm& out);

// Installs a clock (null: the system clock) and returns the previous one.
LocalTimeSource SetLocalTimeSource(LocalTimeSource source);
// The current local time; when the C library cannot give it, UTC, else the epoch.
std::tm CurrentLocalTime();

// The process's module name, cut to 255 characters.
void SetModuleName(const wchar_t* name);
std::wstring GetModuleName();
// The module name, set to "Undefined" first when it is still empty.
std::wstring GetModuleNameOrDefault();

// Writes "YYYY/MM/DD hh:mm:ss <module, 8 wide> <letter> " into a buffer of
// kPrefixRoom wide characters.
void FormatLinePrefix(wchar_t* buffer, int32_t level, const wchar_t* moduleName);

} // namespace Log
