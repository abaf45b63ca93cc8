/*
 * Appends each accepted line to a file whose name may carry the date of the current day, week or
 * month. Write asks TargetPath for the name at the current local time, creates the parent folders
 * and opens, writes and flushes the file. No handle is kept between lines, so rollover is nothing
 * more than a different name.
 */
#include "pixmill/foundation/log/LogFile.h"

#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/stream/BufferedFile.h"

#include <cwchar>

namespace Log {
namespace {

constexpr size_t kFileBufferSize = 16384;

struct RolloverName {
    const wchar_t* name;
    int32_t kind;
};

constexpr RolloverName kRolloverNames[] = {
    {L"daily", RolloverDaily},
    {L"weekly", RolloverWeekly},
    {L"monthly", RolloverMonthly},
};

bool IsConsole(const std::wstring& path) { return path == L"stdout" || path == L"stderr"; }

// Midnight of the day the file of this period is named after.
std::tm PeriodStart(std::tm date, int32_t kind)
{
    date.tm_hour = 0;
    date.tm_min = 0;
    date.tm_sec = 0;
    // tm_wday counts from Sunday as 0. On Wednesday the 1st, 1 - 3 gives day -2, which timegm
    // turns into the 28th if the previous month has 30 days.
    if (kind == RolloverWeekly)
        date.tm_mday -= date.tm_wday;
    else if (kind == RolloverMonthly)
        date.tm_mday = 1;
    // Calendar arithmetic only (a day below 1 moves into the previous month); UTC so a
    // daylight-saving change at midnight cannot shift the date.
    const std::time_t normalised = timegm(&date);
    std::tm result{};
    gmtime_r(&normalised, &result);
    return result;
}

} // namespace

int32_t RolloverKindFromName(const wchar_t* name)
{
    if (!name)
        return RolloverNone;
    for (const RolloverName& entry : kRolloverNames) {
        if (CuCompareNoCase(name, entry.name) == 0)
            return entry.kind;
    }
    return RolloverNone;
}

LogFile::LogFile(const wchar_t* path, int32_t rolloverKind) : m_path(path ? path : L""), m_rolloverKind(rolloverKind)
{
    // A date suffix would turn the console name into that of an ordinary file.
    if (IsConsole(m_path))
        m_rolloverKind = RolloverNone;
}

std::wstring LogFile::TargetPath(const std::tm& now) const
{
    // Kinds outside the enum count as no rollover.
    if (m_rolloverKind == RolloverNone || m_rolloverKind < RolloverNone || m_rolloverKind > RolloverMonthly)
        return m_path;
    const std::tm date = PeriodStart(now, m_rolloverKind);
    const CuPath path(CuMakePath(m_path, true, L'/'), L'/');
    const std::wstring name = path.GetFileName();
    // The date goes before the last dot: app.old.log becomes app.old-MMDDYYYY.log, while a name
    // without a dot gets it at the end.
    const size_t dot = name.rfind(L'.');
    const std::wstring base = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);

    wchar_t datePart[32];
    swprintf(datePart, 32, L"-%02d%02d%d", date.tm_mon + 1, date.tm_mday, date.tm_year + 1900);
    std::wstring target = path.GetParentPath();
    if (target.empty() || target.back() != L'/')
        target += L'/';
    return target + base + datePart + extension;
}

void LogFile::Write(int32_t level, const wchar_t* prefix, const wchar_t* text)
{
    if (!Accepts(level) || m_path.empty())
        return;
    const std::wstring target = TargetPath(CurrentLocalTime());
    // The console names are not paths, so there is no folder to create for them.
    if (!IsConsole(target))
        CuMakeParentDirectories(target.c_str());
    Util::BufferedFile file(target, L"a", Util::TypeText, kFileBufferSize);
    if (WantsPrefix(prefix))
        file.PutString(prefix);
    file.PutString(text ? text : L"");
    file.PutString(L"\n");
    file.Flush();
}

} // namespace Log
