// Child processes against real programs: arguments and environment as the child sees
// them, the streams it gets, timed waits that leave no process of its group behind,
// signal exit codes, output larger than a pipe holds, writes to an ended child, and the
// program lookup. Settings come from a host object made here.
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/ChildProcessConfinement.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/CommandText.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/glue/tests/ChildHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Util::ChildProcess;
using Util::ChildProcessPosix;

// ---- a host with the settings and the temp mount the class reads ----------------------

using namespace childhost;

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Adopt();
        m_folder = std::filesystem::temp_directory_path() / ("childprocess_" + std::to_string(getpid()));
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override
    {
        oxsdk::ResetModuleState();
        std::filesystem::remove_all(m_folder);
    }

    std::filesystem::path m_folder;
};

std::string ReadAll(Util::Stream* stream)
{
    std::string out;
    char block[65536];
    for (size_t got; (got = stream->Read(block, sizeof block)) > 0;)
        out.append(block, got);
    return out;
}

// Runs the program with standard output on a pipe; its exit code in *code.
std::string Output(const std::wstring& program, const std::vector<std::wstring>& arguments, int* code = nullptr,
                   const std::vector<std::wstring>& environment = {})
{
    ChildProcessPosix child(ChildProcess::kStdOut, program, arguments, environment);
    const int exit = child.Wait(30);
    if (code)
        *code = exit;
    return ReadAll(child.GetStdOut());
}

bool Gone(pid_t pid)
{
    // A killed process of another parent may stay a zombie a moment until it is reaped.
    for (int i = 0; i < 200; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ChildProcessTest, ArgumentsArriveUnchanged)
{
    const std::vector<std::wstring> arguments = {L"%s\\0", L"two words",   L"\"quoted\"",      L"-leading",
                                                 L"",      L"back\\slash", L"it's $HOME; `x`", L"\u00e9t\u00e9"};
    int code = -1;
    const std::string out = Output(L"printf", arguments, &code);
    EXPECT_EQ(code, 0);
    std::string expected;
    for (size_t i = 1; i < arguments.size(); ++i)
        expected += oxsdk::ToUtf8(arguments[i]) + '\0';
    EXPECT_EQ(out, expected);
    // No arguments at all.
    EXPECT_EQ(Output(L"/bin/echo", {}), "\n");
}

TEST_F(ChildProcessTest, TheEnvironmentIsAFixedSmallOneWithTheAddedVariablesAndNoneOfTheParents)
{
    setenv("AWS_SECRET_ACCESS_KEY", "secret-1", 1);
    setenv("VELUMI_SCRIPT_CIPHER_KEY", "secret-2", 1);
    setenv("VELUMI_CHILD_REPLACED", "old", 1);
    g_tempFolder = m_folder.wstring();
    const std::string out = Output(L"env", {}, nullptr, {L"NAME=1", L"LANG=de_DE.UTF-8"});
    unsetenv("AWS_SECRET_ACCESS_KEY");
    unsetenv("VELUMI_SCRIPT_CIPHER_KEY");
    unsetenv("VELUMI_CHILD_REPLACED");
    std::map<std::string, std::string> seen;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    // The home and temporary folder are the program's private one under temp:, gone
    // with the process object.
    const std::string home = seen["HOME"];
    EXPECT_EQ(home.rfind(m_folder.string() + "/child-", 0), 0u) << home;
    EXPECT_EQ(seen["TMPDIR"], home);
    EXPECT_FALSE(std::filesystem::exists(home));
    EXPECT_EQ(seen["PATH"], getenv("PATH"));
    EXPECT_EQ(seen["LC_ALL"], "C.UTF-8");
    EXPECT_EQ(seen["LANG"], "de_DE.UTF-8"); // an added entry replaces its namesake
    EXPECT_EQ(seen["NAME"], "1");
    EXPECT_EQ(seen["VELUMI_CHILD_OF"], std::to_string(getpid())); // the starter, for the server
    EXPECT_EQ(seen.size(), 7u) << out;
    EXPECT_FALSE(seen.count("AWS_SECRET_ACCESS_KEY"));
    EXPECT_FALSE(seen.count("VELUMI_SCRIPT_CIPHER_KEY"));

    // The constructor with an environment list captures standard error.
    ChildProcessPosix child(L"sh", {L"-c", L"echo \"$NAME\" >&2; echo out"}, {L"NAME=1"});
    EXPECT_EQ(child.GetStdOut(), nullptr);
    ASSERT_NE(child.GetStdErr(), nullptr);
    EXPECT_EQ(child.Wait(30), 0);
    EXPECT_EQ(ReadAll(child.GetStdErr()), "1\n");
}

TEST_F(ChildProcessTest, StreamsNotAskedForAreNullAndNoOtherDescriptorReachesTheChild)
{
    const int leaked = open("/dev/zero", O_RDONLY); // without close-on-exec
    ASSERT_GE(leaked, 3);
    EXPECT_EQ(Output(L"readlink", {L"/proc/self/fd/0"}), "/dev/null\n");
    EXPECT_EQ(Output(L"readlink", {L"/proc/self/fd/2"}), "/dev/null\n");
    int code = 0;
    EXPECT_EQ(Output(L"readlink", {L"/proc/self/fd/" + std::to_wstring(leaked)}, &code), "");
    EXPECT_NE(code, 0);
    close(leaked);
    // SIGPIPE, SIGINT and SIGTERM are at their defaults in the child even where the parent
    // ignores them, and its signal mask is empty.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous[3]{};
    const int signals[3] = {SIGPIPE, SIGINT, SIGTERM};
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], &ignore, &previous[i]);
    const std::string status = Output(L"grep", {L"-E", L"^Sig(Ign|Blk)", L"/proc/self/status"});
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], &previous[i], nullptr);
    ASSERT_EQ(status.substr(0, 25), "SigBlk:\t0000000000000000\n");
    const unsigned long long ignored = std::stoull(status.substr(status.find("SigIgn:") + 8), nullptr, 16);
    for (int signal : signals)
        EXPECT_EQ(ignored & (1ull << (signal - 1)), 0u) << signal;
}

TEST_F(ChildProcessTest, InputReachesTheChildAndAWriteToAnEndedChildThrows)
{
    ChildProcessPosix cat(ChildProcess::kStdIn | ChildProcess::kStdOut, L"cat", {}, {});
    cat.GetStdIn()->Write("hello", 5);
    cat.CloseStdIn();
    EXPECT_EQ(cat.Wait(30), 0);
    EXPECT_EQ(ReadAll(cat.GetStdOut()), "hello");

    ChildProcessPosix ended(ChildProcess::kStdIn, L"true", {}, {});
    EXPECT_EQ(ended.Wait(30), 0);
    const std::string block(1 << 20, 'x');
    try {
        ended.GetStdIn()->Write(block.data(), block.size());
        ADD_FAILURE() << "no exception";
    } catch (const Util::BaseException& e) {
        EXPECT_STREQ(e.GetMessageText(), L"WindowsUnnamedPipe::BlockWrite failed");
    }
    ended.GetStdIn()->Write(block.data(), 0); // nothing to write is no failure
}

TEST_F(ChildProcessTest, ATimedOutWaitGives259AndLeavesNoProcessOfTheGroup)
{
    const auto start = std::chrono::steady_clock::now();
    ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", L"sleep 3 & echo $!; sleep 3"}, {});
    EXPECT_EQ(child.Wait(1), ChildProcess::kTimedOut);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.5);
    EXPECT_GE(seconds, 0.9);
    const pid_t grandchild = std::atoi(ReadAll(child.GetStdOut()).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(Gone(grandchild));
    EXPECT_TRUE(Gone(child.GetProcessId()));
    EXPECT_EQ(child.Wait(1), ChildProcess::kTimedOut); // asked again: the same answer

    // Without a limit of its own, a wait ends at global.MaximumExecutionTime.
    g_properties[L"global.MaximumExecutionTime"] = L"1";
    ChildProcessPosix bounded(ChildProcess::kStdOut, L"sleep", {L"5"}, {});
    EXPECT_EQ(bounded.Wait(0), ChildProcess::kTimedOut);
}

// The budget holds for what the program writes as a whole: many files, each well within
// it, into its private folder and the places it may write, end it once their sum passes;
// what the places held before it started does not count.
TEST_F(ChildProcessTest, TheOutputBudgetHoldsForTheSumOfEveryFileAProgramWrites)
{
    g_properties[L"local.ProgramOutputBudget"] = L"3000000";
    std::filesystem::create_directories(m_folder / "out");
    std::ofstream(m_folder / "out" / "before") << std::string(2500000, 'x');
    const std::wstring out = (m_folder / "out").wstring();
    struct Case {
        const char* where;
        std::wstring script;
    };
    for (const Case& c : {Case{"private folder", L"for i in 1 2 3 4 5 6 7 8; do head -c 1000000 /dev/zero > "
                                                 L"$HOME/f$i || exit 1; done; sleep 30"},
                          Case{"output folder", L"for i in 1 2 3 4 5 6 7 8; do head -c 1000000 /dev/zero > " + out +
                                                    L"/f$i || exit 1; done; sleep 30"}}) {
        SCOPED_TRACE(c.where);
        ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", c.script}, {}, Util::ChildAccess{{}, {out}});
        EXPECT_EQ(child.Wait(20), ChildProcess::kOutputBudgetPassed);
        EXPECT_TRUE(Gone(child.GetProcessId()));
    }
    // Below the budget in all, the same program ends as it would.
    ChildProcessPosix within(ChildProcess::kStdOut, L"sh",
                             {L"-c", L"for i in 1 2; do head -c 1000000 /dev/zero > $HOME/f$i; done"}, {});
    EXPECT_EQ(within.Wait(20), 0);
}

// Whether pid names a process that still runs (a zombie is over).
bool Running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A program is held to its bounds as a whole, whatever it does to hide what it takes:
// memory spread over processes or taken until refused, shared or in memfds, descendants
// that left its group, session and environment, files it removed while still writing
// them, room kept beyond files' ends and floods of empty files.
TEST_F(ChildProcessTest, AProgramsWholeTreeIsHeldToItsBoundsAndEndsWithIt)
{
    g_properties[L"local.ProgramMemoryBudget"] = std::to_wstring(128 << 20);
    g_properties[L"local.ProgramOutputBudget"] = L"3000000";
    std::filesystem::create_directories(m_folder / "out");
    const std::wstring out = (m_folder / "out").wstring();
    constexpr int kFailed = -1000; // any exit code but 0 and the bounds' own
    const std::wstring hold = L"python3 -c 'import time; b = bytearray(80 << 20); time.sleep(30)'";
    const std::wstring escape = L"setsid env -i sleep 60 & echo $!; ";
    struct Case {
        const char* what;
        std::wstring script;
        int seconds;
        int code;
    } cases[] = {
        {"memory of two processes past the budget together", hold + L" & " + hold + L"; wait", 20,
         ChildProcess::kMemoryBudgetPassed},
        {"one allocation past the budget", L"python3 -c 'bytearray(200 << 20)' 2>/dev/null", 20, kFailed},
        {"allocating until refused, then failing",
         L"python3 -c 'import time\nl = []\ntry:\n    while True:\n        l.append(bytearray(4 << 20)); "
         L"time.sleep(0.01)\nexcept MemoryError:\n    time.sleep(0.3)\n    raise SystemExit(1)'",
         20, ChildProcess::kMemoryBudgetPassed},
        {"memory within the budget", L"python3 -c 'bytearray(32 << 20)'", 20, 0},
        {"a detached descendant of a program that ends", escape + L"sleep 0.5", 20, 0},
        {"a detached descendant of a program that ends at once", escape, 20, 0},
        {"a detached descendant's own child", L"setsid sh -c 'env -i sleep 60 & echo $!' & wait", 20, 0},
        {"a detached descendant of a program that runs out of time", escape + L"sleep 30", 1, ChildProcess::kTimedOut},
        {"removed open files in the private folder past the budget",
         L"exec 3>\"$HOME/a\" 4>\"$HOME/b\"; rm \"$HOME/a\" \"$HOME/b\"; head -c 2000000 /dev/zero >&3; "
         L"head -c 2000000 /dev/zero >&4; sleep 30",
         20, ChildProcess::kOutputBudgetPassed},
        {"removed open files in an output folder past the budget",
         L"exec 3>" + out + L"/a 4>" + out + L"/b; rm " + out + L"/a " + out + L"/b; head -c 2000000 /dev/zero >&3; " +
             L"head -c 2000000 /dev/zero >&4; sleep 30",
         20, ChildProcess::kOutputBudgetPassed},
        {"a removed open file within the budget",
         L"exec 3>\"$HOME/a\"; rm \"$HOME/a\"; head -c 2000000 /dev/zero >&3; sleep 0.5", 20, 0},
        // Memory that is no private data: shared mappings, memfds held or mapped (counted
        // once), and a stack raised past its bound.
        {"shared anonymous memory past the budget",
         L"python3 -c 'import mmap, time\nm = mmap.mmap(-1, 200 << 20)\nb = bytes(1 << 20)\nfor i in range(200): "
         L"m.write(b)\ntime.sleep(30)'",
         20, ChildProcess::kMemoryBudgetPassed},
        // Each memfd within the file bound (the output budget holds for them too).
        {"memfds past the budget",
         L"python3 -c 'import os, time\nb = bytes(1 << 20)\nkept = [os.memfd_create(\"held\") for i in range(80)]\n"
         L"for fd in kept: os.write(fd, b); os.write(fd, b)\ntime.sleep(30)'",
         20, ChildProcess::kMemoryBudgetPassed},
        {"mapped memfds within the budget",
         L"python3 -c 'import mmap, os, time\nb = bytes(1 << 20)\nkept = []\nfor i in range(36):\n    fd = "
         L"os.memfd_create(\"mapped\")\n    os.ftruncate(fd, 2 << 20)\n    m = mmap.mmap(fd, 2 << 20)\n    "
         L"m.write(b); m.write(b)\n    kept.append((fd, m))\ntime.sleep(0.5)'",
         20, 0},
        {"a stack bound raised past the budget", L"ulimit -s unlimited 2>/dev/null", 20, kFailed},
        // Room on disk that no size shows, and more entries than a look walks.
        {"room kept beyond a file's end past the budget",
         L": >\"$HOME/room\"; fallocate -n -l 20000000 \"$HOME/room\"; sleep 30", 20,
         ChildProcess::kOutputBudgetPassed},
        {"a flood of empty files",
         L"python3 -c 'import os, time\nfor i in range(60000): open(os.environ[\"HOME\"] + \"/%d\" % i, "
         L"\"w\").close()\ntime.sleep(30)'",
         20, ChildProcess::kOutputBudgetPassed},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", each.script}, {}, Util::ChildAccess{{}, {out}});
        const int code = child.Wait(each.seconds);
        if (each.code == kFailed)
            EXPECT_TRUE(code != 0 && code != ChildProcess::kMemoryBudgetPassed && code < 256) << code;
        else
            EXPECT_EQ(code, each.code);
        const std::string printed = ReadAll(child.GetStdOut());
        if (const pid_t descendant = std::atoi(printed.c_str()); descendant > 0) {
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
                ended = !Running(descendant);
            EXPECT_TRUE(ended) << "pid " << descendant;
            if (!ended)
                kill(descendant, SIGKILL);
        }
    }
}

// Whether a cgroup of this process's programs is left in the folder.
bool HoldsOwnProgramCgroup(const std::string& folder)
{
    const std::string prefix = "velumi-child-" + std::to_string(getpid()) + "-";
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Where the program's cgroup is made the kernel counts its memory and processes, what no
// look at /proc sees included. Each program here holds more than the budget where a look
// cannot see it and would end by itself after twenty seconds; it is ended for the budget at
// once instead, never as a crash. A flood of processes stops at the bound, and what it
// started ends with it. The cgroups go with the programs. (As root on a hybrid host the
// version 1 memory and pids hierarchies hold the bounds.)
TEST_F(ChildProcessTest, TheKernelCountsWhatAProgramHidesFromALookWhereItsCgroupIsMade)
{
    g_properties[L"local.ProgramMemoryBudget"] = std::to_wstring(512 << 20);
    const std::string head = "import ctypes, mmap, os, socket, threading, time\n"
                             "libc = ctypes.CDLL(None, use_errno=True)\n"
                             "MiB = 1 << 20\n";
    const struct {
        const char* what;
        std::string script;
    } cases[] = {
        {"System V segments made and detached in its own IPC namespace",
         "libc.shmat.restype = ctypes.c_void_p\n"
         "for i in range(8):\n"
         "    at = libc.shmat(libc.shmget(0, 100 * MiB, 0o1600), None, 0)\n"
         "    assert at not in (None, ctypes.c_void_p(-1).value)\n"
         "    ctypes.memset(at, 1, 100 * MiB)\n"
         "    libc.shmdt(ctypes.c_void_p(at))\n"
         "time.sleep(20)\n"},
        {"a thread holding the memory after the main thread ended",
         "def hold():\n"
         "    time.sleep(0.3)\n"
         "    m = mmap.mmap(-1, 800 * MiB)\n"
         "    for i in range(800): m.write(bytes(MiB))\n"
         "    time.sleep(20)\n"
         "threading.Thread(target=hold).start()\n"
         "libc.syscall({'x86_64': 60, 'aarch64': 93}[os.uname().machine], 0)\n"},
        {"memfds in flight over a socket", "a, b = socket.socketpair()\n"
                                           "for i in range(8):\n"
                                           "    fd = os.memfd_create('flight')\n"
                                           "    for j in range(100): os.write(fd, bytes(MiB))\n"
                                           "    socket.send_fds(a, [b'x'], [fd])\n"
                                           "    os.close(fd)\n"
                                           "time.sleep(20)\n"},
        {"memfds held by io_urings alone",
         "rings = []\n"
         "for i in range(8):\n"
         "    ring = libc.syscall(425, 4, ctypes.create_string_buffer(120))\n"
         "    assert ring >= 0, ctypes.get_errno()\n"
         "    fd = os.memfd_create('ring')\n"
         "    for j in range(100): os.write(fd, bytes(MiB))\n"
         "    assert libc.syscall(427, ring, 2, (ctypes.c_int * 1)(fd), 1) == 0, ctypes.get_errno()\n"
         "    os.close(fd)\n"
         "    rings.append(ring)\n"
         "time.sleep(20)\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const auto start = std::chrono::steady_clock::now();
        ChildProcessPosix child(ChildProcess::kStdOut | ChildProcess::kStdErr, L"/usr/bin/python3",
                                {L"-c", oxsdk::FromUtf8(head + each.script)}, {});
        EXPECT_EQ(child.Wait(60), ChildProcess::kMemoryBudgetPassed) << ReadAll(child.GetStdErr());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }

    // A flood of processes is refused past the bound.
    {
        ChildProcessPosix flood(ChildProcess::kStdOut | ChildProcess::kStdErr, L"/usr/bin/python3",
                                {L"-c", L"import os\nn = 0\ntry:\n    while n < 3000:\n        "
                                        L"os.posix_spawn('/bin/sleep', ['sleep', '60'], {})\n        n += 1\n"
                                        L"except OSError:\n    pass\nprint(n)\n"},
                                {});
        EXPECT_EQ(flood.Wait(60), 0) << ReadAll(flood.GetStdErr());
        const long started = std::atol(ReadAll(flood.GetStdOut()).c_str());
        EXPECT_GT(started, 0);
        EXPECT_LT(started, ChildProcess::kMostProcesses);
    }

    for (const std::string& folder : {oxsdk::OwnCgroupFolder(), oxsdk::OwnControllerCgroupFolder("memory"),
                                      oxsdk::OwnControllerCgroupFolder("pids")})
        EXPECT_FALSE(!folder.empty() && HoldsOwnProgramCgroup(folder)) << folder;
}

// What a program ended for its output budget wrote goes with it, in its private folder and
// the places it may write, however it made it: room taken in one call, a file past the
// bound, files nested deeper than a path reaches in a folder made unreadable. What the
// places held before stays, and so do the places. A caller that reads on after the end
// keeps what was written, whole files whole.
TEST_F(ChildProcessTest, WhatAProgramIsEndedForGoesWithItsOutput)
{
    g_properties[L"local.ProgramOutputBudget"] = L"100000000";
    const std::filesystem::path out = m_folder / "out";
    const std::string deep = "import os, time\n"
                             "os.chdir(os.environ['OUT'])\n"
                             "os.mkdir('deep')\n"
                             "os.chdir('deep')\n"
                             "for i in range(30):\n"
                             "    os.mkdir('d' * 200)\n"
                             "    os.chdir('d' * 200)\n"
                             "for name in ('one', 'two'):\n"
                             "    with open(name, 'wb') as f:\n"
                             "        for i in range(60): f.write(bytes(1 << 20))\n"
                             "os.chmod(os.environ['OUT'] + '/deep', 0)\n"
                             "time.sleep(30)\n";
    const struct {
        const char* what;
        std::wstring program;
        std::vector<std::wstring> arguments;
        const char* left;  // the entry of the output folder that was written
        bool keep = false; // ChildAccess::keepOutputPastBudget
        uintmax_t keptBytes = 0;
    } cases[] = {
        {"room taken beyond a file's end in one call",
         L"sh",
         {L"-c", L": > \"$OUT/room\"; fallocate -n -l 3G \"$OUT/room\"; sleep 30"},
         "room"},
        {"a file past the bound in one call", L"fallocate", {L"-l", L"3G", (out / "big").wstring()}, "big"},
        {"files deeper than a path reaches in an unreadable folder",
         L"/usr/bin/python3",
         {L"-c", oxsdk::FromUtf8(deep)},
         "deep"},
        {"a whole file and the next one past the bound, kept for the caller",
         L"sh",
         {L"-c", L"head -c 60000000 /dev/zero > \"$OUT/one\"; head -c 60000000 /dev/zero > \"$OUT/two\"; sleep 30"},
         "one",
         true,
         60000000},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        std::filesystem::create_directories(out / "kept");
        std::ofstream(out / "before") << "before";
        std::string home;
        {
            Util::ChildAccess access{{}, {out.wstring()}};
            access.keepOutputPastBudget = each.keep;
            ChildProcessPosix child(ChildProcess::kStdOut, each.program, each.arguments, {L"OUT=" + out.wstring()},
                                    access);
            home = child.PrivateFolderPath();
            EXPECT_EQ(child.Wait(60), ChildProcess::kOutputBudgetPassed);
            EXPECT_EQ(std::filesystem::exists(out / each.left), each.keep);
            std::error_code error;
            if (each.keep)
                EXPECT_EQ(std::filesystem::file_size(out / each.left, error), each.keptBytes) << error.message();
            EXPECT_TRUE(std::filesystem::exists(out / "before"));
            EXPECT_TRUE(std::filesystem::exists(out / "kept"));
        }
        EXPECT_FALSE(std::filesystem::exists(home));
        std::filesystem::permissions(out, std::filesystem::perms::owner_all);
        std::error_code ignored;
        std::filesystem::remove_all(out, ignored);
    }
    // In the private folder the same is gone with the object, deep and unreadable as it is.
    std::string home;
    {
        std::string script = deep;
        script.replace(script.find("os.environ['OUT']"), 17, "os.environ['HOME']");
        script.replace(script.find("os.environ['OUT']"), 17, "os.environ['HOME']");
        script.replace(script.find("time.sleep(30)"), 14, "");
        g_properties[L"local.ProgramOutputBudget"] = L"0";
        ChildProcessPosix child(ChildProcess::kStdOut, L"/usr/bin/python3", {L"-c", oxsdk::FromUtf8(script)}, {});
        home = child.PrivateFolderPath();
        EXPECT_EQ(child.Wait(60), 0);
        EXPECT_TRUE(std::filesystem::exists(home + "/deep"));
    }
    EXPECT_FALSE(std::filesystem::exists(home));
}

// Every entry below a folder (relative path) with its text, a folder's as "/".
using Entries = std::map<std::string, std::string>;
Entries Listing(const std::filesystem::path& folder)
{
    Entries found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        std::ifstream in(entry.path());
        found[name] = entry.is_directory() ? "/" : std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return found;
}

// What the places held as a program started stays when it is ended for its output budget,
// however close to its start it was changed (in the same tick of any clock), and all the
// program made or changed there goes: its files, its folders, its file in a folder that
// was there, the file it added to.
TEST_F(ChildProcessTest, WhatWasChangedJustBeforeAProgramStartsStaysWhenItIsEndedForItsOutput)
{
    namespace fs = std::filesystem;
    g_properties[L"local.ProgramOutputBudget"] = L"100000000";
    const fs::path out = m_folder / "out";
    fs::create_directories(out / "kept");
    Entries held = {{"kept", "/"}};
    // Each done to the places just before a start, in this order; held: what they hold after.
    const struct {
        const char* what;
        void (*change)(const fs::path& out, const std::string& run, Entries* held);
    } changes[] = {
        {"a file rewritten",
         [](const fs::path& out, const std::string& run, Entries* held) {
             std::ofstream(out / "rewritten") << run;
             (*held)["rewritten"] = run;
         }},
        {"a file made",
         [](const fs::path& out, const std::string& run, Entries* held) {
             std::ofstream(out / ("made-" + run)) << run;
             (*held)["made-" + run] = run;
         }},
        {"a folder made with a file in it",
         [](const fs::path& out, const std::string& run, Entries* held) {
             fs::create_directory(out / ("folder-" + run));
             std::ofstream(out / ("folder-" + run) / "file") << run;
             (*held)["folder-" + run] = "/";
             (*held)["folder-" + run + "/file"] = run;
         }},
        {"a file made in a folder that was there",
         [](const fs::path& out, const std::string& run, Entries* held) {
             std::ofstream(out / "kept" / ("file-" + run)) << run;
             (*held)["kept/file-" + run] = run;
         }},
        {"a file looked at, then added to",
         [](const fs::path& out, const std::string& run, Entries* held) {
             struct stat facts {};
             ::stat((out / "looked").c_str(), &facts);
             std::ofstream(out / "looked", std::ios::app) << run;
             (*held)["looked"] += run;
         }},
        {"a file renamed",
         [](const fs::path& out, const std::string& run, Entries* held) {
             const auto last = std::find_if(held->begin(), held->end(),
                                            [](const auto& entry) { return entry.first.starts_with("renamed-"); });
             if (last == held->end()) {
                 std::ofstream(out / ("renamed-" + run)) << "renamed";
             } else {
                 fs::rename(out / last->first, out / ("renamed-" + run));
                 held->erase(last);
             }
             (*held)["renamed-" + run] = "renamed";
         }},
        {"a file's mode changed",
         [](const fs::path& out, const std::string& run, Entries* held) {
             if (held->emplace("mode", "mode").second)
                 std::ofstream(out / "mode") << "mode";
             fs::permissions(out / "mode", fs::perms::owner_read | fs::perms::owner_write |
                                               (run.back() % 2 ? fs::perms::group_read : fs::perms::none));
         }},
        {"a file the program then adds to",
         [](const fs::path& out, const std::string& run, Entries*) { std::ofstream(out / "added") << run; }},
    };
    // It makes a file and a folder, writes in a folder that was there and adds to a file,
    // then passes the budget in one call.
    const std::wstring script = L"echo new > \"$OUT/kept/new\"; mkdir \"$OUT/made\"; echo new > \"$OUT/made/file\"; "
                                L"echo more >> \"$OUT/added\"; fallocate -l 3G \"$OUT/big\"";
    for (int run = 0; run < 100 && !HasFailure(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        for (const auto& each : changes)
            each.change(out, std::to_string(run), &held);
        ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", script}, {L"OUT=" + out.wstring()},
                                Util::ChildAccess{{}, {out.wstring()}});
        EXPECT_EQ(child.Wait(60), ChildProcess::kOutputBudgetPassed);
        EXPECT_EQ(Listing(out), held);
    }
}

// Where the places held more at the start than a walk reaches (50,000 entries; the first
// look then ends the program), what the walk did not see stays, and a file it saw and the
// program changed goes.
TEST_F(ChildProcessTest, WhatTheWalkAtTheStartDidNotSeeStays)
{
    namespace fs = std::filesystem;
    g_properties[L"local.ProgramOutputBudget"] = L"100000000";
    const fs::path seen = m_folder / "seen";
    const fs::path flood = m_folder / "flood";
    fs::create_directories(seen);
    fs::create_directories(flood);
    std::ofstream(seen / "changed") << "before";
    std::ofstream(seen / "kept") << "kept";
    std::set<std::string> held;
    for (int file = 0; file <= 50000; ++file) {
        const std::string name = std::to_string(file);
        ASSERT_EQ(::mknod((flood / name).c_str(), S_IFREG | 0600, 0), 0) << std::strerror(errno);
        held.insert(name);
    }
    ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", L"echo more >> \"$SEEN/changed\"; sleep 30"},
                            {L"SEEN=" + seen.wstring()}, Util::ChildAccess{{}, {seen.wstring(), flood.wstring()}});
    EXPECT_EQ(child.Wait(60), ChildProcess::kOutputBudgetPassed);
    EXPECT_EQ(Listing(seen), (Entries{{"kept", "kept"}}));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(flood))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, held);
}

// A process's start (clock ticks after boot) and pid namespace, as cgroup names carry them.
unsigned long long StartOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number)
        fields >> field;
    return std::stoull(field);
}

unsigned long long PidNamespace()
{
    struct stat info {};
    return stat("/proc/self/ns/pid", &info) == 0 ? info.st_ino : 0;
}

// A sleeper moved into the cgroup; its pid.
pid_t SleeperIn(const std::string& cgroup)
{
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    // A cgroup named for an ended starter may go by another test's sweep before the sleeper
    // joins it: then there is no sleeper to judge.
    std::ofstream join(cgroup + "/cgroup.procs");
    join << sleeper << std::flush;
    if (!join) {
        kill(sleeper, SIGKILL);
        waitpid(sleeper, nullptr, 0);
        return -1;
    }
    return sleeper;
}

// What a process that died without ending its programs left in cgroups of its own is
// ended and the cgroups go, also where its id went to another process since. A live
// process's cgroup stays, and so does one of another pid namespace: a sweep run there
// (a runner in a container of its own) leaves this namespace's live programs alone.
TEST_F(ChildProcessTest, CgroupsOfProcessesThatDiedAreEndedAndRemoved)
{
    ASSERT_FALSE(ChildProcess::ProgramCgroupFolder().empty()) << "no cgroup folder this process may make cgroups in";
    // A hybrid host's version 1 memory and pids hierarchies, which have no cgroup.kill, are
    // swept alike.
    for (const std::string& folder : {ChildProcess::ProgramCgroupFolder(), oxsdk::OwnControllerCgroupFolder("memory"),
                                      oxsdk::OwnControllerCgroupFolder("pids")}) {
        if (folder.empty())
            continue;
        SCOPED_TRACE(folder);
        const pid_t dead = fork();
        if (dead == 0)
            _exit(0);
        ASSERT_GT(dead, 0);
        waitpid(dead, nullptr, 0);
        const unsigned long long start = StartOf(getpid()), space = PidNamespace();
        const struct {
            const char* what;
            std::string name;
            bool ended;
        } cases[] = {
            {"a starter that died", ChildProcess::ProgramCgroupName(dead, start, space, 1), true},
            {"an id another process has now", ChildProcess::ProgramCgroupName(getpid(), start + 1, space, 2), true},
            {"a live starter", ChildProcess::ProgramCgroupName(getpid(), start, space, 999999), false},
            {"another namespace's starter", ChildProcess::ProgramCgroupName(dead, start, space + 1, 3), false},
            {"a name of another form", "velumi-child-" + std::to_string(dead) + "-4", false},
        };
        std::vector<pid_t> sleepers;
        for (const auto& each : cases) {
            ASSERT_EQ(mkdir((folder + "/" + each.name).c_str(), 0700), 0) << each.name;
            sleepers.push_back(SleeperIn(folder + "/" + each.name));
            ASSERT_TRUE(each.ended || sleepers.back() > 0) << each.name;
        }

        // Run in a pid namespace of its own, the sweep judges nothing here.
        const pid_t outsider = fork();
        if (outsider == 0) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(90);
            const pid_t first = fork();
            if (first == 0) {
                ChildProcess::RemoveCgroupsOfEndedProcesses(folder);
                _exit(0);
            }
            int status = 0;
            waitpid(first, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 91);
        }
        int outsiderStatus = 0;
        ASSERT_EQ(waitpid(outsider, &outsiderStatus, 0), outsider);
        EXPECT_TRUE(WIFEXITED(outsiderStatus) && WEXITSTATUS(outsiderStatus) == 0) << outsiderStatus;
        // (What has ended may go by any process's sweep meanwhile: tests run side by side.)
        for (size_t i = 0; i < sleepers.size(); ++i)
            if (!cases[i].ended)
                EXPECT_EQ(waitpid(sleepers[i], nullptr, WNOHANG), 0)
                    << cases[i].what << ": ended from another namespace";

        ChildProcess::RemoveCgroupsOfEndedProcesses(folder);
        for (size_t i = 0; i < sleepers.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            if (cases[i].ended) {
                int status = 0;
                if (sleepers[i] > 0) {
                    EXPECT_EQ(waitpid(sleepers[i], &status, 0), sleepers[i]);
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                }
                EXPECT_FALSE(std::filesystem::exists(folder + "/" + cases[i].name));
            } else {
                EXPECT_EQ(waitpid(sleepers[i], nullptr, WNOHANG), 0);
                EXPECT_TRUE(std::filesystem::exists(folder + "/" + cases[i].name));
                kill(sleepers[i], SIGKILL);
                waitpid(sleepers[i], nullptr, 0);
            }
        }
        for (const auto& each : cases)
            rmdir((folder + "/" + each.name).c_str());
    }
}

// The least default memory bound (a small raster share) leaves room for what the devices
// run: the Java runtime reserves far more address space than it uses, LibreOffice and
// Ghostscript start as they are.
TEST_F(ChildProcessTest, TheDefaultMemoryBudgetLetsTheDevicesProgramsStart)
{
    g_properties[L"local.MaxRasterMemory"] = L"1048576"; // the budget is then 2 GiB
    const struct {
        const wchar_t* program;
        std::vector<std::wstring> arguments;
    } programs[] = {
        {L"java", {L"-version"}},
        {L"gs", {L"-q", L"-dNODISPLAY", L"-dBATCH", L"-dNOPAUSE", L"-c", L"(ok) ="}},
        {L"soffice", {L"--version"}},
    };
    for (const auto& each : programs) {
        SCOPED_TRACE(oxsdk::ToUtf8(each.program));
        ChildProcessPosix child(ChildProcess::kStdOut | ChildProcess::kStdErr, each.program, each.arguments, {});
        EXPECT_EQ(child.Wait(120), 0) << ReadAll(child.GetStdErr());
    }
    // The kernel's data limit each process gets.
    const struct {
        const wchar_t* raster;
        const wchar_t* budget;
        const char* limit;
    } limits[] = {
        {L"1048576", L"", " 2147483648 "},
        {L"3221225472", L"", " 3221225472 "},
        {L"1048576", L"100000000", " 100000000 "},
        {L"1048576", L"0", " unlimited "},
    };
    for (const auto& each : limits) {
        g_properties[L"local.MaxRasterMemory"] = each.raster;
        g_properties[L"local.ProgramMemoryBudget"] = each.budget;
        const std::string line = Output(L"grep", {L"Max data size", L"/proc/self/limits"});
        EXPECT_NE(line.find(each.limit), std::string::npos) << line;
    }
}

TEST_F(ChildProcessTest, AChildEndedByASignalGives128PlusTheSignal)
{
    const struct {
        const wchar_t* script;
        int code;
    } cases[] = {
        {L"kill -9 $$", 128 + SIGKILL},
        {L"kill -TERM $$", 128 + SIGTERM},
        {L"exit 3", 3},
        {L"exit 0", 0},
    };
    for (const auto& each : cases) {
        ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", each.script}, {});
        EXPECT_EQ(child.Wait(0), each.code) << oxsdk::ToUtf8(each.script);
    }
}

TEST_F(ChildProcessTest, AChildWritingMoreThanAPipeHoldsEndsWhileWaitedFor)
{
    ChildProcessPosix child(ChildProcess::kStdOut | ChildProcess::kStdErr, L"sh",
                            {L"-c", L"head -c 100000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, {});
    EXPECT_EQ(child.Wait(60), 0);
    EXPECT_EQ(ReadAll(child.GetStdOut()).size(), Util::PipePairStream::kKeptBytes);
    EXPECT_EQ(ReadAll(child.GetStdErr()).size(), 3000000u);
}

// A poll leaves a running child running and keeps its output flowing; the code comes once
// it ended.
TEST_F(ChildProcessTest, APollAnswersRunningUntilTheChildEndsAndDrainsItsOutput)
{
    ChildProcessPosix child(ChildProcess::kStdOut, L"sh", {L"-c", L"head -c 100000000 /dev/zero; sleep 0.3; exit 5"},
                            {});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.Poll(0), ChildProcess::kRunning);
    int code = ChildProcess::kRunning;
    while (code == ChildProcess::kRunning && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        code = child.Poll(10);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(child.Poll(10), 5);
    EXPECT_EQ(child.Wait(1), 5);
    EXPECT_EQ(ReadAll(child.GetStdOut()).size(), Util::PipePairStream::kKeptBytes);
    EXPECT_TRUE(Gone(child.GetProcessId()));
}

TEST_F(ChildProcessTest, AnObjectThatGoesWhileItsChildRunsKillsAndReapsIt)
{
    pid_t pid = 0;
    {
        auto child = ChildProcess::Create(L"sleep", {L"30"});
        pid = child->GetProcessId();
        ASSERT_GT(pid, 0);
    }
    // Reaped by us, so not even a zombie is left.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

// A listener on a free loopback port that counts the connections it accepted.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    int Accepted() const
    {
        int count = 0;
        for (int client; (client = accept(fd, nullptr, nullptr)) >= 0; ++count)
            close(client);
        return count;
    }
};

TEST_F(ChildProcessTest, AProgramReadsAndWritesOnlyWhatItsCallerNamesAndConnectsNowhere)
{
    ASSERT_GE(Util::confinement::LandlockAbi(), 4) << "the test machine's kernel must offer Landlock with TCP rules";
    g_tempFolder = m_folder.wstring();
    const std::filesystem::path inside = m_folder / "inside", outside = m_folder / "outside", out = m_folder / "out";
    std::filesystem::create_directories(inside);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(out);
    std::ofstream(inside / "in.txt") << "in";
    std::ofstream(outside / "secret.txt") << "secret";
    Listener listener;
    ASSERT_GT(listener.port, 0);
    const Util::ChildAccess access{{inside.wstring()}, {out.wstring()}};
    struct Case {
        std::string script;
        int code; // 0: allowed, 1: refused
    } cases[] = {
        {"cat " + (inside / "in.txt").string(), 0},
        {"cat " + (outside / "secret.txt").string(), 1},
        {"ls " + outside.string(), 1},
        {"echo x > " + (out / "made.txt").string() + " && rm " + (out / "made.txt").string(), 0},
        {"echo x > " + (inside / "made.txt").string(), 1},
        {"echo x > " + (outside / "made.txt").string(), 1},
        {"echo x > \"$HOME/made.txt\" && test \"$HOME\" = \"$TMPDIR\"", 0},
        {"cat /etc/fonts/fonts.conf /usr/share/dict/../../../etc/ld.so.cache > /dev/null", 0},
        {"cat /etc/shadow", 1},
        {"cat /proc/" + std::to_string(getpid()) + "/environ", 1}, // the starter's secrets
        {"echo GET > /dev/tcp/127.0.0.1/" + std::to_string(listener.port), 1},
    };
    for (const Case& each : cases) {
        ChildProcessPosix child(ChildProcess::kStdOut, L"bash", {L"-c", oxsdk::FromUtf8(each.script) + L" 2>/dev/null"},
                                {}, access);
        const int code = child.Wait(30);
        EXPECT_EQ(code == 0 ? 0 : 1, each.code) << each.script << " gave " << code;
    }
    EXPECT_FALSE(std::filesystem::exists(outside / "made.txt"));
    EXPECT_FALSE(std::filesystem::exists(inside / "made.txt"));
    EXPECT_EQ(listener.Accepted(), 0);
}

TEST_F(ChildProcessTest, AKernelWithoutLandlockRunsNoProgramUnlessASettingAllowsItUnconfined)
{
    ChildProcess::AssumeLandlockAbiForTests(0);
    std::ofstream(m_folder / "secret.txt") << "secret";
    const std::wstring file = (m_folder / "secret.txt").wstring();
    EXPECT_THROW(ChildProcessPosix(ChildProcess::kStdOut, L"cat", {file}, {}), Util::BaseException);
    g_properties[L"local.AllowUnconfinedPrograms"] = L"true";
    EXPECT_EQ(Output(L"cat", {file}), "secret");
    ChildProcess::AssumeLandlockAbiForTests(-1);
    int code = 0;
    EXPECT_EQ(Output(L"cat", {file}, &code), "");
    EXPECT_NE(code, 0);
}

TEST_F(ChildProcessTest, AProgramThatCannotStartThrows)
{
    for (const wchar_t* program : {L"/nonexistent/program", L"velumi-no-such-program", L"/etc/passwd"}) {
        try {
            ChildProcessPosix child(program, {});
            ADD_FAILURE() << oxsdk::ToUtf8(program);
        } catch (const Util::BaseException& e) {
            EXPECT_STREQ(e.GetMessageText(), L"ChildProcessWin::init - CreateProcess failed");
        }
    }
}

TEST_F(ChildProcessTest, ADocumentPathNeverReadsAsAnOption)
{
    EXPECT_EQ(ChildProcess::PathArgument(L"-dNOSAFER.ps"), L"./-dNOSAFER.ps");
    EXPECT_EQ(ChildProcess::PathArgument(L"doc.pdf"), L"./doc.pdf");
    EXPECT_EQ(ChildProcess::PathArgument(L"./doc.pdf"), L"./doc.pdf");
    EXPECT_EQ(ChildProcess::PathArgument(L"/tmp/-x.pdf"), L"/tmp/-x.pdf");
}

TEST_F(ChildProcessTest, ProgramsAreFoundInTheNamedFolderElseTheDeviceFoldersElsePath)
{
    const std::filesystem::path devices = m_folder / "devices";
    const std::filesystem::path named = m_folder / "named";
    std::filesystem::create_directories(devices);
    std::filesystem::create_directories(named);
    auto place = [](const std::filesystem::path& path, bool executable) {
        std::ofstream(path) << "#!/bin/sh\n";
        chmod(path.c_str(), executable ? 0755 : 0644);
    };
    place(devices / "tool", true);
    place(devices / "plain", false);
    place(named / "tool", true);
    g_properties[L"paths.ExternalDevicePath"] = L"/nonexistent;" + devices.wstring();

    EXPECT_EQ(oxsdk::FindProgram(L"tool"), (devices / "tool").wstring());
    EXPECT_EQ(oxsdk::FindProgram(L"tool", named.wstring() + L"/"), (named / "tool").wstring());
    // A named folder is the only place looked in.
    EXPECT_EQ(oxsdk::FindProgram(L"sh", named.wstring()), L"");
    // Not executable, or a folder: not a program.
    EXPECT_EQ(oxsdk::FindProgram(L"plain"), L"");
    EXPECT_EQ(oxsdk::FindProgram(L"devices", m_folder.wstring()), L"");
    // PATH last.
    const std::wstring sh = oxsdk::FindProgram(L"sh");
    EXPECT_TRUE(sh.size() > 3 && sh.compare(sh.size() - 3, 3, L"/sh") == 0) << oxsdk::ToUtf8(sh);
    EXPECT_EQ(oxsdk::FindProgram(L"../bin/sh"), L"");
    EXPECT_EQ(oxsdk::FindProgram(L""), L"");
}

TEST_F(ChildProcessTest, TextsInAPipeCommandCannotCloseTheirQuotes)
{
    EXPECT_EQ(oxsdk::EscapeCommandText(L"a\" frames=\"9"), L"a\\\" frames=\\\"9");
    EXPECT_EQ(oxsdk::EscapeCommandText(L"c:\\x\\"), L"c:\\\\x\\\\");
    EXPECT_EQ(oxsdk::EscapeCommandText(L"plain name.tif"), L"plain name.tif");
}

} // namespace
