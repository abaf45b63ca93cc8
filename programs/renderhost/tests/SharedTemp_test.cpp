// A server and a runner configured with one local.TempPath: the server's start and stop
// remove only what the server's own and ended processes made there, so the runner's file
// in temp: and its next Ghostscript read of it live through them, also when the folder's
// ownership marks are another user's; the server's log, at the shipped level, says why.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using servertest::Holds;
using servertest::ReadFile;

constexpr auto kWait = std::chrono::seconds(90);

class SharedTempTest : public servertest::TempRootTest {
protected:
    SharedTempTest() : TempRootTest("shared-temp") {}
    void SetUp() override
    {
        TempRootTest::SetUp();
        m_port = servertest::FreePort();
        const fs::path sys = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys";
        fs::create_directories(m_root / "shared");
        fs::create_directories(m_root / "scripts");
        Write("props/local.properties", "MediaSocketPort=" + std::to_string(m_port) +
                                            "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=1\n"
                                            "ScriptsPath=" +
                                            (m_root / "scripts").string() + "\nSysPath=" + sys.string() +
                                            "\nTempPath=" + (m_root / "shared").string() +
                                            "\nExternalDevicePath=" + VELUMI_TEST_DEVICES + "\n");
        Write("work/doc.ps", "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (runnerownwords) show "
                             "showpage\n");
    }

    // renderhost with the test's properties and the given arguments, in the work folder;
    // its output goes to out.
    pid_t Start(const std::vector<std::string>& arguments, const fs::path& out)
    {
        std::vector<std::string> args{RENDERHOST_PROGRAM};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string data = (m_root / "data").string(), tmp = (m_root / "tmp").string(),
                          work = (m_root / "work").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(work.c_str()) != 0)
                ::_exit(120);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        return pid;
    }

    // The server's log at the shipped level (below the data root's logs, in a folder named
    // after the machine).
    std::string ServerLog() const
    {
        std::string text;
        std::error_code error;
        for (fs::recursive_directory_iterator it(m_root / "data", error), end; !error && it != end; it.increment(error))
            if (it->path().filename() == "Renderhost.log")
                text += ReadFile(it->path());
        return text;
    }

    // A server's whole life over the shared folder: its start, until it answers, and its
    // stop by SIGTERM; its log says that the folder is held by another process.
    void StartAndStopServer(const std::string& label)
    {
        const fs::path out = m_root / ("server-" + label + ".txt");
        const size_t logged = ServerLog().size();
        const pid_t server = Start({"-p", (m_root / "props").string()}, out);
        ASSERT_TRUE(servertest::AcceptsWithin(m_port, kWait)) << ReadFile(out);
        ::kill(server, SIGTERM);
        EXPECT_EQ(servertest::WaitForExit(server, kWait), 0) << ReadFile(out);
        const std::string log = ServerLog().substr(logged);
        EXPECT_TRUE(Holds(log, "Temporary folder " + (m_root / "shared").string() +
                                   " is in use by another process: only what ended processes left was removed"))
            << log;
    }

    bool WaitForLine(const fs::path& out, const std::string& line)
    {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!Holds(ReadFile(out), line) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Holds(ReadFile(out), line);
    }

    void TearDown() override
    {
        if (m_runner > 0) {
            ::kill(m_runner, SIGKILL);
            ::waitpid(m_runner, nullptr, 0);
        }
        TempRootTest::TearDown();
    }

    int m_port = 0;
    pid_t m_runner = -1;
};

TEST_F(SharedTempTest, ServerStartAndStopLeaveALiveRunnersFilesAndItsNextRead)
{
    Write("work/read.dct", "new File('doc.ps').copy('temp:/runner-doc.ps');\n"
                           "print('first=[' + new Gleaner('temp:/runner-doc.ps').getEntireText() + ']\\n');\n"
                           "while (!new File('go').exists())\n"
                           "    System.threadSleep(1);\n"
                           "print('second=[' + new Gleaner('temp:/runner-doc.ps').getEntireText() + ']\\n');\n");
    const fs::path runnerOut = m_root / "runner.txt";
    const pid_t runner = m_runner = Start({"-scriv", "-propdir", (m_root / "props").string(), "read.dct"}, runnerOut);
    ASSERT_TRUE(WaitForLine(runnerOut, "first=[")) << ReadFile(runnerOut);
    ASSERT_TRUE(Holds(ReadFile(runnerOut), "runnerownwords")) << ReadFile(runnerOut);
    ASSERT_TRUE(fs::exists(m_root / "shared/runner-doc.ps"));

    StartAndStopServer("marks-of-this-user");
    EXPECT_TRUE(fs::exists(m_root / "shared/runner-doc.ps"));
    // The ownership marks made by another user: the server cannot see who holds the folder.
    ASSERT_EQ(::chown((m_root / "shared/.owners").c_str(), 65534, 65534), 0) << "the test runs as root";
    StartAndStopServer("marks-of-another-user");
    EXPECT_TRUE(fs::exists(m_root / "shared/runner-doc.ps"));

    Write("work/go", "");
    EXPECT_EQ(servertest::WaitForExit(runner, kWait), 0) << ReadFile(runnerOut);
    m_runner = -1;
    const std::string out = ReadFile(runnerOut);
    const size_t second = out.find("second=[");
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_TRUE(Holds(out.substr(second), "runnerownwords")) << out;
}

} // namespace
