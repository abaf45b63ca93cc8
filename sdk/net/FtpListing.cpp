/*
 * Turns the date in an FTP listing line, or an HTTP date, into seconds since 1970. ListingDateText
 * tries three line patterns in turn and rewrites the match as an asctime-style text, which
 * ParseHttpDate then reads like any other date. ParseHttpDate picks a parser from the first
 * characters, and the parsers share one range check and conversion. Failure is an empty text in
 * the first step and -1 in the second.
 */
#include "sdk/net/FtpListing.h"

#include "sdk/glue/RegexGroups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace Util {
inline namespace glue {

namespace {

// The position in the table is the month number less one, so the order is fixed. MonthOf compares
// with exact case.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Nine groups, which come back as ten entries with the whole match first. Entries 6, 7 and 8 are
// month, day and year; in the next pattern the eighth may hold a time, as in 14:30.
constexpr const char* kUnixYear =
    "([rwx\\-]+)[ \\t]+([0-9]+)[ \\t]+([a-zA-Z_0-9]+)[ \\t]+([a-zA-Z_0-9]+)[ \\t]+([0-9]+)"
    "[ \\t]+([a-zA-Z]+)[ \\t]+([0-9]+)[ \\t]+([0-9]+)[ \\t]+([a-zA-Z_0-9.]+)";
constexpr const char* kUnixTime =
    "([rwx\\-]+)[ \\t]+([0-9]+)[ \\t]+([a-zA-Z_0-9]+)[ \\t]+([a-zA-Z_0-9]+)[ \\t]+([0-9]+)"
    "[ \\t]+([a-zA-Z]+)[ \\t]+([0-9]+)[ \\t]+([0-9:]+)[ \\t]+([a-zA-Z_0-9.]+)";
constexpr const char* kDos =
    "([0-9]+)\\-([0-9]+)\\-([0-9]+)[ \\t]+([0-9]+):([0-9]+)(AM|PM)[ \\t]+([0-9]+)[ \\t]+([a-zA-Z_0-9.]+)";

std::vector<std::string> Match(const char* pattern, const std::string& line) { return RegexGroups(pattern, line); }

// Returns -1 when the digits don't fit a long, and the range checks in DosDate then refuse the
// line.
long Number(const std::string& digits)
{
    // Digits only, so a very long run saturates rather than overflowing.
    errno = 0;
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    return errno == ERANGE ? -1 : value;
}

// Example: 03-14-19 02:30PM gives month 3, day 14, year 2019 and hour 14, so the text is "Sun Mar
// 14 14:30:00 2019". The weekday is a filler, since the parser never compares it with the date.
std::string DosDate(const std::vector<std::string>& g)
{
    const long month = Number(g[1]), day = Number(g[2]), minutes = Number(g[5]);
    long year = Number(g[3]), hour = Number(g[4]);
    if (month < 1 || month > 12 || year < 0 || year >= 10000 || hour < 0 || minutes < 0 || day < 0)
        return {};
    // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12; other PM hours gain 12. An hour
    // such as 13 PM becomes 25 and is refused below.
    if (g[6] == "AM" && hour == 12)
        hour = 0;
    else if (g[6] == "PM" && hour != 12)
        hour += 12;
    if (hour > 23)
        return {};
    // Two-digit years split at 32: 31 becomes 2031 and 32 becomes 1932. ParseRfc850 uses the same
    // split.
    if (year <= 99)
        year += year < 32 ? 2000 : 1900;
    char text[64];
    std::snprintf(text, sizeof text, "%ld:", hour);
    return "Sun " + std::string(kMonths[month - 1]) + " " + g[2] + " " + text + g[5] + ":00 " + std::to_string(year);
}

int MonthOf(const char* name)
{
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(name, kMonths[i]) == 0)
            return i + 1;
    // An unknown name gives 0, which the callers turn into month -1, and Valid refuses that.
    return 0;
}

// Checks each field by itself, not the day against its month: 31 April passes, and the conversion
// moves it to 1 May.
bool Valid(const std::tm& t)
{
    return t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour >= 0 && t.tm_hour <= 23 &&
           t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

time_t Convert(std::tm t, bool utc)
{
    if (!Valid(t))
        return -1;
    // A negative value leaves it to mktime to find out whether daylight saving time applied at
    // that local time.
    t.tm_isdst = -1;
    return utc ? timegm(&t) : mktime(&t);
}

template <size_t N>
int WeekdayPrefix(const char* text, const char* const (&names)[N])
{
    for (const char* name : names) {
        const size_t length = std::strlen(name);
        if (std::strncmp(text, name, length) == 0)
            return static_cast<int>(length);
    }
    return 0;
}

time_t ParseNumeric(const char* text)
{
    std::tm t{};
    int year = 0, month = 0;
    if (std::sscanf(text, "%d-%d-%d-%d-%d-%d-", &year, &month, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    const char* last = std::strrchr(text, '-');
    // Only the part after the last hyphen decides: "2024-3-15-12-30-45-GMT" is UTC, and any other
    // ending is read as local time.
    return Convert(t, last && std::strcmp(last + 1, "GMT") == 0);
}

time_t ParseRfc1123(const char* text)
{
    std::tm t{};
    char month[16] = {};
    int year = 0;
    if (std::sscanf(text, "%d %15s %d %d:%d:%d", &t.tm_mday, month, &year, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_mon = MonthOf(month) - 1;
    t.tm_year = year - 1900;
    return Convert(t, std::strstr(text, "GMT") != nullptr);
}

time_t ParseAsctime(const char* text)
{
    std::tm t{};
    char month[16] = {};
    int year = 0;
    if (std::sscanf(text, "%15s %d %d:%d:%d %d", month, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &year) != 6)
        return -1;
    t.tm_mon = MonthOf(month) - 1;
    t.tm_year = year - 1900;
    return Convert(t, false);
}

time_t ParseRfc850(const char* text)
{
    std::tm t{};
    char date[32] = {};
    // Reads in two steps: the first takes a word such as "15-Mar-24" and the time, the second
    // splits that word at its hyphens.
    if (std::sscanf(text, "%31s %d:%d:%d", date, &t.tm_hour, &t.tm_min, &t.tm_sec) != 4)
        return -1;
    char month[16] = {};
    int year = 0;
    if (std::sscanf(date, "%d-%15[^-]-%d", &t.tm_mday, month, &year) != 3)
        return -1;
    if (year < 100)
        year += year < 32 ? 2000 : 1900;
    t.tm_mon = MonthOf(month) - 1;
    t.tm_year = year - 1900;
    return Convert(t, std::strstr(text, "GMT") != nullptr);
}

} // namespace

std::string ListingDateText(const std::string& line, int currentYear)
{
    // The year form has to come first, because the time pattern accepts a plain year in the same
    // place and would read it as an hour.
    if (auto g = Match(kUnixYear, line); g.size() == 10)
        return "Sun " + g[6] + " " + g[7] + " 00:00:01 " + g[8];
    if (auto g = Match(kUnixTime, line); g.size() == 10)
        return "Sun " + g[6] + " " + g[7] + " " + g[8] + ":00 " + std::to_string(currentYear);
    if (auto g = Match(kDos, line); g.size() == 9)
        return DosDate(g);
    return {};
}

// A leading digit means the numeric form. Otherwise a weekday has to come first, and the character
// after it selects the form: a comma after a long name for RFC 850, a comma after a short one for
// RFC 1123, a blank after a short one for asctime.
time_t ParseHttpDate(const std::string& input)
{
    const char* text = input.c_str();
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text >= '0' && *text <= '9')
        return ParseNumeric(text);
    if (const int length = WeekdayPrefix(text, kLongDays); length > 0 && text[length] == ',')
        return ParseRfc850(text + length + 1);
    if (const int length = WeekdayPrefix(text, kShortDays); length == 3) {
        if (text[3] == ',')
            return ParseRfc1123(text + 4);
        if (text[3] == ' ' || text[3] == '\t')
            return ParseAsctime(text + 4);
    }
    return -1;
}

} // namespace glue
} // namespace Util
