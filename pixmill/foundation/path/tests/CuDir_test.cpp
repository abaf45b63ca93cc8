/*
 * Runs the folder calls, the file-status call and the tree walk against real files in a temporary
 * folder that the fixture holds. The walk tests build a small fixed tree there and record the
 * callback's calls in order, so that kinds, nesting and the stopping point can be compared
 * afterwards. Kinds and answers appear as plain numbers: kind 0 is a file, 1 a folder entry, 2 a
 * finished folder; answer 0 goes on, 1 skips a folder's contents, 2 stops.
 */
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class CuDirTest : public ::testing::Test {
protected:
    std::wstring Path(const std::string& relative) const { return m_folder.WidePath(relative); }
    std::wstring Root() const { return CuWidePath(m_folder.Path().c_str()); }
    void MakeFile(const std::string& relative) const
    {
        const int fd = ::open(m_folder.Path(relative).c_str(), O_CREAT | O_WRONLY, 0644);
        // A failed ASSERT returns from this helper alone; the calling test carries on with the
        // failure recorded.
        ASSERT_GE(fd, 0) << relative;
        // The five bytes are what the status test expects as st_size.
        ASSERT_EQ(::write(fd, "12345", 5), 5);
        ::close(fd);
    }
    bool IsDir(const std::string& relative) const { return fs::is_directory(m_folder.Path(relative)); }

    TestSupport::TempFolder m_folder;
};

TEST_F(CuDirTest, StatTellsFoldersFromFilesAndMissingPaths)
{
    MakeFile("f");
    struct stat record;
    ASSERT_EQ(CuStat(Root().c_str(), &record), 0);
    // The mask 0xF000 keeps the file type and drops the permission bits, which depend on the
    // umask.
    EXPECT_EQ(record.st_mode & 0xF000, 0x4000u);
    ASSERT_EQ(CuStat(Path("f").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0xF000, 0x8000u);
    EXPECT_EQ(record.st_size, 5);
    EXPECT_NE(CuStat(Path("missing").c_str(), &record), 0);
    EXPECT_NE(CuStat(nullptr, &record), 0);
}

TEST_F(CuDirTest, MakeDirectoriesCreatesEveryMissingAncestor)
{
    EXPECT_EQ(CuMakeDirectories(Path("a/b/c").c_str()), 0);
    EXPECT_TRUE(IsDir("a") && IsDir("a/b") && IsDir("a/b/c"));
    EXPECT_EQ(CuMakeDirectories(Path("a/b/c").c_str()), 0);
    // A trailing separator must not count as one more, nameless folder to create.
    EXPECT_EQ(CuMakeDirectories(Path("t/u/").c_str()), 0);
    EXPECT_TRUE(IsDir("t/u"));

    MakeFile("file");
    EXPECT_EQ(CuMakeDirectories(Path("file").c_str()), 0) << "an existing path of any kind counts";
    // A regular file stands where a parent folder is needed, so nothing can be created below it.
    EXPECT_EQ(CuMakeDirectories(Path("file/sub").c_str()), -1);
}

TEST_F(CuDirTest, MakeParentDirectoriesCreatesFoldersAboveAFile)
{
    EXPECT_EQ(CuMakeParentDirectories(Path("p/q/log.txt").c_str()), 0);
    EXPECT_TRUE(IsDir("p/q"));
    EXPECT_FALSE(fs::exists(m_folder.Path("p/q/log.txt")));
    // Without a separator there is no folder above to create, and the parent of "/rootfile" is the
    // root, which exists already.
    EXPECT_EQ(CuMakeParentDirectories(L"nameonly"), 0);
    EXPECT_EQ(CuMakeParentDirectories(L"/rootfile"), 0);
}

TEST_F(CuDirTest, NewFoldersFollowTheUmask)
{
    // The umask belongs to the whole process, so it is put back before any fatal assertion can
    // leave the test. With 022 the default mode 0777 becomes 0755.
    const mode_t previous = ::umask(022);
    EXPECT_EQ(CuMakeDirectory(Path("m").c_str()), 0);
    ::umask(previous);
    struct stat record;
    ASSERT_EQ(CuStat(Path("m").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0755u);
    // Unlike CuMakeDirectories, the single-folder call fails when the path exists.
    EXPECT_EQ(CuMakeDirectory(Path("m").c_str()), -1);
}

TEST_F(CuDirTest, RemoveDirectoryResults)
{
    MakeFile("f");
    ASSERT_EQ(CuMakeDirectories(Path("full/inner").c_str()), 0);
    ASSERT_EQ(CuMakeDirectory(Path("empty").c_str()), 0);
    EXPECT_EQ(CuRemoveDirectory(nullptr), 13);
    EXPECT_EQ(CuRemoveDirectory(L""), 13);
    EXPECT_EQ(CuRemoveDirectory(Path("missing").c_str()), 2);
    EXPECT_EQ(CuRemoveDirectory(Path("f").c_str()), 3);
    EXPECT_EQ(CuRemoveDirectory(Path("full").c_str()), -1);
    EXPECT_TRUE(IsDir("full/inner"));
    EXPECT_EQ(CuRemoveDirectory(Path("empty").c_str()), 0);
    EXPECT_FALSE(fs::exists(m_folder.Path("empty")));
}

TEST_F(CuDirTest, FindLastSeparatorTakesEitherSlash)
{
    const wchar_t* mixed = L"a/b\\c";
    // The backslash at index 3 comes after the slash at index 1, so it wins.
    EXPECT_EQ(CuFindLastSeparator(mixed), mixed + 3);
    EXPECT_EQ(CuFindLastSeparator(L"abc"), nullptr);
    EXPECT_EQ(CuFindLastSeparator(nullptr), nullptr);
}

struct WalkCall {
    int32_t kind;
    std::wstring path;
};

// Walk callback state, passed through the context pointer: it logs the calls and picks the
// answers. The recorder must outlive the walk.
struct WalkRecorder {
    std::vector<WalkCall> calls;
    int32_t directoryAnswer = 0;
    std::wstring stopAt; // answer 2 at the first call with this path
    // No call has kind -1, so by default the walk is not stopped.
    int32_t stopKind = -1;

    static int32_t Callback(int32_t kind, const wchar_t* path, void* context)
    {
        auto* self = static_cast<WalkRecorder*>(context);
        // The path is copied into a std::wstring, so the log does not depend on the walk's own
        // buffer.
        self->calls.push_back({kind, path});
        if (path == self->stopAt && kind == self->stopKind)
            return 2;
        return kind == 1 ? self->directoryAnswer : 0;
    }

    // Position of the first matching call, or -1; comparing two positions tells which call came
    // first.
    ptrdiff_t IndexOf(int32_t kind, const std::wstring& path) const
    {
        auto found = std::find_if(calls.begin(), calls.end(),
                                  [&](const WalkCall& call) { return call.kind == kind && call.path == path; });
        return found == calls.end() ? -1 : found - calls.begin();
    }
};

class CuWalkTest : public CuDirTest {
protected:
    // Three files and two nested folders; the call counts in the tests below follow from this
    // tree.
    void SetUp() override
    {
        CuDirTest::SetUp();
        ASSERT_EQ(CuMakeDirectories(Path("sub/deep").c_str()), 0);
        MakeFile("a.txt");
        MakeFile("sub/b.txt");
        MakeFile("sub/deep/c.txt");
    }
};

TEST_F(CuWalkTest, VisitsDepthFirstWithADoneCallAfterEachFolder)
{
    WalkRecorder recorder;
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), WalkRecorder::Callback, &recorder), 0);
    // Three files give one call each and two folders give two each, 3 + 2 * 2 = 7; the root gets
    // none.
    ASSERT_EQ(recorder.calls.size(), 7u);
    const ptrdiff_t sub = recorder.IndexOf(1, Path("sub"));
    const ptrdiff_t subDone = recorder.IndexOf(2, Path("sub"));
    const ptrdiff_t deep = recorder.IndexOf(1, Path("sub/deep"));
    const ptrdiff_t deepDone = recorder.IndexOf(2, Path("sub/deep"));
    const ptrdiff_t b = recorder.IndexOf(0, Path("sub/b.txt"));
    const ptrdiff_t c = recorder.IndexOf(0, Path("sub/deep/c.txt"));
    EXPECT_GE(recorder.IndexOf(0, Path("a.txt")), 0);
    ASSERT_TRUE(sub >= 0 && subDone >= 0 && deep >= 0 && deepDone >= 0 && b >= 0 && c >= 0);
    // Just the nesting is checked. The system returns a folder's entries in no set order, so b.txt
    // may come before or after deep.
    EXPECT_TRUE(sub < deep && deep < c && c < deepDone && deepDone < subDone);
    EXPECT_TRUE(sub < b && b < subDone);
}

TEST_F(CuWalkTest, PruningEveryFolderListsTheFirstLevelOnly)
{
    WalkRecorder recorder;
    recorder.directoryAnswer = 1;
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), WalkRecorder::Callback, &recorder), 0);
    // A skipped folder gets its entry call but no done call, which leaves one call for sub and one
    // for a.txt.
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_GE(recorder.IndexOf(1, Path("sub")), 0);
    EXPECT_GE(recorder.IndexOf(0, Path("a.txt")), 0);

    std::vector<std::wstring> names;
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), CuCollectEntryName, &names), 0);
    // Sorted because the order of entries within a folder is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"sub"}));
}

TEST_F(CuWalkTest, StopAtAnEntryGivesMinusTwoAndStopAfterAFolderGivesZero)
{
    WalkRecorder atFile;
    atFile.stopAt = Path("sub/deep/c.txt");
    atFile.stopKind = 0;
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), WalkRecorder::Callback, &atFile), -2);
    EXPECT_EQ(atFile.calls.back().path, Path("sub/deep/c.txt"));

    WalkRecorder afterFolder;
    afterFolder.stopAt = Path("sub/deep");
    afterFolder.stopKind = 2;
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), WalkRecorder::Callback, &afterFolder), 0);
    EXPECT_EQ(afterFolder.calls.back().kind, 2);
    EXPECT_EQ(afterFolder.calls.back().path, Path("sub/deep"));
    // The stop also ends the walk for the folders still open above, so sub gets no done call.
    EXPECT_EQ(afterFolder.IndexOf(2, Path("sub")), -1);
}

TEST_F(CuWalkTest, NullEmptyAndMissingPathsWalkNothing)
{
    WalkRecorder recorder;
    EXPECT_EQ(CuWalkDirectory(nullptr, WalkRecorder::Callback, &recorder), 0);
    EXPECT_EQ(CuWalkDirectory(L"", WalkRecorder::Callback, &recorder), 0);
    // A missing folder counts as an empty walk, not as a failure.
    EXPECT_EQ(CuWalkDirectory(Path("missing").c_str(), WalkRecorder::Callback, &recorder), 0);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(CuWalkTest, LinksAreReportedAsFilesAndNeverFollowed)
{
    // The link points back to the root of the tree, so a walk that followed it would enter the
    // same folders again.
    ASSERT_EQ(::symlink(m_folder.Path().c_str(), m_folder.Path("sub/loop").c_str()), 0);
    WalkRecorder recorder;
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), WalkRecorder::Callback, &recorder), 0);
    // The seven calls of the plain tree plus one for the link.
    EXPECT_EQ(recorder.calls.size(), 8u);
    EXPECT_GE(recorder.IndexOf(0, Path("sub/loop")), 0);
}

TEST_F(CuDirTest, DeepTreesAndUndecodableNamesWalk)
{
    // Starts with one "d" and adds 59, giving 60 nested folders and so 60 done calls.
    std::string relative = "d";
    for (int depth = 1; depth < 60; ++depth)
        relative += "/d";
    ASSERT_EQ(CuMakeDirectories(Path(relative).c_str()), 0);
    // The byte 0xFF occurs nowhere in valid UTF-8. The wide path carries it as U+DCFF, which
    // CuNativePath turns back into 0xFF.
    MakeFile(relative + "/odd\xFF.txt");

    struct Count {
        int files = 0;
        int done = 0;
        std::wstring file;
    } count;
    // The lambda captures nothing, as it must to convert to the plain function pointer; its state
    // goes through context.
    auto callback = [](int32_t kind, const wchar_t* path, void* context) -> int32_t {
        auto* c = static_cast<Count*>(context);
        if (kind == 0) {
            ++c->files;
            c->file = path;
        }
        c->done += kind == 2;
        return 0;
    };
    EXPECT_EQ(CuWalkDirectory(Root().c_str(), callback, &count), 0);
    EXPECT_EQ(count.files, 1);
    EXPECT_EQ(count.done, 60);
    struct stat record;
    EXPECT_EQ(CuStat(count.file.c_str(), &record), 0) << "the walked name opens again";
}

} // namespace
