/*
 * Builds the text that precedes each log line and keeps the process-wide state around it: a
 * replaceable clock held in an atomic, and a module name behind a mutex. FormatLinePrefix takes
 * its date from CurrentLocalTime, which calls the installed clock, but prints the module name its
 * caller passes in, not the stored one.
 */
#include "pixmill/foundation/log/LinePrefix.h"

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/LogLevel.h"

#include <atomic>
#include <cwchar>

namespace Log {
namespace {

bool SystemLocalTime(std::tm& out)
{
    const std::time_t now = std::time(nullptr);
    return localtime_r(&now, &out) != nullptr;
}

std::atomic<LocalTimeSource> g_timeSource{SystemLocalTime};

// Written at start-up while other threads may already log, so reads copy under a lock.
Util::PlainMutex g_moduleNameLock;
wchar_t g_moduleName[kModuleNameRoom] GUARDED_BY(g_moduleNameLock);

} // namespace

LocalTimeSource SetLocalTimeSource(LocalTimeSource source)
{
    // Null is swapped for the system clock before storing, so CurrentLocalTime can call the
    // pointer unchecked.
    return g_timeSource.exchange(source ? source : SystemLocalTime);
}

std::tm CurrentLocalTime()
{
    std::tm result{};
    if (g_timeSource.load()(result))
        return result;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc))
        return utc;
    std::time_t epoch = 0;
    gmtime_r(&epoch, &result);
    return result;
}

void SetModuleName(const wchar_t* name)
{
    Util::PlainLock hold(g_moduleNameLock);
    // wcsncpy writes no terminator when the name fills the room, hence the explicit zero below.
    wcsncpy(g_moduleName, name ? name : L"", kModuleNameRoom - 1);
    g_moduleName[kModuleNameRoom - 1] = 0;
}

std::wstring GetModuleName()
{
    Util::PlainLock hold(g_moduleNameLock);
    return g_moduleName;
}

std::wstring GetModuleNameOrDefault()
{
    Util::PlainLock hold(g_moduleNameLock);
    if (g_moduleName[0] == 0)
        wcscpy(g_moduleName, L"Undefined");
    return g_moduleName;
}

void FormatLinePrefix(wchar_t* buffer, int32_t level, const wchar_t* moduleName)
{
    const std::tm now = CurrentLocalTime();
    // The %-8.8ls pads short module names and cuts long ones to keep the columns aligned.
    swprintf(buffer, kPrefixRoom, L"%04d/%02d/%02d %02d:%02d:%02d %-8.8ls %lc ", now.tm_year + 1900, now.tm_mon + 1,
             now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, moduleName ? moduleName : L"",
             static_cast<wint_t>(SeverityLetter(level)));
}

} // namespace Log
