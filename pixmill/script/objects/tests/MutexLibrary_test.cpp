// Named script mutexes: one lock per name in the process, owned by the thread that took
// it, counted acquires, extra releases logged, and a collected holder giving it up.
#include "pixmill/script/objects/MutexLibrary.h"

#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using scripttest::ScriptTestHost;

size_t Count(const std::wstring& text, const std::wstring& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A one-shot signal between two threads.
class Signal {
public:
    void Raise()
    {
        std::lock_guard lock(m_lock);
        m_raised = true;
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_raised; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_raised = false;
};

} // namespace

TEST(MutexHandle, AMutexHeldByOneThreadBlocksAnotherUntilReleased)
{
    MutexHandleData holder = MakeMutexHandleData(L"job");
    AcquireMutexHandle(holder);
    std::atomic<bool> entered{false};
    Signal started;
    std::thread other([&] {
        MutexHandleData waiter = MakeMutexHandleData(L"job");
        EXPECT_EQ(waiter.handle, holder.handle);
        started.Raise();
        AcquireMutexHandle(waiter);
        entered = true;
        ReleaseMutexHandle(waiter);
    });
    started.Wait();
    // However long the other thread has had, it cannot be inside while we hold the lock.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(entered.load());
    ReleaseMutexHandle(holder);
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(MutexHandle, AReleaseByANonOwnerIsRefused)
{
    ScriptTestHost host;
    MutexHandleData holder = MakeMutexHandleData(L"owned");
    AcquireMutexHandle(holder);
    std::thread other([&] {
        // The raw mutex refuses a thread that does not hold it ...
        EXPECT_EQ(CuReleaseMutexHandle(&holder.handle), EPERM);
        // ... and an object of the same name that never acquired only logs the extra release.
        MutexHandleData stranger = MakeMutexHandleData(L"owned");
        ReleaseMutexHandle(stranger);
        EXPECT_EQ(stranger.depth, 0);
        // A script run on this thread cannot give it up either.
        scripttest::RunResult run = host.Run(L"new MutexHandle('owned').release(); print('done');");
        EXPECT_EQ(run.printed, L"done");
        EXPECT_TRUE(run.reports.empty());
    });
    other.join();
    EXPECT_EQ(Count(host.LogText(), L"Extra release for mutex owned"), 2u);
    // Still ours: releasing it works exactly once.
    EXPECT_EQ(holder.depth, 1);
    ReleaseMutexHandle(holder);
    EXPECT_EQ(CuReleaseMutexHandle(&holder.handle), EPERM);
}

TEST(MutexHandle, ScriptsCountAcquiresAndLogExtraReleases)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* body; // runs with m = new MutexHandle(name)
        size_t extraReleases;
        bool heldAfterRun;
    };
    // clang-format off
    const Case cases[] = {
        {L"nested", L"m.acquire(); m.acquire(); m.release(); m.release();", 0, false},
        {L"extra",  L"m.acquire(); m.acquire(); m.release(); m.release(); m.release();", 1, false},
        {L"never",  L"m.release();", 1, false},
        // Collected at the end of the run while holding: logged and given up.
        {L"kept",   L"m.acquire(); m.acquire(); m.release();", 1, false},
        {L"Job",    L"m.acquire(); var other = new MutexHandle('job'); other.acquire(); other.release(); m.release();",
         0, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        ScriptTestHost host;
        std::wstring source = L"var m = new MutexHandle('" + std::wstring(c.name) + L"');" + c.body + L"print('ok');";
        scripttest::RunResult run = host.Run(source);
        ASSERT_TRUE(run.bound) << run.bindError;
        EXPECT_EQ(run.printed, L"ok") << c.body;
        EXPECT_TRUE(run.reports.empty()) << c.body;
        EXPECT_EQ(Count(host.LogText(), L"Extra release for mutex " + std::wstring(c.name)), c.extraReleases) << c.body;
        // The run was on this thread: a mutex still held would be ours to unlock.
        MutexHandleData probe = MakeMutexHandleData(c.name);
        EXPECT_EQ(CuReleaseMutexHandle(&probe.handle), EPERM) << c.body;
    }
}

TEST(MutexHandle, NamesDifferingInCaseAreTwoMutexes)
{
    MutexHandleData upper = MakeMutexHandleData(L"Case");
    MutexHandleData lower = MakeMutexHandleData(L"case");
    EXPECT_NE(upper.handle, lower.handle);
    EXPECT_EQ(MakeMutexHandleData(L"Case").handle, upper.handle);
}

TEST(MutexHandle, AScriptWaitsForAMutexHeldOnAnotherThread)
{
    ScriptTestHost host;
    MutexHandleData holder = MakeMutexHandleData(L"shared");
    AcquireMutexHandle(holder);
    std::atomic<bool> finished{false};
    scripttest::RunResult run;
    std::thread worker([&] {
        run = host.Run(L"var m = new MutexHandle('shared'); m.acquire(); print('inside'); m.release();");
        finished = true;
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(finished.load());
    ReleaseMutexHandle(holder);
    worker.join();
    EXPECT_EQ(run.printed, L"inside");
    EXPECT_TRUE(run.reports.empty());
}
