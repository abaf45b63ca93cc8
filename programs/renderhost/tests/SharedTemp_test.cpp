// A server and a runner configured with one local.TempPath: the server's start and stop
// remove only what the server's own and ended processes made there, so the runner's file
// in temp: and its next Ghostscript read of it live through them, also when the folder's
// ownership marks are another user's; the server's log, at the shipped level, says why.
// Another local user sharing that folder reads nothing the runner makes there, and a "mem"
// folder it made first gets nothing of it.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// What another local user (uid 65534) sharing the folder gets while the runner works:
// the host's files it could open there, and the names that appeared in a "mem" folder
// of its own. It looks at every change (and every few milliseconds) until told the run
// is over, then once more.
class OtherUser {
public:
    OtherUser(const fs::path& shared, bool watchMem)
    {
        int over[2], answer[2];
        if (::pipe2(over, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(over[1]);
            ::close(answer[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(90);
            const std::string found = Watch(shared, watchMem, over[0]);
            const bool sent = ::write(answer[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
            ::_exit(sent ? 0 : 91);
        }
        ::close(over[0]);
        ::close(answer[1]);
        m_over = over[1];
        m_answer = answer[0];
    }
    ~OtherUser()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Tells it the run is over; what it got, one line each ("read <path>", "in mem
    // <name>"), and its exit status.
    std::string Finish(int& status)
    {
        ::close(m_over);
        std::string found;
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_answer, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            found.append(buffer, static_cast<size_t>(got));
        }
        ::close(m_answer);
        status = -1;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return found;
    }

    bool Started() const { return m_pid > 0; }

private:
    // Opens every file of another user below the folder that it can; watches the folders
    // it can read for changes.
    static void Scan(const std::string& folder, int notify, std::set<std::string>& got)
    {
        DIR* listing = ::opendir(folder.c_str());
        if (!listing)
            return;
        ::inotify_add_watch(notify, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.emplace_back(entry->d_name);
        ::closedir(listing);
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                Scan(path, notify, got);
                continue;
            }
            if (info.st_uid == ::getuid())
                continue;
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                got.insert("read " + path);
                ::close(fd);
            }
        }
    }

    static std::string Watch(const fs::path& shared, bool watchMem, int over)
    {
        std::set<std::string> got;
        const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const int mem = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchMem)
            ::inotify_add_watch(mem, (shared / "mem").c_str(), IN_CREATE | IN_MOVED_TO);
        for (bool last = false; !last;) {
            pollfd wait[2] = {{over, POLLIN, 0}, {notify, POLLIN, 0}};
            ::poll(wait, 2, 5);
            last = (wait[0].revents & (POLLIN | POLLHUP)) != 0;
            char events[8192];
            while (::read(notify, events, sizeof events) > 0) {}
            Scan(shared.string(), notify, got);
            for (ssize_t length; (length = ::read(mem, events, sizeof events)) > 0;)
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    got.insert(std::string("in mem ") + (event->len ? event->name : "?"));
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
        }
        std::string lines;
        for (const std::string& line : got)
            lines += line + "\n";
        return lines;
    }

    pid_t m_pid = -1;
    int m_over = -1;
    int m_answer = -1;
};

TEST_F(SharedTempTest, AnotherUserOfTheFolderReadsNothingOfTheRunnersAndItsMemFolderGetsNothing)
{
    const std::string made =
        "convert -size 144x72 xc:'#3060c0' -type TrueColor -depth 8 '" + (m_root / "work/blue.png").string() + "'";
    ASSERT_EQ(std::system(made.c_str()), 0);
    Write("work/mem.dct", "var m = new Media();\n"
                          "m.load({name: 'blue.png'});\n"
                          "for (var i = 0; i < 6; i++) {\n"
                          "    m.save({name: 'mem:/secret.pdf'});\n"
                          "    var p = new Media();\n"
                          "    p.load({name: 'mem:/secret.pdf', Dpi: 72});\n"
                          "    print('loaded ' + p.getWidth() + 'x' + p.getHeight() + '\\n');\n"
                          "}\n");
    const struct {
        const char* what;
        bool memFirst;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"no mem folder there", false, 0, 0},
        {"a mem folder of the other user's, open to all", true, 65534, 01777},
        {"a mem folder of the other user's", true, 65534, 0755},
        {"a mem folder of the runner's user that all may write in", true, ::geteuid(), 0777},
    };
    const fs::path shared = m_root / "shared";
    for (const auto& c : cases) {
        fs::remove_all(shared);
        fs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        if (c.memFirst) {
            fs::create_directories(shared / "mem");
            ASSERT_EQ(::chown((shared / "mem").c_str(), c.owner, c.owner), 0) << "the test runs as root";
            ASSERT_EQ(::chmod((shared / "mem").c_str(), c.mode), 0);
        }
        OtherUser other(shared, c.memFirst);
        ASSERT_TRUE(other.Started());
        const fs::path out = m_root / "mem-run.txt";
        const pid_t runner = m_runner = Start({"-scriv", "-propdir", (m_root / "props").string(), "mem.dct"}, out);
        EXPECT_EQ(servertest::WaitForExit(runner, kWait), 0) << c.what << "\n" << ReadFile(out);
        m_runner = -1;
        int status = -1;
        const std::string got = other.Finish(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": the other user's watch failed";
        EXPECT_EQ(got, "") << c.what;
        const std::string said = ReadFile(out);
        size_t loads = 0;
        for (size_t at = said.find("loaded 144x72"); at != std::string::npos; at = said.find("loaded 144x72", at + 1))
            ++loads;
        EXPECT_EQ(loads, 6u) << c.what << "\n" << said;
        if (c.memFirst) {
            EXPECT_TRUE(fs::is_empty(shared / "mem")) << c.what;
        }
        // The runner's own folder for the loans, where it made one, went with its stop.
        for (const fs::directory_entry& entry : fs::directory_iterator(shared))
            EXPECT_NE(entry.path().filename().string().rfind("mem-", 0), 0u) << c.what << ": " << entry.path();
    }
}

} // namespace
