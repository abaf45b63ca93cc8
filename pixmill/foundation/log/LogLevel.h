// Severity levels are single bits; a level name stands for its bit and every more
// severe one.
#pragma once

#include <cstdint>

namespace Log {

enum Level : int32_t {
    LevelSystem = 1,
    LevelSevere = 2,
    LevelError = 4,
    LevelStatus = 8,
    LevelWarning = 16,
    LevelInfo = 32,
    LevelDebug = 64,
};

// A new logger writes every level but debug.
inline constexpr int32_t kDefaultMask = 63;

// The mask of a level name ("system" .. "debug", any case); defaultMask for a null,
// empty or unknown name.
int32_t LevelFromName(const wchar_t* name, int32_t defaultMask);
// The single level of a name; defaultLevel for a null, empty or unknown name.
int32_t SingleLevelFromName(const wchar_t* name, int32_t defaultLevel);
// The letter a line shows for its level: D I W S E ! A, or a blank below 1.
wchar_t SeverityLetter(int32_t level);

} // namespace Log
