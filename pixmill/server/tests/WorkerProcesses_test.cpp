// The server's worker processes as a user meets them: the real renderhost on a free
// loopback port with real Workcell workers. A worker killed or stopped mid-request, a
// script that allocates without end and a server killed outright each leave every client
// answered and no stray process; a peer without a launch token gets nothing.
#include "pixmill/server/tests/harness/ServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sched.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using servertest::Connection;
using servertest::Reply;
using servertest::ServerProcess;

// A request that runs until it is killed, and one that answers at once.
constexpr const char* kSlowScript = "System.threadSleep(3600); resp.writeLine('slept');";
constexpr const char* kQuickScript = "resp.writeLine('quick');";

class WorkerProcessesTest : public ::testing::Test {
protected:
    void Start(ServerProcess& server)
    {
        server.WriteScript("slow.dct", kSlowScript);
        server.WriteScript("quick.dct", kQuickScript);
        ASSERT_TRUE(server.Start()) << server.LogText();
    }
};

// Sends the request on its own thread; the answer arrives in reply.
std::thread SendLater(const ServerProcess& server, const std::string& url, Reply& reply)
{
    return std::thread([&server, url, &reply] { reply = server.Send(url); });
}

pid_t OnlyWorker(const ServerProcess& server)
{
    EXPECT_TRUE(server.WaitForServingWorkers(1, 20s));
    const std::vector<pid_t> workers = server.WaitForWorkers(1, 20s);
    return workers.size() == 1 ? workers[0] : -1;
}

TEST_F(WorkerProcessesTest, KilledWorkerAnswersItsClientAndIsReplacedWithinFiveSeconds)
{
    ServerProcess server;
    Start(server);
    const pid_t worker = OnlyWorker(server);
    ASSERT_GT(worker, 0);
    Reply reply;
    std::thread client = SendLater(server, "/rhost/slow.dct?nc=1", reply);
    std::this_thread::sleep_for(1500ms); // the request reaches the worker
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    client.join();
    EXPECT_EQ(reply.Get("ResponseError"), "Child process terminated prematurely") << reply.name;

    const auto killed = std::chrono::steady_clock::now();
    const Reply next = server.Send("/rhost/quick.dct?nc=1", 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    EXPECT_NE(next.Get("ResponseData").find("quick"), std::string::npos) << next.Get("ResponseError");
    const std::vector<pid_t> workers = server.Workers();
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(workers[0], worker);
}

// The worker is accepted (so its token arrived), yet nothing of the process shows the
// token: not its environment, which /proc lets any process of the user read, and not the
// pipe it came on.
TEST_F(WorkerProcessesTest, LaunchTokenIsNeitherInTheWorkersEnvironmentNorLeftOpen)
{
    ServerProcess server;
    Start(server);
    const pid_t worker = OnlyWorker(server);
    ASSERT_GT(worker, 0);
    const Reply reply = server.Send("/rhost/quick.dct?nc=1");
    EXPECT_NE(reply.Get("ResponseData").find("quick"), std::string::npos) << reply.Get("ResponseError");

    std::ifstream environ("/proc/" + std::to_string(worker) + "/environ");
    const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(variables.empty());
    EXPECT_EQ(variables.find("VELUMI_WORKER_TOKEN="), std::string::npos);
    char target[256] = {};
    const std::string fd3 = "/proc/" + std::to_string(worker) + "/fd/3";
    const ssize_t length = readlink(fd3.c_str(), target, sizeof target - 1);
    EXPECT_TRUE(length < 0 || std::string(target).rfind("pipe:", 0) != 0) << "descriptor 3 is still " << target;
}

// Each stalled peer costs only its own connection: three hundred that sent half a message
// at once leave the next client answered long before their 30 s read time-out.
TEST_F(WorkerProcessesTest, HalfMessageFloodDelaysNoOne)
{
    ServerProcess server;
    Start(server);
    ASSERT_TRUE(server.WaitForServingWorkers(1, 20s));
    const std::string half = "OMSG3.0 Ping 1.0\nfoo:ba";
    std::vector<int> stalled;
    for (int i = 0; i < 300; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Connection ping(server.Port());
        ping.Send("Ping", {});
        EXPECT_EQ(ping.Receive(20s).name, "reply") << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "round " << round;
    }
    for (int fd : stalled)
        close(fd);
}

// A stop lets a running request finish and answers it, also past the ten seconds the
// server's own threads get to end; a second stop signal kills the worker at once, yet its
// client is still told why before the server exits.
TEST_F(WorkerProcessesTest, StopWaitsForRunningRequestsAndASecondSignalStillAnswers)
{
    {
        ServerProcess server;
        server.WriteScript("long.dct", "System.threadSleep(13); resp.writeLine('finished');");
        Start(server);
        ASSERT_GT(OnlyWorker(server), 0);
        Reply reply;
        std::thread client = SendLater(server, "/rhost/long.dct?nc=1", reply);
        std::this_thread::sleep_for(1500ms); // the request reaches the worker
        EXPECT_EQ(server.Stop(60s), 0) << server.LogText();
        client.join();
        EXPECT_NE(reply.Get("ResponseData").find("finished"), std::string::npos) << reply.Get("ResponseError");
    }
    ServerProcess server;
    Start(server);
    ASSERT_GT(OnlyWorker(server), 0);
    Reply reply;
    std::thread client = SendLater(server, "/rhost/slow.dct?nc=1", reply);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
    std::this_thread::sleep_for(1000ms);
    const int status = server.Stop(30s); // the second SIGTERM
    client.join();
    EXPECT_EQ(reply.Get("ResponseError"), "Request cancelled: the server is stopping.") << reply.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
}

TEST_F(WorkerProcessesTest, StoppedWorkerIsKilledAfterTheLimitAndItsClientToldWhy)
{
    ServerProcess server(servertest::Settings{{"global.MaximumExecutionTime", "2"}});
    Start(server);
    const pid_t worker = OnlyWorker(server);
    ASSERT_GT(worker, 0);
    Reply reply;
    std::thread client = SendLater(server, "/rhost/slow.dct?nc=1", reply);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    client.join();
    const std::string error = reply.Get("ResponseError");
    EXPECT_EQ(error.rfind("Process timed out after ", 0), 0u) << error;
    EXPECT_NE(error.find(" seconds."), std::string::npos) << error;
    EXPECT_TRUE(servertest::WaitGone(worker, 5s));
    EXPECT_NE(server.Send("/rhost/quick.dct?nc=1").Get("ResponseData").find("quick"), std::string::npos);
}

TEST_F(WorkerProcessesTest, ScriptLoopEndsWithTheEngineTimeOutAndTheWorkerLivesOn)
{
    ServerProcess server(servertest::Settings{{"global.MaximumExecutionTime", "2"}});
    server.WriteScript("loop.dct", "for (;;) {}");
    Start(server);
    const pid_t worker = OnlyWorker(server);
    const Reply reply = server.Send("/rhost/loop.dct?nc=1");
    EXPECT_NE(reply.Get("ResponseError").find("timeout"), std::string::npos) << reply.Get("ResponseError");
    EXPECT_NE(server.Send("/rhost/quick.dct?nc=1").Get("ResponseData").find("quick"), std::string::npos);
    EXPECT_EQ(server.Workers(), std::vector<pid_t>{worker});
}

// The script lowers its own limit: the worker reports it on its status connection, and
// the monitor then kills a worker that stops at that limit, not at the configured one.
TEST_F(WorkerProcessesTest, ScriptTimerReportMovesTheMonitorsLimit)
{
    ServerProcess server(servertest::Settings{{"global.MaximumExecutionTime", "600"}});
    server.WriteScript("short.dct", "System.pushScriptTimeout(2); System.threadSleep(3600);");
    Start(server);
    const pid_t worker = OnlyWorker(server);
    Reply reply;
    std::thread client = SendLater(server, "/rhost/short.dct?nc=1", reply);
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    client.join();
    const std::string error = reply.Get("ResponseError");
    EXPECT_EQ(error.rfind("Process timed out after ", 0), 0u) << error;
    EXPECT_TRUE(servertest::WaitGone(worker, 5s));
}

// A job status text set by the running script shows in the worker's status record.
TEST_F(WorkerProcessesTest, JobStatusShowsInTheWorkersStatusRecord)
{
    ServerProcess server;
    server.WriteScript("status.dct", "batch.setJobStatus('halfway there', true); System.threadSleep(3600);");
    Start(server);
    OnlyWorker(server);
    Reply reply;
    std::thread client = SendLater(server, "/rhost/status.dct?nc=1", reply);
    std::string status;
    for (int i = 0; i < 100 && status.find("halfway there") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        Connection connection(server.Port());
        connection.Send("GetRhostStatus", {{"RhostStatusFlags", "8"}});
        status = connection.Receive(5s).Get("ThreadStatus");
    }
    EXPECT_NE(status.find("halfway there"), std::string::npos);
    for (pid_t worker : server.Workers())
        kill(worker, SIGKILL);
    client.join();
}

TEST_F(WorkerProcessesTest, RunawayMemoryIsKilledAtTheCeilingAndTheServerGoesOn)
{
    ServerProcess server(servertest::Settings{{"local.MaxChildProcessWorkingSetSize", "300000"}});
    // 10 MB more text each turn (made whole, so its bytes exist), all kept: the monitor's
    // pass (every second) finds it.
    server.WriteScript("grow.dct",
                       "var keep = [];\n"
                       "for (;;) { var s = 'x'.repeat(10000000 + keep.length); s.indexOf('y'); keep.push(s); }");
    Start(server);
    const pid_t worker = OnlyWorker(server);
    const Reply reply = server.Send("/rhost/grow.dct?nc=1");
    const std::string error = reply.Get("ResponseError");
    EXPECT_EQ(error.rfind("Killed process because working set size of ", 0), 0u) << error;
    EXPECT_NE(error.find("K exceeded the maximum of 300000K."), std::string::npos) << error;
    EXPECT_TRUE(servertest::WaitGone(worker, 5s));
    EXPECT_NE(server.Send("/rhost/quick.dct?nc=1", 30s).Get("ResponseData").find("quick"), std::string::npos);
}

// 3000 one-pixel frames at random places on a 1000 x 1000 screen (with a 2-colour table
// each in the second file), loaded by one of 8 workers at the shipped limits: the worker's
// share of the raster memory cannot hold the frames, and the reader says so before it
// decodes them, as the runner does with the same file.
TEST_F(WorkerProcessesTest, AnimationBeyondAWorkersRasterShareIsRefusedBeforeItsFrames)
{
    ServerProcess server(servertest::Settings{{"local.ExecutionThreadPriorities", "1,1,1,1,1,1,1,1"}});
    server.WriteScript("frames.dct", "var m = new Media(); m.load({name: req.getParameter('f')});\n"
                                     "resp.writeLine('loaded ' + m.getFrameCount());");
    for (const char* kind : {"scattered", "local"}) {
        const std::string made = "/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Gif/tests/scattered_gif.py " +
                                 (server.Root() / "media" / (std::string(kind) + ".gif")).string() + " " + kind;
        ASSERT_EQ(std::system(made.c_str()), 0) << made;
    }
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s)) << server.LogText(); // its share is an eighth all the same
    const bool fits = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) / 2 / 8 > 3002000000u;
    for (const char* kind : {"scattered", "local"}) {
        SCOPED_TRACE(kind);
        const Reply reply = server.Send(std::string("/rhost/frames.dct?nc=1&f=") + kind + ".gif");
        if (fits) {
            EXPECT_NE(reply.Get("ResponseData").find("loaded 3000"), std::string::npos) << reply.Get("ResponseError");
            continue;
        }
        const std::string error = reply.Get("ResponseError");
        EXPECT_NE(error.find("Raster memory limit reached (local.MaxRasterMemory): the file's 3000 frames of "
                             "1000x1000 need 3002 MB"),
                  std::string::npos)
            << error;
    }
}

// Each request leaves its mark and waits up to 20 s for the other's: both meet only when
// the two workers run them at the same time, not one after the other.
TEST_F(WorkerProcessesTest, TwoWorkersRunTwoDistinctRequestsAtOnce)
{
    ServerProcess server(servertest::Settings{{"local.ExecutionThreadPriorities", "+3,3"}});
    server.WriteScript("meet.dct", "var me = new File('write:/' + req.getParameter('me') + '.mark'); me.write('1'); "
                                   "me.close(); var other = new File('write:/' + req.getParameter('other') + '.mark'); "
                                   "for (var i = 0; i < 20 && !other.exists(); ++i) System.threadSleep(1); "
                                   "resp.writeLine(other.exists() ? 'met' : 'alone');");
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(server.WaitForServingWorkers(2, 20s)) << server.LogText();
    Reply first;
    Reply second;
    std::thread a = SendLater(server, "/rhost/meet.dct?me=a&other=b&nc=1", first);
    std::thread b = SendLater(server, "/rhost/meet.dct?me=b&other=a&nc=1", second);
    a.join();
    b.join();
    for (const Reply* reply : {&first, &second})
        EXPECT_NE(reply->Get("ResponseData").find("met"), std::string::npos) << reply->Get("ResponseError");
}

// A request reports what it finds of the ones before it on the same worker, then spoils
// what it can: globals, built-in and library prototypes and objects (one frozen), a
// promise reaction, a file written and left open. Each spoil may be refused; the rest go on.
constexpr const char* kSpoilingScript = R"(
var seen = [typeof leftBehind, typeof declaredBehind, typeof functionBehind, typeof afterRun,
    Object.prototype.spoiled, String.prototype.spoiled, Object.isFrozen(Array.prototype),
    [1, 2].join("+"), JSON.stringify([1]), typeof Math.max, typeof Promise.prototype.then,
    typeof Media.prototype.scale, Media.prototype.spoiled, typeof new Media().spoiled,
    File.prototype.spoiled, System.spoiled, typeof System.getCacheFileName, typeof Crypto];
var n = parseInt(req.getParameter("n"), 10);
var earlier = n > 0 ? new File("write:/left-" + (n - 1) + ".txt").getSize() : 4;
var found = seen.toString() + " earlier:" + earlier; // before Array.prototype is spoiled
var spoils = [
    function () { leftBehind = 1; },
    function () { (0, eval)("var declaredBehind = 1; function functionBehind() {}"); },
    function () { Promise.resolve().then(function () { afterRun = 1; }); },
    function () { Object.prototype.spoiled = "yes"; },
    function () { String.prototype.spoiled = "yes"; },
    function () { JSON.stringify = function () { return "spoiled"; }; },
    function () { Math.max = null; },
    function () { Media.prototype.scale = "spoiled"; },
    function () { Media.prototype.spoiled = "yes"; },
    function () { File.prototype.spoiled = "yes"; },
    function () { System.spoiled = "yes"; },
    function () { System.getCacheFileName = null; },
    function () { var f = new File("write:/left-" + n + ".txt"); f.write("1234"); },
    function () { Array.prototype.join = function () { return "spoiled"; }; Object.freeze(Array.prototype); },
    function () { Promise.prototype.then = null; }];
for (var i = 0; i < spoils.length; ++i) {
    try { spoils[i](); } catch (e) {}
}
resp.writeLine(found);
)";

TEST_F(WorkerProcessesTest, ARequestSeesPristineObjectsWhateverAnEarlierRequestSpoiled)
{
    ServerProcess server;
    server.WriteScript("spoils.dct", kSpoilingScript);
    Start(server);
    const pid_t worker = OnlyWorker(server);
    ASSERT_GT(worker, 0);
    const std::string pristine = "undefined,undefined,undefined,undefined,,,false,1+2,[1],function,function,"
                                 "function,,undefined,,,function,function earlier:4";
    for (int n = 0; n < 4; ++n) {
        const Reply reply = server.Send("/rhost/spoils.dct?nc=1&n=" + std::to_string(n));
        EXPECT_EQ(reply.Get("ResponseError"), "") << n;
        EXPECT_EQ(reply.Get("ResponseData").substr(0, pristine.size()), pristine) << n;
    }
    EXPECT_EQ(server.Workers(), std::vector<pid_t>{worker}); // one worker served them all
}

// A request's temporary folder goes with the request: the next request on the worker,
// sent the moment the answer is in, no longer finds what it wrote there, and the folder of
// a request whose worker was killed mid-run goes as well.
TEST_F(WorkerProcessesTest, ARequestsTemporaryFilesAreGoneForTheNextRequestAndAfterAKilledWorker)
{
    ServerProcess server;
    server.WriteScript("keeps.dct", "var dir = req.getJobTempDir(); new File(dir).mkdir();\n"
                                    "var f = new File(dir + '/made.txt'); f.write('x'); f.close();\n"
                                    "if (req.getParameter('sleep')) System.threadSleep(3600);\n"
                                    "resp.write(dir);");
    server.WriteScript("finds.dct",
                       "resp.write(new File('temp:/JobTemp/' + req.getParameter('job') + '/made.txt').exists());");
    Start(server);
    const pid_t worker = OnlyWorker(server);
    ASSERT_GT(worker, 0);
    for (int n = 0; n < 3; ++n) {
        const Reply kept = server.Send("/rhost/keeps.dct?nc=1");
        const std::string dir = kept.Get("ResponseData");
        ASSERT_EQ(dir.rfind("temp:/JobTemp/", 0), 0u) << dir << kept.Get("ResponseError");
        const std::string job = dir.substr(dir.rfind('/') + 1);
        EXPECT_EQ(server.Send("/rhost/finds.dct?nc=1&job=" + job).Get("ResponseData"), "false") << n;
    }

    const std::filesystem::path jobs = server.Root() / "temp" / "JobTemp";
    const auto entries = [&] {
        std::error_code ignored;
        size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(jobs, ignored);
             !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored))
            ++count;
        return count;
    };
    Reply reply;
    std::thread client = SendLater(server, "/rhost/keeps.dct?nc=1&sleep=1", reply);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (entries() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(entries(), 1u) << "the sleeping request made its folder";
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    client.join();
    EXPECT_EQ(reply.Get("ResponseError"), "Child process terminated prematurely") << reply.name;
    while (entries() != 0 && std::chrono::steady_clock::now() < until + 30s)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(entries(), 0u);
}

// Runs the server of the installation held to one processor, its console on a pipe; once
// it prints its ready line, sends the requests at once; their answers, then stops it.
std::vector<Reply> SendAtReadyOnOneProcessor(const ServerProcess& server, const std::vector<std::string>& urls)
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    int processor = 0;
    while (processor < CPU_SETSIZE - 1 && !CPU_ISSET(processor, &mine))
        ++processor;
    int console[2];
    if (pipe2(console, O_CLOEXEC) != 0)
        return {};
    const std::string props = (server.Root() / "props").string(), cpu = std::to_string(processor);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(console[1], 1);
        dup2(console[1], 2);
        execl("/usr/bin/taskset", "taskset", "-c", cpu.c_str(), RENDERHOST_PROGRAM, "-p", props.c_str(),
              static_cast<char*>(nullptr));
        _exit(121);
    }
    close(console[1]);
    // Read a byte at a time: the requests leave the moment the line is whole.
    std::string printed;
    char c = 0;
    while (printed.find("Renderhost ready") == std::string::npos || printed.back() != '\n') {
        if (read(console[0], &c, 1) != 1)
            break;
        printed += c;
    }
    std::thread drain([fd = console[0]] {
        char block[4096];
        while (read(fd, block, sizeof block) > 0) {}
    });
    std::vector<Reply> replies(urls.size());
    std::vector<std::thread> clients;
    if (printed.find("Renderhost ready") != std::string::npos) {
        for (size_t i = 0; i < urls.size(); ++i)
            clients.emplace_back([&, i] { replies[i] = server.Send(urls[i], 120s); });
    }
    for (std::thread& client : clients)
        client.join();
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "the server did not stop within a minute";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    drain.join();
    close(console[0]);
    return replies;
}

// Eight requests sent the moment the server says it is ready, with its one processor still
// busy starting the worker: each waits for the worker and is answered, start after start.
TEST_F(WorkerProcessesTest, RequestsSentAtReadyWaitForTheFirstWorker)
{
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ServerProcess server;
        server.WriteScript("quick.dct", "resp.writeLine('quick ' + req.getParameter('n'));");
        std::vector<std::string> urls;
        for (int i = 0; i < 8; ++i)
            urls.push_back("/rhost/quick.dct?nc=1&n=" + std::to_string(i));
        const std::vector<Reply> replies = SendAtReadyOnOneProcessor(server, urls);
        ASSERT_EQ(replies.size(), urls.size());
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_NE(replies[i].Get("ResponseData").find("quick " + std::to_string(i)), std::string::npos)
                << replies[i].name << " " << replies[i].Get("ResponseError") << "\n"
                << server.LogText();
    }
}

TEST_F(WorkerProcessesTest, KilledServerLeavesNoWorkcellAfterSixSeconds)
{
    ServerProcess server(servertest::Settings{{"local.ExecutionThreadPriorities", "+3,3,3"}});
    Start(server);
    ASSERT_TRUE(server.WaitForServingWorkers(3, 20s));
    const std::vector<pid_t> workers = server.WaitForWorkers(3, 20s);
    ASSERT_EQ(workers.size(), 3u);
    Reply reply;
    std::thread busy = SendLater(server, "/rhost/slow.dct?nc=1", reply); // one of them mid-script
    std::this_thread::sleep_for(1s);
    server.KillServer();
    busy.join();
    for (pid_t worker : workers)
        EXPECT_TRUE(servertest::WaitGone(worker, 6s)) << worker;
}

TEST_F(WorkerProcessesTest, WorkersCarryTheirPrioritiesOnTheCommandLine)
{
    ServerProcess server(
        servertest::Settings{{"local.ExecutionThreadPriorities", ""}, {"local.MaxExecutionThreads", "2"}});
    Start(server);
    const std::vector<pid_t> workers = server.WaitForWorkers(3, 20s);
    ASSERT_EQ(workers.size(), 3u);
    std::multiset<std::string> priorities;
    for (pid_t worker : workers) {
        std::ifstream in("/proc/" + std::to_string(worker) + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = line.find(std::string("-p\0", 3));
        ASSERT_NE(at, std::string::npos);
        priorities.insert(line.substr(at + 3, line.find('\0', at + 3) - at - 3));
    }
    EXPECT_EQ(priorities, (std::multiset<std::string>{"0", "1", "1"}));
}

// A peer on the port that poses as a worker: without its launch token it gets neither the
// properties nor requests, with a real worker's pid or without.
TEST_F(WorkerProcessesTest, HandshakeWithoutAValidTokenGetsNothing)
{
    ServerProcess server(servertest::Settings{{"global.SlaveWorkerSecret", "shared-slave-secret"}});
    Start(server);
    const pid_t worker = OnlyWorker(server);
    struct Case {
        std::string pid;
        std::string token;
    };
    for (const Case& c : {Case{std::to_string(worker), ""}, Case{std::to_string(worker), "0123"},
                          Case{std::to_string(getpid()), ""}, Case{"0", "shared-slave-secreT"}}) {
        Connection peer(server.Port());
        peer.Send("MediaHandler", {});
        peer.Send("InitExecutor",
                  {{"Properties", "1"}, {"ProcessId", c.pid}, {"Priority", "3"}, {"WorkerToken", c.token}});
        const Reply answer = peer.Receive(5s);
        EXPECT_FALSE(answer.received) << c.pid << " '" << c.token << "' got " << answer.name;
        EXPECT_FALSE(answer.Has("Properties"));
    }
    Connection status(server.Port());
    status.Send("MediaHandlerStatus", {{"WorkerToken", "guess"}});
    status.Send("scripttimer", {{"reset", "1"}, {"exectime", "1"}, {"pid", std::to_string(worker)}});
    EXPECT_FALSE(status.Receive(3s).received);
    // The real worker was not touched: it still serves.
    EXPECT_NE(server.Send("/rhost/quick.dct?nc=1").Get("ResponseData").find("quick"), std::string::npos);
    EXPECT_EQ(server.Workers(), std::vector<pid_t>{worker});
}

// A slave host's worker presents the shared secret and is served like a local one.
TEST_F(WorkerProcessesTest, SlaveWorkerWithTheSharedSecretIsServed)
{
    ServerProcess server(
        {{"global.SlaveWorkerSecret", "shared-slave-secret"}, {"local.ExecutionThreadPriorities", "none"}});
    Start(server);
    Connection slave(server.Port());
    slave.Send("MediaHandler", {});
    slave.Send("InitExecutor",
               {{"Properties", "1"}, {"ProcessId", "4242"}, {"Priority", "3"}, {"WorkerToken", "shared-slave-secret"}});
    const Reply answer = slave.Receive(10s);
    ASSERT_EQ(answer.name, "InitExecutor");
    EXPECT_FALSE(answer.Get("Properties").empty());
    EXPECT_FALSE(answer.Get("ParentProcessId").empty());

    Reply reply;
    std::thread client = SendLater(server, "/rhost/quick.dct?nc=1", reply);
    const Reply request = slave.Receive(20s);
    EXPECT_EQ(request.name, "GetRequest");
    EXPECT_EQ(request.Get("SerializeResp"), "1");
    EXPECT_FALSE(request.Get("Request").empty());
    // The slave answers with an error of its own and no serialised response: the server
    // cannot forward it and counts the slave lost, and the client still hears back.
    slave.Send("reply", {{"ResponseError", "slave says no"}});
    client.join();
    EXPECT_TRUE(reply.received);
    EXPECT_TRUE(reply.Has("ResponseError"));
}

} // namespace

namespace {

// The pids of the Ghostscript processes the worker started.
std::vector<pid_t> GhostscriptOf(pid_t worker)
{
    std::vector<pid_t> found;
    FILE* pipe = popen(("pgrep -x gs -P " + std::to_string(worker)).c_str(), "r");
    for (int pid = 0; pipe && std::fscanf(pipe, "%d", &pid) == 1;)
        found.push_back(pid);
    if (pipe)
        pclose(pipe);
    return found;
}

// A worker killed outright while Ghostscript (its own process group) renders an endless
// document: the server takes the program in and kills it at its next monitor pass.
TEST_F(WorkerProcessesTest, ProgramsOfAKilledWorkerAreGoneAfterOneMonitorInterval)
{
    ServerProcess server(servertest::Settings{{"local.ChildProcessMonitorCheckInterval", "1"}});
    server.WriteScript("endless.ps", "%!PS\n{} loop\n");
    server.WriteScript("render.dct", "var m = new Media(); m.load({name: \"scripts:/endless.ps\"});");
    Start(server);
    const pid_t worker = OnlyWorker(server);
    ASSERT_GT(worker, 0);
    Reply reply;
    std::thread client = SendLater(server, "/rhost/render.dct?nc=1", reply);
    std::vector<pid_t> ghostscript;
    for (int i = 0; i < 100 && ghostscript.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        ghostscript = GhostscriptOf(worker);
    }
    EXPECT_EQ(ghostscript.size(), 1u) << server.LogText();
    EXPECT_EQ(kill(worker, SIGKILL), 0);
    client.join(); // before any return: a joinable thread would end the program
    if (!ghostscript.empty())
        EXPECT_TRUE(servertest::WaitGone(ghostscript[0], 4s));
}

} // namespace
