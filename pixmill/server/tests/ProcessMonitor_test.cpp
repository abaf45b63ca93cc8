// The process monitor and the worker launch beneath it, on real child processes: time
// and memory limits kill the whole process group with a readable reason, an ended
// process counts as dead (a zombie too), and launch tokens serve their one use each.
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/server/workers/ProcessMonitor.h"
#include "pixmill/server/workers/WorkerLaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The monitor is one instance per process, so what a test leaves in it would reach the next test
// run in the same process. SetUp therefore sets the memory maximum anew and routes the global log
// into a buffer that tests search with LogText; TearDown empties the process list and takes the
// logger away.
class ProcessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = MakeCounted<Log::LogBuffer>();
        auto logger = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_log));
        logger->SetMask(127);
        Log::SetGlobalLogger(logger);
        // Zero means no memory limit: ClearedTimerNeverExpires runs a pass under it and expects
        // its child to live.
        ProcessMonitor::Instance().SetMaximumWorkingSet(0);
    }
    void TearDown() override
    {
        for (uint32_t pid : ProcessMonitor::Instance().Pids())
            ProcessMonitor::Instance().Remove(pid);
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
    }

    // A child running the shell command, owned by the monitor with the token.
    uint32_t Start(const std::string& command, const std::wstring& token = L"t0ken")
    {
        int error = 0;
        auto handle = WorkerHandle::Spawn({"/bin/sh", "-c", command}, {}, error);
        EXPECT_NE(handle, nullptr) << error;
        // EXPECT_NE records the failure but does not leave the function, so a null handle has to
        // be caught here before Pid() is called on it.
        if (!handle)
            return 0;
        // Read the pid first, because the next line moves the handle into the monitor.
        const uint32_t pid = handle->Pid();
        ProcessMonitor::Instance().Add(std::move(handle), token);
        return pid;
    }

    std::wstring LogText() const { return m_log->GetText(); }

    CountedPtr<Log::LogBuffer> m_log;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so true
// means the process has ended and has been reaped as well.
bool ProcessGone(pid_t pid, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, for a process that went away during the final sleep.
    return kill(pid, 0) != 0;
}

TEST_F(ProcessMonitorTest, TimerLimitGetsOneSecondOfGrace)
{
    // With exec the sleep replaces the shell, so the pid returned is that of the sleep itself and
    // no second process is left behind.
    const uint32_t pid = Start("exec sleep 30");
    struct Case {
        uint32_t seconds;
        const wchar_t* logged;
    };
    // The log is not cleared between cases, so each expected text has to be unique. An input of 15
    // logs 16, while an input of 16 logs 17. Zero gets no grace second and stays 0.
    for (const Case& c :
         {Case{160, L"PM: Reset process timer to 161 seconds"}, Case{15, L"PM: Reset process timer to 16 seconds"},
          Case{16, L"PM: Reset process timer to 17 seconds"}, Case{2, L"PM: Reset process timer to 3 seconds"},
          Case{0, L"PM: Reset process timer to 0 seconds"}}) {
        ProcessMonitor::Instance().SetTimer(pid, true, c.seconds);
        EXPECT_NE(LogText().find(c.logged), std::wstring::npos) << c.seconds;
    }
}

TEST_F(ProcessMonitorTest, TimerForAnUnknownProcessOnlyLogs)
{
    ProcessMonitor::Instance().SetTimer(999999, true, 5);
    EXPECT_NE(LogText().find(L"PM: Failed to modify process time for 999999. Process not found in process list."),
              std::wstring::npos);
    EXPECT_FALSE(ProcessMonitor::Instance().Contains(999999));
}

TEST_F(ProcessMonitorTest, ExpiredProcessIsKilledWithItsGroupAndTheReasonStays)
{
    // The test's own pid in the name keeps test processes running side by side from sharing a
    // marker.
    const fs::path marker = fs::temp_directory_path() / ("pm-child-" + std::to_string(getpid()));
    // The shell starts a grandchild in the same group and waits for it.
    const uint32_t pid = Start("sleep 60 & echo $! > '" + marker.string() + "'; wait");
    // The shell's redirection creates the file before echo writes to it, so existence alone is not
    // enough; a size above zero shows that the pid has been written.
    while (!fs::exists(marker) || fs::file_size(marker) == 0)
        std::this_thread::sleep_for(10ms);
    pid_t grandchild = 0;
    std::ifstream(marker) >> grandchild;
    fs::remove(marker);
    ASSERT_GT(grandchild, 0);

    ProcessMonitor& monitor = ProcessMonitor::Instance();
    monitor.SetTimer(pid, true, 1); // 2 seconds with the grace, the kill 750 ms after
    // The limit of 1 second becomes 2 with the grace, and the kill is due at 2.75 seconds. The
    // pass at 2.5 must spare the process; the one after a further 400 ms, at about 2.9, must kill
    // it.
    std::this_thread::sleep_for(2500ms);
    monitor.Check();
    EXPECT_TRUE(monitor.IsRunning(pid)) << "killed before its limit";
    std::this_thread::sleep_for(400ms);
    monitor.Check();
    // The reason names the limit with the grace included, 2 seconds and not the 1 that was set. It
    // has to be read before the next Check, which drops the dead entry.
    EXPECT_EQ(monitor.Reason(pid), L"Process timed out after 2 seconds.");
    EXPECT_TRUE(monitor.WaitForExit(pid, 2000));
    EXPECT_TRUE(ProcessGone(grandchild, 2000ms)) << "the worker's child outlived it";
    monitor.Check();
    EXPECT_FALSE(monitor.Contains(pid));
    EXPECT_NE(LogText().find(L"PM: Dead process " + std::to_wstring(pid) + L" removed from process monitor list"),
              std::wstring::npos);
}

TEST_F(ProcessMonitorTest, ClearedTimerNeverExpires)
{
    const uint32_t pid = Start("exec sleep 30");
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    monitor.SetTimer(pid, true, 1);
    monitor.ClearTimer(pid);
    std::this_thread::sleep_for(2500ms);
    monitor.Check();
    EXPECT_TRUE(monitor.IsRunning(pid));
    EXPECT_EQ(monitor.Reason(pid), L"");
}

TEST_F(ProcessMonitorTest, WorkingSetAtTheMaximumIsKilled)
{
    // python holds about 64 MiB resident, then waits.
    const uint32_t pid = Start("exec /usr/bin/python3 -c 'b=bytearray(64<<20)\nimport time\ntime.sleep(60)'");
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    // The child needs time to start and fill its array. Waiting for 64 MiB resident ensures that
    // the two limits below, 1 GiB and 32 MiB, lie on either side of its real usage.
    while (CuProcessGetMemoryUsage(pid) < (64u << 20))
        std::this_thread::sleep_for(20ms);
    monitor.SetMaximumWorkingSet(1u << 30);
    monitor.Check();
    EXPECT_TRUE(monitor.IsRunning(pid)) << "killed below the maximum";
    // Sampled while the child still lives, since the pass under the lower limit kills it.
    const uint64_t used = CuProcessGetMemoryUsage(pid);
    monitor.SetMaximumWorkingSet(32u << 20);
    monitor.Check();
    const std::wstring reason = monitor.Reason(pid);
    // A result of 0 from rfind with position 0 means the text starts with this phrase. The
    // measured size after it varies, so only the maximum is checked exactly: 32 << 20 bytes are
    // 32768K.
    EXPECT_EQ(reason.rfind(L"Killed process because working set size of ", 0), 0u) << reason;
    EXPECT_NE(reason.find(L"K exceeded the maximum of 32768K."), std::wstring::npos) << reason;
    EXPECT_GE(used, 64u << 20);
    EXPECT_TRUE(monitor.WaitForExit(pid, 2000));
}

TEST_F(ProcessMonitorTest, EndedProcessCountsAsDeadThoughNotReaped)
{
    const uint32_t pid = Start("exit 0");
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    ASSERT_TRUE(monitor.WaitForExit(pid, 5000));
    EXPECT_FALSE(monitor.IsRunning(pid));
    EXPECT_FALSE(monitor.Kill(pid));
    // One byte is a limit that a live process would exceed, so a pass that judged the ended child
    // by its memory would try to kill it.
    monitor.SetMaximumWorkingSet(1);
    monitor.Check(); // no memory is read of a zombie: the pass drops it instead
    EXPECT_FALSE(monitor.Contains(pid));
    EXPECT_TRUE(ProcessGone(static_cast<pid_t>(pid), 1000ms)) << "not reaped";
}

TEST_F(ProcessMonitorTest, LaunchTokenServesOneRequestAndOneStatusConnection)
{
    const uint32_t pid = Start("exec sleep 30", L"secret-token");
    const uint32_t other = Start("exec sleep 30", L"other-token");
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    using Use = ProcessMonitor::TokenUse;
    struct Case {
        const wchar_t* token;
        uint32_t pid;
        Use use;
        bool accepted;
    };
    // The rows run in order against the same monitor. The refused claims come first and must not
    // use the token up, because the fifth row still expects it to be accepted. Request and Status
    // are counted apart, so each succeeds once.
    const Case cases[] = {
        {L"", pid, Use::Request, false},
        {L"secret-tokeN", pid, Use::Request, false},
        {L"secret-token", other, Use::Request, false}, // someone else's token
        {L"secret-token", 999999, Use::Request, false},
        {L"secret-token", pid, Use::Request, true},
        {L"secret-token", pid, Use::Request, false}, // used up
        {L"secret-token", pid, Use::Status, true},
        {L"secret-token", pid, Use::Status, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(monitor.ClaimToken(c.token, c.pid, c.use), c.accepted) << c.token << " " << c.pid;
    EXPECT_EQ(monitor.PidOfToken(L"other-token"), other);
    EXPECT_EQ(monitor.PidOfToken(L"nobody"), 0u);
    monitor.Kill(other);
    monitor.WaitForExit(other, 2000);
    // This token was never claimed, so the refusal can only come from its process being dead.
    EXPECT_FALSE(monitor.ClaimToken(L"other-token", other, Use::Request)) << "a dead worker's token";
}

TEST(WorkerLaunchTest, PrefixSplitsIntoWordsWithoutAShell)
{
    struct Case {
        const char* prefix;
        std::vector<std::string> words;
    };
    // Runs of spaces separate words, and either kind of quote keeps spaces inside a word and is
    // itself removed, so '' yields an empty word. Semicolons, $HOME and backticks pass through as
    // plain text.
    const Case cases[] = {
        {"", {}},
        {"  nice  -n 5 ", {"nice", "-n", "5"}},
        {"taskset -c '0 1'", {"taskset", "-c", "0 1"}},
        {"env \"A=x y\" ''", {"env", "A=x y", ""}},
        {"a;rm -rf $HOME `x`", {"a;rm", "-rf", "$HOME", "`x`"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandPrefix(c.prefix), c.words) << c.prefix;
}

TEST(WorkerLaunchTest, ChildGetsTheExtraEnvironmentItsOwnGroupAndTheSecretOnAPipe)
{
    const fs::path out = fs::temp_directory_path() / ("wl-env-" + std::to_string(getpid()));
    int error = 0;
    // The child prints the variable it was given, its group, what descriptor 3 holds and
    // whether the secret shows anywhere in its environment as /proc shows it.
    const std::string script =
        "fd=$VELUMI_WORKER_TOKEN_FD; secret=$(cat <&$fd); "
        "if tr '\\0' '\\n' < /proc/$$/environ | grep -q s3cret; then seen=yes; else seen=no; fi; "
        "echo \"$EXTRA $(ps -o pgid= $$) $fd $secret $seen\" > '" +
        out.string() + "'";
    // The secret goes in as the last argument, apart from the extra environment. The script's cat
    // returns only at end of file, so the pipe's write end must be closed everywhere for the child
    // to finish.
    auto handle = WorkerHandle::Spawn({"/bin/sh", "-c", script}, {"EXTRA=abc"}, error, "s3cret");
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_TRUE(handle->WaitForExit(5000));
    std::string extra, fd, secret, seen;
    pid_t group = 0;
    // Extraction skips the padding ps may put before the group number. The fields follow the order
    // of the script's echo, so an empty one would shift those after it.
    std::ifstream(out) >> extra >> group >> fd >> secret >> seen;
    fs::remove(out);
    EXPECT_EQ(extra, "abc");
    // A group number equal to the pid makes the child the leader of its own group, which lets a
    // kill of the group reach its descendants without touching the test process.
    EXPECT_EQ(group, static_cast<pid_t>(handle->Pid()));
    EXPECT_NE(group, getpgrp());
    EXPECT_EQ(fd, "3");
    EXPECT_EQ(secret, "s3cret");
    EXPECT_EQ(seen, "no") << "the secret must not be in the worker's environment";
}

TEST(WorkerLaunchTest, MissingProgramIsAFailureNotAProcess)
{
    int error = 0;
    EXPECT_EQ(WorkerHandle::Spawn({"/nonexistent/Workcell", "-p", "0"}, {}, error), nullptr);
    // The failed launch reaches the caller as an errno value with a null handle, not as a child
    // that starts and then exits.
    EXPECT_EQ(error, ENOENT);
}

TEST(WorkerLaunchTest, TokensAreRandomHex)
{
    const std::string a = MakeWorkerToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, MakeWorkerToken());
    EXPECT_TRUE(TokensEqual(L"abc", L"abc"));
    EXPECT_FALSE(TokensEqual(L"abc", L"abd"));
    // Two empty tokens do not match, so an absent token cannot pass as equal to another absent
    // one.
    EXPECT_FALSE(TokensEqual(L"", L""));
}

// Threads that arm, clear, read, kill and drop entries while the monitor passes run.
TEST_F(ProcessMonitorTest, MonitorStaysConsistentUnderConcurrentUse)
{
    std::vector<uint32_t> pids;
    for (int i = 0; i < 4; ++i)
        pids.push_back(Start("exec sleep 30", L"tok" + std::to_wstring(i)));
    ProcessMonitor& monitor = ProcessMonitor::Instance();
    monitor.SetMaximumWorkingSet(1u << 30);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index t is captured by value because the loop goes on changing it; the rest is
        // shared by reference and outlives the joins below. Each thread works on its own pid, so
        // the contention is over the monitor and not over one entry.
        threads.emplace_back([&, t] {
            const uint32_t pid = pids[static_cast<size_t>(t)];
            for (int i = 0; i < 200; ++i) {
                // The limit of 100 seconds is far longer than the loop should take, so no process
                // should time out here.
                monitor.SetTimer(pid, i % 2 == 0, 100);
                monitor.Reason(pid);
                monitor.IsRunning(pid);
                monitor.ClaimToken(L"tok" + std::to_wstring(t), pid, ProcessMonitor::TokenUse::Status);
                monitor.ClearTimer(pid);
            }
            // Threads 0 and 2 end with a kill and threads 1 and 3 with a removal, so both ways of
            // losing an entry run against the passes.
            if (t % 2 == 0)
                monitor.Kill(pid);
            else
                monitor.Remove(pid);
        });
    }
    std::thread passes([&] {
        while (!stop.load())
            monitor.Check();
    });
    for (std::thread& thread : threads)
        thread.join();
    // Set only after the workers have joined, so that the passes keep running through their last
    // kill or removal.
    stop.store(true);
    passes.join();
    // Holds for killed and removed processes alike.
    for (uint32_t pid : pids)
        EXPECT_TRUE(monitor.WaitForExit(pid, 2000));
}

} // namespace
