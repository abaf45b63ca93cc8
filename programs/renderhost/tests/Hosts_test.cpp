// Two renderhost hosts behind HAProxy in TCP mode, as the README's several-hosts section
// sets them up: each with its own properties folder, port, temporary folder and logs,
// sharing only the results folder. Skipped where haproxy is not installed.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

std::string ReadAll(const fs::path& path) { return servertest::ReadFile(path); }

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using servertest::FreePort;

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A child process with its output in a file; killed (SIGKILL) if still running at the end.
struct Child {
    pid_t pid = -1;
    fs::path output;

    void Start(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env)
    {
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (std::string& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
    }
    // Its exit code (128 + the signal that ended it), -1 when it did not end within the
    // wait (then it is killed).
    int Wait(seconds wait)
    {
        const int code = pid > 0 ? servertest::WaitForExit(pid, wait) : -1;
        pid = -1;
        return code;
    }
    void Kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Child() { Kill(); }
};

class HostsBehindHaproxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(kHaproxy, X_OK) != 0)
            GTEST_SKIP() << kHaproxy << " is not installed (scripts/setup.sh installs haproxy)";
        char pattern[] = "/tmp/velumi-hosts-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::chmod(pattern, 0755);
        const fs::path sys = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys";
        // Runs print a line to their host's log, then take "ms" milliseconds; the answer is
        // a shared result.
        WriteFile(m_root / "scripts/shared.dct", "print('ran ' + req.getParameter('n') + '\\n');\n"
                                                 "var until = Date.now() + parseInt(req.getParameter('ms') || '0');\n"
                                                 "while (Date.now() < until) {}\n"
                                                 "var m = new Media();\n"
                                                 "m.makeCanvas({Xs: 8, Ys: 8, FillColor: 0x336699});\n"
                                                 "resp.setMedia(m);\n");
        fs::create_directories(m_root / "shared-results");
        for (Host& host : m_hosts) {
            host.port = FreePort();
            host.folder = m_root / ("host-" + std::to_string(host.port));
            // Each host's own output folder, its results the shared storage mounted (here
            // linked) in place.
            fs::create_directories(host.folder / "out");
            fs::create_directory_symlink(m_root / "shared-results", host.folder / "out/MediaResults");
            WriteFile(host.folder / "props/local.properties",
                      "MediaSocketPort=" + std::to_string(host.port) +
                          "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=1\n"
                          "ScriptsPath=" +
                          (m_root / "scripts").string() + "\nSysPath=" + sys.string() + "\nTempPath=" +
                          (host.folder / "temp").string() + "\nOutputPath=" + (host.folder / "out").string() +
                          "\nSharedLogsPath=" + (host.folder / "logs").string() + "\n");
            // A killed host's lock is broken after 5 s instead of 180.
            WriteFile(host.folder / "props/global.properties", "LockTimeoutPeriod=5\n");
        }
    }
    void TearDown() override
    {
        for (Host& host : m_hosts)
            host.process.Kill();
        m_haproxy.Kill();
        std::error_code ignored;
        if (!m_root.empty())
            fs::remove_all(m_root, ignored);
    }

    struct Host {
        int port = 0;
        fs::path folder;
        Child process;
        // The log below its own logs folder (a subfolder named after the machine).
        std::string Log() const
        {
            std::string text;
            std::error_code error;
            for (fs::recursive_directory_iterator it(folder / "logs", error), end; !error && it != end;
                 it.increment(error)) {
                if (it->path().filename() == "Renderhost.log")
                    text += ReadAll(it->path());
            }
            return text;
        }
    };

    void StartHost(Host& host)
    {
        host.process.output = host.folder / "console.txt";
        host.process.Start({RENDERHOST_PROGRAM, "-p", (host.folder / "props").string()},
                           {{"XDG_DATA_HOME", (host.folder / "data").string()}});
    }

    // Ready once its ready line is out and its two workers are connected.
    bool HostReady(const Host& host, seconds wait)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        const fs::path status = host.folder / "status.txt";
        const std::string ask = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(host.port) + " status > '" +
                                status.string() + "' 2>/dev/null";
        while (std::chrono::steady_clock::now() < until) {
            if (ReadAll(host.process.output).find("Renderhost ready") != std::string::npos &&
                std::system(ask.c_str()) == 0 && ReadAll(status).find("workers 2\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void StartHaproxy()
    {
        m_balancerPort = FreePort();
        // The README's example, with short health checks so the test sees a host go down.
        std::string config = "global\n"
                             "    log stdout format raw local0\n"
                             "defaults\n"
                             "    mode tcp\n"
                             "    log global\n"
                             "    option tcplog\n"
                             "    timeout connect 2s\n"
                             "    timeout client 200s\n"
                             "    timeout server 200s\n"
                             "    timeout tunnel 1h\n"
                             "    retries 2\n"
                             "    option redispatch\n"
                             "frontend velumi\n"
                             "    bind 127.0.0.1:" +
                             std::to_string(m_balancerPort) +
                             "\n"
                             "    default_backend renderhosts\n"
                             "backend renderhosts\n"
                             "    balance roundrobin\n";
        const char* names[] = {"a", "b"};
        for (int i = 0; i < 2; ++i)
            config += std::string("    server ") + names[i] + " 127.0.0.1:" + std::to_string(m_hosts[i].port) +
                      " check inter 500ms fall 2 rise 1\n";
        WriteFile(m_root / "haproxy.cfg", config);
        m_haproxy.output = m_root / "haproxy.txt";
        m_haproxy.Start({kHaproxy, "-db", "-f", (m_root / "haproxy.cfg").string()}, {});
    }

    // Sends the request through the balancer: the result path, empty after an error.
    std::string Request(const std::string& url)
    {
        const fs::path out = m_root / ("answer-" + std::to_string(++m_requests) + ".txt");
        const std::string command = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(m_balancerPort) + " '" +
                                    url + "' > '" + out.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        std::string text = ReadAll(out);
        if (status != 0)
            return std::string();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string BothLogs() const { return m_hosts[0].Log() + m_hosts[1].Log(); }

    fs::path m_root;
    Host m_hosts[2];
    Child m_haproxy;
    int m_balancerPort = 0;
    std::atomic<int> m_requests{0};
};

TEST_F(HostsBehindHaproxyTest, SharedResultsServeBothHostsAndTheSurvivorTakesOver)
{
    for (Host& host : m_hosts)
        StartHost(host);
    for (Host& host : m_hosts)
        ASSERT_TRUE(HostReady(host, seconds(90))) << ReadAll(host.process.output);
    StartHaproxy();
    // The balancer accepts once it has read its configuration.
    std::this_thread::sleep_for(seconds(1));

    // The same URL twice at once: round robin hands the two connections to the two hosts;
    // the second waits on the first's lock in the shared folder and answers from its result.
    const std::string same = "/rhost/shared.dct?n=same&ms=2000";
    std::string second;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        second = Request(same);
    });
    const std::string first = Request(same);
    other.join();
    ASSERT_FALSE(first.empty()) << ReadAll(m_root / "answer-1.txt") << ReadAll(m_root / "haproxy.txt");
    ASSERT_FALSE(second.empty()) << ReadAll(m_root / "answer-2.txt");
    EXPECT_EQ(fs::canonical(second), fs::canonical(first)) << "one result in the shared folder";
    EXPECT_EQ(fs::canonical(first).parent_path().parent_path().parent_path(), fs::canonical(m_root / "shared-results"));
    EXPECT_EQ(Count(BothLogs(), "PR: ran same"), 1u) << BothLogs();
    const std::string balanced = ReadAll(m_root / "haproxy.txt");
    EXPECT_NE(balanced.find("renderhosts/a"), std::string::npos) << balanced;
    EXPECT_NE(balanced.find("renderhosts/b"), std::string::npos) << balanced;

    // A host killed mid-run: its client loses the answer; the next requests reach the
    // other host, and the killed run's URL is served once its lock has timed out.
    std::string lost = "unset";
    std::thread slow([&] { lost = Request("/rhost/shared.dct?n=killed&ms=20000"); });
    Host* running = nullptr;
    for (int i = 0; i < 100 && !running; ++i) {
        for (Host& host : m_hosts) {
            if (host.Log().find("PR: ran killed") != std::string::npos)
                running = &host;
        }
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(running, nullptr) << BothLogs();
    ::kill(running->process.pid, SIGKILL);
    running->process.Wait(seconds(10));
    slow.join();
    EXPECT_EQ(lost, "") << "the killed host's client gets no result";
    // Its workers notice that their server is gone and end.
    const std::string workers = "pgrep -f 'Workcell.*-P " + std::to_string(running->port) + "( |$)' > /dev/null";
    bool workersLeft = true;
    for (int i = 0; i < 300 && workersLeft; ++i) {
        workersLeft = std::system(workers.c_str()) == 0;
        if (workersLeft)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(workersLeft) << "the killed host's workers still run";
    Host& survivor = running == &m_hosts[0] ? m_hosts[1] : m_hosts[0];
    for (int i = 0; i < 4; ++i) {
        const std::string n = "after" + std::to_string(i);
        EXPECT_FALSE(Request("/rhost/shared.dct?n=" + n).empty()) << n << "\n" << ReadAll(m_root / "haproxy.txt");
        EXPECT_NE(survivor.Log().find("PR: ran " + n), std::string::npos) << n;
    }
    EXPECT_FALSE(Request("/rhost/shared.dct?n=killed&ms=0").empty()) << "after the 5 s lock timeout";
    EXPECT_EQ(Count(survivor.Log(), "PR: ran killed"), 1u) << survivor.Log();

    ::kill(survivor.process.pid, SIGTERM);
    EXPECT_EQ(survivor.process.Wait(seconds(60)), 0) << ReadAll(survivor.process.output);
    ::kill(m_haproxy.pid, SIGTERM);
    m_haproxy.Wait(seconds(10));
}

} // namespace
