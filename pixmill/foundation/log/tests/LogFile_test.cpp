/*
 * Checks how a LogFile derives its target name from path, rollover kind and date, and what it then
 * writes. The name tests pass dates in directly; the writing tests replace the process-wide clock
 * and module name, so prefixes and rolled names come out the same on any day. The last test
 * compares a sink used directly, which throws, with one behind a Logger, which does not.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The round trip through timegm and gmtime_r fills in the weekday, which weekly names depend on.
// Both work in UTC, so the machine's time zone cannot move the day.
std::tm Date(int year, int month, int day, int hour = 10)
{
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    const std::time_t seconds = timegm(&date);
    std::tm result{};
    gmtime_r(&seconds, &result);
    return result;
}

// Tuesday 5 March 2024, 14:07:09.
bool FixedClock(std::tm& out)
{
    out = Date(2024, 3, 5, 14);
    out.tm_min = 7;
    out.tm_sec = 9;
    return true;
}

TEST(LogFileName, RolledNamesCarryTheDayOfThePeriod)
{
    struct RollCase {
        const wchar_t* path;
        int32_t kind;
        std::tm now;
        const wchar_t* expected;
    };
    // The stamp is month, day, year. Weekly names go back to Sunday: Wednesday 6 March gives the
    // 3rd, a Sunday gives itself, and Saturday 2 March goes back six days across the leap day to
    // 25 February. Thursday 2 January 2025 lands in the year before, on 29 December. The stamp
    // goes before the last dot, so a.b.log becomes a.b-03012024.log, and at the end when there is
    // no extension.
    const RollCase cases[] = {
        {L"/logs/app", Log::RolloverDaily, Date(2024, 3, 5), L"/logs/app-03052024"},
        {L"/logs/engine.log", Log::RolloverWeekly, Date(2024, 3, 6), L"/logs/engine-03032024.log"},
        {L"/logs/engine.log", Log::RolloverWeekly, Date(2024, 3, 3), L"/logs/engine-03032024.log"},
        {L"/logs/engine.log", Log::RolloverWeekly, Date(2024, 3, 2), L"/logs/engine-02252024.log"},
        {L"/logs/engine.log", Log::RolloverWeekly, Date(2025, 1, 2), L"/logs/engine-12292024.log"},
        {L"/logs/engine.log", Log::RolloverMonthly, Date(2024, 3, 31), L"/logs/engine-03012024.log"},
        {L"/logs/a.b.log", Log::RolloverMonthly, Date(2024, 3, 1), L"/logs/a.b-03012024.log"},
        {L"\\logs\\x\\..\\engine.log", Log::RolloverDaily, Date(2024, 12, 9), L"/logs/engine-12092024.log"},
        {L"/logs/engine.log", Log::RolloverNone, Date(2024, 3, 6), L"/logs/engine.log"},
        {L"stdout", Log::RolloverWeekly, Date(2024, 3, 6), L"stdout"},
        {L"stderr", Log::RolloverDaily, Date(2024, 3, 6), L"stderr"},
    };
    for (const RollCase& c : cases)
        EXPECT_EQ(Log::LogFile(c.path, c.kind).TargetPath(c.now), c.expected) << c.path << " kind " << c.kind;

    // A relative path is resolved against the current folder, so the expected name has to be built
    // at run time.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(Log::LogFile(L"rel.log", Log::RolloverDaily).TargetPath(Date(2024, 3, 5)),
              CuWidePath(cwd) + L"/rel-03052024.log");
    // The exact name "stdout" switches rollover off. The match is case-sensitive, so "Stdout" is
    // an ordinary file that rolls.
    EXPECT_EQ(Log::LogFile(L"stdout", Log::RolloverDaily).GetRolloverKind(), Log::RolloverNone);
    EXPECT_EQ(Log::LogFile(L"Stdout", Log::RolloverDaily).GetRolloverKind(), Log::RolloverDaily);
}

// The clock and module name are shared by the whole process, so the fixture saves them and puts
// them back for later tests.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previousClock = Log::SetLocalTimeSource(FixedClock);
        m_previousModule = Log::GetModuleName();
        Log::SetModuleName(L"Scriv");
    }
    void TearDown() override
    {
        Log::SetLocalTimeSource(m_previousClock);
        Log::SetModuleName(m_previousModule.c_str());
    }

    std::wstring Path(const std::string& relative) const { return m_folder.WidePath(relative); }
    // Reads in binary so CR LF stays visible. A missing file reads as an empty string.
    std::string Read(const std::string& relative) const
    {
        std::ifstream in(m_folder.Path(relative), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestSupport::TempFolder m_folder;
    Log::LocalTimeSource m_previousClock = nullptr;
    std::wstring m_previousModule;
};

// Tuesday 5 March rolls to Sunday 3 March, and the second write must append to the first. The
// module name is padded to eight characters, and the accented letter becomes two bytes.
TEST_F(LogFileTest, RolledFileIsCreatedWithItsFoldersAndAppended)
{
    Log::Logger logger{MakeCounted<Log::LogFile>(Path("new/sub/app.log").c_str(), Log::RolloverWeekly)};
    logger.Write(Log::LevelError, L"first %d", 1);
    logger.Write(Log::LevelWarning, L"caf\u00E9");
    // Files opened by path end their lines with CR LF; text is UTF-8 without a mark.
    EXPECT_EQ(Read("new/sub/app-03032024.log"), "2024/03/05 14:07:09 Scriv    E first 1\r\n"
                                                "2024/03/05 14:07:09 Scriv    W caf\xC3\xA9\r\n");
}

TEST_F(LogFileTest, SinkMaskHeaderAndEnabledSwitchesApply)
{
    auto sink = MakeCounted<Log::LogFile>(Path("plain.log").c_str());
    sink->SetMask(Log::LevelFromName(L"error", 0));
    sink->Write(Log::LevelInfo, L"P ", L"masked");
    // A masked line must not even create the file.
    EXPECT_FALSE(fs::exists(m_folder.Path("plain.log")));
    // With the header off the sink leaves out the prefix it is given, so "P " does not reach the
    // file.
    sink->SetHeader(0);
    sink->Write(Log::LevelError, L"P ", L"no prefix");
    sink->SetEnabled(0);
    sink->Write(Log::LevelError, L"P ", L"off");
    EXPECT_EQ(Read("plain.log"), "no prefix\r\n");
}

TEST_F(LogFileTest, ConsoleNamesWriteToTheStandardHandleWithoutDate)
{
    Log::LogFile sink(L"stdout", Log::RolloverMonthly);
    testing::internal::CaptureStdout();
    sink.Write(Log::LevelError, L"P ", L"to the console");
    // Console lines keep their prefix but end in a bare LF, unlike lines in files.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "P to the console\n");
    EXPECT_FALSE(fs::exists("stdout-03012024"));
}

TEST_F(LogFileTest, UnwritableTargetRaisesToTheSinkCallerOnly)
{
    // A regular file stands where the folder should be, so the target cannot be opened whatever
    // rights the test runs with.
    std::ofstream(m_folder.Path("blocker")) << "x";
    Log::LogFile sink(Path("blocker/app.log").c_str());
    EXPECT_THROW(sink.Write(Log::LevelError, L"", L"lost"), Util::BaseException);
    Log::Logger logger{MakeCounted<Log::LogFile>(Path("blocker/app.log").c_str())};
    EXPECT_NO_THROW(logger.Write(Log::LevelError, L"lost"));
}

} // namespace
