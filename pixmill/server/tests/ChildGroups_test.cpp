// No program outlives its starter: a worker's end kills the groups its children lead, and
// a server (a child subreaper) kills the programs it takes in from a worker that died but
// leaves its workers and its own programs alone. Real processes, started here.
#include "pixmill/server/workers/ChildGroups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Starts sh -c script, as a group leader when asked; its pid.
pid_t Start(const std::string& script, bool ownGroup)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

bool Gone(pid_t pid)
{
    for (int i = 0; i < 300; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The pid a script wrote into the file, once it is there.
pid_t ReadPid(const std::string& path)
{
    for (int i = 0; i < 300; ++i) {
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            int pid = 0;
            const bool read = std::fscanf(file, "%d", &pid) == 1;
            std::fclose(file);
            if (read && pid > 0)
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

TEST(ChildGroups, AnEndingWorkerKillsTheGroupsItsChildrenLead)
{
    const std::string file = "/tmp/childgroups-" + std::to_string(getpid());
    const pid_t leader = Start("sleep 30 & echo $! > " + file + "; wait", true);
    const pid_t grandchild = ReadPid(file);
    ASSERT_GT(grandchild, 0);
    const std::vector<pid_t> leaders = ChildGroupLeaders();
    EXPECT_NE(std::find(leaders.begin(), leaders.end(), leader), leaders.end());
    KillChildGroups();
    int status = 0;
    ASSERT_EQ(waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Gone(grandchild));
    std::remove(file.c_str());
}

TEST(ChildGroups, TheServerKillsProgramsOfWorkersThatDiedAndNothingElse)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::string self = std::to_string(getpid());
    const std::string file = "/tmp/childgroups-orphan-" + self;
    // A worker (here: a shell that ends at once) whose program leads its own group.
    const pid_t worker = Start(std::string(kChildStarterVariable) + "=1 setsid sleep 30 & echo $! > " + file, false);
    ASSERT_EQ(waitpid(worker, nullptr, 0), worker);
    const pid_t orphan = ReadPid(file);
    ASSERT_GT(orphan, 0);
    // Our own program, and a worker that happens to carry another starter.
    const pid_t own = Start(std::string("exec env ") + kChildStarterVariable + "=" + self + " sleep 30", true);
    const pid_t listedWorker = Start(std::string("exec env ") + kChildStarterVariable + "=1 sleep 30", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the exec has happened

    int killed = 0;
    for (int i = 0; i < 50 && killed == 0; ++i) {
        killed = KillAdoptedChildren({static_cast<uint32_t>(listedWorker)});
        if (killed == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // not taken in yet
    }
    EXPECT_EQ(killed, 1);
    EXPECT_TRUE(Gone(orphan));
    EXPECT_EQ(kill(own, 0), 0);
    EXPECT_EQ(kill(listedWorker, 0), 0);
    for (pid_t pid : {own, listedWorker}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    std::remove(file.c_str());
}

} // namespace

namespace {

// A runner ended by SIGTERM or SIGINT takes the groups its programs lead along, and still
// ends by that signal.
TEST(ChildGroups, AStopSignalEndsTheRunnersProgramsFirst)
{
    for (int signal : {SIGTERM, SIGINT}) {
        const std::string file = "/tmp/childgroups-runner-" + std::to_string(getpid());
        std::remove(file.c_str());
        const pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            KillChildGroupsOnStopSignals();
            const pid_t program = Start("sleep 30 & echo $! > " + file + "; wait", true);
            if (ReadPid(file) <= 0 || program <= 0)
                _exit(3);
            raise(signal);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(runner, &status, 0), runner);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        const pid_t grandchild = ReadPid(file);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(Gone(grandchild));
        std::remove(file.c_str());
    }
}

// With a stop routine the first signal kills the programs' groups and calls it (the run
// ends and cleans up, then ends by that signal); a second signal ends the process at once.
std::atomic<int> g_stopCalls{0};
void CountStop() { ++g_stopCalls; }

TEST(ChildGroups, AFirstStopSignalStopsTheRunAndASecondEndsIt)
{
    const struct {
        int signal;
        bool twice;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.twice ? " twice" : " once"));
        const std::string file = "/tmp/childgroups-stop-" + std::to_string(getpid());
        std::remove(file.c_str());
        const pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            KillChildGroupsOnStopSignals(CountStop);
            const pid_t program = Start("sleep 30 & echo $! > " + file + "; wait", true);
            if (ReadPid(file) <= 0 || program <= 0)
                _exit(3);
            raise(c.signal);
            if (c.twice)
                raise(c.signal);
            for (int i = 0; i < 500 && g_stopCalls == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (g_stopCalls != 1 || TakenStopSignal() != c.signal)
                _exit(5);
            EndByTakenStopSignal();
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(runner, &status, 0), runner);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        const pid_t grandchild = ReadPid(file);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(Gone(grandchild));
        std::remove(file.c_str());
    }
}

} // namespace
