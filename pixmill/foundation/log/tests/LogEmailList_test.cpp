// The e-mail list under threads: loggers replaced while other threads log and the sender
// threads report, and the periodic sender itself.
#include "pixmill/foundation/log/LogSetup.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/log/tests/support/FakeEmailer.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<Props::PropertyTable> g_root;

// Gives each test a fresh property table and a log path that writes no file, so lines can only
// leave by e-mail. The tests log at severe level, which is what an unset LogEmailLevel reports.
class LogEmailThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_root = std::make_shared<Props::PropertyTable>();
        Props::SetGlobalRootSource([] { return g_root.get(); });
        Set(L"paths.LogFilePath", L"/nowhere/null");
        Set(L"local.LogAddHeader", L"false");
        Set(L"local.LogEmailList", L"ops@example.org");
        Set(L"local.emailer.password", L"hunter2");
    }
    // The logger goes first, while the properties still exist. The root source returns a raw
    // pointer into g_root, so it is removed before the table is freed.
    void TearDown() override
    {
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        NotificationRegistry::Engine().Clear();
        Props::SetGlobalRootSource(nullptr);
        g_root.reset();
    }
    static void Set(const wchar_t* key, const wchar_t* value)
    {
        Props::SetValue(g_root.get(), key, value, false, true);
    }
};

// Six writers log without pause while the main thread swaps the logger 60 times. The fake emailer
// counts instances made, destroyed and misused.
TEST_F(LogEmailThreadsTest, ReplacingTheLoggerWhileThreadsLogLeavesNoInstanceInUse)
{
    TestSupport::FakeEmailer emailer;
    Set(L"local.LogEmailAccumulationPeriod", L"1");
    Log::ConfigureFromProperties(true);

    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&stop, &written, t] {
            for (int i = 0; !stop.load(); ++i) {
                Log::Severe(L"writer %d line %d", t, i);
                // Counted after the call returns, so the total covers finished writes.
                written.fetch_add(1);
            }
        });
    }
    // Sender threads with and without a period, torn down by the engine event and by
    // the next replacement.
    for (int round = 0; round < 60; ++round) {
        // Every third round sends at once (period 0); the others collect for one second.
        Set(L"local.LogEmailAccumulationPeriod", round % 3 == 0 ? L"0" : L"1");
        Log::ConfigureFromProperties(true);
        // Rounds 0, 5, 10 and so on also end the current logger's reporting through the event,
        // before the next round replaces it.
        if (round % 5 == 0)
            NotificationRegistry::Engine().Broadcast({NotificationCode("osdk", "sdst"), nullptr, nullptr}, false);
        // Each logger must see lines, however the loaded machine schedules the writers.
        for (long before = written.load(); written.load() < before + 6;)
            std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread& writer : writers)
        writer.join();
    // The last logger still holds an emailer instance. It must go before the counts are compared
    // and before the fake leaves scope.
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());

    EXPECT_GT(emailer.Created(), 1);
    EXPECT_EQ(emailer.Created(), emailer.Destroyed());
    EXPECT_EQ(emailer.Misuses(), 0);
}

TEST_F(LogEmailThreadsTest, SenderThreadReportsCollectedLinesEachPeriod)
{
    TestSupport::FakeEmailer emailer;
    Set(L"local.LogEmailAccumulationPeriod", L"1");
    Log::ConfigureFromProperties(true);
    Log::Severe(L"first");
    Log::Severe(L"second");
    // Waits for the sender thread instead of sleeping for a fixed time.
    emailer.WaitForReports(1);
    const auto reports = emailer.Reports();
    ASSERT_GE(reports.size(), 1u);
    // Both lines fall into the same one-second period, so they share one body in the order logged.
    EXPECT_EQ(reports[0].body, L"first\nsecond\n");
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());
    EXPECT_EQ(emailer.Destroyed(), 1);
    EXPECT_EQ(emailer.Misuses(), 0);
}

} // namespace
