#include "Switches.h"

#include <cerrno>
#include <cstdlib>

bool ParseSwitchValue(SwitchEntry& entry, const char* text, FILE* errors)
{
    if (!text)
        return false;
    char* end = nullptr;
    switch (entry.type) {
    case kSwitchFlag:
        if (text[0] == '1' || text[0] == 'Y')
            entry.flag = true;
        return true;
    case kSwitchInteger:
        errno = 0;
        entry.integer = std::strtol(text, &end, 10);
        if (end == text || *end != '\0') {
            std::fprintf(errors, "Could not completely parse %s as integer\n", text);
            return false;
        }
        return true;
    case kSwitchDouble:
        entry.number = std::strtod(text, &end);
        if (end == text || *end != '\0') {
            std::fprintf(errors, "Could not completely parse %s as double\n", text);
            return false;
        }
        return true;
    case kSwitchText:
        entry.text = text;
        return true;
    default:
        return false;
    }
}
