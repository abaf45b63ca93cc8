// What processes leave in temp: is known by the id in its name; only what a process that
// no longer runs left is removed, never a running one's or a name of another form.
#include "pixmill/server/TempLeftovers.h"

#include "sdk/glue/TempNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The names a process of the given id and pid namespace makes, one of each kind.
struct Names {
    std::string child, converter, profile, work, loan, ownLoans;
};
Names NamesOf(const std::string& pid, unsigned long long pidNamespace)
{
    const std::string ns = std::to_string(pidNamespace);
    return {"child-" + pid + "-" + ns + "-Xy12Ab",      "oo2pdf-" + pid + "-" + ns + "-Xy12Ab",
            "lo-profile-" + pid + "-" + ns + "-Xy12Ab", "T1_5_" + pid + "_" + ns + "_ab12cd34.pdf",
            "mem/L2_" + pid + "_" + ns + "_0a1b2c3d",   "mem-" + pid + "-" + ns + "-0a1b2c3d"};
}

TEST(TempLeftovers, NamesAreKnownByTheIdAndNamespaceTheyCarry)
{
    const struct {
        const char* name;
        uint32_t pid;
        unsigned long long pidNamespace;
    } cases[] = {
        {"child-4242-4026531836-a1B2c3", 4242, 4026531836ULL},
        {"lo-profile-4242-77-a1B2c3", 4242, 77},
        {"oo2pdf-4242-77-a1B2c3", 4242, 77},
        {"T7_99_4242_77_abcd0123", 4242, 77},
        {"T7_99_4242_77_abcd0123.pdf", 4242, 77},
        {"T7_99_4242_77_abcd0123_meta.txt", 4242, 77},
        {"L3_4242_77_abcd0123", 4242, 77},
        {"mem-4242-77-abcd0123", 4242, 77},
        // The forms without a namespace, or cut short, or of another kind, are nobody's.
        {"child-4242-a1B2c3", 0, 0},
        {"child-4242-77-", 0, 0},
        {"lo-profile-4242", 0, 0},
        {"lo-profile-4242-77", 0, 0},
        {"oo2pdf-a1B2c3", 0, 0},
        {"mem-4242-abcd0123", 0, 0},
        {"mem", 0, 0},
        {"child--x", 0, 0},
        {"T7_99_4242", 0, 0},
        {"T7_99_4242.pdf", 0, 0},
        {"T7_99_4242_77", 0, 0},
        {"T7_99_4242_77_abc", 0, 0},
        {"T7_99_4242_77_ABCD0123", 0, 0},
        {"T7_4242_77_abcd0123", 0, 0},
        {"L3_4242", 0, 0},
        {"L3_4242_77_abcd0123.tmp", 0, 0},
        {"Tx_1_2_3_abcd0123", 0, 0},
        {"oolock.fil", 0, 0},
        {"OFFICOUNT.TXT", 0, 0},
        {"renderhost-9877", 0, 0},
        {"T1_2_0_77_abcd0123", 0, 0},
        {"T1_2_5_0_abcd0123", 0, 0},
        {"T1_2_99999999999_77_abcd0123", 0, 0},
    };
    for (const auto& c : cases) {
        const TempOwner owner = TempNameOwner(c.name);
        EXPECT_EQ(owner.pid, c.pid) << c.name;
        EXPECT_EQ(owner.pidNamespace, c.pidNamespace) << c.name;
    }
}

TEST(TempLeftovers, OnlyWhatEndedProcessesOfThisNamespaceLeftIsRemoved)
{
    Folder temp;
    const unsigned long long own = oxsdk::OwnPidNamespaceId();
    ASSERT_NE(own, 0u);
    const std::string dead = std::to_string(EndedId()), live = std::to_string(getpid());
    // A child that ended and is not reaped yet (a killed server's worker): its zombie writes
    // nothing more.
    const pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    siginfo_t exited{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &exited, WEXITED | WNOWAIT), 0);
    const Names ended = NamesOf(dead, own), running = NamesOf(live, own), other = NamesOf(dead, own + 1),
                unreaped = NamesOf(std::to_string(zombie), own);
    struct Case {
        std::string name;
        bool folder;
        bool removed;
    };
    std::vector<Case> cases = {{"oolock.fil", false, false}, {"notes-" + dead, false, false}};
    for (const Names* names : {&ended, &running, &other, &unreaped})
        for (const std::string* name :
             {&names->child, &names->converter, &names->profile, &names->work, &names->loan, &names->ownLoans})
            cases.push_back({*name, name->find('/') == std::string::npos && name->find('.') == std::string::npos,
                             names == &ended || names == &unreaped});
    fs::create_directories(temp.path / "mem");
    for (const auto& c : cases) {
        if (c.folder) {
            fs::create_directories(temp.path / c.name / "user");
            std::ofstream(temp.path / c.name / "user/file") << "x";
        } else {
            std::ofstream(temp.path / c.name) << "x";
        }
    }
    RemoveTempOfEndedProcesses(temp.path.string());
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(temp.path / c.name), !c.removed) << c.name;

    waitpid(zombie, nullptr, 0);

    RemoveTempOf(temp.path.string(), static_cast<uint32_t>(getpid()));
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(temp.path / c.name), !c.removed && c.name.find(live) == std::string::npos) << c.name;
}

// A sweep in another pid namespace (a runner in a container of its own on a shared
// TMPDIR) never judges this namespace's names, not even those of an id that ended here;
// here a name whose process holds its mark stays, and goes once the mark is let go.
TEST(TempLeftovers, AnotherNamespacesNamesAndHeldMarksStay)
{
    Folder temp;
    const unsigned long long own = oxsdk::OwnPidNamespaceId();
    const Names live = NamesOf(std::to_string(getpid()), own);
    const std::string dead = std::to_string(EndedId());
    const Names ended = NamesOf(dead, own);
    fs::create_directories(temp.path / "mem");
    for (const std::string& name : {live.profile, ended.profile})
        fs::create_directories(temp.path / name / "user");
    for (const std::string& name : {live.work, ended.work, ended.loan})
        std::ofstream(temp.path / name) << "x";
    HoldTempOwnership(temp.path.string());
    EXPECT_EQ(InNewPidNamespace([&] {
                  RemoveTempOfEndedProcesses(temp.path.string());
                  ClearTempFolder(temp.path.string(), true);
              }),
              0);
    for (const std::string& name : {live.profile, ended.profile, live.work, ended.work, ended.loan})
        EXPECT_TRUE(fs::exists(temp.path / name)) << name;

    // The same mark held for the ended id, then let go.
    const int owners = open((temp.path / ".owners").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(owners, 0);
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = std::stol(dead);
    mark.l_len = 1;
    ASSERT_EQ(fcntl(owners, F_OFD_SETLK, &mark), 0);
    RemoveTempOfEndedProcesses(temp.path.string());
    EXPECT_TRUE(fs::exists(temp.path / ended.work));
    EXPECT_FALSE(WaitForOtherTempOwners(temp.path.string(), 0));
    close(owners);
    EXPECT_TRUE(WaitForOtherTempOwners(temp.path.string(), 0)) << "this process's own mark counts for none";
    RemoveTempOfEndedProcesses(temp.path.string());
    for (const std::string& name : {ended.profile, ended.work, ended.loan})
        EXPECT_FALSE(fs::exists(temp.path / name)) << name;
    EXPECT_TRUE(fs::exists(temp.path / live.work));
}

// A server's start and stop: its own and ended processes' names go; the rest of the folder
// only when no other process holds it, and never a running process's names or another
// namespace's. An owners file of another user (or a link in its place) counts as held.
TEST(TempLeftovers, ClearingLeavesWhatOthersHold)
{
    const unsigned long long own = oxsdk::OwnPidNamespaceId();
    const std::string dead = std::to_string(EndedId());
    // A running process of this namespace that is not this one: the test's parent.
    const Names self = NamesOf(std::to_string(getpid()), own), ended = NamesOf(dead, own),
                running = NamesOf(std::to_string(getppid()), own), other = NamesOf(dead, own + 1);
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "alone" : "shared");
        Folder temp;
        fs::create_directories(temp.path / "mem");
        for (const Names* names : {&self, &ended, &running, &other}) {
            std::ofstream(temp.path / names->work) << "x";
            std::ofstream(temp.path / names->loan) << "x";
            fs::create_directories(temp.path / names->profile / "user");
        }
        std::ofstream(temp.path / "notes.txt") << "a runner's own file";
        std::ofstream(temp.path / "theirs.txt") << "another user's file";
        ASSERT_EQ(chown((temp.path / "theirs.txt").c_str(), 65534, 65534), 0) << "the test runs as root";
        fs::create_directories(temp.path / "JobTemp/inner");
        ClearTempFolder(temp.path.string(), alone);
        for (const Names* names : {&self, &ended})
            for (const std::string* name : {&names->work, &names->loan, &names->profile})
                EXPECT_FALSE(fs::exists(temp.path / *name)) << *name;
        for (const Names* names : {&running, &other})
            for (const std::string* name : {&names->work, &names->loan, &names->profile})
                EXPECT_TRUE(fs::exists(temp.path / *name)) << *name;
        EXPECT_EQ(fs::exists(temp.path / "notes.txt"), !alone);
        EXPECT_TRUE(fs::exists(temp.path / "theirs.txt"));
        EXPECT_EQ(fs::exists(temp.path / "JobTemp/inner"), !alone);
        EXPECT_TRUE(fs::exists(temp.path / "mem"));
    }

    Folder temp;
    EXPECT_TRUE(WaitForOtherTempOwners(temp.path.string(), 0)) << "no owners file: nobody holds it";
    Folder elsewhere;
    std::ofstream(elsewhere.path / ".owners") << "";
    fs::create_symlink(elsewhere.path / ".owners", temp.path / ".owners");
    EXPECT_FALSE(WaitForOtherTempOwners(temp.path.string(), 0)) << "a link in the owners file's place";
    fs::remove(temp.path / ".owners");
    std::ofstream(temp.path / ".owners") << "";
    ASSERT_EQ(chown((temp.path / ".owners").c_str(), 65534, 65534), 0) << "the test runs as root";
    EXPECT_FALSE(WaitForOtherTempOwners(temp.path.string(), 0)) << "another user's owners file";
}

// Links in temp: are removed as themselves: a link named like a folder of an ended process,
// or like the loans' folder, leads nothing away; clearing the folder at a server's start
// removes the links and deep folders and leaves what they lead to whole.
TEST(TempLeftovers, LinksAreRemovedNeverFollowed)
{
    Folder temp, outside;
    std::ofstream(outside.path / "precious") << "keep";
    const Names dead = NamesOf(std::to_string(EndedId()), oxsdk::OwnPidNamespaceId());
    const std::string loan = dead.loan.substr(4);
    std::ofstream(outside.path / loan) << "keep";
    fs::create_directory_symlink(outside.path, temp.path / dead.child);
    fs::create_directory_symlink(outside.path, temp.path / "mem");
    fs::create_symlink(outside.path / "precious", temp.path / dead.work);
    RemoveTempOfEndedProcesses(temp.path.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / dead.child)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / dead.work)));
    EXPECT_TRUE(fs::exists(outside.path / loan));
    EXPECT_TRUE(fs::exists(outside.path / "precious"));

    fs::path deep = temp.path / "deep";
    for (int i = 0; i < 40; ++i)
        deep /= "d";
    fs::create_directories(deep);
    fs::create_directory_symlink(outside.path, deep / "away");
    fs::create_directory_symlink(outside.path, temp.path / "away");
    ClearTempFolder(temp.path.string(), true);
    EXPECT_FALSE(fs::exists(temp.path / "deep"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / "away")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / "mem")));
    EXPECT_TRUE(fs::exists(outside.path / loan));
    EXPECT_TRUE(fs::exists(outside.path / "precious"));
}

} // namespace
