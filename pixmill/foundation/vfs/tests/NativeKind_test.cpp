/*
 * Checks the built-in native file system kind by comparing what its functions report with what
 * std::filesystem, plain streams and separate programs find on disk. Most tests call the kind's
 * function table directly: the fixture opens a handle in a temporary folder, the test reads,
 * writes or seeks through it, and the result is inspected after closing, or while still open where
 * the timing matters. A few tests go through mounts and VirtualFileSystem instead; the fixture
 * does not track those handles, so the test itself has to close or abandon them. Expected return
 * codes, mapping sizes and window crossings are written as literal numbers, so a change in the
 * kind's limits must be matched here.
 */
#include "pixmill/foundation/vfs/NativeKind.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawnp so that a started program gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace VirtualFileSystem;

namespace {

// Runs a program with an argument vector (no shell); its exit status, or -1.
int RunProgram(std::vector<std::string> args)
{
    // The pointers lead into the strings of args, which is taken by value and so stays alive and
    // writable until the program has been started.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // The spawn call finds the end of the vector by this null pointer; without it, it would read
    // past the last argument.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A program ended by a signal has no exit status, so it counts as -1 just like one that could
    // not be started.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Exit 3 when the first byte cannot be locked shared, 0 when it can.
const char* const kLockProbe = "import os, fcntl, sys\n"
                               "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                               "try:\n"
                               "    fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0)\n"
                               "except BlockingIOError:\n"
                               "    sys.exit(3)\n"
                               "sys.exit(0)\n";

// The fixed seed makes the data repeatable: the same n and seed give the same bytes on each run,
// so a failure can be reproduced. Each byte is the low eight bits of one engine result.
std::vector<char> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 engine(seed);
    std::vector<char> bytes(n);
    for (char& byte : bytes)
        byte = static_cast<char>(engine());
    return bytes;
}

// Gives each test its own folder and keeps a list of the handles that Open made, so a test that
// stops at a failed ASSERT still has them closed. Close takes a handle off the list before closing
// it, which keeps TearDown from closing it a second time.
class NativeKindTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the handles are closed while m_folder still
    // exists. It takes no lock, so threads a test starts must be joined by then.
    void TearDown() override
    {
        for (PiffHandle* handle : m_handles)
            CloseHandle(handle);
    }

    std::string Native(const std::string& relative) const { return m_root + "/" + relative; }
    std::wstring Wide(const std::string& relative) const { return CuWidePath(Native(relative).c_str()); }

    // Writes behind the kind's back with a plain stream and replaces earlier content. The parent
    // folder has to exist, as a stream creates none.
    void WriteFile(const std::string& relative, const std::vector<char>& bytes) const
    {
        std::ofstream out(Native(relative), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // A file that cannot be opened gives an empty vector, the same as an empty file, so tests that
    // care about the difference also check that the name exists.
    std::vector<char> ReadFile(const std::string& relative) const
    {
        std::ifstream in(Native(relative), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    uint64_t SizeOnDisk(const std::string& relative) const { return fs::file_size(Native(relative)); }

    // A handle opened straight on the native kind, closed by the fixture when still open.
    PiffHandle* Open(const std::string& relative, const wchar_t* mode, int32_t* code = nullptr)
    {
        // Zeroed memory leaves the hooks null and handleKind at 0, so transfers go to the file
        // itself.
        auto* handle = static_cast<PiffHandle*>(std::calloc(1, sizeof(PiffHandle)));
        handle->kind = Kind();
        // Zero would be a valid byte value, so "nothing pushed back" has to be -1.
        handle->pushedBack = -1;
        // Must stay outside the mutex. In ReaderWaitsUntilWriterCloses this call blocks until the
        // writer is closed, and Close needs the mutex to do that; holding it here would lock both
        // threads up.
        const int32_t result = Kind()->open(handle, Wide(relative).c_str(), mode, nullptr);
        if (code)
            *code = result;
        // A handle that failed to open never reaches the list, so its record is freed here and the
        // kind's close is not called for it.
        if (result != 0) {
            std::free(handle);
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_handlesMutex); // tests open from threads too
        m_handles.push_back(handle);
        return handle;
    }
    // Returns the code of the kind's close. The handle is gone afterwards, whatever that code is.
    int32_t Close(PiffHandle* handle)
    {
        {
            std::lock_guard<std::mutex> lock(m_handlesMutex);
            std::erase(m_handles, handle);
        }
        return CloseHandle(handle);
    }
    // The kind's close comes first because it still needs the record; the record itself came from
    // calloc in Open and is freed here.
    static int32_t CloseHandle(PiffHandle* handle)
    {
        const int32_t code = Kind()->close(handle);
        std::free(handle);
        return code;
    }
    static FileSystemKind* Kind() { return builtInNativeKind(); }
    // An element size of 1 makes the returned element count equal to the number of bytes. Tests
    // that need other element sizes call the kind directly.
    static size_t Read(PiffHandle* handle, void* buffer, size_t n) { return Kind()->read(buffer, 1, n, handle); }
    static size_t Write(PiffHandle* handle, const void* bytes, size_t n) { return Kind()->write(bytes, 1, n, handle); }

    // Has to be declared before m_root, which is initialized from it; members are initialized in
    // the order of their declaration.
    TestSupport::TempFolder m_folder;
    const std::string m_root = m_folder.Path();
    std::mutex m_handlesMutex;
    std::vector<PiffHandle*> m_handles;
};

TEST_F(NativeKindTest, RecordHasFixedShape)
{
    FileSystemKind* kind = Kind();
    EXPECT_EQ(kind->size, 272);
    EXPECT_EQ(kind->version, 0x100);
    EXPECT_STREQ(kind->name, L"BuiltInNative");
    EXPECT_EQ(kind->altName, nullptr);
    // The result 1 is expected even when all three arguments are null.
    EXPECT_EQ(kind->initialize(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(kind->getNativePath, nullptr);
    EXPECT_EQ(kind->prepareMount, nullptr);
    EXPECT_EQ(kind->mounted, nullptr);
    EXPECT_EQ(kind->acquireLock, nullptr);
    EXPECT_EQ(kind->releaseLock, nullptr);
    // A second call gives the same record, so kinds can be compared by address.
    EXPECT_EQ(kind, builtInNativeKind());
}

TEST_F(NativeKindTest, TenMebibytesThroughWriteMountAreByteIdenticalWithExactSize)
{
    const size_t size = 10 * 1024 * 1024;
    WriteFile("source.bin", RandomBytes(size, 7));
    // Both mounts lead to the same folder, so the copy can be found on disk beside its source.
    mountNative(L"write", CuWidePath(m_root.c_str()).c_str(), true, false);
    mountNative(L"read", CuWidePath(m_root.c_str()).c_str(), false, false);

    PiffHandle* in = nullptr;
    PiffHandle* out = nullptr;
    ASSERT_EQ(VirtualFileSystem::open(&in, L"source.bin", L"r"), kErrNone);
    ASSERT_EQ(VirtualFileSystem::open(&out, L"copy.bin", L"w"), kErrNone);
    // An odd block size makes transfers straddle the 4 MiB windows.
    std::vector<char> block(1024 * 1024 + 3);
    // Blocks hold 1,048,579 bytes, so 10 MiB takes nine full blocks and one of 1,048,549; the next
    // read returns 0 and ends the loop. The fourth block ends at 4,194,316, which is 12 bytes past
    // the first 4 MiB boundary.
    for (;;) {
        const size_t got = in->kind->read(block.data(), 1, block.size(), in);
        if (got == 0)
            break;
        ASSERT_EQ(out->kind->write(block.data(), 1, got, out), got);
    }
    // The length counts all written bytes while the handle is still open, before the file has its
    // name.
    EXPECT_EQ(out->kind->length(out), static_cast<int64_t>(size));
    EXPECT_FALSE(fs::exists(Native("copy.bin"))); // a new file takes its name at close
    EXPECT_EQ(VirtualFileSystem::close(out), kErrNone);
    EXPECT_EQ(VirtualFileSystem::close(in), kErrNone);

    EXPECT_EQ(SizeOnDisk("copy.bin"), size);
    // A separate program compares the files by name, so the check does not rest on the kind's own
    // reading. Exit status 0 means identical.
    EXPECT_EQ(RunProgram({"cmp", Native("source.bin"), Native("copy.bin")}), 0);
}

// Mode w starts from length 0, so writing 5 bytes leaves a file of 5. Modes w+ and r+ keep the old
// length of 100, so the same write replaces the first 5 bytes and the other 95 stay.
TEST_F(NativeKindTest, WriteModeTrimsLongerFileAndPlusModeKeepsIt)
{
    const std::vector<char> hundred(100, 'x');
    struct Case {
        const wchar_t* mode;
        uint64_t lengthAtOpen;
        std::string expected;
    };
    const Case cases[] = {
        {L"w", 0, "hello"},
        {L"w+", 100, "hello" + std::string(95, 'x')},
        {L"r+", 100, "hello" + std::string(95, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        // Written afresh for each mode, as the case before has changed the file.
        WriteFile("f.bin", hundred);
        PiffHandle* handle = Open("f.bin", c.mode);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(Kind()->length(handle), static_cast<int64_t>(c.lengthAtOpen));
        EXPECT_EQ(Write(handle, "hello", 5), 5u);
        EXPECT_EQ(Close(handle), 0);
        const std::vector<char> bytes = ReadFile("f.bin");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
    }
}

// A replacement's windows go to the disk as the writing passes them; bytes written again
// afterwards, before and behind the writing, still land.
TEST_F(NativeKindTest, ReplacementRewrittenBehindItsWritingReadsBackWhole)
{
    WriteFile("r.bin", std::vector<char>(100, 'o'));
    std::vector<char> expected = RandomBytes(10 * 1024 * 1024 + 11, 3);
    PiffHandle* writer = Open("r.bin", L"w");
    ASSERT_NE(writer, nullptr);
    // Covers the whole first 4 MiB window and 1 MiB of the second, so the writing has already
    // passed the first window when the header is rewritten.
    EXPECT_EQ(Write(writer, expected.data(), 5 * 1024 * 1024), 5u * 1024 * 1024);
    ASSERT_EQ(Kind()->seek(writer, 0, 0), 0);
    EXPECT_EQ(Write(writer, "HEADER", 6), 6u);
    ASSERT_EQ(Kind()->seek(writer, 5 * 1024 * 1024, 0), 0);
    const size_t rest = expected.size() - 5 * 1024 * 1024;
    EXPECT_EQ(Write(writer, expected.data() + 5 * 1024 * 1024, rest), rest);
    // Starts 3 bytes before the 4 MiB boundary, so the 6 bytes fall half into each window.
    ASSERT_EQ(Kind()->seek(writer, 4 * 1024 * 1024 - 3, 0), 0);
    EXPECT_EQ(Write(writer, "MIDDLE", 6), 6u);
    EXPECT_EQ(Close(writer), 0);
    // The expected bytes are patched after the close, so the large writes above carried the
    // unpatched data and the patches can have reached the file only through the two small writes.
    std::memcpy(expected.data(), "HEADER", 6);
    std::memcpy(expected.data() + 4 * 1024 * 1024 - 3, "MIDDLE", 6);
    EXPECT_TRUE(ReadFile("r.bin") == expected);
}

// The one file in the test's folder, which a new file's temporary is while it is open.
std::string OnlyEntry(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // No entry and several entries both give an empty name, so a leftover file makes a comparison
    // with the expected name fail.
    return names.size() == 1 ? names[0] : std::string();
}

// The mapping starts at 0x10000 (65,536) bytes. Writing 70,000 bytes does not fit, so it doubles
// once to 0x20000 (131,072), while the file on disk must stay at 70,000.
TEST_F(NativeKindTest, MappingDoublesWhileWritingButTheFileHoldsOnlyWhatWasWritten)
{
    struct Case {
        const char* existing; // null: a new file
        const wchar_t* mode;
    };
    const Case cases[] = {{nullptr, L"w"}, {"old", L"w"}, {"old", L"w+"}, {"", L"r+"}};
    for (const Case& c : cases) {
        fs::remove_all(Native("grow.bin"));
        // A null pointer leaves the name absent, while an empty string creates a file of length 0;
        // r+ needs the latter because it does not create files.
        if (c.existing)
            WriteFile("grow.bin", std::vector<char>(c.existing, c.existing + std::strlen(c.existing)));
        PiffHandle* handle = Open("grow.bin", c.mode);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(nativeFileState(handle)->mappingSize(), 0x10000u);
        const std::vector<char> bytes = RandomBytes(70000, 3);
        // Writes 10,000 elements of 7 bytes; the result counts elements, not the 70,000 bytes.
        EXPECT_EQ(Kind()->write(bytes.data(), 7, 10000, handle), 10000u);
        EXPECT_EQ(nativeFileState(handle)->mappingSize(), 0x20000u);
        // Nothing beyond what was written is on disk: a kill now leaves no large file.
        uint64_t onDisk = 0;
        // Takes the largest entry in the folder, since the bytes may be in a temporary whose name
        // the test does not know, perhaps beside the old 3-byte file.
        for (const auto& entry : fs::directory_iterator(m_root))
            onDisk = std::max<uint64_t>(onDisk, fs::file_size(entry.path()));
        EXPECT_EQ(onDisk, 70000u) << (c.existing ? c.existing : "new");
        EXPECT_EQ(Close(handle), 0);
        EXPECT_EQ(ReadFile("grow.bin"), bytes);
        // Proves that no temporary is left over once the handle is closed.
        EXPECT_EQ(OnlyEntry(m_root), "grow.bin");
    }
}

TEST_F(NativeKindTest, NewFileAppearsOnlyWhenItsWriterClosesIt)
{
    PiffHandle* handle = Open("fresh.bin", L"w");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Write(handle, "part", 4), 4u);
    EXPECT_FALSE(fs::exists(Native("fresh.bin")));
    // Before the close the folder's one entry must be the temporary; a second file would make this
    // name empty and fail the check below.
    const std::string temporary = OnlyEntry(m_root);
    EXPECT_TRUE(IsTempFileName(temporary.c_str())) << temporary;
    EXPECT_EQ(Close(handle), 0);
    EXPECT_EQ(ReadFile("fresh.bin"), std::vector<char>({'p', 'a', 'r', 't'}));
    EXPECT_EQ(OnlyEntry(m_root), "fresh.bin");

    // A writer that gives up leaves nothing, and an old file as it was.
    for (bool existed : {false, true}) {
        fs::remove_all(Native("given.bin"));
        if (existed)
            WriteFile("given.bin", {'o', 'l', 'd'});
        mountNative(L"write", CuWidePath(m_root.c_str()).c_str(), true, false);
        PiffHandle* given = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&given, L"write:/given.bin", L"w"), kErrNone);
        ASSERT_EQ(given->kind->write("new bytes", 1, 9, given), 9u);
        // Takes the place of close for a save that must not count: the 9 written bytes are
        // dropped, and the handle is not used again.
        VirtualFileSystem::abandon(given);
        EXPECT_EQ(fs::exists(Native("given.bin")), existed);
        if (existed)
            EXPECT_EQ(ReadFile("given.bin"), std::vector<char>({'o', 'l', 'd'}));
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_root))
            ++entries;
        EXPECT_EQ(entries, existed ? 2u : 1u); // fresh.bin, and given.bin when it was there
    }
}

// mmap refuses a length of 0, so an empty file opened for reading has no mapping and reads must
// return 0 without touching one. A writer on an empty file, by contrast, starts with a mapping of
// 0x10000 bytes.
TEST_F(NativeKindTest, EmptyFileOpensForReadingAndReadsNothing)
{
    WriteFile("empty.bin", {});
    PiffHandle* handle = Open("empty.bin", L"r");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(nativeFileState(handle)->mappingSize(), 0u);
    char byte = 0;
    EXPECT_EQ(Read(handle, &byte, 1), 0u);
    EXPECT_EQ(Kind()->length(handle), 0);
}

// Code 2 is expected where the mode needs an existing regular file and finds none, and code 3
// where a file to be written cannot be made, be it for a missing folder or because the name is a
// directory.
TEST_F(NativeKindTest, OpenFailuresGiveTheirCodes)
{
    int32_t code = 0;
    EXPECT_EQ(Open("missing.bin", L"r", &code), nullptr);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(Open("missing.bin", L"r+", &code), nullptr);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(Open("no/such/folder/f.bin", L"w", &code), nullptr);
    EXPECT_EQ(code, 3);
    fs::create_directory(Native("dir"));
    EXPECT_EQ(Open("dir", L"r", &code), nullptr);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(Open("dir", L"w", &code), nullptr);
    EXPECT_EQ(code, 3);
    // An ordinary open of a FIFO for reading blocks until some process opens it for writing, so
    // simply returning here is part of what is tested.
    ASSERT_EQ(mkfifo(Native("fifo").c_str(), 0600), 0);
    EXPECT_EQ(Open("fifo", L"r", &code), nullptr); // no regular file, and no hang
    EXPECT_EQ(code, 2);
}

TEST_F(NativeKindTest, SeeksFollowOriginsAndNeverPassTheStart)
{
    WriteFile("s.bin", std::vector<char>(50, 'a'));
    PiffHandle* handle = Open("s.bin", L"a");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->pushedBack, -1);
    // Mode a starts at the end of the 50 existing bytes.
    EXPECT_EQ(Kind()->tell(handle), 50);
    struct Case {
        int64_t offset;
        int32_t origin;
        int64_t expected;
    };
    // The rows build on each other, as origin 1 counts from the position the row before left. From
    // 15, going back 20 would give -5 and stops at 0; from the end, 50 - 60 stops at 0 too. Going
    // past the end is allowed, 50 + 80 = 130, and the unknown origin 9 reports success but leaves
    // the position alone.
    const Case cases[] = {
        {10, 0, 10}, {5, 1, 15}, {-20, 1, 0}, {-10, 2, 40}, {-60, 2, 0}, {80, 2, 130}, {7, 9, 130},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Kind()->seek(handle, c.offset, c.origin), 0);
        EXPECT_EQ(Kind()->tell(handle), c.expected) << c.offset << " from " << c.origin;
    }
    char byte = 0;
    EXPECT_EQ(Read(handle, &byte, 1), 0u); // beyond the length
    // The byte goes to position 130, not to the old end at 50, although the handle was opened with
    // mode a. The length therefore becomes 131.
    EXPECT_EQ(Write(handle, "z", 1), 1u);  // grows the file, the gap stays as it was
    EXPECT_EQ(Kind()->length(handle), 131);
    EXPECT_EQ(Close(handle), 0);
    EXPECT_EQ(SizeOnDisk("s.bin"), 131u);
}

TEST_F(NativeKindTest, OneReadCrossesWindowsWithoutGap)
{
    const std::vector<char> bytes = RandomBytes(9 * 1024 * 1024 + 5, 11);
    WriteFile("big.bin", bytes);
    PiffHandle* handle = Open("big.bin", L"r");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Kind()->seek(handle, 3, 0), 0);
    std::vector<char> got(bytes.size());
    // The file has 9,437,189 bytes, so 4,718,594 elements of 2 bytes are asked for. From position
    // 3 there are 9,437,186 bytes left, which make 4,718,593 elements; the one that does not fit
    // is not counted.
    EXPECT_EQ(Kind()->read(got.data(), 2, bytes.size() / 2, handle), (bytes.size() - 3) / 2);
    EXPECT_TRUE(std::equal(bytes.begin() + 3, bytes.end() - 1, got.begin()));
}

TEST_F(NativeKindTest, SetLengthCutsOrExtendsAndIsRefusedForReading)
{
    WriteFile("l.bin", std::vector<char>(10, 'q'));
    PiffHandle* reader = Open("l.bin", L"r");
    ASSERT_NE(reader, nullptr);
    // A handle opened for reading answers 50 and the file keeps its 10 bytes.
    EXPECT_EQ(Kind()->setLength(reader, 2), 50);
    EXPECT_EQ(Close(reader), 0);

    PiffHandle* writer = Open("l.bin", L"r+");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(Kind()->setLength(writer, 4), 0);
    EXPECT_EQ(Kind()->length(writer), 4);
    // 200,000 bytes fit neither 0x10000 nor 0x20000 (131,072), so doubling ends at 0x40000
    // (262,144).
    EXPECT_EQ(Kind()->setLength(writer, 200000), 0);
    EXPECT_EQ(nativeFileState(writer)->mappingSize(), 0x40000u);
    EXPECT_EQ(Kind()->setLength(writer, 6), 0);
    EXPECT_EQ(Close(writer), 0);
    const std::vector<char> bytes = ReadFile("l.bin");
    // After the cut to 4, the bytes regained by extending must be zero and not the old q's. The
    // length 6 is given explicitly because a string built from the literal alone would stop at its
    // first zero byte.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("qqqq\0\0", 6));
}

TEST_F(NativeKindTest, WriterHoldsFirstByteAgainstOtherProcesses)
{
    WriteFile("locked.bin", std::vector<char>(10, 'l'));
    const std::string probe = Native("probe.py");
    // The temporary stream is destroyed at the end of this statement, which flushes the script to
    // disk before python3 reads it.
    std::ofstream(probe) << kLockProbe;
    PiffHandle* writer = Open("locked.bin", L"w");
    ASSERT_NE(writer, nullptr);
    // The probe needs a process of its own, because process-owned record locks never conflict
    // within one process. Being refused even a shared lock shows that the writer's lock is
    // exclusive.
    EXPECT_EQ(RunProgram({"python3", probe, Native("locked.bin")}), 3);
    EXPECT_EQ(Close(writer), 0);
    EXPECT_EQ(RunProgram({"python3", probe, Native("locked.bin")}), 0);

    // Readers share the byte with other readers.
    PiffHandle* reader = Open("locked.bin", L"r");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(RunProgram({"python3", probe, Native("locked.bin")}), 0);
}

// A process id that no process has any more: a child that has ended and was reaped.
pid_t DeadProcessId()
{
    // The child leaves through _exit, which skips exit handlers and the flushing of copied output
    // buffers; otherwise the test program's pending output could appear twice.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The wait matters: an ended child that nobody has waited for is a zombie, and its id still
    // counts as existing.
    return child;
}

TEST_F(NativeKindTest, SaveRemovesTemporariesOfDeadProcessesOfThisHostAndListingsHideThem)
{
    // One byte more than gethostname may fill, and zeroed, so the name is terminated even when it
    // is cut off.
    char host[65] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string dead = std::to_string(DeadProcessId());
    struct Case {
        std::string name;
        bool kept;
    };
    // The first two rows should be swept although they belong to other files than saved.bin. The
    // kept rows each depart from that pattern in one respect: host, process, leading dot or
    // ending.
    const Case cases[] = {
        {".a.bin~" + std::string(host) + "~" + dead + "~0.vtmp", false},
        {".b.bin~" + std::string(host) + "~" + dead + "~7.vtmp", false},
        {".a.bin~other-host~" + dead + "~0.vtmp", true},                                      // another host's process
        {".a.bin~" + std::string(host) + "~" + std::to_string(::getpid()) + "~0.vtmp", true}, // ours
        {".a.bin~" + std::string(host) + "~1~0.vtmp", true},                                  // a live process
        {"a.bin~" + std::string(host) + "~" + dead + "~0.vtmp", true},                        // not a temporary's name
        {".a.bin." + dead + ".0.tmp", true},
    };
    for (const Case& c : cases)
        WriteFile(c.name, {'x'});
    mountNative(L"write", CuWidePath(m_root.c_str()).c_str(), true, false);

    std::vector<std::wstring> listed;
    // The lambda captures nothing, so the list reaches it through the context pointer. Returning 0
    // lets the walk go on.
    auto collect = [](int32_t kind, const wchar_t* path, void* context) -> int32_t {
        if (kind == 0)
            static_cast<std::vector<std::wstring>*>(context)->push_back(path);
        return 0;
    };
    VirtualFileSystem::walk(L"write:/", collect, &listed);
    for (const Case& c : cases) {
        // Listings hide by the form of the name alone, so the temporaries of another host or of a
        // live process are hidden too, although the sweep keeps them.
        const bool temporary = c.name[0] == '.' && c.name.ends_with(".vtmp");
        const bool seen = std::any_of(listed.begin(), listed.end(), [&](const std::wstring& path) {
            return path.ends_with(CuWidePath(c.name.c_str()));
        });
        EXPECT_EQ(seen, !temporary) << c.name;
    }
    for (const Case& c : cases) // nothing is swept before a save makes its temporary
        EXPECT_TRUE(fs::exists(Native(c.name))) << c.name;

    PiffHandle* saved = nullptr;
    // Opening for a save makes a temporary in the folder, and that is when the leftovers of dead
    // processes are swept.
    ASSERT_EQ(VirtualFileSystem::open(&saved, L"write:/saved.bin", L"w"), kErrNone);
    EXPECT_EQ(VirtualFileSystem::close(saved), kErrNone);
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(Native(c.name)), c.kept) << c.name;
}

// Both handles belong to one process, so the waiting cannot rest on process-owned record locks,
// which would not hold the reader back here.
TEST_F(NativeKindTest, ReaderWaitsUntilWriterCloses)
{
    WriteFile("w.bin", {'o', 'l', 'd'});
    PiffHandle* writer = Open("w.bin", L"w");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(Write(writer, "done", 4), 4u);
    std::atomic<bool> opened{false};
    std::string seen;
    std::thread reader([&] {
        PiffHandle* handle = Open("w.bin", L"r");
        opened = true;
        char text[8] = {};
        // Read runs before assign copies from text, so the buffer is already filled, and its
        // result limits the copy to the 4 bytes read.
        seen.assign(text, Read(handle, text, sizeof text));
    });
    // Gives the reader time to reach its open and to get through it if nothing holds it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(opened);
    EXPECT_EQ(Close(writer), 0);
    // seen is a plain string written by the other thread; the join makes it safe to look at here.
    // The reader's handle is left for TearDown.
    reader.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(seen, "done");
}

TEST_F(NativeKindTest, FileCutByAnotherPartyEndsReadsShortWithoutCrash)
{
    const std::vector<char> bytes = RandomBytes(6 * 1024 * 1024, 5);
    WriteFile("cut.bin", bytes);
    PiffHandle* reader = Open("cut.bin", L"r");
    ASSERT_NE(reader, nullptr);
    // The reader still believes in 6 MiB. Touching a mapped page that lies wholly past the new end
    // raises SIGBUS, so the read has to cope with that and report the 1000 bytes that are left.
    ASSERT_EQ(::truncate(Native("cut.bin").c_str(), 1000), 0);
    std::vector<char> got(bytes.size());
    EXPECT_EQ(Read(reader, got.data(), got.size()), 1000u);
    EXPECT_EQ(Close(reader), 0);

    PiffHandle* writer = Open("cut.bin", L"r+");
    ASSERT_NE(writer, nullptr);
    // The writer opened the file at 1000 bytes and keeps that length although the file is now
    // empty. Writing 5 bytes at 500 stays below it, so the close brings the file back to 1000.
    ASSERT_EQ(::truncate(Native("cut.bin").c_str(), 0), 0);
    ASSERT_EQ(Kind()->seek(writer, 500, 0), 0);
    EXPECT_EQ(Write(writer, "after", 5), 5u);
    EXPECT_EQ(Close(writer), 0);
    EXPECT_EQ(SizeOnDisk("cut.bin"), 1000u); // the logical length the writer knew
}

TEST_F(NativeKindTest, ReadAtServesThreadsWithoutMovingThePosition)
{
    const size_t size = 6 * 1024 * 1024 + 5;
    const std::vector<char> bytes = RandomBytes(size, 9);
    WriteFile("at.bin", bytes);
    PiffHandle* reader = Open("at.bin", L"r");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(readsAt(reader));
    ASSERT_EQ(Kind()->seek(reader, 100, 0), 0);
    // Four threads each read a quarter, in odd pieces that straddle the 4 MiB windows.
    std::vector<char> got(size);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each end uses the same formula as the next begin, so rounding leaves no gap or
            // overlap: the first quarter ends at 1,572,865 and the second begins there. The
            // threads fill separate parts of got and need no lock.
            const size_t begin = size * t / 4, end = size * (t + 1) / 4;
            for (size_t at = begin; at < end;) {
                const size_t piece = std::min<size_t>(end - at, 300007);
                EXPECT_EQ(readAt(reader, got.data() + at, piece, at), piece);
                at += piece;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(Kind()->tell(reader), 100);
    char tail[100];
    // Starts 10 bytes before the end, so only 10 of the 100 bytes asked for come back; at the end
    // itself the result is 0.
    EXPECT_EQ(readAt(reader, tail, sizeof tail, size - 10), 10u);
    EXPECT_EQ(readAt(reader, tail, sizeof tail, size), 0u);
    // A file cut by someone else comes back short, as read does.
    ASSERT_EQ(::truncate(Native("at.bin").c_str(), 1000), 0);
    EXPECT_EQ(readAt(reader, got.data(), 5000, 0), 1000u);

    // Handles whose bytes do not come straight from the file are read through the handle.
    reader->readHook = [](PiffHandle*, uint8_t*) {};
    EXPECT_FALSE(readsAt(reader));
    // readAt gives 0 for a handle that readsAt turns down, which looks the same as the end of the
    // file, so callers have to ask readsAt first.
    EXPECT_EQ(readAt(reader, tail, sizeof tail, 0), 0u);
    // Each obstacle is removed before the next is set, so the next refusal has its own cause.
    reader->readHook = nullptr;
    reader->pushedBack = 'x';
    EXPECT_FALSE(readsAt(reader));
    reader->pushedBack = -1;
    // Lives on the stack and was never opened, so it is not on the fixture's list and there is
    // nothing to close.
    PiffHandle recordOnly = {};
    recordOnly.handleKind = 1;
    recordOnly.kind = Kind();
    EXPECT_FALSE(readsAt(&recordOnly));
}

TEST_F(NativeKindTest, ByteHooksTakeTheTransfer)
{
    WriteFile("h.bin", std::vector<char>(4, 'h'));
    PiffHandle* handle = Open("h.bin", L"r+");
    ASSERT_NE(handle, nullptr);
    // Static, so that the lambdas can count without capturing anything; it is reset below because
    // it keeps its value when the test is repeated in one run.
    static int calls;
    calls = 0;
    handle->readHook = [](PiffHandle*, uint8_t* byte) {
        *byte = 'k';
        ++calls;
    };
    handle->writeHook = [](PiffHandle*, uint8_t*) { ++calls; };
    char buffer[6] = {};
    // The hook supplies all 6 bytes although the file holds 4, so the file's length does not limit
    // a hooked read.
    EXPECT_EQ(Kind()->read(buffer, 2, 3, handle), 3u);
    EXPECT_EQ(std::string(buffer, 6), "kkkkkk");
    EXPECT_EQ(Kind()->write(buffer, 3, 1, handle), 1u);
    // One call for each byte and not for each element: 2 * 3 for the read and 3 * 1 for the write.
    // The file's position does not move.
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(Kind()->tell(handle), 0);
}

TEST_F(NativeKindTest, HandleKindOneKeepsItsOwnPositionAndLength)
{
    PiffHandle handle = {};
    handle.handleKind = 1;
    // The length is 0, so the target is -5. Clearing the top bit of that 64-bit value gives 2^63 -
    // 5, which is INT64_MAX - 4; an opened file would stop at 0 instead.
    EXPECT_EQ(Kind()->seek(&handle, -5, 2), 0);
    EXPECT_EQ(Kind()->tell(&handle), INT64_MAX - 4); // top bit cleared
    EXPECT_EQ(Kind()->setLength(&handle, 77), 0);
    EXPECT_EQ(Kind()->length(&handle), 77);
    handle.handleKind = 5;
    // The 77 set above is not reported for this handle kind.
    EXPECT_EQ(Kind()->length(&handle), 0);
}

TEST_F(NativeKindTest, NativeFileLoanCopiesPath)
{
    wchar_t* native = nullptr;
    // Code 13 is for a missing place to put the result. The next two calls differ in mode alone: r
    // needs the file to exist and gives 2, while w succeeds without it.
    EXPECT_EQ(Kind()->acquireNativeFile(nullptr, Wide("a").c_str(), L"r", nullptr), 13);
    EXPECT_EQ(Kind()->acquireNativeFile(&native, Wide("a").c_str(), L"r", nullptr), 2);
    ASSERT_EQ(Kind()->acquireNativeFile(&native, Wide("a").c_str(), L"w", nullptr), 0);
    EXPECT_EQ(std::wstring(native), Wide("a"));
    EXPECT_EQ(Kind()->releaseNativeFile(native, Wide("a").c_str(), L"w", nullptr), 0);
}

TEST_F(NativeKindTest, PathQueriesReadStatus)
{
    WriteFile("q/file.bin", {});
    fs::create_directories(Native("q/sub"));
    WriteFile("q/file.bin", std::vector<char>(123, 'x'));
    WriteFile("q/sub/inner.bin", std::vector<char>(7, 'y'));
    ::utimensat(AT_FDCWD, Native("q/file.bin").c_str(),
                std::array<timespec, 2>{timespec{4000000000, 0}, timespec{1000, 0}}.data(), 0);
    EXPECT_EQ(Kind()->exists(Wide("q/file.bin").c_str(), nullptr), 1);
    EXPECT_EQ(Kind()->exists(Wide("q/sub").c_str(), nullptr), 1);
    EXPECT_EQ(Kind()->exists(Wide("q/none").c_str(), nullptr), 0);
    EXPECT_EQ(Kind()->isFile(Wide("q/file.bin").c_str(), nullptr), 1);
    EXPECT_EQ(Kind()->isFile(Wide("q/sub").c_str(), nullptr), 0);
    EXPECT_EQ(Kind()->isDirectory(Wide("q/sub").c_str(), nullptr), 1);
    EXPECT_EQ(Kind()->isDirectory(Wide("q/none").c_str(), nullptr), 0);
    // The times were set after the last write, as writing would have renewed the modification
    // time. utimensat takes the access time first and the modification time second.
    EXPECT_EQ(Kind()->getModDate(Wide("q/file.bin").c_str(), nullptr), 1000);
    // Above the signed 32-bit limit of 2,147,483,647; read as signed it would come out as
    // -294,967,296.
    EXPECT_EQ(Kind()->getAccDate(Wide("q/file.bin").c_str(), nullptr), 4000000000LL); // unsigned 32 bits
    EXPECT_EQ(Kind()->getModDate(Wide("q/none").c_str(), nullptr), 0);
    EXPECT_EQ(Kind()->getSize(Wide("q/file.bin").c_str(), nullptr), 123);
    // A folder's size is the sum of the files below it, here 123 + 7; the folders themselves add
    // nothing.
    EXPECT_EQ(Kind()->getSize(Wide("q").c_str(), nullptr), 130);
    EXPECT_EQ(Kind()->getSize(Wide("q/none").c_str(), nullptr), -1);
}

TEST_F(NativeKindTest, RenameNeverReplacesAnExistingTarget)
{
    WriteFile("old.bin", {'o'});
    WriteFile("taken.bin", {'t'});
    // POSIX rename would silently replace the target, so the refusal has to come from the kind.
    // The source survives it, as the next rename uses it.
    EXPECT_EQ(Kind()->rename(Wide("old.bin").c_str(), Wide("taken.bin").c_str(), nullptr), -1);
    EXPECT_EQ(ReadFile("taken.bin"), std::vector<char>{'t'});
    EXPECT_EQ(Kind()->rename(Wide("old.bin").c_str(), Wide("new.bin").c_str(), nullptr), 0);
    EXPECT_EQ(ReadFile("new.bin"), std::vector<char>{'o'});
    EXPECT_FALSE(fs::exists(Native("old.bin")));
    fs::create_directory(Native("d1"));
    EXPECT_EQ(Kind()->rename(Wide("d1").c_str(), Wide("d2").c_str(), nullptr), 0);
    EXPECT_TRUE(fs::is_directory(Native("d2")));
}

TEST_F(NativeKindTest, RemoveTakesFilesOnly)
{
    WriteFile("gone.bin", {'g'});
    fs::create_directory(Native("stays"));
    EXPECT_EQ(Kind()->remove(Wide("gone.bin").c_str(), nullptr), 0);
    EXPECT_EQ(Kind()->remove(Wide("gone.bin").c_str(), nullptr), -1);
    // A folder gives the same -1 as a missing file; removing folders is left to removeDir.
    EXPECT_EQ(Kind()->remove(Wide("stays").c_str(), nullptr), -1);
    EXPECT_TRUE(fs::is_directory(Native("stays")));
}

TEST_F(NativeKindTest, RecursiveRemovalRemovesLinksAndNeverEntersThem)
{
    fs::create_directories(Native("outside/deep"));
    WriteFile("outside/keep.bin", {'k'});
    WriteFile("outside/deep/keep2.bin", {'k'});
    fs::create_directories(Native("tree/a/b"));
    WriteFile("tree/a/b/f.bin", std::vector<char>(10, 'f'));
    fs::create_directory_symlink(Native("outside"), Native("tree/a/linkdir"));
    fs::create_symlink(Native("outside/keep.bin"), Native("tree/linkfile"));
    fs::create_symlink(Native("nowhere"), Native("tree/dangling"));

    // Sizes count links as themselves, never what they point at.
    const int64_t size = Kind()->getSize(Wide("tree").c_str(), nullptr);
    // A link's own size is the length of its target path, which varies with the temporary folder,
    // so the test uses bounds: 10 bytes for f.bin and less than 4096 for each of the three links.
    EXPECT_GE(size, 10);
    EXPECT_LT(size, 10 + 3 * 4096);

    EXPECT_EQ(Kind()->removeDir(Wide("tree/a/linkdir").c_str(), 1, nullptr), 3); // a link is no folder
    EXPECT_EQ(Kind()->removeDir(Wide("tree").c_str(), 1, nullptr), 0);
    // symlink_status looks at the name itself without following it, so a leftover link would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Native("tree"))));
    EXPECT_TRUE(fs::exists(Native("outside/keep.bin")));
    EXPECT_TRUE(fs::exists(Native("outside/deep/keep2.bin")));
}

TEST_F(NativeKindTest, RemoveDirCodes)
{
    WriteFile("plain.bin", {'p'});
    fs::create_directories(Native("full/sub"));
    EXPECT_EQ(Kind()->removeDir(Wide("none").c_str(), 0, nullptr), 2);
    EXPECT_EQ(Kind()->removeDir(Wide("plain.bin").c_str(), 0, nullptr), 3);
    // Without the recursive flag a folder with content is refused and kept. This has to be checked
    // before full/sub is removed, which would leave full empty.
    EXPECT_EQ(Kind()->removeDir(Wide("full").c_str(), 0, nullptr), -1);
    EXPECT_EQ(Kind()->removeDir(Wide("full/sub").c_str(), 0, nullptr), 0);
}

TEST_F(NativeKindTest, MakeDirsAndWalk)
{
    // Creates the folders above the last part of the path and leaves file.bin itself alone;
    // makeDirs below also creates the last part.
    EXPECT_EQ(Kind()->makeParentDirs(Wide("m/n/file.bin").c_str(), nullptr), 0);
    EXPECT_TRUE(fs::is_directory(Native("m/n")));
    EXPECT_EQ(Kind()->makeDirs(Wide("x/y/z").c_str(), nullptr), 0);
    EXPECT_TRUE(fs::is_directory(Native("x/y/z")));
    std::vector<std::wstring> seen;
    auto collect = [](int32_t kind, const wchar_t* path, void* context) -> int32_t {
        if (kind != 2)
            static_cast<std::vector<std::wstring>*>(context)->push_back(path);
        return 0;
    };
    EXPECT_EQ(Kind()->walk(Wide("x").c_str(), collect, &seen, nullptr), 0);
    // The start folder x is not in the list, and a folder comes before what it contains.
    EXPECT_EQ(seen, (std::vector<std::wstring>{Wide("x/y"), Wide("x/y/z")}));
    auto stop = [](int32_t, const wchar_t*, void*) -> int32_t { return 2; };
    // A callback result other than 0 ends the walk, and the 2 returned here comes back negated.
    EXPECT_EQ(Kind()->walk(Wide("x").c_str(), stop, nullptr, nullptr), -2);
}

} // namespace
