// The Jobrunner extension as scripts see it through the runner: its messages as a recording
// peer in Python receives them, its failures (a refused connection, a silent peer, a reply
// that is no message), and a real request server with its worker running the job.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using exttest::Holds;
using exttest::Outcome;
using exttest::ReadFile;
using exttest::Tagged;
namespace fs = std::filesystem;

// Turns the peer's log into one entry per message. The newline after the last message adds no
// empty entry, which would otherwise break the comparisons of whole logs.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A loopback port nobody listens on now.
int FreePort()
{
    // The system picks the port: the socket is bound to port 0, getsockname then tells which
    // number was given, and closing the socket leaves that number unused for the caller.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port is not set, so it keeps the 0 of the initialiser, which asks bind for a free one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket address holds the port in network byte order; scripts and property files need the
    // plain number.
    return ntohs(address.sin_port);
}

// Keeps the processes a test starts, the recording peer or a real server, and ends them after the
// test, whether it passed or not.
class JobrunnerScripts : public exttest::ExtensionRun {
protected:
    void SetUp() override
    {
        ExtensionRun::SetUp();
        // setScript opens the file for reading, so it must exist even where only the peer is used.
        // Where a real server runs it, the marker's text shows that the job ran and which value of
        // n reached it.
        Write("work/job.dct",
              "var f = new File('write:/marker.txt'); f.write('ran ' + req.getParameter('n')); f.close();\n");
    }
    void TearDown() override
    {
        // Each child is waited for after its signal, so none is still running or left as a zombie
        // when the base class tears down.
        for (pid_t pid : m_children) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ExtensionRun::TearDown();
    }
    pid_t Spawn(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& environment = {})
    {
        // The pointers refer to the strings in args, which is taken by value so that they are
        // writable and live until execv has used them. execv needs the closing null pointer, and
        // it does not search PATH, so the first argument must be a full path.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        // The child gets its own process group and sets the variables only for itself, so the
        // test's environment stays as it was. If execv fails, _exit ends the child at once; a
        // normal exit would run the test program's exit handlers a second time.
        if (pid == 0) {
            ::setpgid(0, 0);
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        m_children.push_back(pid);
        return pid;
    }
    // The recording peer's port, once it listens.
    int StartPeer(const std::string& mode = "")
    {
        const fs::path portFile = m_root / "peer.port";
        // A port file left by an earlier peer would end the wait below at once and give a port
        // that is no longer served.
        fs::remove(portFile);
        Spawn({"/usr/bin/python3", VELUMI_SOURCE_DIR "/linkobjects/Jobrunner/tests/jobrunner_peer.py",
               portFile.string(), (m_root / "peer.log").string(), mode});
        // Waits up to 10 seconds, 200 rounds of 50 ms, for the file that tells both that the peer
        // listens and on which port.
        for (int i = 0; i < 200 && !fs::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(fs::exists(portFile)) << "the peer did not start";
        return std::atoi(ReadFile(portFile).c_str());
    }
    // Each line is the number of the connection, a space, and the message with its parameters
    // separated by "|".
    std::vector<std::string> PeerLog() { return Lines(ReadFile(m_root / "peer.log")); }

    // Filled by Spawn and emptied of running processes by TearDown; a process started in another
    // way would not be ended.
    std::vector<pid_t> m_children;
};

// The parameters stand in key order because the runner keeps them in a map: a, b, f, q, whatever
// the order of the calls. The second value of a replaced the first, f comes from setFunction, and
// 'x&y z' appears as it was given since nothing is encoded.
constexpr const char* kBatchJob = "BatchJob|BatchBlock=%d|BatchWaitPrevious=%d|BatchHoldSubsequent=%d|BatchIdParam=15|"
                                  "url=/rhost/job.dct?a=1&b=2&f=go&q=x&y z";

// The arguments follow the order of the message, not that of start(waitPrevious, holdSubsequent,
// block): start() is Job(0, 1, 1) and start(true, false, true) is Job(1, 1, 0).
std::string Job(int block, int waitPrevious, int holdSubsequent)
{
    char line[256];
    std::snprintf(line, sizeof line, kBatchJob, block, waitPrevious, holdSubsequent);
    return std::string("1 ") + line;
}

TEST_F(JobrunnerScripts, PeerReceivesTheBatchMessagesInOrderWithTheirParameters)
{
    const int port = StartPeer();
    // The calls before the first start and after the close are there for what they must not do:
    // with no batch or no connection, getStatus gives 0 and close returns, and neither leaves a
    // line in the peer's log.
    const Outcome run =
        RunScript("#link \"Jobrunner\"\nvar j = new Jobrunner(0, 0, '127.0.0.1', " + std::to_string(port) + ");\n" + R"(
print('=> before ' + j.getStatus() + '\n');
j.close(3);
j.setScript('job.dct'); j.setFunction('go'); j.addParam('b', '2'); j.addParam('a', '0'); j.addParam('a', '1');
j.addParam('q', 'x&y z');
print('=> id ' + j.start() + '\n');
print('=> status ' + j.getStatus() + '\n');
print('=> id ' + j.start(false) + '\n');
print('=> id ' + j.start(true, false, true) + '\n');
j.close(3);
print('=> after close ' + j.getStatus() + '\n');
j.close(3);
print('=> other this ' + Jobrunner.prototype.start.call({}) + '\n');
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Tagged(run.out, "=> "), (std::vector<std::string>{"before 0", "id 15", "status 3", "id 15", "id 15",
                                                                "after close 0", "other this undefined"}));
    // All three starts share connection 1, yet each announces it again with OpenPersistentSocket.
    // The single BatchStatus after the first job is getStatus. The three near the end come from
    // close(3), which stops at its third poll because the peer still reports a running job, and
    // then sends ClosePersistentSocket.
    const std::vector<std::string> expected = {"1 OpenPersistentSocket",
                                               "1 StartBatch",
                                               Job(0, 1, 1),
                                               "1 EndBatch|BatchIdParam=15",
                                               "1 BatchStatus|BatchIdParam=15",
                                               "1 OpenPersistentSocket",
                                               "1 StartBatch",
                                               Job(0, 0, 1),
                                               "1 EndBatch|BatchIdParam=15",
                                               "1 OpenPersistentSocket",
                                               "1 StartBatch",
                                               Job(1, 1, 0),
                                               "1 EndBatch|BatchIdParam=15",
                                               "1 BatchStatus|BatchIdParam=15",
                                               "1 BatchStatus|BatchIdParam=15",
                                               "1 BatchStatus|BatchIdParam=15",
                                               "1 ClosePersistentSocket"};
    EXPECT_EQ(PeerLog(), expected);
}

TEST_F(JobrunnerScripts, FailuresAreScriptErrorsAndTheNextStartWorks)
{
    const int silent = StartPeer("silent-first");
    // Cuts the wait for the silent peer from the default 30 seconds to 2. The timeout is read when
    // a connection is opened, so it has to be written before the script runs.
    WriteProperties("MessageReadTimeout=2\n");
    // Eight attempts are made and only 'again' may succeed. 'unknown host' has no script set
    // either, but start connects before it checks for a script, so the host is what it reports.
    // The first two constructor arguments are never read, which is why typed may pass an object
    // and an array there.
    const Outcome run = RunScript("#link \"Jobrunner\"\nvar dead = " + std::to_string(FreePort()) +
                                  ", silent = " + std::to_string(silent) + ";\n" + R"(
function attempt(label, call) {
  try { print('=> ' + label + ' ' + call() + '\n'); } catch (e) { print('!! ' + label + ' ' + e.message + '\n'); }
}
var refused = new Jobrunner(0, 0, '127.0.0.1', dead);
refused.setScript('job.dct');
attempt('refused', function () { return refused.start(); });
var j = new Jobrunner(0, 0, '127.0.0.1', silent);
j.setScript('job.dct');
attempt('silent', function () { return j.start(); });
attempt('missing file', function () { return j.setScript('missing.dct'); });
var k = new Jobrunner(0, 0, '127.0.0.1', silent);
attempt('no script', function () { return k.start(); });
attempt('again', function () { return j.start(); });
j.close();
var odd = new Jobrunner(0, 0, 'no-such-host.invalid', 1);
attempt('unknown host', function () { return odd.start(); });
var typed = new Jobrunner({}, [], {toString: function () { return '127.0.0.1'; }}, 'not a port');
typed.setScript('job.dct');
attempt('port', function () { return typed.start(); });
attempt('nul', function () { return typed.setScript('job.dct\u0000x'); });
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> errors = Tagged(run.out, "!! ");
    ASSERT_EQ(errors.size(), 7u) << run.out;
    EXPECT_TRUE(Holds(errors[0], "refused Unable to connect to 127.0.0.1:")) << errors[0];
    // The timeout also drops the connection, so a late answer cannot be taken for the reply to a
    // later message.
    EXPECT_TRUE(Holds(errors[1], "silent No answer from 127.0.0.1:")) << errors[1];
    EXPECT_TRUE(Holds(errors[2], "missing file Failed to access file missing.dct. Error is ")) << errors[2];
    EXPECT_EQ(errors[3], "no script A script must be specified to create a complete VRL");
    EXPECT_TRUE(Holds(errors[4], "unknown host Unable to find host no-such-host.invalid")) << errors[4];
    // Only the start of the message is checked: the host's toString is used, and the text given as
    // port fails when connecting rather than in the constructor.
    EXPECT_TRUE(Holds(errors[5], "port Unable to ")) << errors[5];
    // The message shows the name only up to the NUL. job.dct exists, so without the check for a
    // NUL setScript would have accepted it.
    EXPECT_TRUE(Holds(errors[6], "nul Failed to access file job.dct")) << errors[6];
    EXPECT_EQ(Tagged(run.out, "=> "), std::vector<std::string>{"again 15"}) << run.out;
    // The silent connection was dropped after its timeout; the start without a script sent
    // no job; the next start of the first object opened a third connection; the finaliser
    // closed the second one.
    const std::vector<std::string> log = PeerLog();
    // The refused object never reached the peer, so numbering starts with the silent connection.
    // j.close() has no argument and therefore polls nothing, which is why no BatchStatus appears.
    // The url holds f=main, the default, since setFunction was not called.
    EXPECT_EQ(log, (std::vector<std::string>{"1 OpenPersistentSocket", "1 StartBatch", "2 OpenPersistentSocket",
                                             "2 StartBatch", "3 OpenPersistentSocket", "3 StartBatch",
                                             "3 BatchJob|BatchBlock=0|BatchWaitPrevious=1|BatchHoldSubsequent=1|"
                                             "BatchIdParam=15|url=/rhost/job.dct?f=main",
                                             "3 EndBatch|BatchIdParam=15", "3 ClosePersistentSocket",
                                             "2 ClosePersistentSocket"}))
        << "the object without a script kept its connection until the run ended";
}

TEST_F(JobrunnerScripts, ReplyThatIsNoMessageIsAScriptError)
{
    const int port = StartPeer("bad-reply");
    const Outcome run = RunScript("#link \"Jobrunner\"\nvar j = new Jobrunner(0, 0, '127.0.0.1', " +
                                  std::to_string(port) + ");\nj.setScript('job.dct');\n" +
                                  "try { j.start(); } catch (e) { print('!! ' + e.message + '\\n'); }\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The text of the connection layer's own exception has to reach the script unchanged.
    EXPECT_EQ(Tagged(run.out, "!! "), std::vector<std::string>{"Illegal Message"}) << run.out;
}

// The installation's system scripts (<build>/../Sys), which every request includes.
std::string InstalledSys()
{
    // Removes the program's name and then two folders: /b/x/y/program gives /b/Sys.
    return (fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys").string();
}

TEST_F(JobrunnerScripts, ServerRunsTheJobAndStatusPollsDownToZero)
{
    const int port = FreePort();
    // The server looks for scripts in the test's work folder, so the bare name job.dct means the
    // same file to the script's setScript and to the worker that runs it.
    Write("server/local.properties", "MediaSocketPort=" + std::to_string(port) +
                                         "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=1\n"
                                         "ScriptsPath=" +
                                         (m_root / "work").string() + "\nMediaPath=" + (m_root / "media").string() +
                                         "\nSysPath=" + InstalledSys() + "\n");
    fs::create_directories(m_root / "media");
    // Data and temporary files of the server are kept below m_root, where the searches for the
    // marker and the logs can find them.
    Spawn({RENDERHOST_PROGRAM, "-p", (m_root / "server").string()},
          {{"XDG_DATA_HOME", (m_root / "serverdata").string()}, {"TMPDIR", (m_root / "tmp").string()}});
    // Without the frozen clock: the script waits between its polls by the clock.
    const fs::path script =
        Write("scripts/server.dct", "#link \"Jobrunner\"\nvar port = " + std::to_string(port) + ";\n" + R"(
var j = new Jobrunner(0, 0, '127.0.0.1', port);
j.setScript('job.dct');
j.addParam('n', '7');
var id = j.start();
print('=> started ' + (id > 0) + '\n');
var status = -1, polls = 0;
var deadline = Date.now() + 60000;
while (status != 0 && Date.now() < deadline) {
  status = j.getStatus(); ++polls;
  var until = Date.now() + 100; while (Date.now() < until) {}
}
print('=> status ' + status + '\n');
j.close(3);
print('=> closed ' + j.getStatus() + '\n');
)");
    // A job pushed before a worker connected would find no queue.
    bool workers = false;
    // Gives the workers at least 60 seconds, 600 pauses of 100 ms, and asks the server through its
    // client program each round.
    for (int i = 0; i < 600 && !workers; ++i) {
        // The newline belongs to the text looked for, so that a count such as 20 would not match.
        workers = Holds(Run({RHCLIENT_PROGRAM, "-P", std::to_string(port), "status"}).out, "workers 2\n");
        if (!workers)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(workers) << "the server's two workers did not connect";
    const Outcome run = Run({RENDERHOST_PROGRAM, "-scriv", "-propdir", (m_root / "props").string(), script.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The id is the server's choice, so only its being positive is checked. The script's loop
    // gives up after 60 seconds, and a job still running then shows up here as a status other than
    // 0.
    EXPECT_EQ(Tagged(run.out, "=> "), (std::vector<std::string>{"started true", "status 0", "closed 0"})) << run.out;
    std::string marker;
    // The job writes through write:, so the file is searched for by name below m_root rather than
    // expected at a fixed path. The status has reached 0 by now, so the job is done with it.
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        if (entry.path().filename() == "marker.txt")
            marker = ReadFile(entry.path());
    // Collected only for the failure message: an error inside the job shows in the server's logs,
    // not in the script's output.
    std::string logs;
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "serverdata"))
        if (entry.path().extension() == ".log")
            logs += ReadFile(entry.path());
    EXPECT_EQ(marker, "ran 7") << run.out << logs;
}

} // namespace
