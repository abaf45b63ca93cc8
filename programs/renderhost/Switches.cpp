#include "Switches.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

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

namespace {

bool IsWholeNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

} // namespace

bool IsPriorityList(const char* text)
{
    if (!text)
        return false;
    std::string_view list(text);
    if (strcasecmp(text, "none") == 0)
        return true;
    if (!list.empty() && list.front() == '+')
        list.remove_prefix(1);
    if (list.empty())
        return false;
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (item.size() > 2 && item.front() == '[' && item.back() == ']')
            item = item.substr(1, item.size() - 2);
        if (!IsWholeNumber(item))
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}
