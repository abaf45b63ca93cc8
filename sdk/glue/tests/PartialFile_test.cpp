// Partial files: what a sweep takes for one, and that it removes those of dead writers
// while a living writer's stays, in another process as in its own.
#include "sdk/glue/PartialFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class PartialFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/partial-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_root = folder;
        fs::create_directories(m_root + "/123/456");
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::string m_root;
};

TEST_F(PartialFiles, OnlyTheirOwnNamesAreTakenForThem)
{
    const std::pair<const char*, bool> cases[] = {
        {".1234567890_1234567890_0-0000.png.partial-a1B2c3", true},
        {".1234567890_1234567890_0.tag.partial-Zz0099", true},
        {".x.partial-abcdef", true},
        {"1234567890_1234567890_0-0000.partial-a1B2c3", false}, // a cache file with that extension
        {"1234567890_1234567890_0-0000.png.a1B2c3", false},
        {".x.partial-abcde", false},
        {".x.partial-abcdefg", false},
        {".x.partial-abc-ef", false},
        {".partial-abcdef", false},
    };
    for (const auto& [name, partial] : cases)
        EXPECT_EQ(oxsdk::IsPartialFileName(name), partial) << name;
}

TEST_F(PartialFiles, ASweepRemovesOnlyWhatNoLivingWriterHolds)
{
    const std::string target = m_root + "/123/456/1234567890_1234567890_0-0000.png";
    // Another process writes one partial file and waits; this one holds another.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        std::string path;
        const int fd = oxsdk::CreatePartialFile(target, &path);
        const char done = fd >= 0 ? '1' : '0';
        if (::write(ready[1], &done, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(done, '1');
    std::string mine;
    const int fd = oxsdk::CreatePartialFile(target, &mine);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs::path(mine).parent_path(), fs::path(target).parent_path());
    const auto partials = [this] {
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_root))
            count += oxsdk::IsPartialFileName(entry.path().filename().string());
        return count;
    };
    EXPECT_EQ(partials(), 2u);
    EXPECT_TRUE(oxsdk::RemoveAbandonedPartialFiles(m_root, 2).empty());
    EXPECT_EQ(partials(), 2u);

    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Too shallow a sweep does not reach it; a deep enough one removes the dead writer's.
    EXPECT_TRUE(oxsdk::RemoveAbandonedPartialFiles(m_root, 1).empty());
    const std::vector<std::string> removed = oxsdk::RemoveAbandonedPartialFiles(m_root, 2);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_NE(removed[0], mine);
    EXPECT_TRUE(fs::exists(mine));

    ::close(fd);
    EXPECT_EQ(oxsdk::RemoveAbandonedPartialFiles(m_root, 2), std::vector<std::string>{mine});
    EXPECT_EQ(partials(), 0u);
}

} // namespace
