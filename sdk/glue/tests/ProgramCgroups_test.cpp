// How a host's unified cgroup comes to hand the memory and pids controllers down to its
// programs' cgroups: the decision on folders that imitate a cgroup's files (what the host
// moves into its leaf, what it asks the kernel for), and the parts the unified hierarchy
// of this machine runs for real (the move into the leaf, nothing moved where nothing is
// offered).
#include "sdk/glue/ProgramCgroups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Text(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A folder laid out as the kernel lays out a cgroup: its controller and process files,
// its type where it is no hierarchy's root.
void MakeFakeCgroup(const fs::path& folder, const std::string& controllers, const std::string& handed,
                    const std::string& processes, bool root, bool delegated = true)
{
    fs::create_directories(folder);
    // As the service manager marks a cgroup it delegates (the tests run as root).
    if (delegated)
        EXPECT_EQ(::setxattr(folder.c_str(), "trusted.delegate", "1", 1, 0), 0) << std::strerror(errno);
    Put(folder / "cgroup.controllers", controllers);
    Put(folder / "cgroup.subtree_control", handed);
    Put(folder / "cgroup.procs", processes);
    if (!root)
        Put(folder / "cgroup.type", "domain\n");
}

class ProgramCgroupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/velumi-cgroups-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_fake = folder;
    }
    void TearDown() override
    {
        for (const pid_t sleeper : m_sleepers) {
            ::kill(sleeper, SIGKILL);
            ::waitpid(sleeper, nullptr, 0);
        }
        // Deepest first: a cgroup goes only once its children have.
        for (auto made = m_real.rbegin(); made != m_real.rend(); ++made)
            ::rmdir(made->c_str());
        fs::remove_all(m_fake);
    }

    // A sleeping process in the real cgroup of the folder; its id.
    pid_t SleeperIn(const std::string& folder)
    {
        const pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_sleepers.push_back(sleeper);
        std::ofstream(folder + "/cgroup.procs") << sleeper << std::flush;
        return sleeper;
    }

    // A real cgroup below this process's own unified one, removed after the test.
    std::string RealCgroup(const std::string& name)
    {
        const std::string own = oxsdk::OwnCgroupFolder();
        EXPECT_FALSE(own.empty()) << "no unified cgroup this process may make cgroups in";
        const std::string folder = own + "/" + name + "-" + std::to_string(::getpid());
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder << ": " << std::strerror(errno);
        m_real.push_back(folder);
        m_real.push_back(folder + "/" + oxsdk::kHostLeafCgroup);
        return folder;
    }

    fs::path m_fake;
    std::vector<pid_t> m_sleepers;
    std::vector<std::string> m_real;
};

// The unified hierarchy's path of a process ("0::<path>").
std::string UnifiedPathOf(pid_t pid)
{
    std::istringstream lines(Text("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return {};
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream words(text);
    return {std::istream_iterator<std::string>(words), {}};
}

// What the host does with its cgroup, as the kernel shows it: the leaf gets what it held
// where controllers are to be handed down and the cgroup holds processes (not at the root);
// the request names what is offered and not handed down yet; nothing is touched where
// nothing is offered.
TEST_F(ProgramCgroupsTest, TheHostMovesIntoItsLeafWhereItsCgroupHoldsProcessesAndIsOfferedControllers)
{
    const struct {
        const char* what;
        std::string controllers, handed, processes;
        bool root;
        std::vector<std::string> handedNow;
        std::string leafGets, request;
        bool delegated = true;
    } cases[] = {
        {"offered both, holding processes",
         "cpu io memory pids\n",
         "",
         "4242\n4343\n",
         false,
         {"memory", "pids"},
         "4242\n4343\n",
         "+memory +pids"},
        {"offered memory alone", "cpu memory\n", "", "4242\n", false, {"memory"}, "4242\n", "+memory"},
        {"one handed down, the other offered",
         "memory pids\n",
         "pids\n",
         "4242\n",
         false,
         {"memory", "pids"},
         "4242\n",
         "+memory"},
        {"holding no process", "memory pids\n", "", "", false, {"memory", "pids"}, "", "+memory +pids"},
        {"the hierarchy's root, which may hold processes",
         "memory pids\n",
         "",
         "1\n4242\n",
         true,
         {"memory", "pids"},
         "",
         "+memory +pids"},
        {"both handed down already",
         "memory pids\n",
         "memory pids\n",
         "4242\n",
         false,
         {"memory", "pids"},
         "",
         "memory pids\n"},
        {"offered neither (a hybrid host)", "cpu io\n", "", "4242\n", false, {}, "", ""},
        {"offered nothing", "", "", "4242\n", false, {}, "", ""},
        // Root may write a login session's cgroup too: without the mark its processes stay.
        {"offered both, holding processes, not delegated", "memory pids\n", "", "4242\n", false, {}, "", "", false},
    };
    int number = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const fs::path folder = m_fake / std::to_string(++number);
        MakeFakeCgroup(folder, each.controllers, each.handed, each.processes, each.root, each.delegated);
        // The leaf as the kernel makes it, its process list empty.
        fs::create_directories(folder / oxsdk::kHostLeafCgroup);
        Put(folder / oxsdk::kHostLeafCgroup / "cgroup.procs", "");
        EXPECT_EQ(oxsdk::HandDownControllers(folder.string(), {"memory", "pids"}), each.handedNow);
        EXPECT_EQ(Text(folder / oxsdk::kHostLeafCgroup / "cgroup.procs"), each.leafGets);
        EXPECT_EQ(Text(folder / "cgroup.subtree_control"), each.request);
    }
}

// Once the host's cgroup hands the controllers down, a program's cgroup beside the leaf
// holds the memory budget (no swap, the whole cgroup ended at once) and the process bound.
TEST_F(ProgramCgroupsTest, AProgramsCgroupGetsItsBoundsOnceTheHostsCgroupHandsThemDown)
{
    const fs::path folder = m_fake / "service";
    MakeFakeCgroup(folder, "cpu memory pids\n", "", "4242\n", false);
    fs::create_directories(folder / oxsdk::kHostLeafCgroup);
    Put(folder / oxsdk::kHostLeafCgroup / "cgroup.procs", "");
    ASSERT_EQ(oxsdk::HandDownControllers(folder.string(), {"memory", "pids"}),
              (std::vector<std::string>{"memory", "pids"}));
    // As the kernel then shows it, and the files it gives a cgroup made below.
    Put(folder / "cgroup.subtree_control", "memory pids\n");
    const std::string name = oxsdk::NextProgramCgroupName();
    const fs::path program = folder / name;
    fs::create_directories(program);
    for (const char* file : {"cgroup.procs", "memory.max", "memory.swap.max", "memory.oom.group", "pids.max"})
        Put(program / file, "");
    {
        oxsdk::ProgramBounds bounds;
        bounds.Make(program.string(), name, 512LL << 20, 1024);
        EXPECT_TRUE(bounds.HoldsMemory());
        EXPECT_TRUE(bounds.HoldsProcesses());
        EXPECT_EQ(bounds.JoinFile(0), -1); // no version 1 cgroup to join
        EXPECT_EQ(bounds.JoinFile(1), -1);
    }
    EXPECT_EQ(Text(program / "memory.max"), std::to_string(512LL << 20));
    EXPECT_EQ(Text(program / "memory.swap.max"), "0");
    EXPECT_EQ(Text(program / "memory.oom.group"), "1");
    EXPECT_EQ(Text(program / "pids.max"), "1024");
}

// On this machine's unified hierarchy: the host's processes move into the leaf, a process
// there makes its programs' cgroups beside the leaf, and the start hands down what the
// cgroup is offered, moving nothing where it is offered nothing (as on a hybrid host,
// whose unified hierarchy offers no memory or pids controller).
TEST_F(ProgramCgroupsTest, TheHostsProcessesMoveIntoTheLeafOnTheUnifiedHierarchy)
{
    const std::string moved = RealCgroup("velumi-leaftest");
    const pid_t first = SleeperIn(moved), second = SleeperIn(moved);
    const std::string relative = UnifiedPathOf(first);
    ASSERT_NE(relative.find("velumi-leaftest"), std::string::npos) << relative;

    const std::string leaf = oxsdk::MoveIntoLeafCgroup(moved);
    EXPECT_EQ(leaf, moved + "/" + oxsdk::kHostLeafCgroup);
    EXPECT_EQ(Text(moved + "/cgroup.procs"), "");
    std::vector<std::string> held = Words(Text(leaf + "/cgroup.procs"));
    std::sort(held.begin(), held.end());
    std::vector<std::string> expected = {std::to_string(first), std::to_string(second)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(held, expected);
    EXPECT_EQ(UnifiedPathOf(first), relative + "/" + oxsdk::kHostLeafCgroup);
    // A process in the leaf makes its programs' cgroups in the folder above it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t inLeaf = ::fork();
    if (inLeaf == 0) {
        ::close(report[0]);
        std::ofstream(leaf + "/cgroup.procs") << ::getpid() << std::flush;
        const std::string folder = oxsdk::OwnCgroupFolder();
        [[maybe_unused]] const ssize_t wrote = ::write(report[1], folder.data(), folder.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string reported;
    char block[512];
    for (ssize_t got; (got = ::read(report[0], block, sizeof block)) > 0;)
        reported.append(block, static_cast<size_t>(got));
    ::close(report[0]);
    ::waitpid(inLeaf, nullptr, 0);
    EXPECT_EQ(reported, moved);

    // The start's decision for a cgroup holding a process, as this hierarchy offers it.
    const std::string started = RealCgroup("velumi-starttest");
    const pid_t host = SleeperIn(started);
    std::vector<std::string> offered;
    for (const std::string& controller : Words(Text(started + "/cgroup.controllers")))
        if (controller == "memory" || controller == "pids")
            offered.push_back(controller);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(oxsdk::HandDownControllers(started, {"memory", "pids"}), offered);
    if (offered.empty()) {
        EXPECT_FALSE(fs::exists(started + "/" + oxsdk::kHostLeafCgroup));
        EXPECT_EQ(Words(Text(started + "/cgroup.procs")), std::vector<std::string>{std::to_string(host)});
    } else {
        // What only a host whose unified hierarchy offers the controllers shows.
        EXPECT_EQ(Words(Text(started + "/" + oxsdk::kHostLeafCgroup + "/cgroup.procs")),
                  std::vector<std::string>{std::to_string(host)});
        const std::string program = started + "/" + oxsdk::NextProgramCgroupName();
        ASSERT_EQ(::mkdir(program.c_str(), 0700), 0);
        m_real.push_back(program);
        oxsdk::ProgramBounds bounds;
        bounds.Make(program, program.substr(program.rfind('/') + 1), 512LL << 20, 1024);
        EXPECT_EQ(Text(program + "/memory.max"), std::to_string(512LL << 20) + "\n");
        EXPECT_EQ(Text(program + "/pids.max"), "1024\n");
    }
}

} // namespace
