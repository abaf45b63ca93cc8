/*
 * Checks that a priority name is applied to all threads of a process and that bad names and
 * missing processes are reported. Tests that may change the priority fork a child, because an
 * unprivileged process usually cannot raise itself again. The child answers through its exit
 * status, where 0 is success and other numbers tell which check failed. The parent waits for it
 * and examines that status.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ProcessPriority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::wstring MessageOf(int processId, const wchar_t* name)
{
    try {
        CuSetProcessOSPriority(processId, name);
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    return L"(nothing thrown)";
}

// On Linux a thread id given with PRIO_PROCESS selects that one thread, so the worker can be
// checked apart from the main thread.
int NiceOf(pid_t thread)
{
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

TEST(ProcessPriority, UnknownNamesAreRefused)
{
    const std::wstring expected = L"Unknown priority param specified; must be highest, high, normal, low, or lowest.";
    EXPECT_EQ(MessageOf(0, L"medium"), expected);
    EXPECT_EQ(MessageOf(0, nullptr), expected);
    EXPECT_THROW(CuProcessHasOSPriority(0, L"medium"), Util::BaseException);
}

TEST(ProcessPriority, MissingProcessIsReported)
{
    // The id lies far above the highest one Linux gives out, 4194304, so no process can have it.
    EXPECT_EQ(MessageOf(2147483600, L"normal"),
              L"Couldn't get process handle for process id 2147483600 to set its priority, Win error 3.");
}

// Run in a child so the test process keeps its own priority.
TEST(ProcessPriority, NameSetsEveryThreadOfTheProcess)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::mutex m;
        std::condition_variable cv;
        pid_t workerId = 0;
        bool done = false;
        // The worker publishes its id under the lock and then sleeps until done is set. It has to
        // stay alive, since the nice value of a finished thread cannot be read.
        std::thread worker([&] {
            std::unique_lock<std::mutex> lock(m);
            workerId = gettid();
            cv.notify_all();
            cv.wait(lock, [&] { return done; });
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return workerId != 0; });
        }
        int status = 0;
        // Process id 0 means the calling process, and the name is accepted in upper case. Low
        // corresponds to a nice value of 5 on both threads.
        if (!CuSetProcessOSPriority(0, L"LOW") || NiceOf(gettid()) != 5 || NiceOf(workerId) != 5)
            status = 1;
        // The check a dispatcher makes before re-applying: the value just set, and no other.
        if (!CuProcessHasOSPriority(0, L"low") || CuProcessHasOSPriority(0, L"normal") ||
            CuProcessHasOSPriority(2147483600, L"low"))
            status = 4;
        // Raising back needs privilege; without it the refusal is not an error.
        const bool raised = CuSetProcessOSPriority(0, L"High");
        if (raised && (NiceOf(gettid()) != -5 || NiceOf(workerId) != -5))
            status = 2;
        if (!raised && geteuid() == 0)
            status = 3;
        {
            std::lock_guard<std::mutex> lock(m);
            // Must be set before the join, or the worker would never leave its wait.
            done = true;
        }
        cv.notify_all();
        worker.join();
        // Leaves without running the exit handlers or flushing the output buffers copied from the
        // test process.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessPriority, RefusedRaiseIsAWarningNotAFailure)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root would be allowed to raise its priority, so the child first gives up that right.
        // Status 10 means it could not.
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(10);
        int status = 0;
        try {
            // A refused raise has to return false: true ends in status 1 and an exception in
            // status 2.
            status = CuSetProcessOSPriority(0, L"highest") ? 1 : 0;
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
