// What processes leave in temp: is known by the id in its name; only what a process that
// no longer runs left is removed, never a running one's or a name of another form.
#include "pixmill/server/TempLeftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A fresh folder below /tmp, removed with the object.
struct Folder {
    Folder()
    {
        char pattern[] = "/tmp/velumi-leftovers-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        path = pattern;
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

// An id no process has: a child that ended and was reaped.
pid_t EndedId()
{
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    return ended;
}

// Runs the body in a process of a new pid namespace (where this process's id names no
// process); its exit status.
template <typename Body>
int InNewPidNamespace(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(90);
        const pid_t inner = fork(); // the namespace's first process
        if (inner == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 91);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TempLeftovers, NamesAreKnownByTheIdTheyCarry)
{
    const struct {
        const char* name;
        uint32_t owner;
    } cases[] = {
        {"child-4242-a1B2c3", 4242},
        {"lo-profile-4242", 4242},
        {"oo2pdf-4242-a1B2c3", 4242},
        {"T7_99_4242", 4242},
        {"T7_99_4242.pdf", 4242},
        {"T7_99_4242_meta.txt", 4242},
        {"L3_4242", 4242},
        {"child-4242", 0},
        {"oo2pdf-a1B2c3", 0},
        {"child--x", 0},
        {"lo-profile-42x", 0},
        {"T7_4242", 0},
        {"T7_99_", 0},
        {"L3_4242.tmp", 0},
        {"Tx_1_2", 0},
        {"oolock.fil", 0},
        {"OFFICOUNT.TXT", 0},
        {"renderhost-9877", 0},
        {"T1_2_0", 0},
        {"T1_2_99999999999", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TempNameOwner(c.name), c.owner) << c.name;
}

TEST(TempLeftovers, OnlyWhatEndedProcessesLeftIsRemoved)
{
    char pattern[] = "/tmp/velumi-leftovers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path temp = pattern;
    // An id no process has: a child that ended and was reaped.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended), live = std::to_string(getpid());
    const struct {
        std::string name;
        bool folder;
        bool removed;
    } cases[] = {
        {"child-" + dead + "-Xy12Ab", true, true},
        {"lo-profile-" + dead, true, true},
        {"oo2pdf-" + dead + "-Xy12Ab", true, true},
        {"T1_5_" + dead + ".pdf", false, true},
        {"mem/L2_" + dead, false, true},
        {"child-" + live + "-Xy12Ab", true, false},
        {"lo-profile-" + live, true, false},
        {"oo2pdf-" + live + "-Xy12Ab", true, false},
        {"T1_5_" + live, false, false},
        {"mem/L2_" + live, false, false},
        {"oolock.fil", false, false},
        {"notes-" + dead, false, false},
    };
    fs::create_directories(temp / "mem");
    for (const auto& c : cases) {
        if (c.folder) {
            fs::create_directories(temp / c.name / "user");
            std::ofstream(temp / c.name / "user/file") << "x";
        } else {
            std::ofstream(temp / c.name) << "x";
        }
    }
    RemoveTempOfEndedProcesses(temp.string());
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(temp / c.name), !c.removed) << c.name;

    RemoveTempOf(temp.string(), static_cast<uint32_t>(getpid()));
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(temp / c.name), !c.removed && c.name.find(live) == std::string::npos) << c.name;
    fs::remove_all(temp);
}

// A process known by the mark it holds stays known where its id means nothing: a runner
// in a pid namespace of its own sweeps the shared folder and leaves a live process's
// names; a name whose holder let go goes.
TEST(TempLeftovers, NamesOfProcessesThatHoldTheirMarkStay)
{
    Folder temp;
    const std::string self = std::to_string(getpid());
    fs::create_directories(temp.path / ("lo-profile-" + self) / "user");
    std::ofstream(temp.path / ("T1_5_" + self + ".pdf")) << "x";
    HoldTempOwnership(temp.path.string());
    EXPECT_EQ(InNewPidNamespace([&] { RemoveTempOfEndedProcesses(temp.path.string()); }), 0);
    EXPECT_TRUE(fs::exists(temp.path / ("lo-profile-" + self) / "user"));
    EXPECT_TRUE(fs::exists(temp.path / ("T1_5_" + self + ".pdf")));

    // The same mark held for an id this namespace does not know, then let go.
    const std::string dead = std::to_string(EndedId());
    std::ofstream(temp.path / ("T1_5_" + dead)) << "x";
    const int owners = open((temp.path / ".owners").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(owners, 0);
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = std::stol(dead);
    mark.l_len = 1;
    ASSERT_EQ(fcntl(owners, F_OFD_SETLK, &mark), 0);
    RemoveTempOfEndedProcesses(temp.path.string());
    EXPECT_TRUE(fs::exists(temp.path / ("T1_5_" + dead)));
    EXPECT_FALSE(WaitForOtherTempOwners(temp.path.string(), 0));
    close(owners);
    EXPECT_TRUE(WaitForOtherTempOwners(temp.path.string(), 0)) << "this process's own mark counts for none";
    RemoveTempOfEndedProcesses(temp.path.string());
    EXPECT_FALSE(fs::exists(temp.path / ("T1_5_" + dead)));
}

// Links in temp: are removed as themselves: a link named like a folder of an ended process,
// or like the loans' folder, leads nothing away; emptying the folder at a server's start
// removes the links and deep folders and leaves what they lead to whole.
TEST(TempLeftovers, LinksAreRemovedNeverFollowed)
{
    Folder temp, outside;
    std::ofstream(outside.path / "precious") << "keep";
    const std::string dead = std::to_string(EndedId());
    std::ofstream(outside.path / ("L1_" + dead)) << "keep";
    fs::create_directory_symlink(outside.path, temp.path / ("child-" + dead + "-Xy12Ab"));
    fs::create_directory_symlink(outside.path, temp.path / "mem");
    fs::create_symlink(outside.path / "precious", temp.path / ("T1_5_" + dead));
    RemoveTempOfEndedProcesses(temp.path.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / ("child-" + dead + "-Xy12Ab"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / ("T1_5_" + dead))));
    EXPECT_TRUE(fs::exists(outside.path / ("L1_" + dead)));
    EXPECT_TRUE(fs::exists(outside.path / "precious"));

    fs::path deep = temp.path / "deep";
    for (int i = 0; i < 40; ++i)
        deep /= "d";
    fs::create_directories(deep);
    fs::create_directory_symlink(outside.path, deep / "away");
    fs::create_directory_symlink(outside.path, temp.path / "away");
    EmptyTempFolder(temp.path.string());
    EXPECT_TRUE(fs::is_empty(temp.path));
    EXPECT_TRUE(fs::exists(outside.path / ("L1_" + dead)));
    EXPECT_TRUE(fs::exists(outside.path / "precious"));
}

} // namespace
