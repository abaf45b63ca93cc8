// Path operations, the read-only guard, rename, the access hook, path parts and the
// native-file loan.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/foundation/vfs/tests/VfsTestKind.h"

#include <gtest/gtest.h>

namespace vfs = VirtualFileSystem;

namespace {

// Sets up two kinds so that a rename between mounts of one kind can be told from a rename between
// kinds. "read" and "archive" refuse changes; "write", "media" and "elsewhere" allow them. The
// test kind logs the calls it receives, which shows both the qualified path it was given and
// whether it was called at all.
class VfsOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        vfs::registerKind(&m_kind);
        vfs::registerKind(&m_otherKind);
        vfs::mountWithFlags(&m_kind, L"read", false, false);
        vfs::mountWithFlags(&m_kind, L"write", true, false);
        vfs::mountWithFlags(&m_kind, L"media", true, false);
        vfs::mountWithFlags(&m_kind, L"archive", false, false);
        vfs::mountWithFlags(&m_otherKind, L"elsewhere", true, false);
        // The log is shared between tests, and one of them requires it to be empty, so it starts
        // clean after the mounts are made.
        VfsTest::State().calls.clear();
    }
    void TearDown() override
    {
        vfs::removeKind(m_kind.name);
        vfs::removeKind(m_otherKind.name);
    }
    std::vector<std::wstring>& Calls() { return VfsTest::State().calls; }

    VfsTest::TempRoot m_root{"read", "write", "media", "archive", "elsewhere"};
    FileSystemKind m_kind = VfsTest::MakeKind(L"VfsOperationsTestKind");
    FileSystemKind m_otherKind = VfsTest::MakeKind(L"VfsOperationsOtherKind");
};

TEST_F(VfsOperations, OpenQualifiesByMode)
{
    mkdir((m_root.Path() + "/read/images").c_str(), 0777);
    mkdir((m_root.Path() + "/write/images").c_str(), 0777);
    // The same name holds a different byte under each mount, so the byte read back shows which
    // mount was chosen.
    m_root.WriteFile("read/images/a.jpg", "R");
    m_root.WriteFile("write/images/a.jpg", "W");

    PiffHandle* handle = nullptr;
    // A mode that both reads and changes sends a bare name to "write", not to "read".
    ASSERT_EQ(vfs::open(&handle, L"images/a.jpg", L"r+"), kErrNone);
    EXPECT_EQ(Calls().back(), L"open write:/images/a.jpg");
    EXPECT_EQ(handle->modeCode, 2);
    EXPECT_EQ(handle->pushedBack, -1);
    // The handle keeps the path as the caller wrote it, while the kind receives the qualified one.
    EXPECT_STREQ(handle->path, L"images/a.jpg");
    EXPECT_EQ(vfs::close(handle), kErrNone);

    ASSERT_EQ(vfs::open(&handle, L"images/a.jpg", L"r"), kErrNone);
    EXPECT_EQ(Calls().back(), L"open read:/images/a.jpg");
    char byte = 0;
    EXPECT_EQ(handle->kind->read(&byte, 1, 1, handle), 1u);
    EXPECT_EQ(byte, 'R');
    EXPECT_EQ(vfs::close(handle), kErrNone);
    // Closing null counts as success, so callers may close after a failed open.
    EXPECT_EQ(vfs::close(nullptr), kErrNone);
}

TEST_F(VfsOperations, OpenFailuresLeaveNoHandle)
{
    // Starts as a non-null value, so the null check below proves that open itself clears the
    // output when it fails.
    PiffHandle* handle = reinterpret_cast<PiffHandle*>(this);
    EXPECT_EQ(vfs::open(&handle, L"nomount:/x", L"r"), kErrUndefinedFileSystem);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(vfs::open(&handle, L"archive:/x", L"w"), kErrReadOnlyFileSystem);
    EXPECT_EQ(vfs::open(&handle, L"read:/missing", L"r"), kErrFileNotFound);
    EXPECT_EQ(handle, nullptr);
    // A path that climbs out of its mount throws, unlike the failures above, which answer codes.
    // The handle is null in both cases.
    EXPECT_THROW(vfs::open(&handle, L"write:/..", L"w"), Util::BaseException);
    EXPECT_THROW(vfs::open(&handle, L"../x", L"r"), Util::BaseException);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(VfsOperations, TraversalReachesNothingOutsideTheMount)
{
    // A file beside the mounts' folders that "..": must never reach.
    m_root.WriteFile("secret", "S");
    EXPECT_THROW(vfs::exists(L"read:/../secret"), Util::BaseException);
    EXPECT_THROW(vfs::remove(L"write:/../secret"), Util::BaseException);
    EXPECT_THROW(vfs::rename(L"write:/../secret", L"write:/got"), Util::BaseException);
    EXPECT_THROW(vfs::rename(L"write:/x", L"write:/../../x"), Util::BaseException);
    EXPECT_THROW(vfs::removeDir(L"write:/..", true), Util::BaseException);
    EXPECT_THROW(vfs::getSize(L"read:/.."), Util::BaseException);
    EXPECT_EQ(m_root.ReadFile("secret"), "S");
    // An exception alone would not show how far the call got. The log proves that no path
    // containing ".." was passed to the kind.
    for (const std::wstring& call : Calls())
        EXPECT_EQ(call.find(L".."), std::wstring::npos) << VfsTest::Narrow(call);
    // Dots that stay inside are resolved before the kind sees the path.
    m_root.WriteFile("write/inside", "I");
    // The dots are resolved as text: "sub" is cancelled by ".." and the last "." falls away, which
    // leaves /inside. No folder "sub" has to exist.
    EXPECT_TRUE(vfs::exists(L"write:/sub/../inside/."));
    EXPECT_EQ(Calls().back(), L"exists write:/inside");
}

TEST_F(VfsOperations, ReadOnlyMountRefusesChangesButReads)
{
    m_root.WriteFile("archive/a.txt", "A");
    mkdir((m_root.Path() + "/archive/d").c_str(), 0777);
    EXPECT_EQ(vfs::remove(L"archive:/a.txt"), 50);
    EXPECT_EQ(vfs::rename(L"archive:/a.txt", L"archive:/b.txt"), 50);
    // The source mount is writable here, so the refusal comes from the target: rename checks both
    // ends.
    EXPECT_EQ(vfs::rename(L"write:/x", L"archive:/b.txt"), 50);
    EXPECT_EQ(vfs::makeParentDirs(L"archive:/n/a.txt"), 50);
    EXPECT_EQ(vfs::makeDirs(L"archive:/n"), 50);
    EXPECT_EQ(vfs::removeDir(L"archive:/d", false), 50);
    // The guard sits in front of the kind, so a refused change leaves no entry in the log.
    EXPECT_TRUE(Calls().empty()) << "the kind was called for a refused change";
    EXPECT_EQ(m_root.ReadFile("archive/a.txt"), "A");

    EXPECT_TRUE(vfs::exists(L"archive:/a.txt"));
    EXPECT_EQ(vfs::getSize(L"archive:/a.txt"), 1);
    EXPECT_TRUE(vfs::isFile(L"archive:/a.txt"));
    EXPECT_TRUE(vfs::isDirectory(L"archive:/d"));
    PiffHandle* handle = nullptr;
    ASSERT_EQ(vfs::open(&handle, L"archive:/a.txt", L"r"), kErrNone);
    vfs::close(handle);
}

TEST_F(VfsOperations, RenameQualifiesBothPathsWithWrite)
{
    m_root.WriteFile("write/a.jpg", "A");
    // Renaming changes both names, so both bare paths are taken from "write".
    EXPECT_EQ(vfs::rename(L"a.jpg", L"b.jpg"), 0);
    EXPECT_EQ(Calls().back(), L"rename write:/a.jpg write:/b.jpg");
    EXPECT_EQ(m_root.ReadFile("write/b.jpg"), "A");

    // Same kind across mounts goes through that kind; another kind is refused.
    EXPECT_EQ(vfs::rename(L"write:/b.jpg", L"media:/c.jpg"), 0);
    EXPECT_EQ(m_root.ReadFile("media/c.jpg"), "A");
    // One kind cannot move a file into another, so this answers 62 and the file stays where it
    // was, as the last check shows.
    EXPECT_EQ(vfs::rename(L"media:/c.jpg", L"elsewhere:/c.jpg"), 62);
    // A missing mount gives 41 when it is the source and 51 when it is the target.
    EXPECT_EQ(vfs::rename(L"nomount:/c.jpg", L"media:/d.jpg"), 41);
    EXPECT_EQ(vfs::rename(L"media:/c.jpg", L"nomount:/d.jpg"), 51);
    EXPECT_EQ(m_root.ReadFile("media/c.jpg"), "A");
}

// Each operation reports a missing mount in its own terms, and callers must test for the right
// one. Questions answer false, 0 or -1, remove answers 41, and making folders, removing folders
// and walking answer 51.
TEST_F(VfsOperations, NoMountResults)
{
    EXPECT_FALSE(vfs::exists(L"nomount:/a"));
    EXPECT_EQ(vfs::remove(L"nomount:/a"), 41);
    EXPECT_EQ(vfs::getModDate(L"nomount:/a"), 0);
    EXPECT_EQ(vfs::getAccDate(L"nomount:/a"), 0);
    EXPECT_EQ(vfs::getSize(L"nomount:/a"), -1);
    EXPECT_FALSE(vfs::isDirectory(L"nomount:/a"));
    EXPECT_EQ(vfs::makeDirs(L"nomount:/a"), 51);
    EXPECT_EQ(vfs::makeParentDirs(L"nomount:/a"), 51);
    EXPECT_EQ(vfs::removeDir(L"nomount:/a", true), 51);
    // The null callback does no harm because the walk ends before there is an entry to report.
    EXPECT_EQ(vfs::walk(L"nomount:/a", nullptr, nullptr), 51);
    wchar_t* native = nullptr;
    // A native loan reports a different code for the missing mount than getPathPart does below.
    EXPECT_EQ(vfs::acquireNativeFile(&native, L"nomount:/a", L"r"), kErrNoFileSystem);
    wchar_t* part = nullptr;
    EXPECT_EQ(vfs::getPathPart(0, &part, L"nomount:/a", nullptr), kErrUndefinedFileSystem);
    std::wstring out;
    EXPECT_EQ(vfs::getNativePath(L"nomount:/a", out, nullptr), nullptr);
}

TEST_F(VfsOperations, AccessHookHearsCloseAndRelease)
{
    struct Heard {
        std::vector<std::pair<std::wstring, int32_t>> events;
    } heard;
    vfs::FileAccessHook* hook = vfs::getThreadAccessHook();
    hook->context = &heard;
    // The callback captures nothing, so it finds the list through the context pointer set above.
    hook->callback = [](const wchar_t* path, int32_t code, void* context) {
        static_cast<Heard*>(context)->events.emplace_back(path, code);
    };
    PiffHandle* handle = nullptr;
    ASSERT_EQ(vfs::open(&handle, L"out.txt", L"w"), kErrNone);
    vfs::close(handle);
    {
        // The block ends the loan, and it is the release that is reported, with code 1. Closing a
        // handle reports 3. Opening reports nothing, which is why exactly two events are expected.
        vfs::NativeFile loan(L"write:/out.txt");
        EXPECT_EQ(VfsTest::Narrow(loan.nativePath()), m_root.Path() + "/write/out.txt");
    }
    // The hook points at a local of this test and must be cleared before that local goes out of
    // scope.
    vfs::clearThreadAccessHook();
    ASSERT_EQ(heard.events.size(), 2u);
    EXPECT_EQ(heard.events[0], std::make_pair(std::wstring(L"out.txt"), 3));
    EXPECT_EQ(heard.events[1], std::make_pair(std::wstring(L"write:/out.txt"), 1));

    // Without a record nothing is reported, and a missing file cannot be loaned.
    ASSERT_EQ(vfs::open(&handle, L"write:/out.txt", L"r"), kErrNone);
    vfs::close(handle);
    EXPECT_EQ(heard.events.size(), 2u);
    EXPECT_THROW(vfs::NativeFile(L"absent.txt"), Util::BaseException);
}

// The default works on the text alone, so "scripts" needs no mount. Part 1 cuts only the last
// extension, turning c.tar.gz into c.tar, and leaves a name without one unchanged. Part 6 appends
// extra as it stands, while part 7 puts a slash in front of it.
TEST(VfsPathPart, DefaultPartsOfAPath)
{
    struct Case {
        int32_t part;
        const wchar_t* path;
        const wchar_t* extra;
        const wchar_t* expected;
    } cases[] = {
        {0, L"scripts:/a/./b/c.tar.gz", nullptr, L"scripts:/a/b/c.tar.gz"},
        {1, L"scripts:/a/b/c.tar.gz", nullptr, L"scripts:/a/b/c.tar"},
        {1, L"scripts:/a/b/c", nullptr, L"scripts:/a/b/c"},
        {2, L"scripts:/a/b/c.jpg", nullptr, L".jpg"},
        {3, L"scripts:/a/b/c.jpg", nullptr, L"c.jpg"},
        {4, L"scripts:/a/b/c.jpg", nullptr, L"c"},
        {5, L"scripts:/a/b/c.jpg", nullptr, L"scripts:/a/b"},
        {8, L"scripts:/a/b/c.jpg", nullptr, L"scripts:/a/b"},
        {6, L"scripts:/a/b", L".bak", L"scripts:/a/b.bak"},
        {7, L"scripts:/a/b", L"c.txt", L"scripts:/a/b/c.txt"},
    };
    for (const Case& c : cases) {
        wchar_t* out = nullptr;
        ASSERT_EQ(vfs::getPathPartDefault(c.part, &out, c.path, c.extra), kErrNone) << c.part;
        EXPECT_STREQ(out, c.expected) << c.part;
        // The part is allocated on the host heap and belongs to the caller.
        HostHeapFree(out);
    }
    wchar_t* out = nullptr;
    // The known parts run from 0 to 8. A number on either side is refused and no string is
    // allocated.
    EXPECT_EQ(vfs::getPathPartDefault(9, &out, L"scripts:/a", nullptr), kErrFileFunctionNotSupported);
    EXPECT_EQ(vfs::getPathPartDefault(-1, &out, L"scripts:/a", nullptr), kErrFileFunctionNotSupported);
    EXPECT_EQ(out, nullptr);
}

} // namespace
