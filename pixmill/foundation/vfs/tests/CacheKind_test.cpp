// Cache mounts: hashed stored names (checked against zlib in python3), tag files, lock
// files between two processes, and the operations a flat store does not have.
#include "pixmill/foundation/vfs/CacheKind.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/HashedPath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vfs = VirtualFileSystem;

namespace {

std::wstring Wide(const std::string& text) { return CuWidePath(text.c_str()); }

// Hashed names computed independently by python3's zlib from the rule: CRC-32 and
// Adler-32 of the UTF-16LE bytes, fixed-width digits in the radix. One run answers a
// whole table (one line per text and radix).
std::vector<std::string> PythonHashedNames(const std::vector<std::pair<std::wstring, int>>& cases)
{
    // The program sits in shell double quotes, so its own strings use single quotes and the dollar
    // sign in the alphabet carries a backslash that the shell removes. The alphabet has 41
    // characters, which makes 41 the largest usable radix. The width is the smallest power of the
    // radix above 0xFFFFFFFF: ten digits for radix 10, six for radix 41. Padding to that width
    // keeps the slices a[:3] and a[3:6] filled even for a checksum of 0.
    std::string command = "python3 -c \"import sys, zlib\n"
                          "alphabet = '0123456789abcdefghijklmnopqrstuvwxyz-\\$&%#'\n"
                          "for hexText, radixText in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                          "    data = bytes.fromhex(hexText[1:]).decode('utf-8').encode('utf-16-le')\n"
                          "    radix = int(radixText)\n"
                          "    width = 1\n"
                          "    while radix ** width <= 0xFFFFFFFF: width += 1\n"
                          "    def digits(v):\n"
                          "        out = ''\n"
                          "        for _ in range(width): out = alphabet[v % radix] + out; v //= radix\n"
                          "        return out\n"
                          "    a = digits(zlib.crc32(data)); b = digits(zlib.adler32(data))\n"
                          "    print('/' + a[:3] + '/' + a[3:6] + '/' + a + '_' + b + '_0')\"";
    for (const auto& [text, radix] : cases) {
        // Arguments are joined with bare spaces, so an empty one would vanish in the shell and the
        // radix after it would be read as a hex text, shifting the pairs that follow. The script
        // drops this first character again with hexText[1:].
        std::string hex = "x"; // never an empty argument
        // Hex digits need no quoting, so texts holding ?, & or % pass through the shell unchanged.
        // The byte is taken as unsigned because a negative char would be widened to ffffffc3 and
        // cut to "ff" instead of giving "c3".
        for (unsigned char byte : CuNativePath(text)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        command += " " + hex + " " + std::to_string(radix);
    }
    // The deleter closes the pipe and waits for the shell on each way out. A missing python3 does
    // not make popen fail, since the shell still starts; it shows as an empty result instead.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> lines;
    if (!pipe)
        return lines;
    std::string out;
    char buffer[256];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, got);
    // A line counts once its newline has arrived, so an unfinished tail of the output is dropped
    // and the caller sees too few lines.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    return lines;
}

// Runs one python3 process per call, which is why the tests keep the result in a variable. The
// fallback text cannot equal a hashed name, so without python3 a comparison fails with a readable
// reason.
std::string PythonHashedName(const std::wstring& text, int radix)
{
    std::vector<std::string> lines = PythonHashedNames({{text, radix}});
    return lines.empty() ? "<no python3>" : lines[0];
}

// Reads the whole file past the mounts, straight from the native folder. The marker for an
// unreadable file keeps it distinct from an empty one.
std::string ReadNative(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link whose target is gone still counts as present.
bool NativeExists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(HashedPath, MatchesZlibInPython)
{
    std::vector<std::pair<std::wstring, int>> cases;
    // The texts cover the empty path, characters outside ASCII, shell and query characters, and
    // one character beyond 16 bits, which UTF-16LE stores as a surrogate pair of four bytes. Five
    // texts by nine radixes give 45 cases, with the radix changing fastest, so index 9 is the
    // empty text at radix 10.
    for (const wchar_t* text : {L"/a/b.jpg", L"", L"/\u00fcber/caf\u00e9.png", L"/x?y=1&z=%20", L"/\U0001F600"})
        for (int radix : {10, 11, 12, 16, 23, 24, 36, 40, 41})
            cases.emplace_back(text, radix);
    std::vector<std::string> expected = PythonHashedNames(cases);
    // Stops the test here when python3 gave fewer lines, because the code below indexes expected
    // by case number.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // CuHashedPath overwrites its argument with the hashed name, so it works on a copy.
        std::wstring hashed = cases[i].first;
        CuHashedPath(hashed, cases[i].second);
        EXPECT_EQ(CuNativePath(hashed), expected[i]) << "radix " << cases[i].second;
    }
    EXPECT_EQ(expected[0].size(), std::string("/aaa/bbb/0123456789_0123456789_0").size()); // radix 10
    EXPECT_EQ(expected[8].size(), std::string("/aaa/bbb/abcdef_abcdef_0").size());         // radix 41
    // Nine characters of folders, ten zeros and the underscore make the 20 compared. The Adler-32
    // half is left out because it is 1 for empty input, not 0.
    EXPECT_EQ(expected[9].substr(0, 20), "/000/000/0000000000_");                          // the empty text's CRC is 0
}

TEST(HashedPath, RadixOutsideTheAlphabetIsRefused)
{
    // 9 and 42 are the direct neighbours of 10 and 41, the smallest and largest radix compared
    // with zlib above.
    for (int radix : {0, 9, 42}) {
        std::wstring text = L"/a";
        EXPECT_THROW(CuHashedPath(text, radix), Util::BaseException) << radix;
    }
}

// Gives each test a temporary folder with native mounts on it and a locking cache store, "thumbs",
// whose files land in the folder's x subfolder.
class CacheMounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Made natively because the "ro" mount over it is not writable and could not create its
        // own folder.
        mkdir((m_root + "/ro").c_str(), 0777);
        vfs::mountNative(L"temp", Wide(m_root).c_str(), true, false);
        vfs::mountNative(L"cache", Wide(m_root + "/cache").c_str(), true, false);
        vfs::mountNative(L"ro", Wide(m_root + "/ro").c_str(), false, false);
        // The store path names the "temp" mount, so the native mounts come first. The lock
        // time-out is huge compared with the retry delay, so a writer that meets a held lock waits
        // for it instead of breaking it.
        ASSERT_TRUE(Mount(L"thumbs", {{L"storePath", L"temp:/x"},
                                      {L"lockOnWrite", L"true"},
                                      {L"lockRetryDelay", L"10"},
                                      {L"lockTimeout", L"600000"}}));
    }

    // The properties are freed on return, so the mount cannot rely on them afterwards.
    bool Mount(const wchar_t* specifier, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> entries)
    {
        std::unique_ptr<StringDict, void (*)(StringDict*)> properties(StringDictNew(1), StringDictFree);
        for (const auto& [key, value] : entries)
            StringDictSet(properties.get(), key, value);
        return vfs::mount(vfs::findKindByAltName(L"cache"), specifier, properties.get(), nullptr);
    }

    // The native file a virtual path of the "thumbs" store is kept in.
    std::string Stored(const wchar_t* rest, const std::string& folder = "/x")
    {
        // Just the part after "specifier:" is hashed, so the same rest gives the same name in
        // different stores and the folder alone tells them apart. Stores use radix 41 here.
        return m_root + folder + PythonHashedName(rest, 41);
    }

    // Returns the failure of the open, or else the result of the close. The tests look for the tag
    // and the missing lock after this call, because both are settled by the time the close has
    // returned.
    static ErrorCode Write(const wchar_t* path, const std::string& bytes)
    {
        PiffHandle* handle = nullptr;
        ErrorCode code = vfs::open(&handle, path, L"w");
        if (code != kErrNone)
            return code;
        handle->kind->write(bytes.data(), 1, bytes.size(), handle);
        return vfs::close(handle);
    }

    // Must stay declared before m_root, which is initialised from it; members are built in
    // declaration order.
    TestSupport::TempFolder m_folder;
    const std::string m_root = m_folder.Path();
};

TEST_F(CacheMounts, StoredFileTakesTheHashedNameAndATag)
{
    ASSERT_EQ(Write(L"thumbs:/a/b.jpg", "jpeg bytes"), kErrNone);
    std::string stored = Stored(L"/a/b.jpg");
    EXPECT_EQ(ReadNative(stored), "jpeg bytes");
    EXPECT_EQ(ReadNative(stored + ".tag"), "1\nthumbs:/a/b.jpg\n"); // LF only
    EXPECT_FALSE(NativeExists(stored + ".lck"));
    EXPECT_TRUE(vfs::exists(L"thumbs:/a/b.jpg"));
    EXPECT_TRUE(vfs::isFile(L"thumbs:/a/b.jpg"));
    EXPECT_EQ(vfs::getSize(L"thumbs:/a/b.jpg"), 10);

    std::wstring native;
    EXPECT_EQ(CuNativePath(vfs::getNativePath(L"thumbs:/a/b.jpg", native, nullptr)), stored);

    PiffHandle* handle = nullptr;
    ASSERT_EQ(vfs::open(&handle, L"thumbs:/a/b.jpg", L"r"), kErrNone);
    char bytes[4] = {};
    EXPECT_EQ(handle->kind->read(bytes, 1, 4, handle), 4u);
    EXPECT_EQ(std::string(bytes, 4), "jpeg");
    EXPECT_EQ(vfs::close(handle), kErrNone);

    // The entry exists only while its tag does.
    ASSERT_EQ(::unlink((stored + ".tag").c_str()), 0);
    // exists goes by the tag while isFile goes by the stored file, so the two disagree once the
    // tag alone is deleted. Writing again brings the tag back.
    EXPECT_FALSE(vfs::exists(L"thumbs:/a/b.jpg"));
    EXPECT_TRUE(vfs::isFile(L"thumbs:/a/b.jpg"));
    ASSERT_EQ(Write(L"thumbs:/a/b.jpg", "again"), kErrNone);
    EXPECT_EQ(vfs::remove(L"thumbs:/a/b.jpg"), 0);
    EXPECT_FALSE(NativeExists(stored));
    EXPECT_FALSE(vfs::exists(L"thumbs:/a/b.jpg"));
}

TEST_F(CacheMounts, StorePathsByMount)
{
    // Three ways to choose the folder: with neither properties nor extra text the store falls
    // under PiffCache and its specifier in the "cache" mount, the extra text names it directly,
    // and storePath may end in a slash without doubling it in the result.
    ASSERT_TRUE(vfs::mount(vfs::findKindByAltName(L"cache"), L"plain", nullptr, nullptr));
    ASSERT_TRUE(vfs::mount(vfs::findKindByAltName(L"cache"), L"extra", nullptr, L"temp:/y"));
    ASSERT_TRUE(Mount(L"nested", {{L"storePath", L"temp:/z/"}}));
    EXPECT_TRUE(vfs::isWritable(L"plain")); // cache mounts are always writable
    struct Case {
        const wchar_t* path;
        std::string folder;
    } cases[] = {{L"plain:/p.png", "/cache/PiffCache/plain"}, {L"extra:/p.png", "/y"}, {L"nested:/p.png", "/z"}};
    for (const Case& c : cases) {
        ASSERT_EQ(Write(c.path, "p"), kErrNone) << c.folder;
        EXPECT_EQ(ReadNative(Stored(L"/p.png", c.folder)), "p") << c.folder;
    }
}

TEST_F(CacheMounts, MountsAreRefusedForEmptySpecifiersAndUnknownModes)
{
    // A refused mount must also leave its specifier unregistered, which the findMount check
    // confirms.
    EXPECT_FALSE(Mount(L"", {}));
    EXPECT_FALSE(Mount(L"odd", {{L"cacheMode", L"nosuchmode"}}));
    EXPECT_FALSE(vfs::findMount(L"odd"));
    EXPECT_TRUE(Mount(L"based", {{L"cacheMode", L"base"}}));
    EXPECT_EQ(vfs::findCacheMode(L"base"), vfs::baseCacheMode());
}

TEST_F(CacheMounts, AFlatStoreHasNoFoldersRenamesOrWalks)
{
    // The calls run while the array is filled, and a braced list is evaluated left to right, so
    // isDirectory is asked after makeDirs reported success. Renaming and walking are refused with
    // a code, whereas the folder calls answer 0 so that callers which prepare folders before
    // writing can go on.
    struct Case {
        int32_t result;
        int32_t expected;
    } cases[] = {
        {vfs::rename(L"thumbs:/a", L"thumbs:/b"), static_cast<int32_t>(kErrFileFunctionNotSupported)},
        {vfs::walk(
             L"thumbs:/", [](int32_t, const wchar_t*, void*) { return 0; }, nullptr),
         static_cast<int32_t>(kErrFileFunctionNotSupported)},
        {vfs::makeDirs(L"thumbs:/d"), 0},
        {vfs::makeParentDirs(L"thumbs:/d/f"), 0},
        {vfs::removeDir(L"thumbs:/d", true), 0},
        {vfs::isDirectory(L"thumbs:/d") ? 1 : 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].result, cases[i].expected) << "case " << i;
}

TEST_F(CacheMounts, LocksAreExclusiveAndNeedAWritableMount)
{
    FileSystemKind* kind = vfs::findKindByAltName(L"cache");
    std::string lock = Stored(L"/l.jpg") + ".lck";
    // With both numbers 0 a held lock is answered with kErrLockRetry; with 20 and 10 the wait runs
    // out and gives kErrLockTimeout.
    EXPECT_EQ(kind->acquireLock(L"thumbs:/l.jpg", 0, 0), 0);
    EXPECT_TRUE(NativeExists(lock));
    EXPECT_EQ(kind->acquireLock(L"thumbs:/l.jpg", 0, 0), static_cast<int32_t>(kErrLockRetry));
    EXPECT_EQ(kind->acquireLock(L"thumbs:/l.jpg", 20, 10), static_cast<int32_t>(kErrLockTimeout));
    {
        // The run's time limit ends a long wait first, without breaking the lock.
        const Util::WorkDeadlineScope limit(Util::WorkClock::now() + std::chrono::milliseconds(100));
        // A wait that heeded just its own numbers would end in kErrLockTimeout like the call
        // above; kErrLockRetry shows that the 100 ms limit ended it. The braces confine that limit
        // to this call.
        EXPECT_EQ(kind->acquireLock(L"thumbs:/l.jpg", 600000, 60000), static_cast<int32_t>(kErrLockRetry));
        EXPECT_TRUE(NativeExists(lock));
    }
    EXPECT_EQ(kind->releaseLock(L"thumbs:/l.jpg"), 0);
    EXPECT_FALSE(NativeExists(lock));
    EXPECT_EQ(kind->releaseLock(L"thumbs:/l.jpg"), 0); // a missing lock is no failure

    // Mounting a store on a folder that is not writable succeeds; the refusal comes with the first
    // lock. The next two calls tell an unmounted specifier from a path with no specifier at all.
    ASSERT_TRUE(Mount(L"readonly", {{L"storePath", L"ro:/"}}));
    EXPECT_EQ(kind->acquireLock(L"readonly:/l.jpg", 0, 0), static_cast<int32_t>(kErrReadOnlyFileSystem));
    EXPECT_EQ(kind->acquireLock(L"nostore:/l.jpg", 0, 0), static_cast<int32_t>(kErrUndefinedFileSystem));
    EXPECT_EQ(kind->acquireLock(L"nospecifier", 0, 0), static_cast<int32_t>(kErrParameterBad));
}

TEST_F(CacheMounts, ALinkInTheStoreFolderCannotLeadALockOut)
{
    TestSupport::TempFolder outside("CacheMountsOutside");
    ASSERT_EQ(::symlink(outside.Path().c_str(), (m_root + "/out").c_str()), 0);
    // The mount itself is accepted, and the link is met when the lock file is to be made. The
    // store locks on write, so the open below fails for the same reason, and the last check looks
    // for a stray lock under the link's target.
    ASSERT_TRUE(Mount(L"escape", {{L"storePath", L"temp:/out"}, {L"lockOnWrite", L"true"}}));
    FileSystemKind* kind = vfs::findKindByAltName(L"cache");
    EXPECT_EQ(kind->acquireLock(L"escape:/e.jpg", 0, 0), static_cast<int32_t>(kErrDotDotInPath));
    PiffHandle* handle = nullptr;
    EXPECT_NE(vfs::open(&handle, L"escape:/e.jpg", L"w"), kErrNone);
    EXPECT_FALSE(NativeExists(outside.Path() + PythonHashedName(L"/e.jpg", 41) + ".lck"));
}

TEST_F(CacheMounts, AStaleLockIsBrokenAfterTheTimeOut)
{
    // The time-out of 10 replaces the fixture's 600000, so the writer below soon treats the
    // abandoned lock as stale, takes it over and removes it on closing.
    ASSERT_TRUE(Mount(
        L"brief",
        {{L"storePath", L"temp:/b"}, {L"lockOnWrite", L"yes"}, {L"lockRetryDelay", L"5"}, {L"lockTimeout", L"10"}}));
    std::string stored = Stored(L"/s.jpg", "/b");
    FileSystemKind* kind = vfs::findKindByAltName(L"cache");
    ASSERT_EQ(kind->acquireLock(L"brief:/s.jpg", 0, 0), 0); // left behind by a dead writer
    ASSERT_EQ(Write(L"brief:/s.jpg", "taken over"), kErrNone);
    EXPECT_EQ(ReadNative(stored), "taken over");
    EXPECT_FALSE(NativeExists(stored + ".lck"));
}

TEST_F(CacheMounts, AFailedOpenLeavesNoLock)
{
    std::string stored = Stored(L"/dir.jpg");
    // Builds a folder at the exact hashed path through the "temp" mount, so the later open passes
    // the locking step and then fails on the stored file itself.
    ASSERT_EQ(vfs::makeDirs((L"temp:/x" + Wide(PythonHashedName(L"/dir.jpg", 41))).c_str()), 0);
    ASSERT_TRUE(NativeExists(stored)); // a folder where the stored file would go
    PiffHandle* handle = nullptr;
    EXPECT_NE(vfs::open(&handle, L"thumbs:/dir.jpg", L"w"), kErrNone);
    EXPECT_FALSE(NativeExists(stored + ".lck"));
    // With no waiting allowed, a result of 0 proves the lock was free.
    EXPECT_EQ(vfs::findKindByAltName(L"cache")->acquireLock(L"thumbs:/dir.jpg", 0, 0), 0);
}

TEST_F(CacheMounts, ANativeLoanIsLockedAndTagged)
{
    std::string stored = Stored(L"/n.jpg");
    wchar_t* native = nullptr;
    // The loan is for writing, so the path is handed out before the file exists and the lock is
    // held until the release.
    ASSERT_EQ(vfs::acquireNativeFile(&native, L"thumbs:/n.jpg", L"w"), kErrNone);
    EXPECT_EQ(CuNativePath(native), stored);
    EXPECT_TRUE(NativeExists(stored + ".lck"));
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the loan is given back.
    std::ofstream(CuNativePath(native), std::ios::binary) << "by a program";
    // The release ends the caller's hold on the text, so native is not used after it. It also
    // writes the tag and drops the lock, as close does for a handle.
    ASSERT_EQ(vfs::releaseNativeFile(native, L"thumbs:/n.jpg", L"w"), kErrNone);
    EXPECT_FALSE(NativeExists(stored + ".lck"));
    EXPECT_EQ(ReadNative(stored + ".tag"), "1\nthumbs:/n.jpg\n");
    EXPECT_TRUE(vfs::exists(L"thumbs:/n.jpg"));

    EXPECT_EQ(vfs::clearCached(L"thumbs:/n.jpg"), 0);
    EXPECT_FALSE(NativeExists(stored));
    EXPECT_FALSE(vfs::exists(L"thumbs:/n.jpg"));
}

// A mode of our own: entries keep their names below the store path.
int g_disposed = 0;
// The lambdas capture nothing, so they convert to plain function pointers, and the state of a
// store travels in the context, read here as its store path. For "flatty:/name.txt" the +2 skips
// ":/" and leaves "name.txt"; the context text must therefore end in a slash, "temp:/f/", to give
// "temp:/f/name.txt". The mode keeps no tags, so its exists check asks for the stored file itself.
FileSystemCacheMode g_flatMode = {
    64,
    1,
    0,
    L"flat",
    [](void**, StringDict* properties) { return StringDictGet(properties, L"refuse", nullptr) == nullptr; },
    [](void** context, const wchar_t* path, wchar_t** stored) -> int32_t {
        *stored =
            HostHeapWcsDup((std::wstring(static_cast<const wchar_t*>(*context)) + (wcschr(path, L':') + 2)).c_str());
        return 0;
    },
    [](void**, const wchar_t*) -> int32_t { return 0; },
    [](void**, const wchar_t*) -> int32_t { return 0; },
    [](void** context, const wchar_t* path) {
        return vfs::exists((std::wstring(static_cast<const wchar_t*>(*context)) + (wcschr(path, L':') + 2)).c_str());
    },
    [](void**) { ++g_disposed; },
};

TEST_F(CacheMounts, ACustomModeNamesEntriesAndGoesAwayWithItsStores)
{
    vfs::registerCacheMode(&g_flatMode);
    // The "refuse" property makes the mode's own set-up callback return false, which has to fail
    // the whole mount.
    EXPECT_FALSE(Mount(L"refused", {{L"cacheMode", L"flat"}, {L"refuse", L"1"}}));
    ASSERT_TRUE(Mount(L"flatty", {{L"cacheMode", L"flat"}, {L"storePath", L"temp:/f"}}));
    ASSERT_EQ(Write(L"flatty:/name.txt", "flat"), kErrNone);
    EXPECT_EQ(ReadNative(m_root + "/f/name.txt"), "flat");
    EXPECT_TRUE(vfs::exists(L"flatty:/name.txt"));

    // Counting starts after both mounts, so the 1 below belongs to the one live store, "flatty",
    // disposed along with its mode.
    g_disposed = 0;
    vfs::removeCacheMode(L"flat");
    EXPECT_EQ(g_disposed, 1);
    EXPECT_EQ(vfs::findCacheMode(L"flat"), nullptr);
    EXPECT_FALSE(vfs::exists(L"flatty:/name.txt")); // the mount stays, its store is gone
    EXPECT_EQ(Write(L"flatty:/name.txt", "x"), kErrUndefinedFileSystem);
    vfs::removeCacheMode(L"flat"); // only a warning
    EXPECT_EQ(g_disposed, 1);
}

// One process holds the entry open for writing; a second process that opens it for
// writing waits until the first one closes.
TEST_F(CacheMounts, ASecondWriterProcessWaitsForTheLock)
{
    std::string stored = Stored(L"/two.jpg");
    // The first child reports on ready that it holds the lock, and the parent tells it on release
    // to close. The byte's value does not matter, just its arrival.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor destroys its copy
    // of the fixture, whose folder the parent still uses. The exit codes 1 to 3 tell which step
    // failed.
    if (first == 0) {
        PiffHandle* handle = nullptr;
        if (vfs::open(&handle, L"thumbs:/two.jpg", L"w") != kErrNone)
            _exit(1);
        handle->kind->write("first", 1, 5, handle);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1)
            _exit(2);
        _exit(vfs::close(handle) == kErrNone ? 0 : 3);
    }
    char byte = 0;
    // Blocks until the first writer has the entry open, so the lock checks below cannot run too
    // early.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(NativeExists(stored + ".lck"));
    EXPECT_EQ(vfs::findKindByAltName(L"cache")->acquireLock(L"thumbs:/two.jpg", 0, 0),
              static_cast<int32_t>(kErrLockRetry));

    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0)
        _exit(Write(L"thumbs:/two.jpg", "second") == kErrNone ? 0 : 1);
    // The second writer cannot have finished: the first still holds the lock.
    int status = 0;
    // WNOHANG makes waitpid return 0 for a child that is still running, instead of waiting for it.
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0);

    // Lets the first writer close, which frees the lock for the second. Since "w" starts the file
    // afresh, finding exactly "second" at the end shows that the writes came one after the other
    // and did not mix.
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadNative(stored), "second");
    EXPECT_FALSE(NativeExists(stored + ".lck"));
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

} // namespace
