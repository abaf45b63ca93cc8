/*
 * Translates level names into masks or single bits, and numeric levels into the letter shown in a
 * log line. Both name lookups go through FindLevel, a case-blind walk over one table.
 */
#include "pixmill/foundation/log/LogLevel.h"

#include "pixmill/foundation/TextUtil.h"

#include <cwchar>

namespace Log {
namespace {

struct LevelName {
    const wchar_t* name;
    int32_t mask;
    int32_t level;
};

// Each mask is the level's own bit plus all lower ones: error is 4 + 2 + 1 = 7.
constexpr LevelName kLevels[] = {
    {L"system", 1, LevelSystem},  {L"severe", 3, LevelSevere},    {L"error", 7, LevelError},
    {L"status", 15, LevelStatus}, {L"warning", 31, LevelWarning}, {L"info", 63, LevelInfo},
    {L"debug", 127, LevelDebug},
};

struct LevelLetter {
    int32_t threshold;
    wchar_t letter;
};

// Highest threshold first: a line shows the letter of the most verbose bit it reaches.
constexpr LevelLetter kLetters[] = {
    {64, L'D'}, {32, L'I'}, {16, L'W'}, {8, L'S'}, {4, L'E'}, {2, L'!'}, {1, L'A'},
};

const LevelName* FindLevel(const wchar_t* name)
{
    if (!name || !*name)
        return nullptr;
    for (const LevelName& entry : kLevels) {
        if (CuCompareNoCase(name, entry.name) == 0)
            return &entry;
    }
    return nullptr;
}

} // namespace

int32_t LevelFromName(const wchar_t* name, int32_t defaultMask)
{
    const LevelName* found = FindLevel(name);
    return found ? found->mask : defaultMask;
}

int32_t SingleLevelFromName(const wchar_t* name, int32_t defaultLevel)
{
    const LevelName* found = FindLevel(name);
    return found ? found->level : defaultLevel;
}

wchar_t SeverityLetter(int32_t level)
{
    // Compares by size, not by bit, so a combined value works too: 63 misses 64 but reaches 32 and
    // shows I. The table must stay in descending order.
    for (const LevelLetter& entry : kLetters) {
        if (level >= entry.threshold)
            return entry.letter;
    }
    return L' ';
}

} // namespace Log
