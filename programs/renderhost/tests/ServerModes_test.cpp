// renderhost's server modes with real workers, as an operator and systemd run them: the
// console ready and stopped lines, -S with its notifications, the stop signals (the first
// stops, a second kills). The program runs on a signal thread and a stopper thread beside
// the server's own, so this runs under ThreadSanitizer too.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

using servertest::AcceptsWithin;
using servertest::FreePort;
using servertest::WaitForExit;
std::string ReadAll(const fs::path& path) { return servertest::ReadFile(path); }
bool Contains(const std::string& text, const std::string& part) { return servertest::Holds(text, part); }

class RenderhostServerTest : public servertest::TempRootTest {
protected:
    RenderhostServerTest() : TempRootTest("server-modes") {}
    pid_t Start(const fs::path& properties)
    {
        const std::string data = (m_root / "data").string();
        const std::string tmp = (m_root / "tmp").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::execl(RENDERHOST_PROGRAM, RENDERHOST_PROGRAM, "-p", properties.c_str(), static_cast<char*>(nullptr));
            ::_exit(121);
        }
        return pid;
    }
    static int WaitFor(pid_t pid, std::chrono::seconds wait) { return WaitForExit(pid, wait); }
};

// The ready line's form, with the port and the Workcell count.
std::string ReadyLinePattern(int port, int workers)
{
    return "Renderhost ready on 127.0.0.1:" + std::to_string(port) + ", " + std::to_string(workers) + " workers; log ";
}

bool WorkersOfPortRun(int port)
{
    const std::string command = "pgrep -f 'Workcell.*-P " + std::to_string(port) + "( |$)' > /dev/null";
    return std::system(command.c_str()) == 0;
}

class RenderhostWorkersTest : public RenderhostServerTest {
protected:
    // A server with two Workcells and a scripts folder of the test's own.
    fs::path WorkerProperties(int port)
    {
        Write("scripts/slow.dct", "var until = Date.now() + 120000; while (Date.now() < until) {}\n"
                                  "resp.writeLine('late');\n");
        Write("props/local.properties", "MediaSocketPort=" + std::to_string(port) +
                                            "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=1\n"
                                            "ScriptsPath=" +
                                            (m_root / "scripts").string() + "\nSysPath=" + InstalledSys() + "\n");
        return m_root / "props";
    }
    // The installation's system scripts (<build>/../Sys), which every request includes.
    static std::string InstalledSys()
    {
        return (fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys").string();
    }
    // Until the server's status lists that many connected workers.
    bool WorkersConnectWithin(int port, int workers, std::chrono::seconds wait)
    {
        const fs::path out = m_root / "status.txt";
        const std::string status = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) + " status > '" +
                                   out.string() + "' 2>/dev/null";
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            if (std::system(status.c_str()) == 0 && Contains(ReadAll(out), "workers " + std::to_string(workers) + "\n"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// As an operator stops it: timeout sends the signal and hands on the server's own exit
// code (--preserve-status); the ready line came first and no worker of the port is left.
// --foreground: without it timeout signals the server and then its whole process group,
// and the copy that reaches the server after its handler ran reads as a second signal.
TEST_F(RenderhostWorkersTest, ConsoleServerPrintsReadyAndStopsCleanlyOnEitherSignal)
{
    const int port = FreePort();
    const fs::path props = WorkerProperties(port);
    for (const char* signal : {"TERM", "INT"}) {
        const std::string command = std::string("timeout --foreground --preserve-status -s ") + signal + " 15 " +
                                    RENDERHOST_PROGRAM + " -p '" + props.string() + "'";
        const fs::path out = m_root / "console.txt";
        const std::string data = (m_root / "data").string();
        const std::string shell = "XDG_DATA_HOME='" + data + "' TMPDIR='" + (m_root / "tmp").string() + "' " + command +
                                  " > '" + out.string() + "' 2>&1";
        const int status = std::system(shell.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal << " " << status << "\n" << ReadAll(out);
        const std::string printed = ReadAll(out);
        const size_t ready = printed.find(ReadyLinePattern(port, 2));
        EXPECT_NE(ready, std::string::npos) << printed;
        EXPECT_TRUE(Contains(printed, "/Logs/")) << printed;
        EXPECT_NE(printed.find("Renderhost stopped\n", ready), std::string::npos) << printed;
        EXPECT_FALSE(WorkersOfPortRun(port)) << signal;
    }
}

// -S as systemd runs it: READY=1 only once Ping answers, STOPPING=1 at SIGTERM, exit 0;
// the datagrams are caught by socat, the journal lines on standard error carry "<N>".
TEST_F(RenderhostWorkersTest, ServiceNotifiesReadyAfterItAnswersAndStoppingAtTerm)
{
    const int port = FreePort();
    const fs::path props = WorkerProperties(port);
    const fs::path socket = m_root / "notify";
    const fs::path notes = m_root / "notes.txt";
    const pid_t socat = ::fork();
    if (socat == 0) {
        const std::string listen = "UNIX-RECVFROM:" + socket.string() + ",fork";
        const std::string sink = "OPEN:" + notes.string() + ",creat,append";
        ::execlp("socat", "socat", "-u", listen.c_str(), sink.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    for (int i = 0; i < 200 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(socket)) << "socat did not listen";

    const fs::path err = m_root / "service-err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        ::execl(RENDERHOST_PROGRAM, RENDERHOST_PROGRAM, "-S", "-p", props.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
        ready = Contains(ReadAll(notes), "READY=1");
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(ready) << ReadAll(err);
    const std::string ping = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) + " ping > /dev/null";
    EXPECT_EQ(std::system(ping.c_str()), 0) << "the server answers as soon as it said it is ready";
    EXPECT_FALSE(Contains(ReadAll(notes), "STOPPING=1"));

    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), 0) << ReadAll(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string sent = ReadAll(notes);
    EXPECT_LT(sent.find("READY=1"), sent.find("STOPPING=1")) << sent;
    EXPECT_TRUE(Contains(sent, "STATUS=" + ReadyLinePattern(port, 2))) << sent;
    const std::string lines = ReadAll(err);
    EXPECT_TRUE(Contains(lines, "<5>" + ReadyLinePattern(port, 2))) << lines;
    EXPECT_TRUE(Contains(lines, "<5>Renderhost stopped\n")) << lines;
    EXPECT_FALSE(WorkersOfPortRun(port));
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
}

// The first signal waits for the running request; a second one kills the workers'
// groups and ends the program at once with 128 + the signal.
TEST_F(RenderhostWorkersTest, SecondSignalDuringTheStopKillsTheWorkersAtOnce)
{
    const int port = FreePort();
    const pid_t pid = Start(WorkerProperties(port));
    ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(60)));
    ASSERT_TRUE(WorkersConnectWithin(port, 2, std::chrono::seconds(60)));
    const std::string request = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) +
                                " '/rhost/slow.dct?nc=1' > '" + (m_root / "client.txt").string() + "' 2>&1 &";
    ASSERT_EQ(std::system(request.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the request reaches a worker
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0)
        << "the stop waits for the running request\n"
        << ReadAll(m_root / "client.txt") << ReadAll(m_root / "data/velumi/Logs/vm/Renderhost.log");
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(20)), 128 + SIGINT);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(WorkersOfPortRun(port));
}

// A request answered by a worker runs the colour device's command: the answer is the
// picture converted to CMYK, carrying the destination profile.
TEST_F(RenderhostWorkersTest, ColourCorrectionRequestIsAnsweredByAWorker)
{
    const int port = FreePort();
    const fs::path props = WorkerProperties(port);
    std::ofstream(props / "local.properties", std::ios::app) << "ExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
    Write("scripts/cmyk.dct",
          "var m = new Media(); m.load(name: req.getParameter('src'));\n"
          "m.colorCorrect(SourceProfile: 'sRGB.icc', DestProfile: 'ghostscript/default_cmyk.icc');\n"
          "resp.setMedia(m); resp.setSaveParameters(type: 'jpeg', Quality: 100, embedICCProfile: true);\n");
    const fs::path media = m_root / "data/velumi/Media";
    fs::create_directories(media);
    const std::string make =
        "convert -size 64x48 gradient:'#2060c0-#f0c040' -depth 8 '" + (media / "in.png").string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const pid_t pid = Start(props);
    ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(60)));
    ASSERT_TRUE(WorkersConnectWithin(port, 2, std::chrono::seconds(60)));
    const fs::path answer = m_root / "answer.txt";
    const std::string request = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) +
                                " '/rhost/cmyk.dct?src=in.png&nc=1' > '" + answer.string() + "' 2>&1";
    EXPECT_EQ(std::system(request.c_str()), 0) << ReadAll(answer);
    std::string result = ReadAll(answer);
    result = result.substr(0, result.find('\n'));
    const fs::path facts = m_root / "facts.txt";
    const std::string identify = "identify -format '%[colorspace] %wx%h' '" + result + "' > '" + facts.string() +
                                 "' 2>&1 && convert '" + result + "' '" + (m_root / "embedded.icc").string() +
                                 "' && cmp '" + (m_root / "embedded.icc").string() +
                                 "' /usr/share/color/icc/ghostscript/default_cmyk.icc >> '" + facts.string() + "' 2>&1";
    EXPECT_EQ(std::system(identify.c_str()), 0) << ReadAll(facts);
    EXPECT_EQ(ReadAll(facts), "CMYK 64x48");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(WorkersOfPortRun(port));
}

// rhclient -o with a request whose answer is a path: the client fetches the result's bytes
// through GetFile, which the shipped properties allow for the results mount only. A path
// outside it, or one leading out of it through a link, is refused and writes nothing.
TEST_F(RenderhostWorkersTest, ClientWritesTheResultFetchedThroughGetFile)
{
    const fs::path shipped = fs::path(InstalledSys()).parent_path() / "Properties";
    const int port = FreePort();
    fs::copy(shipped, m_root / "copy", fs::copy_options::recursive);
    std::ofstream(m_root / "copy/local.properties", std::ios::app)
        << "MediaSocketPort=" << port << "\nExecutionThreadPriorities=1\nScriptsPath=" << (m_root / "scripts").string()
        << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
    Write("scripts/small.dct", "var m = new Media(); m.load(name: req.getParameter('src'));\n"
                               "m.scale(Xs: 40, Ys: 30);\n"
                               "resp.setMedia(m); resp.setSaveParameters(type: 'jpeg', Quality: 90);\n");
    Write("scripts/silent.dct", "var nothing = 1;\n");
    Write("secret.txt", "secret");
    const fs::path media = m_root / "data/velumi/Media";
    fs::create_directories(media);
    ASSERT_EQ(
        std::system(("convert -size 64x48 gradient:'#2060c0-#f0c040' '" + (media / "in.png").string() + "'").c_str()),
        0);
    const pid_t pid = Start(m_root / "copy");
    ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(60)));
    ASSERT_TRUE(WorkersConnectWithin(port, 2, std::chrono::seconds(60)));
    const std::string client = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port);
    const auto run = [&](const std::string& arguments, const fs::path& output) {
        const std::string command = client + " -o '" + output.string() + "' " + arguments + " > '" +
                                    (m_root / "client.txt").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    for (const char* url : {"'/rhost/small.dct?src=in.png'", "'/rhost/small.dct?src=in.png&nc=1'"}) {
        const fs::path jpeg = m_root / "out.jpg";
        fs::remove(jpeg);
        EXPECT_EQ(run(url, jpeg), 0) << url << ReadAll(m_root / "client.txt");
        const std::string check = "/usr/bin/python3 -c \"from PIL import Image; i = Image.open('" + jpeg.string() +
                                  "'); i.load(); assert (i.format, i.size) == ('JPEG', (40, 30)), (i.format, i.size)\"";
        EXPECT_EQ(std::system(check.c_str()), 0) << url;
    }
    // The answer named the result's native path: it is served by that path too, and a
    // link in the results folder that leads out of it is not followed.
    std::string answered = ReadAll(m_root / "client.txt");
    answered = answered.substr(0, answered.find('\n'));
    ASSERT_EQ(answered.front(), '/') << answered;
    fs::create_symlink(m_root / "secret.txt", fs::path(answered).parent_path() / "link.txt");
    struct Refused {
        std::string arguments;
        const char* says;
    };
    const Refused refused[] = {
        {"'/rhost/silent.dct'", "nothing was written to"},
        {"get '" + (m_root / "secret.txt").string() + "'", "Illegal path"},
        {"get '" + fs::path(answered).parent_path().string() + "/../../secret.txt'", "Illegal path"},
        {"get '" + (fs::path(answered).parent_path() / "link.txt").string() + "'", "Illegal path"},
        {"get results:/link.txt", ""},
        {"get /etc/passwd", "Illegal path"},
        {"get temp:/x", "not a legal lookup path"},
    };
    for (const Refused& r : refused) {
        const fs::path output = m_root / "refused.bin";
        EXPECT_EQ(run(r.arguments, output), 1) << r.arguments << ReadAll(m_root / "client.txt");
        EXPECT_TRUE(Contains(ReadAll(m_root / "client.txt"), r.says)) << r.arguments << ReadAll(m_root / "client.txt");
        EXPECT_FALSE(fs::exists(output)) << r.arguments;
    }
    EXPECT_EQ(run("get '" + answered + "'", m_root / "again.jpg"), 0) << ReadAll(m_root / "client.txt");
    EXPECT_EQ(ReadAll(m_root / "again.jpg"), ReadAll(answered));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(30)), 0);
}

// A user's copy of the shipped properties folder in another place, only the port (and the
// worker count) changed: its {install} folders still lead to the installation, so the
// shipped example request is served. The same copy without its system scripts does not
// report ready: it ends with 70 and names the mount and the folder it looked in.
TEST_F(RenderhostWorkersTest, CopiedShippedPropertiesServeAndMissingSystemScriptsStopTheStart)
{
    const fs::path shipped = fs::path(InstalledSys()).parent_path() / "Properties";
    const int port = FreePort();
    fs::copy(shipped, m_root / "copy", fs::copy_options::recursive);
    // The port and the worker count changed; the devices folder is this build's (a sanitizer
    // build keeps its own), since the example answers JPEG.
    std::ofstream(m_root / "copy/local.properties", std::ios::app)
        << "MediaSocketPort=" << port << "\nExecutionThreadPriorities=1\nExternalDevicePath=" << VELUMI_TEST_DEVICES
        << "\n";
    const fs::path media = m_root / "data/velumi/Media";
    fs::create_directories(media);
    ASSERT_EQ(std::system(("convert -size 64x48 xc:'#2060c0' -depth 8 '" + (media / "in.ppm").string() + "'").c_str()),
              0);
    const pid_t pid = Start(m_root / "copy");
    ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(60)));
    ASSERT_TRUE(WorkersConnectWithin(port, 2, std::chrono::seconds(60)));
    const fs::path answer = m_root / "answer.txt";
    const std::string request = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) +
                                " '/rhost/examples/thumb.dct?src=in.ppm&w=32&nc=1' > '" + answer.string() + "' 2>&1";
    EXPECT_EQ(std::system(request.c_str()), 0) << ReadAll(answer);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(30)), 0);

    fs::copy(m_root / "copy", m_root / "nosys", fs::copy_options::recursive);
    std::ofstream(m_root / "nosys/local.properties", std::ios::app) << "SysPath=gone\n";
    const fs::path out = m_root / "nosys.txt";
    const std::string start = "XDG_DATA_HOME='" + (m_root / "data").string() + "' timeout 60 " + RENDERHOST_PROGRAM +
                              " -p '" + (m_root / "nosys").string() + "' > '" + out.string() + "' 2>&1";
    const int status = std::system(start.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 70) << status << ReadAll(out);
    EXPECT_TRUE(Contains(ReadAll(out), "System script sys:/executeScript.dct not found: mount sys: is the folder " +
                                           (m_root / "nosys/gone").string()))
        << ReadAll(out);
    EXPECT_FALSE(Contains(ReadAll(out), "ready")) << ReadAll(out);
}

} // namespace
