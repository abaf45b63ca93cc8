// A log file, opened, appended to and closed for every line, so a new day, week or
// month takes effect at the next line and the file may be moved between lines.
#pragma once

#include "pixmill/foundation/log/LogSink.h"

#include <ctime>
#include <string>

namespace Log {

enum RolloverKind : int32_t {
    RolloverNone = 1,
    RolloverDaily = 2,
    RolloverWeekly = 3,  // named after the week's Sunday
    RolloverMonthly = 4, // named after the first of the month
};

// "daily", "weekly", "monthly" in any case; RolloverNone for anything else or null.
int32_t RolloverKindFromName(const wchar_t* name);

class LogFile : public LogSink {
public:
    // "stdout" and "stderr" name the console and never roll over. A null path writes
    // nothing.
    explicit LogFile(const wchar_t* path, int32_t rolloverKind = RolloverNone);

    void Write(int32_t level, const wchar_t* prefix, const wchar_t* text) override;

    // The file a line written at local time now goes to: the path itself without
    // rollover, else <folder>/<base>-MMDDYYYY<extension> of the absolute path.
    std::wstring TargetPath(const std::tm& now) const;

    const std::wstring& GetPath() const { return m_path; }
    int32_t GetRolloverKind() const { return m_rolloverKind; }

private:
    std::wstring m_path;
    int32_t m_rolloverKind;
};

} // namespace Log
