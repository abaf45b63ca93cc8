// One SIGTERM or SIGINT stops the command-line runner in the middle of its work: a sleep of
// the script, an office conversion (a stand-in office program that never finishes, with
// the shipped retries) and a Ghostscript render (a PostScript loop without end). The run
// ends soon, by that signal, prints nothing of what follows the work, starts no program
// again and leaves nothing in its temp:. At any end the run removes the names there that
// carry its id, and only those: what the script wrote stays.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far below what the work would take (a 600 s sleep, programs that never end) and far
// above a stop's own time on a loaded machine with the sanitizers.
constexpr auto kStopBound = std::chrono::seconds(15);

std::string ReadText(const fs::path& path) { return servertest::ReadFile(path); }

// The command lines of the runner's own children.
std::vector<std::string> ChildCommandLines(pid_t runner)
{
    std::vector<std::string> lines;
    const std::string tasks = "/proc/" + std::to_string(runner) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return lines;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; children >> child;) {
            std::string line = ReadText("/proc/" + std::to_string(child) + "/cmdline");
            for (char& c : line)
                c = c == '\0' ? ' ' : c;
            lines.push_back(line);
        }
    }
    ::closedir(dir);
    return lines;
}

// The command lines of every process that names text in its own.
std::vector<std::string> ProcessesNaming(const std::string& text)
{
    std::vector<std::string> found;
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string line = ReadText(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : line)
            c = c == '\0' ? ' ' : c;
        if (servertest::Holds(line, text))
            found.push_back(line);
    }
    if (dir)
        ::closedir(dir);
    return found;
}

class RunnerStopsTest : public servertest::TempRootTest {
protected:
    RunnerStopsTest() : TempRootTest("runnerstops") {}
    void SetUp() override
    {
        TempRootTest::SetUp();
        // The shipped properties, the office program a stand-in that never finishes.
        const fs::path shipped = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        fs::create_directories(m_root / "props");
        for (const char* name : {"local.properties", "global.properties"})
            fs::copy_file(shipped / name, m_root / "props" / name);
        const fs::path standIn = Write("stub/program/soffice", "#!/bin/sh\nsleep 600\n");
        fs::permissions(standIn, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        std::ofstream(m_root / "props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES
            << "\nOfficeServer.InstallPath=" << (m_root / "stub/program").string() << "\n";
        Write("work/report.rtf", "{\\rtf1\\ansi hello}\n");
        Write("work/slow.ps", "%!PS\n/n 0 def\n{ /n n 1 add def } loop\nshowpage\n");
    }

    pid_t Start(const fs::path& script)
    {
        const std::string props = (m_root / "props").string(), work = (m_root / "work").string();
        const std::string out = (m_root / "run.out").string();
        const std::string home = "HOME=" + (m_root / "data").string(),
                          data = "XDG_DATA_HOME=" + (m_root / "data").string(),
                          tmp = "TMPDIR=" + (m_root / "tmp").string(), path = "PATH=/usr/bin:/bin";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(work.c_str()) != 0)
                ::_exit(120);
            const char* argv[] = {RENDERHOST_PROGRAM, "-scriv",       "-propdir", props.c_str(), "-wd",
                                  work.c_str(),       script.c_str(), nullptr};
            const char* env[] = {home.c_str(), data.c_str(), tmp.c_str(), path.c_str(), nullptr};
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env));
            ::_exit(121);
        }
        return pid;
    }

    // What the run left in its temp: (and temp:mem), but what every run shares there: the
    // office lock and counter and Ghostscript's version.
    std::string TempNames() const
    {
        std::string names;
        const fs::path temp = m_root / "tmp" / ("velumi-" + std::to_string(::geteuid()));
        for (const fs::path& dir : {temp, temp / "mem"}) {
            std::error_code error;
            for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (name != "oolock.fil" && name != "OFFICOUNT.TXT" && name != "ghostscript-version" && name != "mem" &&
                    name != ".owners")
                    names += name + " ";
            }
        }
        return names;
    }
};

TEST_F(RunnerStopsTest, OneStopSignalEndsSleepOfficeAndGhostscriptWorkAtOnce)
{
    struct Work {
        const char* name;
        const char* source;
        const char* busyChild; // in the command line of the runner's child while it works
    };
    const Work works[] = {
        {"sleep", "print('working\\n');\nSystem.threadSleep(600);\n", nullptr},
        {"office", "print('working\\n');\nvar m = new Media();\nm.load({name: 'report.rtf'});\n",
         "stub/program/soffice"},
        {"ghostscript", "print('working\\n');\nvar m = new Media();\nm.load({name: 'slow.ps'});\n", "-sDEVICE"},
    };
    for (const Work& work : works) {
        const fs::path script = Write(std::string("work/") + work.name + ".dct",
                                      std::string(work.source) + "print('after the work\\n');\n");
        for (int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(work.name) + " " + strsignal(signal));
            const pid_t runner = Start(script);
            ASSERT_GT(runner, 0);
            // The signal lands in the middle of the work.
            bool busy = false;
            for (int i = 0; i < 1200 && !busy; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!servertest::Holds(ReadText(m_root / "run.out"), "working"))
                    continue;
                if (!work.busyChild) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    busy = true;
                }
                for (const std::string& line : work.busyChild ? ChildCommandLines(runner) : std::vector<std::string>{})
                    busy = busy || servertest::Holds(line, work.busyChild);
            }
            EXPECT_TRUE(busy) << ReadText(m_root / "run.out");
            const auto stopped = Clock::now();
            ::kill(runner, signal);
            int status = 0;
            bool ended = false;
            while (!ended && Clock::now() - stopped < kStopBound + std::chrono::seconds(30)) {
                ended = ::waitpid(runner, &status, WNOHANG) == runner;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - stopped).count();
            if (!ended) {
                ::kill(runner, SIGKILL);
                ::waitpid(runner, &status, 0);
            }
            const std::string out = ReadText(m_root / "run.out");
            std::printf("%s %s: ended %.2f s after the signal\n", work.name, strsignal(signal), seconds);
            EXPECT_TRUE(ended) << out;
            EXPECT_LT(seconds, std::chrono::duration<double>(kStopBound).count()) << out;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << "\n" << out;
            EXPECT_FALSE(servertest::Holds(out, "after the work")) << out;
            EXPECT_FALSE(servertest::Holds(out, "retrying")) << "a program the stop ended is not run again\n" << out;
            EXPECT_EQ(TempNames(), "") << out;
            for (const std::string& left : ProcessesNaming(m_root.string()))
                ADD_FAILURE() << "still running: " << left;
        }
    }
}

// The runner's temp: is this user's folder, which every run shares: at its end, normal or
// by a signal, the run removes what carries its id (here a work file a device cut off
// would leave, planted while the run waits), never another running process's names nor
// what the script wrote.
TEST_F(RunnerStopsTest, AtEitherEndTheRunRemovesItsOwnNamesAndKeepsTheScriptsFiles)
{
    struct stat space {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &space), 0);
    const std::string ns = std::to_string(space.st_ino);
    const fs::path temp = m_root / "tmp" / ("velumi-" + std::to_string(::geteuid()));
    // A name of a process that still runs: this test's.
    const std::string others = "T1_1_" + std::to_string(::getpid()) + "_" + ns + "_abcdefgh.pdf";
    const fs::path script = Write("work/keep.dct", "new File('temp:/kept').mkdir();\n"
                                                   "new File('temp:/kept/notes.txt').write('mine');\n"
                                                   "print('working\\n');\n"
                                                   "while (!new File('go').exists())\n"
                                                   "    System.threadSleep(1);\n");
    for (const int signal : {0, SIGTERM}) {
        SCOPED_TRACE(signal == 0 ? "normal end" : strsignal(signal));
        fs::remove(m_root / "work/go");
        fs::remove(m_root / "run.out"); // the last run's "working" is no sign of this one
        const pid_t runner = Start(script);
        ASSERT_GT(runner, 0);
        for (int i = 0; i < 2400 && !servertest::Holds(ReadText(m_root / "run.out"), "working"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(servertest::Holds(ReadText(m_root / "run.out"), "working")) << ReadText(m_root / "run.out");
        const std::string own = "T1_1_" + std::to_string(runner) + "_" + ns + "_abcdefgh.pdf";
        for (const std::string& name : {own, others})
            Write(fs::relative(temp / name, m_root).string(), "%PDF-1.4\n");
        if (signal == 0)
            Write("work/go", "");
        else
            ::kill(runner, signal);
        const int status = servertest::WaitForExit(runner, std::chrono::seconds(120));
        const std::string out = ReadText(m_root / "run.out");
        EXPECT_EQ(status, signal == 0 ? 0 : 128 + signal) << out;
        EXPECT_EQ(ReadText(temp / "kept/notes.txt"), "mine") << out;
        std::istringstream left(TempNames());
        const std::set<std::string> names{std::istream_iterator<std::string>(left), {}};
        EXPECT_EQ(names, (std::set<std::string>{others, "kept"})) << out;
        fs::remove_all(temp / "kept");
        fs::remove(temp / others);
    }
}

} // namespace
