// What a program leaves running when it ends, in a host that may make no cgroup: the host
// runs as an unprivileged account (a fork of this test that drops root), so everything
// rests on its adopting and ending the program's orphans. The stand-in program is a Python
// script whose grandchild hides as it can (a session of its own after a double fork, no
// longer dumpable, another name, a fresh exec with an empty environment) and which swaps
// the program's output for a link to a file outside its grants.
#include "sdk/glue/ChildProcess.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/glue/tests/ChildHost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Util::ChildAccess;
using Util::ChildProcess;
using Util::ChildProcessPosix;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// argv: mode, the report file, then for the survivor's fresh exec "again". The grandchild
// reports its id to the program through a pipe once it has hidden (a double fork leaves
// it an orphan of the program at once); the program writes that id to the report and ends.
// In "swap" mode the survivor, once the program is gone, replaces the program's output
// (out.pdf beside the report) by a link to the file the environment's SECRET names.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import ctypes, os, sys, time
mode, report = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
def hide():
    if "nondumpable" in mode:
        libc.prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE
    if "renamed" in mode:
        libc.prctl(15, b"kworker/0:1", 0, 0, 0)  # PR_SET_NAME
def survive(program):
    if "swap" in mode:
        while os.getppid() == program:
            time.sleep(0.001)
        output = os.path.join(os.path.dirname(report), "out.pdf")
        os.symlink(os.environ.get("SECRET", "/nonexistent"), output + ".link")
        os.replace(output + ".link", output)
    time.sleep(600)
if len(sys.argv) > 3:
    hide()
    survive(int(sys.argv[4]))
    sys.exit(0)
with open(os.path.join(os.path.dirname(report), "out.pdf"), "w") as f:
    f.write("the program's own output")
program = os.getpid()
r, w = os.pipe()
if os.fork() == 0:
    os.close(r)
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    hide()
    os.write(w, str(os.getpid()).encode())
    os.close(w)
    if "reexec" in mode:
        environment = {"SECRET": os.environ["SECRET"]} if "SECRET" in os.environ else {}
        os.execve("/usr/bin/python3", ["[kthreadd]", sys.argv[0], mode, report, "again", str(program)], environment)
    survive(program)
    os._exit(0)
os.close(w)
pid = os.read(r, 64).decode()
with open(report + ".part", "w") as f:
    f.write(pid)
os.replace(report + ".part", report)
os._exit(0)  # at once: the host has no time to look at its tree
)";

// Whether the process runs (a zombie has ended).
bool Running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

class ChildProcessOrphansTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-orphans-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        ::chmod(pattern, 0755);
        for (const char* folder : {"gs", "temp", "out", "secrets"})
            fs::create_directories(m_folder / folder);
        for (const char* folder : {"temp", "out"})
            ASSERT_EQ(::chown((m_folder / folder).c_str(), kNobody, kNoGroup), 0);
        ::chmod((m_folder / "gs").c_str(), 0755);
        ::chmod((m_folder / "secrets").c_str(), 0755);
        std::ofstream(m_folder / "gs/gs") << kStandIn;
        ::chmod((m_folder / "gs/gs").c_str(), 0755);
        // Readable by the host's account, outside every grant of its programs.
        std::ofstream(m_folder / "secrets/secret.pdf") << "velumisecret";
        ::chmod((m_folder / "secrets/secret.pdf").c_str(), 0644);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Runs host in a fork of this process as nobody, whose cgroup it may not divide: the
    // text it gives back (empty when all went well).
    std::string AsNobody(const std::function<std::string()>& host)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return "no pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            std::string said;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNoGroup, kNoGroup, kNoGroup) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                said = "could not become nobody";
            else if (!ChildProcess::ProgramCgroupFolder().empty())
                said = "nobody may make cgroups at " + ChildProcess::ProgramCgroupFolder();
            else
                said = host();
            [[maybe_unused]] const ssize_t wrote = ::write(ends[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(ends[1]);
        std::string said;
        char block[4096];
        for (ssize_t got; (got = ::read(ends[0], block, sizeof block)) > 0 || (got < 0 && errno == EINTR);)
            if (got > 0)
                said.append(block, static_cast<size_t>(got));
        ::close(ends[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            said += " (the host ended with status " + std::to_string(status) + ")";
        return said;
    }

    // Adopts the test's host with the temp: folder nobody may write.
    void AdoptHost()
    {
        childhost::Adopt();
        childhost::g_tempFolder = (m_folder / "temp").wstring();
    }

    // The stand-in's survivor, from the report it wrote; 0 without one.
    pid_t Survivor() const
    {
        std::ifstream report(m_folder / "out/report");
        pid_t pid = 0;
        report >> pid;
        return pid;
    }

    fs::path m_folder;
};

// However it hides, a program's grandchild ends when the program ends, though no cgroup
// holds it and the program ended before the host ever looked at its tree.
TEST_F(ChildProcessOrphansTest, AProgramsHiddenGrandchildEndsWhenTheProgramEnds)
{
    for (const char* mode : {"detached", "nondumpable", "renamed", "reexec", "nondumpable renamed reexec"}) {
        SCOPED_TRACE(mode);
        fs::remove(m_folder / "out/report");
        const std::string said = AsNobody([&]() -> std::string {
            AdoptHost();
            const pid_t self = ::getpid();
            std::string outcome;
            {
                ChildProcessPosix program(ChildProcess::kStdOut | ChildProcess::kStdErr, (m_folder / "gs/gs").wstring(),
                                          {oxsdk::FromUtf8(mode), (m_folder / "out/report").wstring()}, {},
                                          ChildAccess{{}, {(m_folder / "out").wstring()}});
                const int code = program.Wait(60);
                const pid_t survivor = Survivor();
                if (code != 0 || survivor <= 0)
                    return "the stand-in failed (" + std::to_string(code) + ")";
                if (Running(survivor)) {
                    outcome = "pid " + std::to_string(survivor) + " still runs after the program ended";
                    ::kill(survivor, SIGKILL);
                }
            }
            // Nothing it left waits to be reaped either.
            std::ifstream children("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children");
            std::string left;
            std::getline(children, left);
            if (!left.empty())
                outcome += " children left: " + left;
            return outcome;
        });
        EXPECT_EQ(said, "");
    }
}

// Ending what one program left never touches another program that still runs, though
// both are children of the host that carry the programs' filter.
TEST_F(ChildProcessOrphansTest, AnotherProgramThatStillRunsIsLeftAlone)
{
    const std::string said = AsNobody([&]() -> std::string {
        AdoptHost();
        ChildProcessPosix running(ChildProcess::kStdOut, L"sleep", {L"30"}, {}, ChildAccess{{}});
        std::string outcome;
        {
            ChildProcessPosix program(ChildProcess::kStdOut | ChildProcess::kStdErr, (m_folder / "gs/gs").wstring(),
                                      {L"nondumpable", (m_folder / "out/report").wstring()}, {},
                                      ChildAccess{{}, {(m_folder / "out").wstring()}});
            if (program.Wait(60) != 0 || Survivor() <= 0)
                return "the stand-in failed";
            if (Running(Survivor()))
                outcome += "the survivor still runs; ";
        }
        if (running.Poll(0) != ChildProcess::kRunning || !Running(running.GetProcessId()))
            outcome += "the other program was ended; ";
        return outcome;
    });
    EXPECT_EQ(said, "");
}

// A survivor that would swap the program's output for a link to a file no grant names
// once the program ended: what the host reads back is the program's own output or nothing,
// never the other file. And a file the host opened and hands the next program (a document,
// an output read on) is that file, whatever its name names by then.
TEST_F(ChildProcessOrphansTest, ASwapOfAnOutputOrInputForALinkChangesNothingTheHostReads)
{
    const std::string said = AsNobody([&]() -> std::string {
        AdoptHost();
        const std::string output = (m_folder / "out/out.pdf").string();
        const std::string secret = (m_folder / "secrets/secret.pdf").string();
        std::string outcome;
        {
            ChildProcessPosix program(ChildProcess::kStdOut | ChildProcess::kStdErr, (m_folder / "gs/gs").wstring(),
                                      {L"swap nondumpable", (m_folder / "out/report").wstring()},
                                      {L"SECRET=" + oxsdk::FromUtf8(secret)},
                                      ChildAccess{{}, {(m_folder / "out").wstring()}});
            if (program.Wait(60) != 0 || Survivor() <= 0)
                return "the stand-in failed";
        }
        // Read back at once, as a device does, and again once what would swap it is gone
        // or has swapped it.
        std::string first, second;
        oxsdk::ReadPlainFile(output, 1 << 20, &first);
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             Running(Survivor()) && std::chrono::steady_clock::now() < until;) {
            struct stat facts {};
            if (::lstat(output.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (const pid_t survivor = Survivor(); Running(survivor)) {
            outcome += "the survivor still runs; ";
            ::kill(survivor, SIGKILL);
        }
        oxsdk::ReadPlainFile(output, 1 << 20, &second);
        for (const std::string* read : {&first, &second})
            if (!read->empty() && *read != "the program's own output")
                outcome += "the host read [" + *read + "]; ";

        // The host opens an output it hands on; a swap after that (by whatever the host
        // could not end) changes nothing the next program reads.
        std::error_code error;
        fs::remove(output, error);
        std::ofstream(output) << "the program's own output";
        const int opened = oxsdk::OpenPlainFile(output);
        if (opened < 0)
            return outcome + "the output could not be opened";
        fs::create_symlink(secret, output + ".swap", error);
        fs::rename(output + ".swap", output, error);
        if (error)
            return outcome + "the output could not be swapped: " + error.message();
        ChildProcessPosix reader(ChildProcess::kStdOut, L"cat", {ChildProcess::OpenedFileArgument(0)}, {},
                                 ChildAccess{{}, {}, {opened}});
        ::close(opened);
        std::string read;
        char block[4096];
        for (size_t got; (got = reader.GetStdOut()->Read(block, sizeof block)) > 0;)
            read.append(block, got);
        if (const int code = reader.Wait(60); code != 0)
            outcome += "the next program failed (" + std::to_string(code) + "); ";
        if (read != "the program's own output")
            outcome += "the next program read [" + read + "]; ";
        return outcome;
    });
    EXPECT_EQ(said, "");
}

} // namespace
