/*
 * Drives the whole set-up from properties to output: each test fills a fresh property table, calls
 * ConfigureFromProperties, logs through the global functions and reads back the file, standard
 * output or the fake emailer's reports. The settings are read at configure time, so they must be
 * in place before that call. The e-mail tests also follow the emailer instance's life, which ends
 * with the logger or with the engine's teardown event. The rollover test runs a separate program
 * under a faked date.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/LogEmailList.h"
#include "pixmill/foundation/log/LogSetup.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/log/ModuleCodeFilter.h"
#include "pixmill/foundation/log/tests/support/FakeEmailer.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves this declaration to the program. The rollover test passes the variables on to its
// child.
extern char** environ;

namespace {

std::shared_ptr<Props::PropertyTable> g_root;

// Binary mode keeps the CR LF line ends that the tests compare. A missing file gives an empty
// string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The property table is reached through a process-wide source, so tests in this fixture do not see
// each other's settings.
class LogSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_root = std::make_shared<Props::PropertyTable>();
        Props::SetGlobalRootSource([] { return g_root.get(); });
    }
    void TearDown() override
    {
        // Dropping the logger first lets its sinks finish while the properties are still there.
        // The source hands out a raw pointer, so it is removed before the table.
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        Props::SetGlobalRootSource(nullptr);
        g_root.reset();
    }
    static void Set(const wchar_t* key, const std::wstring& value)
    {
        Props::SetValue(g_root.get(), key, value.c_str(), false, true);
    }
    // A log file in the test's folder, without line headers unless asked.
    std::string UseLogFile(const char* name = "engine.log", const wchar_t* header = L"false")
    {
        Set(L"paths.LogFilePath", m_folder.WidePath(name));
        Set(L"local.LogAddHeader", header);
        return m_folder.Path(name);
    }

    TestSupport::TempFolder m_folder;
};

// Each case checks three things: the text on standard output, the text in the file, and that the
// folder holds nothing else. That last check catches a file literally named "engine.log+" or
// "null".
TEST_F(LogSetupTest, LogPathFormsChooseTheirSinks)
{
    const struct {
        const char* name;
        const char* fileWritten; // null: no file at all
        bool toStdout;
    } kCases[] = {
        {"engine.log", "engine.log", false},
        {"engine.log+", "engine.log", true},
        {"null", nullptr, false},
        {"logs/", nullptr, false},
    };
    for (const auto& c : kCases) {
        UseLogFile(c.name);
        Log::ConfigureFromProperties(false);
        testing::internal::CaptureStdout();
        Log::Error(L"first line");
        const std::string out = testing::internal::GetCapturedStdout();
        // The copy on standard output ends in LF, while the file has CR LF.
        EXPECT_EQ(out, c.toStdout ? "first line\n" : "") << c.name;
        if (c.fileWritten) {
            EXPECT_EQ(ReadFile(m_folder.Path(c.fileWritten)), "first line\r\n") << c.name;
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names.size(), c.fileWritten ? 1u : 0u) << c.name;
        // The first two cases share engine.log, so it must go before the next round or the old
        // line would still be in it. For cases without a file the path does not exist, and
        // remove_all accepts that.
        std::filesystem::remove_all(m_folder.Path(c.fileWritten ? c.fileWritten : "nothing"));
    }
}

TEST_F(LogSetupTest, HeaderIsOnForTrueInAnyCaseOrWhenUnset)
{
    // Only "true" in any case, or an empty value, turns the header on. "yes" is not a synonym and
    // switches it off.
    const struct {
        const wchar_t* value;
        bool header;
    } kCases[] = {{L"", true}, {L"TRUE", true}, {L"true", true}, {L"yes", false}, {L"0", false}};
    for (const auto& c : kCases) {
        const std::string path = UseLogFile("engine.log", c.value);
        Log::ConfigureFromProperties(false);
        Log::Error(L"line");
        const std::string text = ReadFile(path);
        // A header is 31 characters of date, time, module and letter before the text.
        EXPECT_EQ(text.size(), (c.header ? 31u : 0u) + 6u) << text;
        if (c.header) {
            // Date and time take the first 19 characters. The next 12 are a space, eight
            // characters of module name, a space, the level letter and a space.
            EXPECT_EQ(text.substr(19, 12), " Undefine E ") << text;
        }
        std::filesystem::remove(path);
    }
}

// Choosing a level also lets the more serious ones through: "Warning" keeps severe, error and
// warning. Names match in any case, and an empty or unknown name behaves like error. "system"
// shuts out all five levels logged here.
TEST_F(LogSetupTest, LevelNameSetsTheMaskWithErrorAsDefault)
{
    const struct {
        const wchar_t* level;
        const char* expected;
    } kCases[] = {
        {L"", "severe\r\nerror\r\n"},
        {L"bogus", "severe\r\nerror\r\n"},
        {L"system", ""},
        {L"Warning", "severe\r\nerror\r\nwarning\r\n"},
        {L"debug", "severe\r\nerror\r\nwarning\r\ninfo\r\ndebug\r\n"},
    };
    for (const auto& c : kCases) {
        const std::string path = UseLogFile();
        Set(L"local.LogLevel", c.level);
        Log::ConfigureFromProperties(false);
        Log::Severe(L"severe");
        Log::Error(L"error");
        Log::Warning(L"warning");
        Log::Info(L"info");
        Log::Debug(L"debug");
        // The case name is narrowed character by character for the message, which works because
        // the names are plain ASCII.
        EXPECT_EQ(ReadFile(path), c.expected) << std::string(c.level, c.level + std::wcslen(c.level));
        std::filesystem::remove(path);
    }
}

// Including "bm" also drops the untagged line, while excluding "pp" and "ps" keeps it. The notice
// about active filtering is expected only in the excluding case.
TEST_F(LogSetupTest, ModuleCodeFilterKeepsOrDropsTaggedLines)
{
    const struct {
        const wchar_t* filter;
        const char* expected;
    } kCases[] = {
        {L"+bm", "BM: batch\r\n"},
        {L"pp, ps", "*** BEWARE - Log filtering via module codes is enabled ***\r\nBM: batch\r\nplain\r\n"},
        {L"", "BM: batch\r\nPP: pipe\r\nplain\r\n"},
    };
    for (const auto& c : kCases) {
        const std::string path = UseLogFile();
        // The default level is error, which would mask these info lines before the filter saw
        // them.
        Set(L"local.LogLevel", L"info");
        Set(L"local.LogModuleCodeFilter", c.filter);
        Log::ConfigureFromProperties(false);
        Log::Info(L"BM: batch");
        Log::Info(L"PP: pipe");
        Log::Info(L"plain");
        EXPECT_EQ(ReadFile(path), c.expected);
        std::filesystem::remove(path);
    }
}

// Each code is the two letters' character values, so "bm" is 0x62 and 0x6D, stored as 0x626D. A
// third letter voids "abc". An '@' voids "a@b" because it follows a letter, but does nothing in
// front of "ab". Other characters are skipped, so "b-m" still gives "bm".
TEST(ModuleCodeFilterTest, FilterTextGivesModeAndCodes)
{
    const struct {
        const wchar_t* text;
        bool include;
        std::vector<uint16_t> codes;
    } kCases[] = {
        {L"+bm,JQ", true, {0x626D, 0x6A71}},
        {L"-pp,ps", false, {0x7070, 0x7073}},
        {L"pp, ps", false, {0x7070, 0x7073}},
        {L"abc", false, {}},
        {L"a@b,cd", false, {0x6364}},
        {L"@ab", false, {0x6162}},
        {L"b-m", false, {0x626D}},
        {L"", false, {}},
        {L"+", true, {}},
    };
    for (const auto& c : kCases) {
        const Log::ModuleCodeFilter filter(c.text);
        EXPECT_EQ(filter.IsInclude(), c.include);
        EXPECT_EQ(filter.GetCodes(), c.codes);
    }
    // The filter ignores the level and prefix arguments, so their values here do not matter. A
    // line counts as tagged only with a colon right after two letters; the other two have no code
    // and an including filter turns them away.
    Log::ModuleCodeFilter include(L"+bm");
    EXPECT_TRUE(include.Accept(32, L"", L"bm: lower case"));
    EXPECT_FALSE(include.Accept(32, L"", L"BMX: no colon at three"));
    EXPECT_FALSE(include.Accept(32, L"", L"B"));
}

// An unset path, unlike an empty one, is no error: the very same logger object stays global, and
// the initial path is recorded as the log path. The header and mask settings are still applied to
// it, with mask 7 although no level is set.
TEST_F(LogSetupTest, MissingLogPathKeepsTheStartUpLogAndRecordsItsPath)
{
    auto buffer = MakeCounted<Log::LogBuffer>();
    auto startUp = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(buffer));
    Log::SetGlobalLogger(startUp);
    Set(L"local.InitialLogFilePath", L"/tmp/velumi-start.log");
    Set(L"local.LogAddHeader", L"false");
    Log::ConfigureFromProperties(true);
    EXPECT_EQ(Log::GetGlobalLogger().get(), startUp.get());
    EXPECT_STREQ(Props::GetString(nullptr, L"paths.LogFilePath"), L"/tmp/velumi-start.log");
    EXPECT_FALSE(startUp->GetHeader());
    EXPECT_EQ(startUp->GetMask(), 7);
}

// Here the key exists with an empty value, so recording the initial path under it fails as an
// overwrite. The exception must reach the caller, and the start-up log must be working again by
// then.
TEST_F(LogSetupTest, EmptyLogPathFailsAndPutsTheStartUpLogBack)
{
    Set(L"paths.LogFilePath", L"");
    Set(L"local.InitialLogFilePath", m_folder.WidePath("start.log"));
    try {
        Log::ConfigureFromProperties(false);
        FAIL() << "an empty configured path must fail";
    } catch (const Util::BaseException& error) {
        EXPECT_EQ(error.GetMessageText(), std::wstring(L"Attempt to overwrite existing key paths.LogFilePath"));
    }
    Log::Always(L"after");
    // Searches instead of comparing the whole file, since the header is not switched off here and
    // a prefix may come before the text.
    EXPECT_NE(ReadFile(m_folder.Path("start.log")).find("after\r\n"), std::string::npos);
}

// With no store at all the set-up must throw rather than go on with defaults. The message is that
// of a failed property write.
TEST_F(LogSetupTest, WithoutAPropertyStoreTheSetUpFails)
{
    Props::SetGlobalRootSource(nullptr);
    try {
        Log::ConfigureFromProperties(false);
        FAIL() << "no store must fail";
    } catch (const Util::BaseException& error) {
        EXPECT_EQ(error.GetMessageText(), std::wstring(L"No properties dictionary for SetPropertyValue"));
    }
}

// ---- e-mailed reports -----------------------------------------------------------------

class LogEmailTest : public LogSetupTest {
protected:
    // Sets up a headerless log file plus a full set of e-mail settings. period is a number of
    // seconds as text, and "0" sends each line at once. An empty level reports severe lines only.
    std::string UseEmail(const wchar_t* period, const wchar_t* level = L"")
    {
        const std::string path = UseLogFile();
        Set(L"local.LogEmailList", L"ops@example.org;dev@example.org");
        Set(L"local.LogEmailAccumulationPeriod", period);
        Set(L"local.LogEmailLevel", level);
        Set(L"local.emailer.fromAddress", L"engine@example.org");
        Set(L"local.emailer.smtpServer", L"smtp.example.org");
        Set(L"local.emailer.username", L"engine");
        Set(L"local.emailer.password", L"hunter2");
        return path;
    }
};

// The notice follows the first severe line and is not repeated for the second. The error line does
// not call for a report at the default e-mail level.
TEST_F(LogEmailTest, WithoutTheEmailerDeviceTheSetUpSaysSoOnce)
{
    for (bool registered : {false, true}) {
        // Registered but declining to start counts as absent too.
        std::unique_ptr<TestSupport::FakeEmailer> declining;
        if (registered)
            declining = std::make_unique<TestSupport::FakeEmailer>(false);
        const std::string path = UseEmail(L"0");
        Log::ConfigureFromProperties(true);
        Log::Severe(L"one");
        Log::Severe(L"two");
        Log::Error(L"three");
        // The line itself comes before the notice, so the file has the original message even when
        // reporting fails.
        EXPECT_EQ(ReadFile(path), "one\r\nEmail Logging was specified but the Emailer Device is not available\r\n"
                                  "two\r\nthree\r\n");
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        std::filesystem::remove(path);
    }
}

// With period 0 each matching line becomes a report of its own. The default level reports only the
// severe line, "error" adds the error line, and the warning is in neither mask.
TEST_F(LogEmailTest, EachLineInTheEmailMaskIsSentAtOnceWithoutPeriod)
{
    const struct {
        const wchar_t* level;
        std::vector<std::wstring> bodies;
    } kCases[] = {
        {L"", {L"severe line\n"}},
        {L"error", {L"severe line\n", L"error line\n"}},
    };
    for (const auto& c : kCases) {
        TestSupport::FakeEmailer emailer;
        UseEmail(L"0", c.level);
        Log::ConfigureFromProperties(true);
        Log::Severe(L"severe line");
        Log::Error(L"error line");
        Log::Warning(L"warning line");
        std::vector<std::wstring> bodies;
        for (const TestSupport::SentReport& report : emailer.Reports()) {
            EXPECT_EQ(report.subject, L"Velumi Log Report");
            bodies.push_back(report.body);
        }
        EXPECT_EQ(bodies, c.bodies);
        // The order is sender address, mail server, user name and password.
        EXPECT_EQ(emailer.CreateArguments(),
                  (std::vector<std::wstring>{L"engine@example.org", L"smtp.example.org", L"engine", L"hunter2"}));
        EXPECT_EQ(emailer.Recipients(), L"ops@example.org;dev@example.org");
        EXPECT_EQ(emailer.Separators(), L"(;|,|:)");
        // One instance serves all reports of a logger: the second case sends two and still creates
        // one.
        EXPECT_EQ(emailer.Created(), 1);
        // The instance is destroyed with the logger, so the logger must go before the count is
        // checked and before the fake leaves scope.
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        EXPECT_EQ(emailer.Destroyed(), 1);
        EXPECT_EQ(emailer.Misuses(), 0);
    }
}

TEST_F(LogEmailTest, ReportBodyCarriesLinePrefixesWhenTheHeaderIsOn)
{
    TestSupport::FakeEmailer emailer;
    UseEmail(L"0");
    Set(L"local.LogAddHeader", L"true");
    Log::ConfigureFromProperties(true);
    Log::Severe(L"with prefix");
    const auto reports = emailer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    // The 31 characters are the same prefix as in the file, and "with prefix" with its LF makes
    // 12, so the body is 43 long.
    EXPECT_EQ(reports[0].body.size(), 31u + 12u);
    EXPECT_EQ(reports[0].body.substr(31), L"with prefix\n");
}

// The emailer's own error text repeats the password, so it has to be masked before it is logged.
// The mask is eight characters for a password of seven, so it does not give away the length. The
// failure is logged once and does not set off a report about itself.
TEST_F(LogEmailTest, FailedSendIsLoggedWithoutThePassword)
{
    TestSupport::FakeEmailer emailer;
    emailer.FailSends(L"login refused for engine/hunter2");
    const std::string path = UseEmail(L"0");
    Log::ConfigureFromProperties(true);
    Log::Severe(L"lost line");
    const std::string text = ReadFile(path);
    EXPECT_EQ(text, "lost line\r\nAttempt to send logging notification via email failed with error:\r\n"
                    "   login refused for engine/********\r\n");
    EXPECT_EQ(Count(text, "hunter2"), 0u);
    EXPECT_TRUE(emailer.Reports().empty());
}

// Unlike an absent device, a refused instance is not remembered: each of the two severe lines
// tries again and leaves its own notice.
TEST_F(LogEmailTest, RefusedInstanceIsReportedAndTriedAgain)
{
    TestSupport::FakeEmailer emailer;
    emailer.RefuseInstances();
    const std::string path = UseEmail(L"0");
    Log::ConfigureFromProperties(true);
    Log::Severe(L"one");
    Log::Severe(L"two");
    EXPECT_EQ(
        Count(ReadFile(path), "Email Logging was specified but a Emailer Device instance could not be created\r\n"),
        2u);
}

TEST_F(LogEmailTest, EngineTeardownSendsWhatIsPendingAndEndsCollecting)
{
    TestSupport::FakeEmailer emailer;
    // An hour is far longer than the test runs, so a report can only come from the teardown event
    // and not from the period running out.
    UseEmail(L"3600");
    Log::ConfigureFromProperties(true);
    Log::Severe(L"pending one");
    Log::Severe(L"pending two");
    EXPECT_TRUE(emailer.Reports().empty());
    NotificationRegistry::Engine().Broadcast({NotificationCode("osdk", "sdst"), nullptr, nullptr}, false);
    const auto reports = emailer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, L"pending one\npending two\n");
    // The instance is gone straight after the broadcast although the logger is still installed.
    EXPECT_EQ(emailer.Destroyed(), 1);
    // Collecting has ended, so this line adds no report, not even when the logger is released.
    Log::Severe(L"not collected");
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());
    EXPECT_EQ(emailer.Reports().size(), 1u);
    EXPECT_EQ(emailer.Misuses(), 0);
    // This fixture's TearDown does not clear the registry, so the test does it to leave no
    // handlers for the next one.
    NotificationRegistry::Engine().Clear();
}

// With an empty recipient list the new logger sends no mail, so the one report must come from the
// old logger on its way out. The created count stays at 1 because the second set-up needs no
// emailer.
TEST_F(LogEmailTest, ReplacingTheLoggerSendsPendingLinesAndStopsTheSender)
{
    TestSupport::FakeEmailer emailer;
    UseEmail(L"3600");
    Log::ConfigureFromProperties(true);
    Log::Severe(L"before the change");
    Set(L"local.LogEmailList", L"");
    Log::ConfigureFromProperties(true);
    const auto reports = emailer.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, L"before the change\n");
    EXPECT_EQ(emailer.Created(), 1);
    EXPECT_EQ(emailer.Destroyed(), 1);
}

// Only a negative period is replaced, by 300 seconds. Zero must stay zero, since it means sending
// each line at once.
TEST(LogEmailListTest, NegativePeriodMeansFiveMinutes)
{
    const struct {
        int32_t period;
        int32_t expected;
    } kCases[] = {{-5, 300}, {0, 0}, {60, 60}};
    for (const auto& c : kCases)
        EXPECT_EQ(Log::LogEmailList(3, c.period, L"ops@example.org").GetPeriod(), c.expected);
}

// ---- rollover under a faked date ------------------------------------------------------

TEST_F(LogSetupTest, WeeklyRolloverOnASaturdayNamesThePrecedingSunday)
{
    // 2 March 2024 is a Saturday, the day farthest from the Sunday that opens its week. The date
    // is faked for a child process only, so this process keeps its real clock.
    std::vector<std::string> args = {"faketime", "2024-03-02 12:00:00", VELUMI_ROLLOVER_PROBE, m_folder.Path()};
    // posix_spawnp wants a null-terminated array of writable char pointers. They point into args,
    // so the strings must not be added to or moved after this.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The sanitizer runtime is preloaded after faketime's library; that order is fine here.
    std::vector<std::string> env = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "TZ=UTC"};
    for (char** e = environ; *e; ++e) {
        // Leaves out the inherited values of the two variables set above, so that each appears
        // only once in the child. The lengths 13 and 3 take in the '=', so a longer name that
        // merely starts with TZ is kept.
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "TZ=", 3) != 0)
            env.emplace_back(*e);
    }
    // Filled only after env is complete, because adding a string could move the others and leave
    // these pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number directly instead of setting errno, so 0 is the only success. The p
    // form looks the program up in PATH.
    ASSERT_EQ(posix_spawnp(&pid, "faketime", nullptr, nullptr, argv.data(), envp.data()), 0)
        << "faketime is installed by scripts/setup.sh";
    int status = 0;
    // The file can be read only after the child has ended. A normal exit with status 0 is
    // required, so a crash fails the test here and not as a missing file below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Six days back from 2 March, across the leap day, is Sunday 25 February.
    EXPECT_EQ(ReadFile(m_folder.Path("engine-02252024.log")), "rolled\r\n");
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path("engine.log")));
}

} // namespace
