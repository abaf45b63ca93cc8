// LogFile script objects: lines with their prefix, the masks that let them through, the
// rollover names, and names that would lead out of the log folder.
#include "pixmill/script/objects/LogFile.h"

#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using scripttest::ScriptTestHost;

// Wednesday, 18 March 2026, 09:05:07 local time.
bool FixedClock(std::tm& out)
{
    // tm counts years from 1900, and months and days of the year from 0, so 126 is 2026, 2 is
    // March and 76 is the 77th day (31 + 28 + 18).
    out = std::tm{};
    out.tm_year = 126;
    out.tm_mon = 2;
    out.tm_mday = 18;
    out.tm_wday = 3;
    out.tm_yday = 76;
    out.tm_hour = 9;
    out.tm_min = 5;
    out.tm_sec = 7;
    return true;
}

// Gives an empty string for a file that does not exist, which the tests take as the sign that
// nothing was written. Binary mode keeps the \r\n they compare.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body of a report, after its header line.
std::wstring Body(const std::wstring& report) { return report.substr(report.find(L":\n") + 2); }

// Runs LogFile scripts with a fixed clock, a known log folder and a known host name, so whole
// lines and file names can be compared.
class LogFileObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock stays set after the test ends, so the one before is kept and TearDown() puts
        // it back.
        m_previousClock = Log::SetLocalTimeSource(FixedClock);
        host.SetProperty(L"paths.GlobalLogFilePath", scripttest::Wide(host.Folder("glogs")).c_str());
        host.SetProperty(L"local.RenderhostHostName", L"abc");
    }
    void TearDown() override { Log::SetLocalTimeSource(m_previousClock); }

    scripttest::RunResult Run(const std::string& body)
    {
        host.WriteFile("scripts", "main.dct", body + "\n");
        return host.RunFile(L"main.dct");
    }
    std::string Logs(const std::string& name) { return ReadText(host.Folder("glogs") + "/" + name); }
    // Empties the log folder but keeps the folder itself. Tests call it between cases because the
    // cases reuse file names and compare whole files. Errors are ignored: if the folder cannot be
    // opened, the loop has nothing to visit.
    void ClearLogs()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(host.Folder("glogs"), ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

    ScriptTestHost host;

private:
    Log::LocalTimeSource m_previousClock = nullptr;
};

} // namespace

TEST_F(LogFileObjects, LinesCarryTheDateTheHostAndTheSeverityLetter)
{
    // The host name fills 12 columns: "abc" is padded, a longer name is cut to "abcdefghijkl", and
    // an empty one leaves 12 blanks. Without a level the letter is A. A third argument of false or
    // 0 drops the prefix, and a line break inside the text is written as \r\n.
    struct Case {
        const wchar_t* host;
        const char* call;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {L"abc", "appendLine('text')", "2026/03/18 09:05:07 abc          A text\r\n"},
        {L"abcdefghijklmnopqrst", "appendLine('t', LogFile.SeverityError)", "2026/03/18 09:05:07 abcdefghijkl E t\r\n"},
        {L"", "appendLine('t', LogFile.SeverityDebug)", "2026/03/18 09:05:07              D t\r\n"},
        {L"h", "appendLine('t', LogFile.SeverityWarning, true)", "2026/03/18 09:05:07 h            W t\r\n"},
        {L"h", "appendLine('plain', 32, false)", "plain\r\n"},
        {L"h", "appendLine('two\\nlines', 8, 0)", "two\r\nlines\r\n"},
        {L"h", "appendLine(12, 2)", "2026/03/18 09:05:07 h            ! 12\r\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        ClearLogs();
        host.SetProperty(L"local.RenderhostHostName", c.host);
        auto run = Run(std::string("var l = new LogFile('script.log'); l.") + c.call + ";");
        // The message reads reports[0] only when the check fails, and then there is at least one
        // report.
        ASSERT_TRUE(run.reports.empty()) << c.call << ": " << run.reports[0];
        EXPECT_EQ(Logs("script.log"), c.line) << c.call;
    }
}

TEST_F(LogFileObjects, TheEngineMaskRulesUntilTheObjectHasItsOwn)
{
    // A line is written when its level shares a bit with the mask in force. 63 has the bits 1 to
    // 32 and so stops debug, 64, which 127 lets through; level 0 shares no bit with a mask. The
    // object's own mask replaces the engine's and is not combined with it, but -1 counts as having
    // none: with engine mask 0 the line is then held back.
    struct Case {
        int32_t engineMask;
        const char* setMask; // null: never set
        const char* level;
        bool written;
    };
    // clang-format off
    const Case cases[] = {
        {63, nullptr, "LogFile.SeverityDebug", false},
        {127, nullptr, "LogFile.SeverityDebug", true},
        {63, "LogFile.MaskDebug", "LogFile.SeverityDebug", true},
        {127, "LogFile.MaskInfo", "LogFile.SeverityDebug", false},
        {-1, nullptr, "0", false},
        {-1, "-2", "0", false},
        {-1, "0", "LogFile.SeverityAlways", false},
        {0, nullptr, "LogFile.SeverityAlways", false},
        {0, "-1", "LogFile.SeveritySevere", false},
        {1, "LogFile.MaskError", "LogFile.SeverityError", true},
        {1, "LogFile.MaskError", "LogFile.SeverityWarning", false},
        {1, nullptr, "1", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        ClearLogs();
        Log::GetGlobalLogger()->SetMask(c.engineMask);
        std::string script = "var l = new LogFile('mask.log');";
        // A null leaves setMask() uncalled, which differs from a call with 0: that one blocks even
        // SeverityAlways.
        if (c.setMask)
            script += std::string("l.setMask(") + c.setMask + ");";
        script += std::string("l.appendLine('line', ") + c.level + ");";
        auto run = Run(script);
        // Widened again before the assertion, which leaves the test on failure and would hand the
        // narrow mask to later tests.
        Log::GetGlobalLogger()->SetMask(-1);
        ASSERT_TRUE(run.reports.empty()) << script << ": " << run.reports[0];
        EXPECT_EQ(Logs("mask.log").empty(), !c.written) << script;
    }
    // Without an engine logger only the object's own mask lets lines through.
    auto logger = Log::GetGlobalLogger();
    // The engine's logger waits in the local variable and is set again before the checks, so a
    // failure cannot leave the program without one.
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());
    ClearLogs();
    auto run = Run("var a = new LogFile('none.log'); a.appendLine('lost');"
                   "var b = new LogFile('own.log'); b.setMask(LogFile.MaskAlways); b.appendLine('kept', 1, false);");
    Log::SetGlobalLogger(logger);
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(Logs("none.log"), "");
    EXPECT_EQ(Logs("own.log"), "kept\r\n");
}

TEST_F(LogFileObjects, ConstantsAreTheEngineSeveritiesAndMasks)
{
    auto run = Run("print([LogFile.SeverityAlways, LogFile.SeverityDebug, LogFile.SeverityInfo,"
                   " LogFile.SeverityStatus, LogFile.SeverityWarning, LogFile.SeverityError, LogFile.SeveritySevere,"
                   " LogFile.MaskAlways, LogFile.MaskDebug, LogFile.MaskInfo, LogFile.MaskStatus,"
                   " LogFile.MaskWarning, LogFile.MaskError, LogFile.MaskSevere].join(','));");
    EXPECT_TRUE(run.reports.empty());
    // A mask is twice its severity less one, so it takes in that level and the smaller numbers:
    // MaskInfo is 2 * 32 - 1 = 63. Status, 8, lies below Warning, 16, so MaskWarning, 31, lets
    // status lines through while MaskStatus, 15, stops warnings.
    EXPECT_EQ(run.printed, L"1,64,32,8,16,4,2,1,127,63,15,31,7,3");
}

TEST_F(LogFileObjects, RolloverNamesFollowTheArgumentOverTheProperty)
{
    // The date is the start of the period, as month, day and year: weekly goes back from Wednesday
    // the 18th to Sunday the 15th, monthly to the 1st. Case does not matter. An argument that is
    // no known frequency gives the plain name and does not fall back to the property.
    struct Case {
        const wchar_t* property;
        const char* argument; // null: none
        const char* file;
    };
    // clang-format off
    const Case cases[] = {
        {L"daily", nullptr, "roll-03182026.log"},
        {L"daily", "'weekly'", "roll-03152026.log"},
        {L"weekly", nullptr, "roll-03152026.log"},
        {L"MONTHLY", nullptr, "roll-03012026.log"},
        {L"daily", "'hourly'", "roll.log"},
        {L"", nullptr, "roll.log"},
        {L"daily", "'Daily'", "roll-03182026.log"},
    };
    // clang-format on
    for (const Case& c : cases) {
        ClearLogs();
        host.SetProperty(L"local.LogRolloverFrequency", c.property);
        std::string args = std::string("'roll.log'") + (c.argument ? std::string(", ") + c.argument : "");
        auto run = Run("new LogFile(" + args + ").appendLine('x', 1, false);");
        ASSERT_TRUE(run.reports.empty()) << args << ": " << run.reports[0];
        EXPECT_EQ(Logs(c.file), "x\r\n") << args;
        // Counts the files as well, so a second one made under the plain name would show.
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(host.Folder("glogs")))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1u) << args;
    }
}

TEST_F(LogFileObjects, NamesStayInsideTheLogFolder)
{
    // A ".." is accepted while the path stays below the folder: x/../b.log ends as b.log, but
    // sub/../../escape.log climbs one level too far. A leading slash starts at the log folder, and
    // "stdout" is a file name like the others.
    struct Case {
        const char* name;
        const char* file;     // where the line goes, below the log folder; null when refused
        const wchar_t* error; // how the report of a refused name starts
    };
    // clang-format off
    const Case cases[] = {
        {"sub/a.log", "sub/a.log", nullptr},
        {"/abs.log", "abs.log", nullptr},
        {"x/../b.log", "b.log", nullptr},
        {"stdout", "stdout", nullptr},
        {"../escape.log", nullptr, L"Illegal path: ../escape.log"},
        {"sub/../../escape.log", nullptr, L"Illegal path: sub/../../escape.log"},
        {"", nullptr, L"Illegal path: "},
        {"....", nullptr, L"Illegal path: "}, // the path normaliser names only part of it
        {"nul\\u0000x.log", nullptr, L"Illegal path: nul"}, // the NUL would end the name early
    };
    // clang-format on
    for (const Case& c : cases) {
        ClearLogs();
        auto run = Run(std::string("var l = new LogFile('") + c.name + "'); l.appendLine('in', 1, false);");
        if (c.file) {
            ASSERT_TRUE(run.reports.empty()) << c.name << ": " << run.reports[0];
            EXPECT_EQ(Logs(c.file), "in\r\n") << c.name;
        } else {
            ASSERT_EQ(run.reports.size(), 1u) << c.name;
            // rfind() from position 0 can match only at the start, so this asks whether the report
            // begins with the expected text.
            EXPECT_EQ(Body(run.reports[0]).rfind(c.error, 0), 0u) << c.name << ": " << run.reports[0];
        }
    }
    EXPECT_FALSE(std::filesystem::exists(host.Root() + "/escape.log"));
}

TEST_F(LogFileObjects, AnObjectWithoutSinkDoesNothing)
{
    // Borrows the methods for objects that are no LogFile, a plain one and a File. The calls must
    // pass without a report, and the mask 0 given to the File must not reach l, whose line is
    // written afterwards.
    auto run = Run("var l = new LogFile('a.log'); LogFile.prototype.appendLine.call({}, 'x');"
                   "LogFile.prototype.setMask.call(new File('f.txt'), 0); l.appendLine('kept', 1, false);"
                   "print('done');");
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(run.printed, L"done");
    EXPECT_EQ(Logs("a.log"), "kept\r\n");
}
