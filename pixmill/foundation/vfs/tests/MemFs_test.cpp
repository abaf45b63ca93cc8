// The memory file system through the virtual file system ("mem" is mounted by the
// registry), its tree rules, native copies under temp:/mem/ and eight threads at once.
#include "pixmill/foundation/vfs/MemFs.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vfs = VirtualFileSystem;

namespace {

std::wstring Wide(const std::string& text) { return CuWidePath(text.c_str()); }

// Every test works below its own folder of the one process-wide tree.
class MemoryFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Native copies of memory files are made below temp:, so each test points that mount at
        // its own fresh folder.
        vfs::mountNative(L"temp", Wide(m_temp.Path()).c_str(), true, false);
        // For the test RenameRules this gives "mem:/RenameRules", which keeps tests from meeting
        // each other's files.
        m_base = L"mem:/" + Wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(vfs::makeDirs(m_base.c_str()), 0);
    }
    // The tree outlives the fixture, so the folder has to be emptied here. A file that is still
    // open would make the removal refuse, so tests close their handles.
    void TearDown() override { vfs::removeDir(m_base.c_str(), true); }

    // The rest starts with a slash, or is empty to name the test's own folder.
    std::wstring At(const wchar_t* rest) const { return m_base + rest; }

    // Checks the result against the expected code and returns null when nothing was opened. The
    // caller closes the handle.
    PiffHandle* Open(const std::wstring& path, const wchar_t* mode, ErrorCode expected = kErrNone)
    {
        PiffHandle* handle = nullptr;
        EXPECT_EQ(vfs::open(&handle, path.c_str(), mode), expected) << "open " << mode;
        return handle;
    }
    // Creates the file or replaces its content, but does not make missing parent folders. The
    // close matters, because an open file cannot be removed, renamed or consumed.
    void Put(const std::wstring& path, const std::string& bytes)
    {
        PiffHandle* handle = Open(path, L"w");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->kind->write(bytes.data(), 1, bytes.size(), handle), bytes.size());
        EXPECT_EQ(vfs::close(handle), kErrNone);
    }
    // Sizes the buffer from the handle's length and expects to fill it in one read.
    std::string Get(const std::wstring& path)
    {
        PiffHandle* handle = Open(path, L"r");
        // The open check has already failed the test here; the marker just keeps the comparison in
        // the caller from matching by chance.
        if (!handle)
            return "<missing>";
        std::string bytes(static_cast<size_t>(handle->kind->length(handle)), '\0');
        EXPECT_EQ(handle->kind->read(bytes.data(), 1, bytes.size(), handle), bytes.size());
        EXPECT_EQ(vfs::close(handle), kErrNone);
        return bytes;
    }

    TestSupport::TempFolder m_temp;
    std::wstring m_base;
};

TEST_F(MemoryFiles, KindIsRegisteredAndMountedWritable)
{
    FileSystemKind* kind = vfs::findKindByAltName(L"mem");
    // The lookup has to give the very same kind object, not an equal copy.
    ASSERT_EQ(kind, vfs::memFsKind());
    EXPECT_STREQ(kind->name, L"Mem");
    EXPECT_EQ(kind->size, FILE_SYSTEM_KIND_SIZE);
    EXPECT_TRUE(vfs::isWritable(L"mem"));
    EXPECT_EQ(vfs::findMount(L"mem")->kind, kind);
}

TEST_F(MemoryFiles, OpenByModeCreatesReadsAndPositions)
{
    struct Case {
        const wchar_t* mode;
        bool exists;
        ErrorCode expected;
        // The append modes start at the end, so an existing "hello" gives 5; the other modes start
        // at 0.
        int64_t position; // after open
        int64_t length;
    } cases[] = {
        {L"r", false, kErrFileNotFound, 0, 0}, {L"r+", false, kErrFileNotFound, 0, 0}, {L"a", false, kErrNone, 0, 0},
        {L"w", false, kErrNone, 0, 0},         {L"r", true, kErrNone, 0, 5},           {L"r+", true, kErrNone, 0, 5},
        {L"a", true, kErrNone, 5, 5},          {L"a+", true, kErrNone, 5, 5},          {L"w", true, kErrNone, 0, 0},
        {L"w+", true, kErrNone, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.mode) + (c.exists ? L" existing" : L" missing"));
        std::wstring path = At(L"/f.txt");
        // Clears what the previous row left. The result is not checked, since on the first row
        // there is nothing to remove.
        vfs::remove(path.c_str());
        if (c.exists)
            Put(path, "hello");
        PiffHandle* handle = Open(path, c.mode, c.expected);
        // The two read modes on a missing file give no handle, and the error code has been checked
        // by then.
        if (!handle)
            continue;
        EXPECT_EQ(handle->kind->tell(handle), c.position);
        EXPECT_EQ(handle->kind->length(handle), c.length);
        EXPECT_EQ(vfs::close(handle), kErrNone);
    }
}

TEST_F(MemoryFiles, MissingFolderRefusesUntilParentsAreMade)
{
    std::wstring path = At(L"/a/b.txt");
    // Writing creates a file but not its folder, so this fails until makeParentDirs has made "/a".
    Open(path, L"w", kErrCantOpenFile);
    EXPECT_EQ(vfs::makeParentDirs(path.c_str()), 0);
    EXPECT_TRUE(vfs::isDirectory(At(L"/a").c_str()));
    Put(path, "x");
    EXPECT_EQ(Get(path), "x");
    // mem:/a/b and mem:a/b (and backslashes) name one file.
    std::wstring plain = L"mem:" + m_base.substr(5) + L"\\a\\b.txt";
    // Cutting the five characters "mem:/" from the base gives a path with no leading slash and
    // with backslashes, and it must still find the same file.
    EXPECT_EQ(Get(plain), "x");
    // A file is no folder: nothing is made below it.
    EXPECT_EQ(vfs::makeDirs((path + L"/deeper").c_str()), static_cast<int32_t>(kErrCantOpenFile));
    Open(path + L"/inner", L"w", kErrCantOpenFile);
}

TEST_F(MemoryFiles, SeekClampsToTheData)
{
    Put(At(L"/ten"), "0123456789");
    PiffHandle* handle = Open(At(L"/ten"), L"r");
    ASSERT_NE(handle, nullptr);
    // The rows share one handle and run in order, since the seeks from the current position
    // (origin 1) build on the row before. After 4, a step of 3 gives 7, and -100 from there stops
    // at 0.
    struct Case {
        int64_t offset;
        int32_t origin;
        int32_t result;
        int64_t position;
    } cases[] = {
        {100, 0, 0, 10}, {-5, 0, 0, 0}, {4, 0, 0, 4},          {3, 1, 0, 7},         {-100, 1, 0, 0},
        {-2, 2, 0, 8},   {5, 2, 0, 10}, {INT64_MAX, 1, 0, 10}, {INT64_MIN, 2, 0, 0}, {1, 7, kErrParameterBad, 0},
    };
    // The two extreme offsets check that the sum cannot overflow: INT64_MAX from position 10 stays
    // at 10, and INT64_MIN from the end gives 0. The unknown origin 7 is refused and leaves the
    // position alone.
    for (const Case& c : cases) {
        EXPECT_EQ(handle->kind->seek(handle, c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
        EXPECT_EQ(handle->kind->tell(handle), c.position) << c.offset << " from " << c.origin;
    }
    char byte = 0;
    // The refused seek left the handle at 0 and still usable, so the first digit is read.
    EXPECT_EQ(handle->kind->read(&byte, 1, 1, handle), 1u);
    EXPECT_EQ(byte, '0');
    EXPECT_EQ(vfs::close(handle), kErrNone);
}

TEST_F(MemoryFiles, ReadHandlesNeverWriteAndItemsCountWholeItems)
{
    Put(At(L"/f"), "abcdefg");
    PiffHandle* reader = Open(At(L"/f"), L"r");
    ASSERT_NE(reader, nullptr);
    // The write is refused by its count of 0, not by an error code, so callers have to compare the
    // count.
    EXPECT_EQ(reader->kind->write("zz", 1, 2, reader), 0u);
    EXPECT_NE(reader->kind->setLength(reader, 1), 0);
    char items[8] = {};
    EXPECT_EQ(reader->kind->read(items, 2, 4, reader), 3u); // 7 bytes: three whole pairs
    // The odd seventh byte is not left over for a later read: after the three pairs the handle is
    // at the end.
    EXPECT_EQ(reader->kind->read(items, 1, 1, reader), 0u);
    EXPECT_EQ(vfs::close(reader), kErrNone);

    PiffHandle* writer = Open(At(L"/f"), L"r+");
    ASSERT_NE(writer, nullptr);
    // The file grows from 7 to 10 bytes while the position stays at 0.
    EXPECT_EQ(writer->kind->setLength(writer, 10), 0);
    EXPECT_EQ(writer->kind->tell(writer), 0);
    EXPECT_EQ(vfs::close(writer), kErrNone);
    EXPECT_EQ(Get(At(L"/f")), std::string("abcdefg\0\0\0", 10)); // grown bytes are zeros
    EXPECT_EQ(vfs::getSize(At(L"/f").c_str()), 10);
}

TEST_F(MemoryFiles, OpenFilesAndTheirFoldersStayPut)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/d").c_str()), 0);
    Put(At(L"/d/f"), "data");
    // While this handle is open, the file and the folder above it can be neither removed nor
    // renamed.
    PiffHandle* handle = Open(At(L"/d/f"), L"r");
    ASSERT_NE(handle, nullptr);
    const int32_t refused = kErrCantOpenFile;
    EXPECT_EQ(vfs::remove(At(L"/d/f").c_str()), refused);
    // A refused recursive removal must not have deleted part of the folder. The content read at
    // the end of the test shows that the file came through whole.
    EXPECT_EQ(vfs::removeDir(At(L"/d").c_str(), true), refused);
    EXPECT_EQ(vfs::rename(At(L"/d").c_str(), At(L"/e").c_str()), refused);
    EXPECT_EQ(vfs::rename(At(L"/d/f").c_str(), At(L"/g").c_str()), refused);
    Util::Blob out;
    // Consuming would take the bytes away from the open handle, so it is refused like a removal.
    EXPECT_EQ(::MemFs::ConsumeFile(At(L"/d/f").c_str(), &out), kErrCantOpenFile);
    EXPECT_EQ(vfs::close(handle), kErrNone);
    // The same rename as before now works, which shows that only the open handle stood in the way.
    EXPECT_EQ(vfs::rename(At(L"/d/f").c_str(), At(L"/g").c_str()), 0);
    EXPECT_EQ(Get(At(L"/g")), "data");
}

TEST_F(MemoryFiles, FoldersNeitherOpenNorStayCounted)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/dir/sub").c_str()), 0);
    // No mode opens a folder, not even the ones that create missing files.
    for (const wchar_t* mode : {L"r", L"w", L"a"})
        Open(At(L"/dir"), mode, kErrCantOpenFile);
    // A refused open leaves no count behind: the folders still go.
    EXPECT_EQ(vfs::removeDir(At(L"/dir").c_str(), true), 0);
    EXPECT_FALSE(vfs::exists(At(L"/dir").c_str()));
}

TEST_F(MemoryFiles, RenameRules)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/a/b").c_str()), 0);
    Put(At(L"/x"), "X");
    Put(At(L"/y"), "Y");
    // The order of the rows matters. The first six are refused and must leave the tree as it was,
    // because the last two move "/x" and "/a" from their first places.
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        int32_t result;
    } cases[] = {
        {L"/x", L"/y", kErrCantOpenFile},          // onto an existing name
        {L"/missing", L"/z", kErrCantOpenFile},    // no source
        {L"/x", L"/nofolder/z", kErrCantOpenFile}, // no target folder
        {L"/x", L"/y/z", kErrCantOpenFile},        // target folder is a file
        {L"/a", L"/a/b/a", kErrCantOpenFile},      // into its own subtree
        {L"/a", L"/a/c", kErrCantOpenFile},        {L"/x", L"/a/b/x", 0}, {L"/a", L"/moved", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vfs::rename(At(c.from).c_str(), At(c.to).c_str()), c.result) << c.from << " -> " << c.to;
    // The file was moved into "/a/b" first and then went along when "/a" became "/moved".
    EXPECT_EQ(Get(At(L"/moved/b/x")), "X");
    // The refused rename onto this name did not replace its content.
    EXPECT_EQ(Get(At(L"/y")), "Y");
    EXPECT_TRUE(vfs::isDirectory(At(L"/moved/b").c_str()));
}

TEST_F(MemoryFiles, NamesDifferByCase)
{
    Put(At(L"/A.txt"), "upper");
    Put(At(L"/a.txt"), "lower");
    EXPECT_EQ(Get(At(L"/A.txt")), "upper");
    EXPECT_EQ(Get(At(L"/a.txt")), "lower");
}

TEST_F(MemoryFiles, RemoveDirNeedsAnEmptyFolderUnlessRecursive)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/t/u/v").c_str()), 0);
    Put(At(L"/t/f"), "1");
    Put(At(L"/t/u/g"), "2");
    const int32_t refused = kErrCantOpenFile;
    // The folder holds a file and a subfolder, so without the recursive flag nothing is removed.
    EXPECT_EQ(vfs::removeDir(At(L"/t").c_str(), false), refused);
    EXPECT_EQ(vfs::removeDir(At(L"/t/f").c_str(), true), refused); // a file
    EXPECT_EQ(vfs::removeDir(At(L"/none").c_str(), true), refused);
    // This folder is empty, so the flag is not needed.
    EXPECT_EQ(vfs::removeDir(At(L"/t/u/v").c_str(), false), 0);
    EXPECT_EQ(vfs::removeDir(At(L"/t").c_str(), true), 0);
    EXPECT_FALSE(vfs::exists(At(L"/t").c_str()));
    // Removal takes the named folder and what is below it, but leaves the parent.
    EXPECT_TRUE(vfs::isDirectory(m_base.c_str()));
}

// One call of a walk callback. Kind 0 is a file, 1 a folder before its content, and 2 the same
// folder after its content.
struct Visit {
    int32_t kind;
    std::wstring path;
    // Lets whole lists of visits be compared with one EXPECT_EQ.
    bool operator==(const Visit&) const = default;
};

struct WalkLog {
    std::vector<Visit> visits;
    std::wstring skip; // a folder answered with 1
    std::wstring stop; // an entry answered with 2
};

// Logs the entry and then answers the walk: 0 goes on, 1 on a folder passes over its content, and
// 2 ends the walk. The context must point to a WalkLog that lives as long as the walk.
int32_t Record(int32_t kind, const wchar_t* path, void* context)
{
    auto* log = static_cast<WalkLog*>(context);
    // Logged before the answer is chosen, so the entry that stops or skips is itself in the list.
    log->visits.push_back({kind, path});
    if (log->stop == path)
        return 2;
    // The answer 1 is given only when a folder is entered, not for its closing visit or for files.
    return kind == 1 && log->skip == path ? 1 : 0;
}

TEST_F(MemoryFiles, WalkVisitsInNameOrderAndClosesFolders)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/docs/img").c_str()), 0);
    Put(At(L"/docs/a.txt"), "a");
    Put(At(L"/docs/img/b.png"), "b");
    // A walk reports its paths with backslashes even when it was started with slashes, so the
    // expected paths are built that way.
    std::wstring docs = L"mem:\\" + m_base.substr(5) + L"\\docs";

    WalkLog all;
    EXPECT_EQ(vfs::walk(At(L"/docs").c_str(), Record, &all), 0);
    // The start folder itself is not reported. The closing visit for img comes after its content.
    std::vector<Visit> expected = {
        {0, docs + L"\\a.txt"}, {1, docs + L"\\img"}, {0, docs + L"\\img\\b.png"}, {2, docs + L"\\img"}};
    EXPECT_EQ(all.visits, expected);

    WalkLog skipping;
    skipping.skip = docs + L"\\img";
    EXPECT_EQ(vfs::walk(At(L"/docs").c_str(), Record, &skipping), 0);
    // A skipped folder gets no closing visit either, which leaves a.txt and img.
    EXPECT_EQ(skipping.visits.size(), 2u);

    WalkLog stopping;
    stopping.stop = docs + L"\\a.txt";
    // The callback's answer 2 comes out of walk as -2.
    EXPECT_EQ(vfs::walk(At(L"/docs").c_str(), Record, &stopping), -2);
    EXPECT_EQ(stopping.visits.size(), 1u);

    WalkLog ofFile;
    // Starting on a file gives the same -2 as a stopped walk, so the result alone does not tell
    // the two apart.
    EXPECT_EQ(vfs::walk(At(L"/docs/a.txt").c_str(), Record, &ofFile), -2);
}

// Callbacks run on the walking thread and may change the tree: what they remove is
// skipped, and the folder being walked cannot go.
struct Changer {
    std::wstring base;
    std::vector<std::wstring> seen;
    // The results of the removals, in the order the callbacks made them.
    std::vector<int32_t> results;
};

int32_t ChangeWhileWalking(int32_t kind, const wchar_t* path, void* context)
{
    auto* changer = static_cast<Changer*>(context);
    std::wstring text(path);
    // Keeps the kind and the last part of the path, for example "0\a" for the file a.
    changer->seen.push_back(std::to_wstring(kind) + text.substr(text.find_last_of(L'\\')));
    // Removes the very file that is being visited; the walk must still find its way to b.
    if (kind == 0 && text.ends_with(L"\\a"))
        changer->results.push_back(vfs::remove((changer->base + L"/w/a").c_str()));
    if (kind == 1) {
        // The first removal aims at the folder being walked and has to be refused. The second aims
        // at the folder just reported, which is not entered yet and can go.
        changer->results.push_back(vfs::removeDir((changer->base + L"/w").c_str(), true));
        changer->results.push_back(vfs::removeDir((changer->base + L"/w/sub").c_str(), true));
    }
    return 0;
}

TEST_F(MemoryFiles, AWalkSurvivesCallbacksThatChangeTheTree)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/w/sub/deep").c_str()), 0);
    Put(At(L"/w/a"), "a");
    Put(At(L"/w/b"), "b");
    Put(At(L"/w/sub/c"), "c");
    Changer changer{m_base, {}, {}};
    EXPECT_EQ(vfs::walk(At(L"/w").c_str(), ChangeWhileWalking, &changer), 0);
    // The folder sub was removed during its own visit, so neither its content nor its closing
    // visit follows.
    EXPECT_EQ(changer.seen, (std::vector<std::wstring>{L"0\\a", L"0\\b", L"1\\sub"}));
    const int32_t refused = kErrCantOpenFile;
    // One result for the file a, then the refusal for "/w", then the success for "/w/sub".
    EXPECT_EQ(changer.results, (std::vector<int32_t>{0, refused, 0}));
    EXPECT_FALSE(vfs::exists(At(L"/w/sub").c_str()));
    // The refused recursive removal of "/w" left its other content in place.
    EXPECT_TRUE(vfs::exists(At(L"/w/b").c_str()));
    EXPECT_EQ(vfs::removeDir(At(L"/w").c_str(), true), 0); // the walk left no count behind
}

TEST_F(MemoryFiles, WalkOfTheRootAddsASeparatorToItsOwn)
{
    WalkLog root;
    EXPECT_EQ(vfs::walk(L"mem:/", Record, &root), 0);
    // The root already ends in a separator and the walk adds one more, so the path starts with
    // "mem:" and two backslashes.
    std::wstring ours = L"mem:\\\\" + m_base.substr(5);
    bool found = false;
    // Looks for this test's folder among the visits and does not expect a fixed list, because the
    // root is shared by the whole process.
    for (const Visit& visit : root.visits)
        found = found || (visit.kind == 1 && visit.path == ours);
    EXPECT_TRUE(found);
}

TEST_F(MemoryFiles, ConsumeFileHandsTheBytesOver)
{
    Put(At(L"/c"), "content");
    Util::Blob out(8);
    // Gives the blob an old length of 3, so the check also shows that the old content is replaced
    // by the seven new bytes and not added to.
    out.SetLength(3);
    EXPECT_EQ(::MemFs::ConsumeFile(At(L"/c").c_str(), &out), kErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetData()), static_cast<size_t>(out.GetLength())),
              "content");
    // The file leaves the tree with its bytes, so a second consume finds nothing.
    EXPECT_FALSE(vfs::exists(At(L"/c").c_str()));
    EXPECT_EQ(::MemFs::ConsumeFile(At(L"/c").c_str(), &out), kErrCantOpenFile);
    EXPECT_EQ(::MemFs::ConsumeFile(m_base.c_str(), &out), kErrCantOpenFile); // a folder
    EXPECT_EQ(::MemFs::ConsumeFile(nullptr, &out), kErrFilenameNotSpecified);
}

TEST_F(MemoryFiles, QueriesByPath)
{
    Put(At(L"/q"), "12345");
    struct Case {
        const wchar_t* rest;
        bool exists;
        bool file;
        bool folder;
        // A folder counts as 0 bytes and a missing path as -1, so an empty file or folder can be
        // told from none.
        int64_t size;
    } cases[] = {{L"/q", true, true, false, 5}, {L"", true, false, true, 0}, {L"/none", false, false, false, -1}};
    for (const Case& c : cases) {
        std::wstring path = At(c.rest);
        EXPECT_EQ(vfs::exists(path.c_str()), c.exists) << c.rest;
        EXPECT_EQ(vfs::isFile(path.c_str()), c.file) << c.rest;
        EXPECT_EQ(vfs::isDirectory(path.c_str()), c.folder) << c.rest;
        EXPECT_EQ(vfs::getSize(path.c_str()), c.size) << c.rest;
    }
    EXPECT_GT(vfs::getModDate(At(L"/q").c_str()), 0);
    // For this file, the modification and access queries give the same time.
    EXPECT_EQ(vfs::getModDate(At(L"/q").c_str()), vfs::getAccDate(At(L"/q").c_str()));
    // A missing path gives 0 and no error, so 0 has to be read as "no date".
    EXPECT_EQ(vfs::getModDate(At(L"/none").c_str()), 0);
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator value.
std::string RandomBytes(size_t count)
{
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

TEST_F(MemoryFiles, NativeCopyUnderTempIsIdenticalAndComesBack)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/n").c_str()), 0);
    std::string bytes = RandomBytes(70000); // more than one copy piece
    Put(At(L"/n/pic.bin"), bytes);
    std::string reference = m_temp.Path() + "/reference.bin";
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before cmp reads it.
    std::ofstream(reference, std::ios::binary) << bytes;

    wchar_t* native = nullptr;
    ASSERT_EQ(vfs::acquireNativeFile(&native, At(L"/n/pic.bin").c_str(), L"r+"), kErrNone);
    std::string nativePath = CuNativePath(native);
    // The copy keeps the file's path and name, in a folder of the loan's own under temp/mem.
    const std::string under = m_temp.Path() + "/mem/";
    // The tail is the file's path without "mem:/", for example the test's name followed by
    // "/n/pic.bin".
    const std::string tail = CuNativePath(m_base.substr(5)) + "/n/pic.bin";
    // Only the start and the end of the path are checked, because the name of the loan's folder
    // between them is not fixed.
    EXPECT_EQ(nativePath.rfind(under, 0), 0u) << nativePath;
    EXPECT_EQ(nativePath.substr(nativePath.size() - tail.size()), tail) << nativePath;
    // cmp gives 0 only when the two files have the same bytes, which checks the copy from outside
    // the file layer.
    EXPECT_EQ(std::system(("cmp -s '" + nativePath + "' '" + reference + "'").c_str()), 0);
    // A program changes the copy; releasing brings the change back into memory.
    std::ofstream(nativePath, std::ios::binary | std::ios::trunc) << "changed";
    // The release names the same file and mode as the loan. The mode decides whether the copy is
    // brought back: here r+ does so, and r below does not.
    ASSERT_EQ(vfs::releaseNativeFile(native, At(L"/n/pic.bin").c_str(), L"r+"), kErrNone);
    EXPECT_EQ(Get(At(L"/n/pic.bin")), "changed");
    EXPECT_FALSE(std::ifstream(nativePath).good()); // the copy is gone

    // Read loans copy nothing back.
    ASSERT_EQ(vfs::acquireNativeFile(&native, At(L"/n/pic.bin").c_str(), L"r"), kErrNone);
    std::ofstream(CuNativePath(native), std::ios::binary | std::ios::trunc) << "ignored";
    ASSERT_EQ(vfs::releaseNativeFile(native, At(L"/n/pic.bin").c_str(), L"r"), kErrNone);
    EXPECT_EQ(Get(At(L"/n/pic.bin")), "changed");

    // A read loan needs an existing file, unlike the write loan of a new file in a later test.
    EXPECT_EQ(vfs::acquireNativeFile(&native, At(L"/n/none").c_str(), L"r"), kErrFileNotFound);
    EXPECT_EQ(vfs::acquireNativeFile(nullptr, At(L"/n/pic.bin").c_str(), L"r"), kErrParameterBad);
    // Also covers the refused loans: neither may leave a folder behind.
    EXPECT_TRUE(std::filesystem::is_empty(under)) << "every loan's folder is gone";
}

// Two readers of one file at once (threads of a worker loading it): each has a whole copy
// of its own, and giving one back leaves the other's in place.
TEST_F(MemoryFiles, LoansOfOneFileAtOnceAreCopiesOfTheirOwn)
{
    ASSERT_EQ(vfs::makeDirs(At(L"/n").c_str()), 0);
    Put(At(L"/n/page.eps"), "%!PS whole");
    wchar_t* first = nullptr;
    wchar_t* second = nullptr;
    ASSERT_EQ(vfs::acquireNativeFile(&first, At(L"/n/page.eps").c_str(), L"r"), kErrNone);
    ASSERT_EQ(vfs::acquireNativeFile(&second, At(L"/n/page.eps").c_str(), L"r"), kErrNone);
    const std::string firstPath = CuNativePath(first);
    const std::string secondPath = CuNativePath(second);
    // Both loans are of one file and in one mode, and still get different paths.
    EXPECT_NE(firstPath, secondPath);
    ASSERT_EQ(vfs::releaseNativeFile(first, At(L"/n/page.eps").c_str(), L"r"), kErrNone);
    // The first release deletes its own copy at once and does not wait for the second loan.
    EXPECT_FALSE(std::filesystem::exists(firstPath));
    std::ifstream kept(secondPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "%!PS whole");
    ASSERT_EQ(vfs::releaseNativeFile(second, At(L"/n/page.eps").c_str(), L"r"), kErrNone);
    EXPECT_TRUE(std::filesystem::is_empty(m_temp.Path() + "/mem"));
}

// The umask taken away while a test runs, so the modes seen are this process's own choice.
struct NoUmask {
    // Setting the mask returns the old one, which is kept for the destructor. The mask belongs to
    // the whole process, so it is put back even when a failed ASSERT leaves the test early.
    mode_t previous = ::umask(0);
    ~NoUmask() { ::umask(previous); }
};

// Gives the folder that holds the path, without the slash at the end.
std::string Above(const std::string& path) { return path.substr(0, path.rfind('/')); }

// temp: may be shared with other local users (a 1777 folder): every file this process
// makes there, through the file layer or as a loan's copy, is 0600 and every folder 0700,
// whatever the umask; another mount keeps its usual modes.
TEST_F(MemoryFiles, WhatThisProcessMakesInTempIsItsUsersAlone)
{
    const NoUmask unmasked;
    const std::string temp = m_temp.Path();
    // Gives the folder the usual modes of a shared temporary folder: open to all, with the sticky
    // bit.
    ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
    TestSupport::TempFolder other;
    vfs::mountNative(L"scratch", Wide(other.Path()).c_str(), true, false);

    Put(L"temp:/T1_2_3_4_abcdefgh.png", "work");
    ASSERT_EQ(vfs::makeDirs(L"temp:/JobTemp/7"), 0);
    ASSERT_EQ(vfs::makeParentDirs(L"temp:/work/inner/file.txt"), 0);
    std::ofstream(temp + "/older.txt") << "old";
    // Set by hand so that the file starts out readable by others. Saving over it must narrow the
    // mode to 0600, not just keep the old one.
    ASSERT_EQ(::chmod((temp + "/older.txt").c_str(), 0644), 0);
    Put(L"temp:/older.txt", "replaced");
    // With the mask at 0 an ordinary mount gives 0666, which shows that the narrow modes belong to
    // temp: alone.
    Put(L"scratch:/plain.txt", "elsewhere");
    ASSERT_EQ(vfs::makeDirs(At(L"/n").c_str()), 0);
    Put(At(L"/n/secret.pdf"), "%PDF-1.4 secret");
    wchar_t* reading = nullptr;
    wchar_t* writing = nullptr;
    ASSERT_EQ(vfs::acquireNativeFile(&reading, At(L"/n/secret.pdf").c_str(), L"r"), kErrNone);
    // This file does not exist in memory. The write loan still puts a file on disk at once, and
    // its mode is checked below.
    ASSERT_EQ(vfs::acquireNativeFile(&writing, At(L"/n/out.pdf").c_str(), L"w"), kErrNone);
    const std::string readCopy = CuNativePath(reading), writeCopy = CuNativePath(writing);
    // Cuts the path at the first slash after "/mem/", which leaves the folder made for this one
    // loan.
    const std::string loan = readCopy.substr(0, readCopy.find('/', (temp + "/mem/").size()));

    const struct {
        const char* what;
        std::string path;
        mode_t mode;
    } cases[] = {
        {"a device's work file", temp + "/T1_2_3_4_abcdefgh.png", 0600},
        {"a file saved over one others could read", temp + "/older.txt", 0600},
        {"a folder made with its parents", temp + "/JobTemp", 0700},
        {"the folder below it", temp + "/JobTemp/7", 0700},
        {"a file's parent folders", temp + "/work", 0700},
        {"the folder below them", temp + "/work/inner", 0700},
        {"the loans' folder", temp + "/mem", 0700},
        {"a loan's folder", loan, 0700},
        {"a folder inside a loan", Above(readCopy), 0700},
        {"a copy lent to read", readCopy, 0600},
        {"a copy lent to write", writeCopy, 0600},
        {"a file of another mount", other.Path() + "/plain.txt", 0666},
    };
    for (const auto& c : cases) {
        struct stat info {};
        // lstat looks at the entry itself, so a link in its place would not pass with the mode of
        // its target.
        ASSERT_EQ(::lstat(c.path.c_str(), &info), 0) << c.what << ": " << c.path;
        // The mask keeps the sticky and set-id bits in the comparison as well as the nine
        // permission bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what << ": " << c.path;
        EXPECT_EQ(info.st_uid, ::geteuid()) << c.what;
    }
    EXPECT_EQ(vfs::releaseNativeFile(reading, At(L"/n/secret.pdf").c_str(), L"r"), kErrNone);
    EXPECT_EQ(vfs::releaseNativeFile(writing, At(L"/n/out.pdf").c_str(), L"w"), kErrNone);
    EXPECT_TRUE(std::filesystem::is_empty(temp + "/mem"));
}

// A "mem" folder in temp: that another user made first, or that others may write in, is
// never used: its maker could read the copies or swap a loan's folder for one of its own.
// A folder of this process's own serves, and the loans work as before.
TEST_F(MemoryFiles, LoansGoToAFolderOfTheirOwnWhereMemIsNotThisUsersAlone)
{
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        // When set, "mem" is a link and the real folder lies beside it under another name.
        bool link;
        // Whether the loan is expected inside "mem" or in a folder of the process's own.
        bool used;
    } cases[] = {
        {"another user's, open to all", 65534, 01777, false, false},
        {"another user's", 65534, 0755, false, false},
        {"this user's, others may write", ::geteuid(), 0777, false, false},
        {"this user's, its group may write", ::geteuid(), 0770, false, false},
        {"a link to a folder of this user's", ::geteuid(), 0700, true, false},
        {"this user's, others may read", ::geteuid(), 0755, false, true},
        {"this user's alone", ::geteuid(), 0700, false, true},
    };
    // The process's own folder has a name that starts with "mem-", its process id and another
    // dash; the rest is not fixed.
    const std::string own = "/mem-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(vfs::makeDirs(At(L"/n").c_str()), 0);
    for (const auto& c : cases) {
        TestSupport::TempFolder temp;
        // Each row mounts a new temp folder, so nothing from an earlier loan can affect the
        // choice.
        vfs::mountNative(L"temp", Wide(temp.Path()).c_str(), true, false);
        // The variable made is the real folder in every row, and its owner, mode and content are
        // checked. In the link row it is "/elsewhere", and mem is only the link to it.
        const std::string mem = temp.Path() + "/mem", made = temp.Path() + (c.link ? "/elsewhere" : "/mem");
        ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
        if (c.link) {
            // The target is relative, so it is looked up in the folder that holds the link.
            ASSERT_EQ(::symlink("elsewhere", mem.c_str()), 0);
        }
        // Giving a folder to another user needs root, so the rows with a foreign owner fail here
        // without it.
        ASSERT_EQ(::chown(made.c_str(), c.owner, c.owner), 0) << "the test runs as root";
        // The mode given to mkdir is narrowed by the umask, so the exact bits are set afterwards.
        ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
        Put(At(L"/n/secret.pdf"), "%PDF-1.4 secret");

        wchar_t* native = nullptr;
        ASSERT_EQ(vfs::acquireNativeFile(&native, At(L"/n/secret.pdf").c_str(), L"r+"), kErrNone) << c.what;
        const std::string copy = CuNativePath(native);
        // The path must start with the shared folder or with the process's own, as the row says.
        EXPECT_EQ(copy.rfind(temp.Path() + (c.used ? "/mem/" : own), 0), 0u) << c.what << ": " << copy;
        if (!c.used) {
            EXPECT_TRUE(std::filesystem::is_empty(made)) << c.what << ": nothing of the loan is there";
        }
        std::ifstream lent(copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lent), {}), "%PDF-1.4 secret") << c.what;
        // The change has to come back into memory from either place, so the fallback is tested as
        // a full loan and not only as a path.
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << "changed";
        ASSERT_EQ(vfs::releaseNativeFile(native, At(L"/n/secret.pdf").c_str(), L"r+"), kErrNone) << c.what;
        EXPECT_EQ(Get(At(L"/n/secret.pdf")), "changed") << c.what;
        EXPECT_FALSE(std::filesystem::exists(copy)) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(made)) << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        // A folder that is used gets narrowed, for example from 0755 to 0700. One that is passed
        // over keeps the mode it had.
        EXPECT_EQ(info.st_mode & 07777, c.used ? 0700 : c.mode) << c.what;
        // The process's own folder goes with its last loan.
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(temp.Path()))
            EXPECT_NE(entry.path().filename().string().rfind("mem-", 0), 0u) << c.what << ": " << entry.path();
    }
    // The last row's folder is gone by now, so temp: is pointed back at the fixture's folder.
    vfs::mountNative(L"temp", Wide(m_temp.Path()).c_str(), true, false);
}

// Eight threads open one file at once: writers fill it with one byte value, readers
// check that they never see two values (a writer is alone, readers share).
TEST_F(MemoryFiles, EightThreadsReadAndWriteUnderTheLock)
{
    std::wstring path = At(L"/shared");
    Put(path, std::string(4096, 'a'));
    // Counts failed opens as well as mixed or short reads. The threads change both counters at
    // once, so they are atomic.
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                PiffHandle* handle = nullptr;
                // Each thread takes turns at both roles: thread 0 writes in rounds 0, 3, 6 and
                // thread 1 in rounds 2, 5, 8.
                bool writer = (t + round) % 3 == 0;
                if (vfs::open(&handle, path.c_str(), writer ? L"w" : L"r") != kErrNone) {
                    ++torn;
                    continue;
                }
                if (writer) {
                    std::string fill(4096, static_cast<char>('a' + t));
                    // The fill is written in two halves, so a reader let in between them would see
                    // a short file or two values.
                    handle->kind->write(fill.data(), 1, 2048, handle);
                    handle->kind->write(fill.data(), 1, 2048, handle);
                } else {
                    std::string seen(4096, '\0');
                    size_t got = handle->kind->read(seen.data(), 1, seen.size(), handle);
                    // A good read has the full length and a single value. The first byte stands
                    // for whichever writer came last.
                    if (got != 4096 || seen.find_first_not_of(seen[0]) != std::string::npos)
                        ++torn;
                    ++reads;
                }
                vfs::close(handle);
                // Asks for the size by path while other threads may have the file open; the call
                // only adds load, so its result is not used.
                vfs::getSize(path.c_str());
            }
        });
    // The threads use the test's local variables by reference, so all of them must end before the
    // counters are read and the test returns.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    // Without any read the check for torn data would pass without having tested anything.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(vfs::getSize(path.c_str()), 4096);
}

TEST_F(MemoryFiles, NullArgumentsAreRefused)
{
    // The calls go straight to the kind's own functions, so the checks are those of the memory
    // kind and not of the layer above it.
    FileSystemKind* kind = vfs::memFsKind();
    // All fields are zero and open has not succeeded on it, so the handle has no file behind it.
    PiffHandle handle{};
    EXPECT_EQ(kind->open(&handle, nullptr, L"r", nullptr), static_cast<int32_t>(kErrFilenameNotSpecified));
    EXPECT_EQ(kind->remove(nullptr, nullptr), static_cast<int32_t>(kErrFilenameNotSpecified));
    EXPECT_EQ(kind->rename(nullptr, L"mem:/x", nullptr), static_cast<int32_t>(kErrFilenameNotSpecified));
    // The two questions answer -1 for a null path, which differs from both yes and no. A caller
    // that only tests for non-zero would take it for yes.
    EXPECT_EQ(kind->exists(nullptr, nullptr), -1);
    EXPECT_EQ(kind->isFile(nullptr, nullptr), -1);
    EXPECT_EQ(kind->walk(nullptr, Record, nullptr, nullptr), static_cast<int32_t>(kErrFilenameNotSpecified));
    // A handle without state reads, writes and measures nothing.
    char byte = 0;
    EXPECT_EQ(kind->read(&byte, 1, 1, &handle), 0u);
    EXPECT_EQ(kind->write(&byte, 1, 1, &handle), 0u);
    EXPECT_EQ(kind->length(&handle), 0);
    // Seek reports an error code where read, write and length just give 0.
    EXPECT_EQ(kind->seek(&handle, 0, 0), static_cast<int32_t>(kErrFileNotFound));
}

} // namespace
