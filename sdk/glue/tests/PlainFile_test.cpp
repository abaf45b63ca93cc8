// What a program left in its output folder is read only when it is a plain file of that
// folder: a link (to a file or a folder), a pipe, a folder and a second name are refused
// at once, a missing file says so, and a bounded read stops at its bound.
#include "sdk/glue/PlainFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class PlainFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/plainfile-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_root = folder;
        fs::create_directories(m_root / "out/samples");
        fs::create_directories(m_root / "elsewhere");
        std::ofstream(m_root / "elsewhere/secret") << "secret";
        std::ofstream(m_root / "out/page.txt") << "page text";
        std::ofstream(m_root / "out/samples/00000.png") << "sample";
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

TEST_F(PlainFiles, OnlyARegularFileOfTheFolderIsOpened)
{
    const fs::path out = m_root / "out";
    fs::create_symlink(m_root / "elsewhere/secret", out / "link.txt");
    fs::create_symlink(m_root / "elsewhere", out / "linked");
    fs::create_hard_link(m_root / "elsewhere/secret", out / "second.txt");
    ASSERT_EQ(::mkfifo((out / "pipe.txt").c_str(), 0600), 0);
    std::ofstream(out / "samples-file") << "no folder";
    struct Case {
        std::string relative;
        int error; // 0: opened
    } cases[] = {
        {"page.txt", 0},
        {"samples/00000.png", 0},
        {"missing.txt", ENOENT},
        {"nowhere/00000.png", ENOENT},
        {"link.txt", ELOOP},
        {"linked/secret", EINVAL}, // a linked folder is no folder of the output
        {"second.txt", EINVAL},
        {"pipe.txt", EINVAL}, // refused at once, not waited on
        {"samples", EINVAL},
        {"samples-file/00000.png", EINVAL},
        {"../elsewhere/secret", EINVAL},
    };
    for (const Case& each : cases) {
        errno = 0;
        const int fd = oxsdk::OpenPlainFile(out.string(), each.relative);
        EXPECT_EQ(fd >= 0, each.error == 0) << each.relative;
        if (fd >= 0)
            ::close(fd);
        else
            EXPECT_EQ(errno, each.error) << each.relative;
    }
    // By path: the folder is what comes before the last '/'.
    EXPECT_TRUE(oxsdk::IsPlainFile((out / "samples/00000.png").string()));
    EXPECT_FALSE(oxsdk::IsPlainFile((out / "link.txt").string()));
    std::string bytes;
    EXPECT_TRUE(oxsdk::ReadPlainFile((out / "page.txt").string(), 4, &bytes));
    EXPECT_EQ(bytes, "page");
    EXPECT_FALSE(oxsdk::ReadPlainFile((out / "link.txt").string(), 100, &bytes));
    EXPECT_EQ(bytes, "");
}

} // namespace
