/*
 * Turns the text of one switch into a typed value and checks two kinds of value more closely. The
 * parser fills the entry it is given, while the two fault checks change nothing and return a fixed
 * phrase, or null for good text, which main prints after the refused value.
 */
#include "Switches.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

bool ParseSwitchValue(SwitchEntry& entry, const char* text, FILE* errors)
{
    if (!text)
        return false;
    char* end = nullptr;
    switch (entry.type) {
    case kSwitchFlag:
        // Other text, such as "0", is accepted too and leaves the flag as it was.
        if (text[0] == '1' || text[0] == 'Y')
            entry.flag = true;
        return true;
    case kSwitchInteger:
        errno = 0;
        entry.integer = std::strtol(text, &end, 10);
        // The first test catches text with no number at all, even empty; the second catches a
        // tail, as in "12x".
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

namespace {

bool IsWholeNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    // Nine digits at most, so the strtol in PriorityListFault cannot overflow even a 32-bit long.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

} // namespace

const char* PriorityListFault(const char* text)
{
    const char* const malformed = "a list such as 1,[4],1,1 (priority classes 0 to 7)";
    if (!text)
        return malformed;
    std::string_view list(text);
    if (strcasecmp(text, "none") == 0)
        return nullptr;
    if (!list.empty() && list.front() == '+')
        list.remove_prefix(1);
    if (list.empty())
        return malformed;
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // "[]" is too short to count as a mark, so it keeps its brackets and fails the digit test.
        const bool processors = item.size() > 2 && item.front() == '[' && item.back() == ']';
        if (processors)
            item = item.substr(1, item.size() - 2);
        if (!IsWholeNumber(item))
            return malformed;
        // "-1" and "8" are whole numbers and get this range message; "[16]" is exempt.
        if (const long value = std::strtol(std::string(item).c_str(), nullptr, 10);
            !processors && (value < 0 || value > 7))
            return "a priority class is a number from 0 to 7";
        if (comma == std::string_view::npos)
            return nullptr;
        // After "1," the rest is empty, so the next round refuses the trailing comma.
        list.remove_prefix(comma + 1);
    }
}

const char* PropertiesFolderFault(const char* text)
{
    if (text && strcasecmp(text, "default") == 0)
        return nullptr;
    struct stat info {};
    // stat follows symbolic links, so a link to a folder passes.
    if (!text || ::stat(text, &info) != 0)
        return "no such folder";
    return S_ISDIR(info.st_mode) ? nullptr : "not a folder";
}
