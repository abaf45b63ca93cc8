// What processes leave in temp: is known by the id in its name; only what a process that
// no longer runs left is removed, never a running one's or a name of another form.
#include "pixmill/server/TempLeftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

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

} // namespace
