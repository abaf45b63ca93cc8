// The file system tried as a hostile user would: modes outside the six, read-only
// mounts, links that lead out, swaps during a recursive removal, FIFOs, absurd depths,
// and saves that fail or are killed half-way.
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeKind.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace VirtualFileSystem;

namespace {

// Rounds of the swapping thread in the race test. The removal loop there runs until they are done,
// so this also sets how long that test takes.
constexpr int kSwapIterations = 2000;

// Reads straight from the disk, past the mounts. A missing file gives an empty string, so a test
// that cares about the difference checks existence as well.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file when
    // the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry below a folder (links as themselves) with its content or link target.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().string();
        // Links are tested first because is_regular_file follows them; a link to a file would
        // otherwise be recorded with its target's content. The iterator does not descend into
        // linked folders by default.
        if (entry.is_symlink())
            entries[path] = "link:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            entries[path] = ReadAll(path);
        else
            entries[path] = "dir";
    }
    return entries;
}

// A writable mount "safe" and a read-only mount "rofs" beside a folder that no
// operation through them may change.
class VfsSafetyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"mount", "ro", "outside/dir"})
            fs::create_directories(Path(folder));
        WriteAll(Path("outside/victim.txt"), std::string(1000, 'v'));
        WriteAll(Path("outside/dir/file.txt"), "keep");
        WriteAll(Path("ro/existing.txt"), "read only");
        mountNative(L"safe", Wide("mount").c_str(), true, false);
        mountNative(L"rofs", Wide("ro").c_str(), false, false);
        // Taken last, once the outside files are written. TearDown compares against it after each
        // test, so a test that changes the outside folder on purpose must take it again.
        m_outside = Snapshot(Path("outside"));
    }
    void TearDown() override { EXPECT_EQ(Snapshot(Path("outside")), m_outside) << "something outside changed"; }

    std::string Path(const std::string& relative) const { return m_folder.Path(relative); }
    std::wstring Wide(const std::string& relative) const { return CuWidePath(Path(relative).c_str()); }

    // Writes through the mount and answers one code for the whole save. The file is closed even
    // after a short write, and the write's error takes precedence over that of close.
    static ErrorCode Save(const wchar_t* path, const std::string& bytes, const wchar_t* mode = L"w")
    {
        PiffHandle* file = nullptr;
        ErrorCode code = open(&file, path, mode);
        if (code != kErrNone)
            return code;
        if (file->kind->write(bytes.data(), 1, bytes.size(), file) != bytes.size())
            code = kErrDiskFull;
        // Close can fail by itself, so a save counts as done only when close has succeeded too.
        const ErrorCode closed = close(file);
        return code != kErrNone ? code : closed;
    }
    // Answers an empty string when the file cannot be opened. An empty file looks the same, so
    // callers that must tell them apart pass code.
    static std::string Load(const wchar_t* path, ErrorCode* code = nullptr)
    {
        PiffHandle* file = nullptr;
        const ErrorCode opened = open(&file, path, L"r");
        if (code)
            *code = opened;
        if (opened != kErrNone)
            return std::string();
        std::string bytes(static_cast<size_t>(file->kind->length(file)), '\0');
        // Cut to the number of bytes really read, which may be less than the length asked for
        // before.
        bytes.resize(file->kind->read(bytes.data(), 1, bytes.size(), file));
        close(file);
        return bytes;
    }

    // Runs body in a forked child and answers its exit status (-1 when it did not exit).
    static int InChild(const std::function<int()>& body)
    {
        // The child starts with a copy of the fixture and its mounts, so body can use them, and
        // what it changes in memory stays in the child. It leaves through _exit, which runs no
        // exit handlers and no teardown. An exit status carries 8 bits, so body must answer a
        // number from 0 to 255.
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(body());
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // Finds temporaries by the name test of the native kind, so it follows when their naming
    // changes. It looks at one folder and not below it.
    std::vector<std::string> LeftoverTemporaries(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (IsTempFileName(entry.path().filename().c_str()))
                names.push_back(entry.path().string());
        return names;
    }

    TestSupport::TempFolder m_folder;
    std::map<std::string, std::string> m_outside;
};

TEST_F(VfsSafetyTest, ModesOutsideTheSixAreRefusedBeforeAnythingIsTouched)
{
    // Both default mounts point at the same folder, so the bare new.txt would end up in
    // mount/new.txt whichever of them a bad mode selected.
    mountNative(L"read", Wide("mount").c_str(), false, false);
    mountNative(L"write", Wide("mount").c_str(), true, false);
    const wchar_t* modes[] = {L"W", L"x", L"", nullptr, L"+r"};
    const wchar_t* paths[] = {L"safe:/new.txt", L"rofs:/new.txt", L"new.txt"};
    for (const wchar_t* mode : modes) {
        for (const wchar_t* path : paths) {
            SCOPED_TRACE(::testing::Message()
                         << "mode " << (mode ? CuNativePath(mode) : "null") << " path " << CuNativePath(path));
            PiffHandle* file = nullptr;
            // The read-only mount gives the same code as the writable one, so the mode is judged
            // before the mount. A null mode is refused here, although resolve takes it as reading.
            EXPECT_EQ(open(&file, path, mode), kErrParameterBad);
            EXPECT_EQ(file, nullptr);
            wchar_t* native = nullptr;
            EXPECT_EQ(acquireNativeFile(&native, path, mode), kErrParameterBad);
        }
    }
    EXPECT_FALSE(fs::exists(Path("mount/new.txt")));
    EXPECT_FALSE(fs::exists(Path("ro/new.txt")));
}

TEST_F(VfsSafetyTest, ChangingModesAreRefusedOnReadOnlyMountsAndReadingWorks)
{
    struct Case {
        const wchar_t* mode;
        ErrorCode expected;
    };
    // The "b" makes no difference, and a "+" turns reading into changing.
    const Case cases[] = {{L"r", kErrNone},
                          {L"rb", kErrNone},
                          {L"r+", kErrReadOnlyFileSystem},
                          {L"w", kErrReadOnlyFileSystem},
                          {L"wb", kErrReadOnlyFileSystem},
                          {L"w+", kErrReadOnlyFileSystem},
                          {L"a", kErrReadOnlyFileSystem},
                          {L"a+", kErrReadOnlyFileSystem}};
    for (const Case& c : cases) {
        SCOPED_TRACE(CuNativePath(c.mode));
        PiffHandle* file = nullptr;
        EXPECT_EQ(open(&file, L"rofs:/existing.txt", c.mode), c.expected);
        // The handle is null after a refused open, which close accepts.
        close(file);
        wchar_t* native = nullptr;
        EXPECT_EQ(acquireNativeFile(&native, L"rofs:/existing.txt", c.mode), c.expected);
        // A refused loan leaves native null, and there is nothing to give back.
        if (native)
            releaseNativeFile(native, L"rofs:/existing.txt", c.mode);
        // For a missing file, reading reports that it is not found, while a changing mode is still
        // refused as read-only and must not create the file.
        EXPECT_EQ(open(&file, L"rofs:/created.txt", c.mode), c.expected == kErrNone ? kErrFileNotFound : c.expected);
    }
    EXPECT_EQ(ReadAll(Path("ro/existing.txt")), "read only");
    EXPECT_FALSE(fs::exists(Path("ro/created.txt")));
}

TEST_F(VfsSafetyTest, LinksThatLeadOutOfTheMountAreNeverFollowed)
{
    // An absolute and a relative link to the same outside folder. The relative one climbs through
    // its target text, which a check of the requested path alone would not see.
    fs::create_symlink(Path("outside"), Path("mount/abs"));
    fs::create_symlink("../outside", Path("mount/rel"));
    fs::create_directories(Path("mount/tree"));
    fs::create_symlink(Path("outside/dir"), Path("mount/tree/link"));
    struct Case {
        const char* name;
        std::function<bool()> refused;
    };
    // Each entry answers true when the operation was refused. They run before tree is removed
    // below, because one of them tries to move it.
    const Case cases[] = {
        {"rename through an absolute link", [] { return rename(L"safe:/abs/victim.txt", L"safe:/moved.txt") != 0; }},
        {"rename through a relative link", [] { return rename(L"safe:/rel/victim.txt", L"safe:/moved.txt") != 0; }},
        {"rename into a link", [] { return rename(L"safe:/tree", L"safe:/rel/tree") != 0; }},
        {"remove through a link", [] { return remove(L"safe:/rel/victim.txt") != 0; }},
        {"recursive removal through a link", [] { return removeDir(L"safe:/abs/dir", true) != 0; }},
        {"recursive removal of a link", [] { return removeDir(L"safe:/rel", true) == kErrCantOpenFile; }},
        {"open for reading through a link", [] { return Load(L"safe:/abs/victim.txt").empty(); }},
        {"open for writing through a link", [] { return Save(L"safe:/rel/victim.txt", "x") == kErrDotDotInPath; }},
        {"open for writing at a link", [] { return Save(L"safe:/abs", "x") == kErrDotDotInPath; }},
        {"make folders through a link", [] { return makeDirs(L"safe:/abs/new/deeper") != 0; }},
        {"size at the walk's start", [] { return getSize(L"safe:/abs") < 1000; }},
        {"walk at the walk's start",
         [] {
             // The callback counts entries through the context pointer. With a link as the
             // starting point the count must stay 0.
             int entries = 0;
             walk(
                 L"safe:/abs", [](int32_t, const wchar_t*, void* c) { return ++*static_cast<int*>(c), 0; }, &entries);
             return entries == 0;
         }},
        {"native loan through a link",
         [] {
             wchar_t* native = nullptr;
             return acquireNativeFile(&native, L"safe:/abs/victim.txt", L"w") == kErrDotDotInPath;
         }},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.refused()) << c.name;
    // The recursive removal of a folder holding a link removes the link, not its target.
    EXPECT_EQ(removeDir(L"safe:/tree", true), 0);
    EXPECT_FALSE(fs::exists(Path("mount/tree")));
}

TEST_F(VfsSafetyTest, RelativeLinkInsideTheMountIsFollowedAndWriteReplacesItsTarget)
{
    WriteAll(Path("mount/inner/real.txt"), "old");
    ::chmod(Path("mount/inner/real.txt").c_str(), 0640);
    // The target is relative to the link's own folder, so it leads to mount/inner/real.txt and
    // stays inside the mount.
    fs::create_symlink("inner/real.txt", Path("mount/alias.txt"));
    EXPECT_EQ(Load(L"safe:/alias.txt"), "old");
    // Saving goes to the file behind the link: the link must remain a link and the new bytes must
    // appear in its target.
    ASSERT_EQ(Save(L"safe:/alias.txt", "new"), kErrNone);
    EXPECT_TRUE(fs::is_symlink(Path("mount/alias.txt")));
    EXPECT_EQ(ReadAll(Path("mount/inner/real.txt")), "new");
    struct stat record;
    ASSERT_EQ(::stat(Path("mount/inner/real.txt").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0640u) << "the new file keeps the old one's permission bits";
    // Looks beside the target, since the file replaced is the one in inner and not the link.
    EXPECT_TRUE(LeftoverTemporaries(Path("mount/inner")).empty());
}

TEST_F(VfsSafetyTest, MountRootCannotBeRemovedOrRenamedThroughTheMount)
{
    WriteAll(Path("mount/kept.txt"), "k");
    // Names the root with a slash, with nothing after the colon and with "/.", so the refusal
    // cannot rest on one spelling.
    const std::function<int32_t()> attempts[] = {
        [] { return removeDir(L"safe:/", true); },
        [] { return removeDir(L"safe:", false); },
        [] { return rename(L"safe:/", L"safe:/moved"); },
        [] { return rename(L"safe:/.", L"rofs:/moved"); },
        [] { return remove(L"safe:/"); },
    };
    for (const auto& attempt : attempts)
        EXPECT_NE(attempt(), 0);
    // A recursive removal that emptied the folder before failing on the root would also answer an
    // error, so the content is checked as well.
    EXPECT_EQ(ReadAll(Path("mount/kept.txt")), "k");
}

TEST_F(VfsSafetyTest, MirrorCopyNeverWritesThroughAPlantedLinkNorBlocksOnAFifo)
{
    for (const char* folder : {"A", "B", "M"})
        fs::create_directories(Path(folder));
    {
        // Held across both statements, so that another holder of the mutex cannot find the mount
        // without its mirror. The block gives it up before the files are loaded.
        Util::MutexLock lock(nativeMountMutex());
        // Two folders make up the mount. The files are placed in the second, B, and loading one
        // also puts a copy into the mirror M.
        mountNative(L"mir", (Wide("A") + L";" + Wide("B")).c_str(), true, false);
        getNativeMount(L"mir").mirrorPath = Wide("M");
    }
    WriteAll(Path("B/linked.txt"), "from B");
    WriteAll(Path("B/fifo.txt"), "from B");
    WriteAll(Path("B/plain.txt"), "from B");
    // The link sits at the name the copy would get, so a copy written through it would overwrite
    // victim.txt, which TearDown would notice.
    fs::create_symlink(Path("outside/victim.txt"), Path("M/linked.txt"));
    // Opening a FIFO for writing normally waits for a reader. There is none here, so a copy that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(Path("M/fifo.txt").c_str(), 0600), 0);

    ErrorCode code = kErrNone;
    Load(L"mir:/linked.txt", &code);
    // When the mirror's name is taken by something unusable, the load itself fails instead of
    // quietly returning the bytes from B.
    EXPECT_NE(code, kErrNone);
    Load(L"mir:/fifo.txt", &code);
    EXPECT_NE(code, kErrNone);
    EXPECT_EQ(Load(L"mir:/plain.txt"), "from B");
    EXPECT_EQ(ReadAll(Path("M/plain.txt")), "from B") << "an ordinary copy still reaches the mirror";
    EXPECT_TRUE(LeftoverTemporaries(Path("M")).empty());

    // A folder link in the mirror that leads out is a path leading out of the mount (42,
    // whose text then says so), never an unknown exception with a native path logged.
    fs::create_directories(Path("B/sub"));
    WriteAll(Path("B/sub/deep.txt"), "from B");
    fs::create_symlink(Path("outside"), Path("M/sub"));
    Load(L"mir:/sub/deep.txt", &code);
    EXPECT_EQ(code, kErrDotDotInPath);
    EXPECT_STREQ(errorTextForPath(code, L"mir:/sub/deep.txt"), L"The path leads out of its mount through a link");
    EXPECT_FALSE(fs::exists(Path("outside/deep.txt")));
}

TEST_F(VfsSafetyTest, FifoOrDeviceIsRefusedWithoutBlocking)
{
    // Nobody holds the other end, so an ordinary open for reading or writing would wait for ever.
    ASSERT_EQ(::mkfifo(Path("mount/pipe").c_str(), 0600), 0);
    struct Case {
        const wchar_t* mode;
        ErrorCode expected;
    };
    // Modes that need an existing file report that there is none, while "w" and "a" report that it
    // cannot be opened.
    for (const Case& c : {Case{L"r", kErrFileNotFound}, Case{L"w", kErrCantOpenFile}, Case{L"a", kErrCantOpenFile},
                          Case{L"r+", kErrFileNotFound}}) {
        PiffHandle* file = nullptr;
        EXPECT_EQ(open(&file, L"safe:/pipe", c.mode), c.expected) << CuNativePath(c.mode);
        // The kind is called directly here, past the mounts, to show that it refuses a device by
        // itself. The test therefore allocates the zeroed handle and frees it.
        auto* handle = static_cast<PiffHandle*>(HostHeapCalloc(sizeof(PiffHandle)));
        EXPECT_EQ(builtInNativeKind()->open(handle, L"/dev/null", c.mode, nullptr), c.expected);
        HostHeapFree(handle);
    }
}

TEST_F(VfsSafetyTest, PathsOfTensOfThousandsOfComponentsFailWithoutCrashing)
{
    std::wstring relative;
    // 30000 components of two characters make 60000 characters, far beyond what the system accepts
    // in one path, and deep enough to strain code that recurses once for each folder.
    for (int i = 0; i < 30000; ++i)
        relative += L"/a";
    EXPECT_EQ(CuMakeDirectories((Wide("mount") + relative).c_str()), -1);
    // The mount layer names the reason, while the two lower routines answer a plain -1.
    EXPECT_EQ(makeDirs((L"safe:" + relative).c_str()), kErrNameTooLong);
    EXPECT_EQ(builtInNativeKind()->makeDirs((Wide("mount") + relative).c_str(), nullptr), -1);
}

// A folder swapped for a link to the outside while a recursive removal runs: the
// removal works on handles and can only ever remove the link. The outside folder holds
// the same names as the swapped one, so a removal that re-reads path texts would hit it.
TEST_F(VfsSafetyTest, RecursiveRemovalRacingALinkSwapNeverLeavesTheMount)
{
    constexpr int kFiles = 100;
    for (int i = 0; i < kFiles; ++i)
        WriteAll(Path("outside/dir/f" + std::to_string(i)), "keep");
    // The files just added are part of the outside folder, so the snapshot from SetUp no longer
    // fits and is taken again before the race begins.
    m_outside = Snapshot(Path("outside"));
    std::atomic<bool> done{false};
    const std::string swapped = Path("mount/victim/sub");
    const std::string parked = Path("mount/parked");
    std::thread swapper([&] {
        for (int i = 0; i < kSwapIterations; ++i) {
            std::error_code ignored;
            // After an exchange the parked name may hold the real folder; creating the link then
            // fails, which is fine, and the next exchange trades them back. The exchange also
            // fails while no victim is in place, and that round simply has no effect.
            fs::create_symlink(Path("outside/dir"), parked, ignored);
            // Trades folder and link in one step, back and forth.
            ::renameat2(AT_FDCWD, parked.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
        }
        done = true;
    });
    // The tree is built where the swapper never reaches, then moved into place.
    const std::string build = Path("build");
    while (!done) {
        std::error_code ignored;
        // Moving the tree into place fails when the last victim was not fully removed, which
        // leaves build behind, so it is cleared at the start of each round.
        fs::remove_all(build, ignored);
        fs::create_directories(build + "/sub", ignored);
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(build + "/sub/f" + std::to_string(i)) << "x";
        ::rename(build.c_str(), Path("mount/victim").c_str());
        // The result is not checked because losing the race may make the removal fail. What
        // matters is the comparison of the outside folder in TearDown.
        removeDir(L"safe:/victim", true);
    }
    // The swapper uses locals of this test and must have ended before they go.
    swapper.join();
}

// The save runs in a child under a file-size limit of 64 KiB; SIGXFSZ is ignored
// there so the failed write is reported as an error instead of killing the child.
TEST_F(VfsSafetyTest, SaveFailingOnTheFileSizeLimitKeepsTheOldFileWhole)
{
    // The old 20000 bytes fit under the limit of 65536, while the new 1048576 do not, so the save
    // fails part of the way through.
    const std::string old(20000, 'o');
    WriteAll(Path("mount/data.bin"), old);
    // A name that held nothing holds nothing after a failed save either.
    for (const wchar_t* path : {L"safe:/data.bin", L"safe:/fresh.bin"}) {
        // The limit is set in the child because it holds for the whole process and would otherwise
        // affect the tests that follow.
        const int status = InChild([path] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {64 * 1024, 64 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            // The save's code becomes the exit status, which is how the parent gets to see it.
            return static_cast<int>(Save(path, std::string(1 << 20, 'n')));
        });
        EXPECT_EQ(status, kErrDiskFull) << CuNativePath(path);
    }
    EXPECT_EQ(ReadAll(Path("mount/data.bin")), old);
    EXPECT_FALSE(fs::exists(Path("mount/fresh.bin")));
    // A failed save must also clean up what it had written so far.
    EXPECT_TRUE(LeftoverTemporaries(Path("mount")).empty());
}

// A tiny tmpfs of 256 KiB in a private mount namespace of the child (root only); the
// child checks the old file itself, since the mount is invisible outside it.
TEST_F(VfsSafetyTest, SaveFailingOnAFullDiskKeepsTheOldFileWhole)
{
    const std::string disk = Path("tiny");
    fs::create_directories(disk);
    const int status = InChild([&] {
        // The order matters: the child first gets its own mount namespace, then cuts the sharing
        // of mounts with the parent's, and only then mounts the tmpfs. Without the second step the
        // new mount could spread to the rest of the system.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
            return 100;
        // The old 100000 bytes fit into 262144, and the new 1048576 cannot.
        const std::string old(100000, 'o');
        WriteAll(disk + "/data.bin", old);
        // Made in the child's copy of the mount table, so the parent knows nothing of "tiny".
        mountNative(L"tiny", CuWidePath(disk.c_str()).c_str(), true, false);
        const ErrorCode code = Save(L"tiny:/data.bin", std::string(1 << 20, 'n'));
        if (code != kErrDiskFull)
            return 101;
        if (ReadAll(disk + "/data.bin") != old)
            return 102;
        // Anything beside data.bin would be a temporary that the failed save left behind.
        for (const auto& entry : fs::directory_iterator(disk))
            if (entry.path().filename() != "data.bin")
                return 103;
        return 0;
    });
    // The child answers 100 when the disk could not be set up, 101 for a wrong error code, 102
    // when the old file changed and 103 for a leftover. Only the first is a reason to skip.
    if (status == 100)
        GTEST_SKIP() << "no private tmpfs can be mounted here; the file-size limit case covers the failed save";
    EXPECT_EQ(status, 0);
}

// The child writes half of the new bytes, says so through a pipe and waits; it is then
// killed with SIGKILL. The file holds the old bytes, all of them.
TEST_F(VfsSafetyTest, KilledWriterLeavesTheOldFileNeverAMix)
{
    const std::string old(300000, 'o');
    WriteAll(Path("mount/data.bin"), old);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    // The child must not return into the test runner, so each way through this block ends in _exit
    // or in waiting to be killed.
    if (pid == 0) {
        ::close(ready[0]);
        PiffHandle* file = nullptr;
        if (open(&file, L"safe:/data.bin", L"w") != kErrNone)
            ::_exit(1);
        const std::string half(150000, 'n');
        file->kind->write(half.data(), 1, half.size(), file);
        const char byte = 1;
        // The byte is sent after the write call and before any close, so the parent kills the
        // child while the save is still open.
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(2);
        for (;;)
            ::pause();
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early the read answers 0 and
    // the test fails instead of waiting for ever.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the child was ended by the signal and had not exited by itself after an error.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadAll(Path("mount/data.bin")), old);

    // Whatever the killed writer left behind must not block the next save. The new content is far
    // shorter than the old, so a file overwritten in place without being cut would show the old
    // bytes after the fifth.
    ASSERT_EQ(Save(L"safe:/data.bin", std::string(5, 'n')), kErrNone);
    EXPECT_EQ(ReadAll(Path("mount/data.bin")), "nnnnn");
}

} // namespace
