/*
 * Checks the logging classes against exact output, which is possible because the fixture pins the
 * clock and the module name. A line starts at a Logger, which applies its level mask and filter,
 * formats the text and hands prefix and text to one sink. That sink is a LogBuffer whose text the
 * tests compare, or a LogBroadcaster that passes the line on to several sinks. The global logger,
 * clock and module name are shared by the whole process, so a test that changes them relies on the
 * fixture to put them back.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogBroadcaster.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tuesday 5 March 2024, 14:07:09.
bool FixedClock(std::tm& out)
{
    std::tm date{};
    // tm counts years from 1900 and months from 0, so 2 means March.
    date.tm_year = 2024 - 1900;
    date.tm_mon = 2;
    date.tm_mday = 5;
    date.tm_hour = 14;
    date.tm_min = 7;
    date.tm_sec = 9;
    // The round trip through timegm and gmtime_r stays in UTC, so the machine's time zone has no
    // influence, and it also fills in the weekday and day of the year.
    const std::time_t seconds = timegm(&date);
    return gmtime_r(&seconds, &out) != nullptr;
}

// Gives each test a fresh logger writing to a fresh buffer. The logger is not made global here;
// tests of the free functions install it themselves.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Setting a time source returns the one it replaces, while the module name has to be read
        // before it is overwritten.
        m_previousClock = Log::SetLocalTimeSource(FixedClock);
        m_previousModule = Log::GetModuleName();
        Log::SetModuleName(L"Pr4711");
        m_buffer = MakeCounted<Log::LogBuffer>();
        m_logger = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer));
    }
    void TearDown() override
    {
        // The global logger holds a counted reference, so without this reset a test's logger and
        // sinks would live on into the next test.
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        Log::SetLocalTimeSource(m_previousClock);
        Log::SetModuleName(m_previousModule.c_str());
    }

    Log::LocalTimeSource m_previousClock = nullptr;
    std::wstring m_previousModule;
    CountedPtr<Log::LogBuffer> m_buffer;
    CountedPtr<Log::Logger> m_logger;
};

// The module field is 8 characters wide: 10 for the date, 1 space, 8 for the time, 1 space, 8 for
// the padded name, 1 space, the letter and 1 space make 31.
const wchar_t kWarningPrefix[] = L"2024/03/05 14:07:09 Pr4711   W ";

TEST_F(LoggerTest, PrefixHasDateTimeModuleAndLetterIn31Characters)
{
    wchar_t prefix[Log::kPrefixRoom];
    Log::FormatLinePrefix(prefix, Log::LevelWarning, L"Pr4711");
    EXPECT_STREQ(prefix, kWarningPrefix);
    EXPECT_EQ(wcslen(prefix), 31u);
    // Ten letters do not fit the 8-wide field, so the name is cut and the prefix keeps its length.
    Log::FormatLinePrefix(prefix, Log::LevelInfo, L"Renderhost");
    EXPECT_STREQ(prefix, L"2024/03/05 14:07:09 Renderho I ");
}

TEST(LogLevel, NamesMasksAndLetters)
{
    struct NameCase {
        const wchar_t* name;
        int32_t mask;
    };
    // A name stands for its own bit plus all more severe ones, so error is 4+2+1 = 7. Case is
    // ignored. Unknown, empty and null names return the caller's default, here 99 because no real
    // name yields it.
    const NameCase names[] = {{L"system", 1}, {L"SEVERE", 3},  {L"error", 7},  {L"Status", 15}, {L"warning", 31},
                              {L"info", 63},  {L"debug", 127}, {L"bogus", 99}, {L"", 99},       {nullptr, 99}};
    for (const NameCase& c : names)
        EXPECT_EQ(Log::LevelFromName(c.name, 99), c.mask) << (c.name ? c.name : L"(null)");
    // The single-level variant returns just the bit of the name: 16, where the mask would be 31.
    EXPECT_EQ(Log::SingleLevelFromName(L"Warning", 1), 16);

    // With several bits set the highest one picks the letter: 127 gives D like 64, and 3 gives the
    // letter of bit 2. Zero and negative values give a blank.
    const std::pair<int32_t, wchar_t> letters[] = {{64, L'D'}, {127, L'D'}, {32, L'I'}, {16, L'W'}, {8, L'S'},
                                                   {4, L'E'},  {3, L'!'},   {1, L'A'},  {0, L' '},  {-5, L' '}};
    for (const auto& [level, letter] : letters)
        EXPECT_EQ(Log::SeverityLetter(level), letter) << level;

    EXPECT_EQ(Log::RolloverKindFromName(L"Daily"), 2);
    EXPECT_EQ(Log::RolloverKindFromName(L"WEEKLY"), 3);
    EXPECT_EQ(Log::RolloverKindFromName(L"monthly"), 4);
    // A name that is not recognised and a null pointer both fall back to 1.
    EXPECT_EQ(Log::RolloverKindFromName(L"yearly"), 1);
    EXPECT_EQ(Log::RolloverKindFromName(nullptr), 1);
}

TEST_F(LoggerTest, WritesOnlyLevelsInsideTheMask)
{
    // Level 0 shares no bit with any mask, so it can never be written. Debug is held back by the
    // logger's initial mask, and passes below once the mask is 127.
    m_logger->Write(0, L"zero");
    m_logger->Write(Log::LevelDebug, L"debug");
    EXPECT_EQ(m_buffer->GetText(), L"");
    m_logger->Write(Log::LevelWarning, L"n=%d %ls", 5, L"five");
    EXPECT_EQ(m_buffer->GetText(), std::wstring(kWarningPrefix) + L"n=5 five\n");

    m_buffer->ClearText();
    m_logger->SetMask(Log::LevelFromName(L"debug", 0));
    m_logger->Write(Log::LevelDebug, L"now");
    EXPECT_EQ(m_buffer->GetText(), L"2024/03/05 14:07:09 Pr4711   D now\n");
}

TEST_F(LoggerTest, HeaderOffGivesTheBareText)
{
    m_logger->SetHeader(false);
    m_logger->LogAlways(L"plain");
    EXPECT_EQ(m_buffer->GetText(), L"plain\n");
    m_buffer->ClearText();
    m_logger->SetHeader(true);
    // Logger and sink each have a header switch, and turning off either one is enough to lose the
    // prefix.
    m_buffer->SetHeader(0);
    m_logger->LogAlways(L"sink without header");
    EXPECT_EQ(m_buffer->GetText(), L"sink without header\n");
}

TEST_F(LoggerTest, EmptyModuleNameBecomesUndefined)
{
    // The replacement name is stored in full, but its nine letters are cut to eight in the prefix,
    // hence "Undefine".
    Log::SetModuleName(L"");
    m_logger->Write(Log::LevelError, L"x");
    EXPECT_EQ(m_buffer->GetText(), L"2024/03/05 14:07:09 Undefine E x\n");
    EXPECT_EQ(Log::GetModuleName(), L"Undefined");
}

TEST_F(LoggerTest, LongMessagesAreCutTo16383Characters)
{
    m_logger->SetHeader(false);
    // The last 3617 of the 20000 characters are dropped. The newline is added after the cut and
    // does not count towards the limit.
    const std::wstring longText(20000, L'x');
    m_logger->Write(Log::LevelError, L"%ls", longText.c_str());
    EXPECT_EQ(m_buffer->GetText(), std::wstring(16383, L'x') + L"\n");
}

TEST_F(LoggerTest, FilterVetoesAndFailingSinksAreSilent)
{
    struct DropSecrets : Log::Logger::LogFilter {
        bool Accept(int32_t, const wchar_t*, const wchar_t* text) override
        {
            return wcsstr(text, L"secret") == nullptr;
        }
    };
    m_logger->SetHeader(false);
    // The logger takes ownership of the filter, which judges the message text before it reaches
    // the sink.
    m_logger->SetFilter(std::make_unique<DropSecrets>());
    m_logger->Write(Log::LevelError, L"a secret");
    m_logger->Write(Log::LevelError, L"public");
    EXPECT_EQ(m_buffer->GetText(), L"public\n");

    struct Failing : Log::LogSink {
        void Write(int32_t, const wchar_t*, const wchar_t*) override { throw Util::FileException(L"disk full"); }
    };
    // Write must swallow the sink's exception, so that a full disk cannot bring down the code that
    // logs.
    Log::Logger failing{MakeCounted<Failing>()};
    EXPECT_NO_THROW(failing.Write(Log::LevelError, L"lost"));
    // Capturing starts only now, so the expected output comes from WriteInfoText alone, which
    // reports the exception on stdout.
    testing::internal::CaptureStdout();
    failing.WriteInfoText(L"lost too");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "log exception: disk full\n");
}

TEST_F(LoggerTest, InfoTextIsNeitherFormattedNorFiltered)
{
    struct DropAll : Log::Logger::LogFilter {
        bool Accept(int32_t, const wchar_t*, const wchar_t*) override { return false; }
    };
    m_logger->SetFilter(std::make_unique<DropAll>());
    // There is no argument for %d, so treating this text as a format string would read garbage. It
    // also gets past a filter that refuses everything.
    m_logger->WriteInfoText(L"100%d");
    EXPECT_EQ(m_buffer->GetText(), L"2024/03/05 14:07:09 Pr4711   I 100%d\n");
    m_buffer->ClearText();
    // The mask still applies: warning gives 31, which lacks the info bit 32.
    m_logger->SetMask(Log::LevelFromName(L"warning", 0));
    m_logger->WriteInfoText(L"hidden");
    EXPECT_EQ(m_buffer->GetText(), L"");
}

TEST_F(LoggerTest, FreeFunctionsGoThroughTheGlobalLogger)
{
    Log::Info(L"nobody listens"); // no global logger: nothing happens
    Log::SetGlobalLogger(m_logger);
    m_logger->SetHeader(false);
    // All seven bits are needed here, since the initial mask would drop the debug line.
    m_logger->SetMask(127);
    Log::Debug(L"d");
    Log::Info(L"i");
    Log::Warning(L"w");
    Log::Status(L"s");
    Log::Error(L"e");
    Log::Severe(L"%ls", L"!");
    Log::Always(L"a");
    // Level 8 is the status bit, given as a number and with format arguments.
    Log::Write(8, L"w%d", 8);
    EXPECT_EQ(m_buffer->GetText(), L"d\ni\nw\ns\ne\n!\na\nw8\n");
}

TEST(LogBroadcaster, EachSinkAppliesItsOwnSwitches)
{
    auto first = MakeCounted<Log::LogBuffer>();
    auto second = MakeCounted<Log::LogBuffer>();
    auto broadcaster = MakeCounted<Log::LogBroadcaster>();
    broadcaster->AddSink(first);
    broadcaster->AddSink(second);
    // The first sink is switched off and the second has mask 7, so an error (4) reaches only the
    // second and an info line (32) reaches neither.
    first->SetEnabled(0);
    second->SetMask(Log::LevelFromName(L"error", 0));
    broadcaster->SetMask(0); // its own mask is not consulted
    broadcaster->Write(Log::LevelError, L"P ", L"kept");
    broadcaster->Write(Log::LevelInfo, L"P ", L"masked");
    EXPECT_EQ(first->GetText(), L"");
    EXPECT_EQ(second->GetText(), L"P kept\n");

    // Unlike its mask, the broadcaster's own enabled switch does count and stops the line for all
    // sinks.
    broadcaster->SetEnabled(0);
    broadcaster->Write(Log::LevelError, L"", L"off");
    EXPECT_EQ(second->GetText(), L"P kept\n");
}

TEST(LogBroadcaster, AFailingSinkEndsThePass)
{
    struct Failing : Log::LogSink {
        void Write(int32_t, const wchar_t*, const wchar_t*) override { throw Util::FileException(L"gone"); }
    };
    auto later = MakeCounted<Log::LogBuffer>();
    Log::LogBroadcaster broadcaster;
    // Sinks are served in the order they were added, so the failing one has to come first to show
    // that the later one gets nothing. The broadcaster lets the exception through; catching it is
    // the logger's job.
    broadcaster.AddSink(MakeCounted<Failing>());
    broadcaster.AddSink(later);
    EXPECT_THROW(broadcaster.Write(1, L"", L"x"), Util::FileException);
    EXPECT_EQ(later->GetText(), L"");
}

// What plug-ins are handed: the text in place, the same until the next line or clear.
TEST(LogBuffer, TextPointerShowsTheCollectedTextInPlace)
{
    Log::LogBuffer buffer;
    buffer.SetHeader(false);
    EXPECT_STREQ(buffer.GetTextPointer(), L"");
    buffer.Write(Log::LevelError, L"", L"one");
    const wchar_t* text = buffer.GetTextPointer();
    EXPECT_STREQ(text, L"one\n");
    EXPECT_EQ(buffer.GetTextPointer(), text) << "no copy per call";
    buffer.Write(Log::LevelError, L"", L"two");
    // The pointer is fetched again because appending may move the text, so one obtained earlier
    // must not be used after a write.
    EXPECT_STREQ(buffer.GetTextPointer(), L"one\ntwo\n");
    buffer.ClearText();
    EXPECT_STREQ(buffer.GetTextPointer(), L"");
}

// Relies on a capture putting its buffer at index 0 and the former sink at index 1. at() throws if
// there are no sinks, and the cast gives null if the first is no LogBuffer. The broadcaster keeps
// ownership of the result.
Log::LogBuffer* CaptureBuffer(Log::LogBroadcaster* broadcaster)
{
    return dynamic_cast<Log::LogBuffer*>(broadcaster->GetSinks().at(0).get());
}

TEST_F(LoggerTest, CaptureCollectsLinesInFrontOfTheSink)
{
    Log::SetGlobalLogger(m_logger);
    m_logger->SetHeader(false);
    // The first flag switches the new buffer on, the second leaves the former sink on. With true
    // and false the line is collected and m_buffer stays empty and disabled.
    Log::LogBroadcaster* capture = Log::CaptureToBuffer(true, false);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(Log::GetGlobalLogger()->GetSink().get(), capture);
    Log::Error(L"captured");
    EXPECT_EQ(CaptureBuffer(capture)->GetText(), L"captured\n");
    EXPECT_EQ(m_buffer->GetText(), L"");
    EXPECT_EQ(m_buffer->GetEnabled(), 0);

    // A second capture wraps the first broadcaster.
    Log::LogBroadcaster* outer = Log::CaptureToBuffer(false, true);
    // The outer buffer is off but its second sink is on, so the next line passes through to the
    // inner capture and is appended there.
    EXPECT_EQ(outer->GetSinks().at(1).get(), capture);
    Log::Error(L"again");
    EXPECT_EQ(CaptureBuffer(outer)->GetText(), L"");
    EXPECT_EQ(CaptureBuffer(capture)->GetText(), L"captured\nagain\n");
}

TEST_F(LoggerTest, CaptureWithoutALoggerInstallsOne)
{
    // Nothing is global at this point, so the capture has to create a logger itself, and that one
    // writes the prefix.
    Log::LogBroadcaster* capture = Log::CaptureToBuffer(true, true);
    ASSERT_NE(Log::GetGlobalLogger().get(), nullptr);
    Log::Error(L"first line");
    EXPECT_EQ(CaptureBuffer(capture)->GetText(), L"2024/03/05 14:07:09 Pr4711   E first line\n");
}

// Writers must never touch a logger or sink that a capture or a new global logger has
// just released (ASan reports it if they do).
TEST_F(LoggerTest, LoggingWhileTheLoggerIsReplacedIsSafe)
{
    Log::SetGlobalLogger(m_logger);
    // Declared before the threads, which hold a reference to it and must be joined before it goes
    // out of scope.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&stop] {
            while (!stop.load())
                Log::Error(L"line %d", 1);
        });
    }
    // Each round replaces the sink by a capture and then the whole logger, while four threads keep
    // logging. Nothing is asserted: the test fails by crashing or through a sanitizer report.
    for (int round = 0; round < 200; ++round) {
        Log::CaptureToBuffer(true, false);
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(MakeCounted<Log::LogBuffer>()));
    }
    // Must come before the joins, as the writers loop until they see it.
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
}

} // namespace
