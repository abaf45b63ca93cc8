// The runner's pieces inside the engine: print routing into the log, the console
// configuration its loading callback makes, and the engine's own events.
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/script/Runner.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The defaulted comparison lets a test check level and text in a single EXPECT_EQ.
struct Line {
    int32_t level;
    std::wstring text;
    bool operator==(const Line&) const = default;
};

// Keeps each log line in arrival order. The text is copied into a wstring, so it stays valid after
// the logger's call returns; the middle argument is ignored.
class RecordingSink : public Log::LogSink {
public:
    void Write(int32_t level, const wchar_t*, const wchar_t* text) override { lines.push_back({level, text}); }
    std::vector<Line> lines;
};

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sink = MakeCounted<RecordingSink>();
        auto logger = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_sink));
        // All mask bits are set so that lines of every tested severity, Debug included, reach the
        // sink.
        logger->SetMask(-1);
        // The old logger must be fetched before the next line replaces it, since TearDown puts it
        // back for whatever runs later in the process.
        m_previous = Log::GetGlobalLogger();
        Log::SetGlobalLogger(logger);
    }
    void TearDown() override { Log::SetGlobalLogger(m_previous); }

    scripttest::ScriptTestHost m_host;
    CountedPtr<RecordingSink> m_sink;
    CountedPtr<Log::Logger> m_previous;
};

// Text is held until a carriage return or a line feed ends the line, so "par", "tial" and "\n" log
// as one line. Empty lines are dropped, which also makes "\r\n" count as one line end, even when
// its halves arrive in separate calls.
TEST_F(RunnerTest, PrintTextBecomesOneLogLinePerLine)
{
    struct Case {
        std::vector<const wchar_t*> calls;
        std::vector<std::wstring> duringRun; // lines before the end of the run
        std::vector<std::wstring> atEnd;     // what the end of the run adds
    };
    // clang-format off
    const Case cases[] = {
        {{L"a", L"\r", L"\n", L"b"},   {L"a"},                 {L"b"}},
        {{L"a\r\nb\n"},                {L"a", L"b"},           {}},
        {{L"a\n\r\n\rb\r"},            {L"a", L"b"},           {}},
        {{L"par", L"tial", L"\n"},     {L"partial"},           {}},
        {{L"", L"\n\n"},               {},                     {}},
        {{L"x\ry"},                    {L"x"},                 {L"y"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The sink is shared by all cases, so lines from the previous one have to go first.
        m_sink->lines.clear();
        SetPrintRouting(nullptr);
        for (const wchar_t* text : c.calls)
            RoutePrintText(text);
        std::vector<std::wstring> seen;
        for (const Line& line : m_sink->lines)
            seen.push_back(line.text);
        EXPECT_EQ(seen, c.duringRun) << c.calls.size();
        // Flushing logs a line that never got its end, such as the "b" of the first case. When the
        // text already ended in a line break, it adds nothing.
        FlushPrintRouting();
        // The sink is not cleared before the flush, so the expected list is the lines of the run
        // followed by those of the end.
        std::vector<std::wstring> all = c.duringRun;
        all.insert(all.end(), c.atEnd.begin(), c.atEnd.end());
        seen.clear();
        for (const Line& line : m_sink->lines)
            seen.push_back(line.text);
        EXPECT_EQ(seen, all);
    }
}

// Severity names match without regard to case, and an empty or unknown name falls back to
// LevelSystem. The property is set before SetPrintRouting so that the new value is in place when
// routing starts.
TEST_F(RunnerTest, PrintLinesTakeTheConfiguredSeverityAndPrefix)
{
    struct Case {
        const wchar_t* severity;
        int32_t level;
    };
    // clang-format off
    const Case cases[] = {
        {L"WARNING", Log::LevelWarning}, {L"info", Log::LevelInfo}, {L"Debug", Log::LevelDebug},
        {L"severe", Log::LevelSevere},   {L"",  Log::LevelSystem},  {L"loud", Log::LevelSystem},
    };
    // clang-format on
    for (const Case& c : cases) {
        m_host.SetProperty(L"local.PrintSeverity", c.severity);
        m_sink->lines.clear();
        SetPrintRouting(L"[job] ");
        RoutePrintText(L"hello\n");
        // An ASSERT, since the next line indexes the first element.
        ASSERT_EQ(m_sink->lines.size(), 1u);
        EXPECT_EQ(m_sink->lines[0], (Line{c.level, L"[job] hello"})) << c.severity;
    }
}

// The semicolon is written only when there is an old value, so an empty path becomes "/work" with
// no empty entry behind it. An existing list keeps its order after the new entry.
TEST_F(RunnerTest, PrependPutsTextInFrontOfAValue)
{
    struct Case {
        const wchar_t* old;
        const wchar_t* expected;
    };
    const Case cases[] = {{L"", L"/work"}, {L"/media", L"/work;/media"}, {L"/a;/b", L"/work;/a;/b"}};
    for (const Case& c : cases) {
        m_host.SetProperty(L"paths.MediaPath", c.old);
        PrependPropertyValue(nullptr, L"paths.MediaPath", L"/work");
        EXPECT_STREQ(Props::GetString(nullptr, L"paths.MediaPath"), c.expected);
    }
}

TEST_F(RunnerTest, LoadingCallbackMakesTheConsoleConfiguration)
{
    // These three start with other values so the test can tell replacing from extending: the time
    // limit and log path are overwritten, while "/here" goes in front of "/scripts".
    m_host.SetProperty(L"global.MaximumExecutionTime", L"30");
    m_host.SetProperty(L"paths.LogFilePath", L"/var/log/x.log");
    m_host.SetProperty(L"paths.ScriptsPath", L"/scripts");
    ScrivPropsInitCallback callback(L"enableall_gif", L"/extra", L"/here");
    // Phase names match without regard to case; other calls in these tests write "prePaths" and
    // "preModules". Both phases run before the values are checked.
    callback.OnPhase(nullptr, L"PREPATHS");
    callback.OnPhase(nullptr, L"post");
    // clang-format off
    const std::pair<const wchar_t*, const wchar_t*> expected[] = {
        {L"local.FileFormatConfig",                  L"enableall_gif"},
        {L"global.MaximumExecutionTime",             L"0"},
        {L"local.virtualfilesystem.here.path",       L"/here"},
        {L"local.virtualfilesystem.here.executable", L"true"},
        {L"paths.LogFilePath",                       L"stdout"},
        {L"local.LogAddHeader",                      L"0"},
        {L"paths.ScriptsPath",                       L"/here;/scripts"},
        {L"paths.LocalFontsPath",                    L"/here"},
    };
    // clang-format on
    for (const auto& [key, value] : expected)
        EXPECT_STREQ(Props::GetString(nullptr, key), value) << key;

    // This phase works on the table it is handed, so the module path is set and read there and not
    // through the null table used above. "/extra" lands in front of "/modules".
    Props::PropertyTable building;
    Props::SetValue(&building, L"local.ModulesPath", L"/modules", true, true);
    callback.OnPhase(&building, L"preModules");
    EXPECT_STREQ(Props::GetString(&building, L"local.ModulesPath"), L"/extra;/modules");
}

// An empty first argument means no override, so "disableall" stays instead of being replaced by an
// empty value.
TEST_F(RunnerTest, EmptyFormatConfigurationLeavesTheConfiguredOne)
{
    m_host.SetProperty(L"local.FileFormatConfig", L"disableall");
    ScrivPropsInitCallback callback(L"", L"", L"/here");
    callback.OnPhase(nullptr, L"prePaths");
    EXPECT_STREQ(Props::GetString(nullptr, L"local.FileFormatConfig"), L"disableall");
}

// All three codes share the upper 32 bits, which carry the class, and differ in the lower 32,
// which carry the event.
TEST(EngineEvents, CodesPackClassAndEvent)
{
    EXPECT_EQ(kEventEngineInitialised, 0x6f73646b69636d70ull);
    EXPECT_EQ(kEventEngineTeardown, 0x6f73646b73647374ull);
    EXPECT_EQ(kEventJobStatus, 0x6f73646b6c726f73ull);
}

} // namespace
