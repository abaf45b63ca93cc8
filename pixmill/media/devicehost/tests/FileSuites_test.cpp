// The file suites walked slot by slot against the slot tables of the interface (count,
// order, version), then called with bad arguments and at the edge cases of the push-back
// byte, the direct native open, mounts and the cache-handler list.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringList.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/SuiteSlotTable.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// clang-format off
const std::vector<SuiteRow>& SuiteTable()
{
    // Built on the first call and kept for the run. A row pairs the live record with its struct
    // size, name, version and slots. The slots stand in the order the struct must declare them,
    // because the first test derives the expected offset from a slot's index in this list. A slot
    // added to a struct needs its entry here at the same place.
    static const std::vector<SuiteRow> table = {
        {&PiffSuite().header, sizeof(OxSDK_PiffSuite), L"Piff", 3, {
            SLOT(OxSDK_PiffSuite, Open), SLOT(OxSDK_PiffSuite, Close), SLOT(OxSDK_PiffSuite, Read),
            SLOT(OxSDK_PiffSuite, Write), SLOT(OxSDK_PiffSuite, Seek), SLOT(OxSDK_PiffSuite, Tell),
            SLOT(OxSDK_PiffSuite, GetLength), SLOT(OxSDK_PiffSuite, SetLength), SLOT(OxSDK_PiffSuite, Exists),
            SLOT(OxSDK_PiffSuite, Remove), SLOT(OxSDK_PiffSuite, GetModDate), SLOT(OxSDK_PiffSuite, GetAccDate),
            SLOT(OxSDK_PiffSuite, GetSize), SLOT(OxSDK_PiffSuite, Getc), SLOT(OxSDK_PiffSuite, ReadItemsLE),
            SLOT(OxSDK_PiffSuite, ReadStructLE), SLOT(OxSDK_PiffSuite, ReadItemsBE),
            SLOT(OxSDK_PiffSuite, ReadStructBE), SLOT(OxSDK_PiffSuite, Putc), SLOT(OxSDK_PiffSuite, WriteItemsLE),
            SLOT(OxSDK_PiffSuite, WriteItemsBE), SLOT(OxSDK_PiffSuite, WriteStructBE),
            SLOT(OxSDK_PiffSuite, MakeParentDirs), SLOT(OxSDK_PiffSuite, MakeDirs), SLOT(OxSDK_PiffSuite, Walk),
            SLOT(OxSDK_PiffSuite, NoteRead), SLOT(OxSDK_PiffSuite, SetUserData), SLOT(OxSDK_PiffSuite, GetUserData),
            SLOT(OxSDK_PiffSuite, GetNativePath), SLOT(OxSDK_PiffSuite, OpenNative),
            SLOT(OxSDK_PiffSuite, AcquireNativeFile), SLOT(OxSDK_PiffSuite, ReleaseNativeFile),
            SLOT(OxSDK_PiffSuite, RemoveDir), SLOT(OxSDK_PiffSuite, Ungetc)}},
        {&FileSysSuite().header, sizeof(OxSDK_FileSysSuite), L"FileSys", 3, {
            SLOT(OxSDK_FileSysSuite, RegisterKind), SLOT(OxSDK_FileSysSuite, FindKind),
            SLOT(OxSDK_FileSysSuite, RemoveKind), SLOT(OxSDK_FileSysSuite, GetMountPaths),
            SLOT(OxSDK_FileSysSuite, QualifyPath), SLOT(OxSDK_FileSysSuite, MountNative),
            SLOT(OxSDK_FileSysSuite, GetMountPath), SLOT(OxSDK_FileSysSuite, IsMounted),
            SLOT(OxSDK_FileSysSuite, FindCacheMode), SLOT(OxSDK_FileSysSuite, RegisterCacheMode),
            SLOT(OxSDK_FileSysSuite, RemoveCacheMode), SLOT(OxSDK_FileSysSuite, Mount)}},
        {&CacheSuite().header, sizeof(OxSDK_CacheSuite), L"Cache", 2, {
            SLOT(OxSDK_CacheSuite, RegisterHandler), SLOT(OxSDK_CacheSuite, UnregisterHandler),
            SLOT(OxSDK_CacheSuite, GetTagPath), SLOT(OxSDK_CacheSuite, GetMediaPath),
            SLOT(OxSDK_CacheSuite, ReadTag)}},
    };
    return table;
}
// clang-format on

const OxSDK_PiffSuite& piff = PiffSuite();
// The suites are bound as references, so the tests call through the slot pointers just as a device
// would, not through the functions behind them.
const OxSDK_FileSysSuite& fileSys = FileSysSuite();
const OxSDK_CacheSuite& cache = CacheSuite();

// Checks the binary layout that a device relies on: slot count, byte offsets, name, version and
// the record that the registry hands out.
TEST(FileSuitesTest, EverySuiteHasItsSlotsInOrderAndIsRegistered)
{
    InitMediaModel();
    // Stops here when the suites are not set up, since the lookups by name at the end of the loop
    // need the registry.
    ASSERT_NE(InitSuites(), nullptr);
    for (const SuiteRow& suite : SuiteTable()) {
        SCOPED_TRACE(testing::Message() << suite.slots.front().name);
        EXPECT_STREQ(suite.record->name, suite.name);
        EXPECT_EQ(suite.record->version, suite.version);
        // The slot count is worked out from the struct size, so a slot added to the struct but not
        // to the table fails here. With a header of 16 bytes, the five Cache slots give (56 - 16)
        // / 8 = 5.
        EXPECT_EQ((suite.recordSize - sizeof(SuiteHeader)) / sizeof(void*), suite.slots.size());
        for (size_t n = 0; n < suite.slots.size(); ++n) {
            // The first slot sits at byte 16 and the rest follow in steps of 8, so slot 2 must be
            // at 32. This fixes the layout to pointers of 8 bytes with no gaps between slots.
            EXPECT_EQ(suite.slots[n].offset, 16 + 8 * n) << suite.slots[n].name;
            EXPECT_NE(OXSDK_SUITE_SLOT(suite.record, n), nullptr) << suite.slots[n].name;
        }
        // Compares addresses: the registry must hand out the record itself, not an equal copy.
        EXPECT_EQ(OxSDK_MainGetSuite(suite.name), suite.record);
    }
}

// A file of the memory file system holding the given bytes, removed at the end.
class MemFile {
public:
    // Goes through the same Piff slots that are under test. The checks here are EXPECTs, so a
    // failure is reported but the test body still runs. The path pointer is kept without a copy
    // and must outlive the object; the tests pass literals.
    MemFile(const wchar_t* path, const std::string& bytes) : m_path(path)
    {
        PiffHandle* handle = nullptr;
        EXPECT_EQ(piff.MakeParentDirs(path), 0);
        EXPECT_EQ(piff.Open(&handle, path, L"w"), 0);
        // With an item size of 1 the returned item count equals the byte count, which also holds
        // for an empty string (0 of 0).
        EXPECT_EQ(piff.Write(bytes.data(), 1, bytes.size(), handle), bytes.size());
        EXPECT_EQ(piff.Close(handle), 0);
    }
    // Runs at the end of the test's scope, so a test closes its handles before that point.
    ~MemFile() { piff.Remove(m_path); }
    // A copy would remove the same path a second time.
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // The caller owns the handle and must close it. The pointer starts as null, so a test can
    // check for null before going on.
    PiffHandle* Open(const wchar_t* mode = L"r")
    {
        PiffHandle* handle = nullptr;
        EXPECT_EQ(piff.Open(&handle, m_path, mode), 0);
        return handle;
    }

private:
    const wchar_t* m_path;
};

// ---- bad arguments ----------------------------------------------------------------------

TEST(FileSuitesTest, SlotsAnswerTheirCodeOrNeutralValueForBadArguments)
{
    InitMediaModel();
    char buffer[16] = {};
    // A non-null value that is not a real handle. It is there so that the null check after the
    // failed open proves that the slot cleared the pointer, and it must not be dereferenced.
    PiffHandle* out = reinterpret_cast<PiffHandle*>(&buffer);
    EXPECT_EQ(piff.Open(nullptr, L"mem:/x", L"r"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(piff.Open(&out, L"mem:/x", L"x"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(out, nullptr);
    // An unknown mount has its own code, so a caller can tell it from a bad mode or a null
    // argument.
    EXPECT_EQ(piff.Open(&out, L"nosuchmount:/x", L"r"), static_cast<int>(kErrUndefinedFileSystem));
    // Closing null counts as success, while Seek and SetLength on null report a bad parameter.
    EXPECT_EQ(piff.Close(nullptr), 0);
    EXPECT_EQ(piff.Read(buffer, 1, 4, nullptr), 0u);
    EXPECT_EQ(piff.Write(buffer, 1, 4, nullptr), 0u);
    EXPECT_EQ(piff.Seek(nullptr, 0, 0), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(piff.Tell(nullptr), 0);
    EXPECT_EQ(piff.GetLength(nullptr), 0);
    EXPECT_EQ(piff.SetLength(nullptr, 4), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(piff.Exists(nullptr), 0);
    // A path that climbs above its root throws inside; the slot answers the exception rule's 48.
    EXPECT_EQ(piff.Exists(L"mem:/../../etc/passwd"), static_cast<int>(kErrUnknownException));
    // The slots that return a value have no room for an error code, so a date that can't be found
    // is 0.
    EXPECT_EQ(piff.GetModDate(L"nosuchmount:/x"), 0);
    // The same -1 that marks the end of a file in the push-back test below.
    EXPECT_EQ(piff.Getc(nullptr), -1);
    EXPECT_EQ(piff.ReadItemsLE(buffer, 2, 2, nullptr), 0u);
    EXPECT_EQ(piff.ReadStructBE(buffer, L"24", nullptr), 0);
    EXPECT_EQ(piff.Putc('a', nullptr), -1);
    EXPECT_EQ(piff.WriteItemsBE(buffer, 2, 2, nullptr), 0u);
    EXPECT_EQ(piff.WriteStructBE(nullptr, L"4", nullptr), 0);
    EXPECT_EQ(piff.Walk(L"mem:/", nullptr, nullptr), static_cast<int>(kErrParameterBad));
    // This slot returns nothing, so the call shows just that null is tolerated; the getter after
    // it answers null.
    piff.SetUserData(nullptr, buffer);
    EXPECT_EQ(piff.GetUserData(nullptr), nullptr);
    EXPECT_EQ(piff.GetNativePath(nullptr), nullptr);
    EXPECT_EQ(piff.OpenNative(nullptr, L"/tmp/x", L"r"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(piff.OpenNative(&out, nullptr, L"r"), static_cast<int>(kErrParameterBad));
    // Mode letters compare with case: the capital W is refused, while the small w opens a file in
    // the native test below.
    EXPECT_EQ(piff.OpenNative(&out, L"/tmp/x", L"W"), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(piff.AcquireNativeFile(nullptr, L"mem:/x", L"r"), static_cast<int>(kErrParameterBad));
    // Gives 0 for a null handle, the same value as a push-back that worked.
    EXPECT_EQ(piff.Ungetc('a', nullptr), 0);

    // Item sizes beyond four are refused by the structured slots, never narrowed into range.
    MemFile file(L"mem:/suites/bad.bin", "abcdefgh");
    PiffHandle* handle = file.Open();
    // Cut to 32 bits, this size would become 1, a valid item size, and one byte would be read. The
    // expected 0 shows that the full 64-bit value is checked.
    EXPECT_EQ(piff.ReadItemsLE(buffer, (size_t{1} << 32) + 1, 1, handle), 0u);
    // Five is the first size past the limit of four.
    EXPECT_EQ(piff.ReadItemsBE(buffer, 5, 1, handle), 0u);
    // (2^63 - 1) * 4 wraps round to 2^64 - 4 in 64 bits, so the product can't be used as a length.
    // The slot has to notice this before it touches the 16-byte buffer.
    EXPECT_EQ(piff.Read(buffer, SIZE_MAX / 2, 4, handle), 0u) << "an overflowing byte count reads nothing";
    // The handle is closed before the file object leaves scope and removes the path.
    EXPECT_EQ(piff.Close(handle), 0);

    EXPECT_EQ(fileSys.FindKind(nullptr), nullptr);
    fileSys.RegisterKind(nullptr);
    fileSys.RemoveKind(nullptr);
    EXPECT_EQ(fileSys.GetMountPaths(nullptr), nullptr);
    EXPECT_EQ(fileSys.QualifyPath(L"read:/../../x", L"read", false), nullptr) << "a climb above the root";
    fileSys.MountNative(nullptr, L"/tmp", false, false);
    // Again a non-null marker, but with the opposite rule to Open: when the mount is unknown,
    // GetMountPath returns 0 and leaves the caller's pointer as it was.
    wchar_t* untouched = reinterpret_cast<wchar_t*>(buffer);
    EXPECT_EQ(fileSys.GetMountPath(&untouched, L"nosuchmount", 0), 0);
    EXPECT_EQ(untouched, reinterpret_cast<wchar_t*>(buffer));
    EXPECT_EQ(fileSys.IsMounted(nullptr), 0);
    EXPECT_EQ(fileSys.FindCacheMode(nullptr), nullptr);
    fileSys.RegisterCacheMode(nullptr);

    // A null record is reported with the same code as a record whose stated size is too small; see
    // the handler test near the end.
    EXPECT_EQ(cache.RegisterHandler(nullptr), static_cast<int>(kErrStructureTooSmall));
    EXPECT_EQ(cache.UnregisterHandler(nullptr), 0);
    EXPECT_EQ(cache.GetTagPath(nullptr), nullptr);
}

// ---- the push-back byte -------------------------------------------------------------------

TEST(FileSuitesTest, PushedBackByteComesFirstAndCountsOnePositionBack)
{
    InitMediaModel();
    MemFile file(L"mem:/suites/pushback.bin", "0123456789");
    PiffHandle* handle = file.Open();
    ASSERT_NE(handle, nullptr);
    // Starts at 1 and not at 0, so that there is a position to go back to.
    ASSERT_EQ(piff.Seek(handle, 1, 0), 0);
    EXPECT_EQ(piff.Ungetc(0x41, handle), 0);
    // Read while the byte is pending. Taking that byte with Getc must raise the position by one
    // although no byte of the file is consumed, so the pending byte counts as one position before
    // the file's own.
    int64_t before = piff.Tell(handle);
    EXPECT_EQ(piff.Getc(handle), 0x41);
    EXPECT_EQ(piff.Tell(handle), before + 1);

    // One read with a byte pending. The expected value is in whole items, not bytes, as with
    // fread.
    struct ReadCase {
        int64_t start; // 9 bytes left from 1, 3 bytes left from 7
        size_t itemSize;
        size_t count;
        size_t expected;
    };
    // clang-format off
    const ReadCase cases[] = {
        {1, 10, 1, 1},  // the pushed-back byte and nine from the file make one item
        {7, 10, 1, 0},  // four bytes are not one item of ten
        {1, 1, 10, 10}, // ten items of one byte
    };
    // clang-format on
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.itemSize << "x" << c.count);
        // The seek sets the start and also clears what the case before left behind, so the cases
        // don't depend on each other.
        ASSERT_EQ(piff.Seek(handle, c.start, 0), 0);
        piff.Ungetc(0x41, handle);
        // The largest case asks for 10 bytes, so 16 are enough. The buffer is zeroed anew in each
        // round, so an A found in it came from this read.
        char buffer[16] = {};
        EXPECT_EQ(piff.Read(buffer, c.itemSize, c.count, handle), c.expected);
        // Holds for the case that returns 0 items too: the bytes of an incomplete item are still
        // copied into the buffer, so a return of 0 does not mean that the buffer is unchanged.
        EXPECT_EQ(buffer[0], 'A');
        // From position 1 the nine bytes up to the end follow the pushed-back one. From 7 there
        // are just three, so the comparison is left out.
        if (c.start == 1) {
            EXPECT_EQ(std::string(buffer + 1, 9), "123456789");
        }
    }

    // A second Ungetc overwrites the first; -1 clears it.
    ASSERT_EQ(piff.Seek(handle, 0, 0), 0);
    // There is room for a single byte: y takes the place of x, and x is lost.
    piff.Ungetc('x', handle);
    piff.Ungetc('y', handle);
    EXPECT_EQ(piff.Getc(handle), 'y');
    piff.Ungetc('z', handle);
    piff.Ungetc(-1, handle);
    // The y came from the handle and left the file position at 0, so with z cleared the first byte
    // of the file is read.
    EXPECT_EQ(piff.Getc(handle), '0');
    // A seek drops what is pending.
    piff.Ungetc('z', handle);
    // Position 9 is the last byte of ten, so the next Getc gives it and the one after that meets
    // the end.
    ASSERT_EQ(piff.Seek(handle, 9, 0), 0);
    EXPECT_EQ(piff.Getc(handle), '9');
    EXPECT_EQ(piff.Getc(handle), -1) << "end of file";
    EXPECT_EQ(piff.Close(handle), 0);
}

// Covers switching from reading to writing on one handle while a pushed-back byte is waiting.
TEST(FileSuitesTest, PutcAfterUngetcWritesAndTheNextGetcReadsTheFile)
{
    InitMediaModel();
    MemFile file(L"mem:/suites/putc.bin", "abcd");
    // Opens for reading and writing without emptying the file, which the length check of 4 further
    // down relies on.
    PiffHandle* handle = file.Open(L"r+");
    ASSERT_NE(handle, nullptr);
    piff.Ungetc('Q', handle);
    // The write lands at position 0 and turns abcd into Xbcd. Success is 0, not the character
    // written as with the C library's putc.
    EXPECT_EQ(piff.Putc('X', handle), 0);
    // Gives the byte at position 1. A Q here would mean that the pending byte had survived the
    // write.
    EXPECT_EQ(piff.Getc(handle), 'b');
    ASSERT_EQ(piff.Seek(handle, 0, 0), 0);
    EXPECT_EQ(piff.Getc(handle), 'X');
    // Still 4, because Putc overwrote a byte and did not insert one.
    EXPECT_EQ(piff.GetLength(handle), 4);
    EXPECT_EQ(piff.SetLength(handle, 2), 0);
    EXPECT_EQ(piff.GetLength(handle), 2);
    EXPECT_EQ(piff.Close(handle), 0);
    // Asked by path after the close, so this shows that the shorter length reached the stored file
    // and not just the handle.
    EXPECT_EQ(piff.GetSize(L"mem:/suites/putc.bin"), 2);
    EXPECT_EQ(piff.Exists(L"mem:/suites/putc.bin"), 1);
}

// Writes the same values in both byte orders, checks the raw bytes, then reads them back with the
// matching slots. The raw check matters because a writer and a reader with the same mistake would
// still agree with each other.
TEST(FileSuitesTest, ItemsAndRecordsKeepTheirByteOrder)
{
    InitMediaModel();
    MemFile file(L"mem:/suites/items.bin", "");
    PiffHandle* handle = file.Open(L"w+");
    ASSERT_NE(handle, nullptr);
    // Big-endian these two give the bytes 01 02 03 04, little-endian 02 01 04 03.
    const uint16_t words[] = {0x0102, 0x0304};
    EXPECT_EQ(piff.WriteItemsBE(words, 2, 2, handle), 2u);
    EXPECT_EQ(piff.WriteItemsLE(words, 2, 2, handle), 2u);
    // In memory the 32-bit field normally starts at offset 4, after three bytes of padding. In the
    // file the record takes 5 bytes, so the slot must go field by field and can't copy the struct
    // whole.
    struct Record {
        uint8_t b;
        uint32_t d;
    };
    const Record record = {7, 0x0A0B0C0D};
    // The layout string has one digit per field with its size in bytes: 1 for b, then 4 for d. The
    // result counts records, so 1 means that the whole record was written.
    EXPECT_EQ(piff.WriteStructBE(&record, L"14", handle), 1);
    ASSERT_EQ(piff.Seek(handle, 0, 0), 0);
    // Thirteen bytes: 4 for the big-endian words, 4 for the little-endian words and 5 for the
    // packed record.
    uint8_t bytes[13] = {};
    ASSERT_EQ(piff.Read(bytes, 1, 13, handle), 13u);
    const uint8_t expected[13] = {1, 2, 3, 4, 2, 1, 4, 3, 7, 0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(std::memcmp(bytes, expected, 13), 0);
    ASSERT_EQ(piff.Seek(handle, 0, 0), 0);
    uint16_t back[2] = {};
    EXPECT_EQ(piff.ReadItemsBE(back, 2, 2, handle), 2u);
    EXPECT_EQ(back[0], 0x0102);
    // Fills the same array again, from bytes 4 to 7. The reads must follow the order of the
    // writes, since nothing in the file marks where one part ends.
    EXPECT_EQ(piff.ReadItemsLE(back, 2, 2, handle), 2u);
    EXPECT_EQ(back[1], 0x0304);
    Record read = {};
    EXPECT_EQ(piff.ReadStructBE(&read, L"14", handle), 1);
    EXPECT_EQ(read.d, 0x0A0B0C0Du);
    // The three reads before consumed 4 + 4 + 5 bytes, so the handle stands at the end and a
    // record read gives 0.
    EXPECT_EQ(piff.ReadStructLE(&read, L"14", handle), 0) << "nothing left to read";
    EXPECT_EQ(piff.Close(handle), 0);
}

// ---- the native open, paths and folders -----------------------------------------------------

struct TempFolder {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array. The name is copied into the member because the array ends with the constructor.
    TempFolder()
    {
        char pattern[] = "/tmp/filesuites-XXXXXX";
        path = mkdtemp(pattern);
    }
    // Deletes the whole tree, including what a test that stopped early left in it.
    ~TempFolder() { std::filesystem::remove_all(path); }
    // Widens byte by byte, which is right for ASCII names such as the ones used here. An empty
    // leaf gives the folder itself without a trailing slash.
    std::wstring Wide(const std::string& leaf = "") const
    {
        std::string all = leaf.empty() ? path : path + "/" + leaf;
        return std::wstring(all.begin(), all.end());
    }
    std::string path;
};

// Callback for Walk. The context is the caller's int counter, and kind 0 stands for a plain file,
// so folders pass through uncounted.
int CountFiles(int kind, const wchar_t*, void* context)
{
    if (kind == 0)
        ++*static_cast<int*>(context);
    return 0;
}

TEST(FileSuitesTest, NativeOpenWorksWithoutMountsAndClosesLikeAnyHandle)
{
    InitMediaModel();
    TempFolder folder;
    PiffHandle* handle = nullptr;
    std::wstring native = folder.Wide("direct.bin");
    // A plain native path without a mount specifier; no mount for this folder exists yet at this
    // point.
    ASSERT_EQ(piff.OpenNative(&handle, native.c_str(), L"w"), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->path, native.c_str());
    // The value -1 means that no byte is pending, the same value that clears one through Ungetc.
    EXPECT_EQ(handle->pushedBack, -1);
    EXPECT_EQ(piff.Write("hello", 1, 5, handle), 5u);
    EXPECT_EQ(piff.Close(handle), 0);
    EXPECT_EQ(std::filesystem::file_size(folder.path + "/direct.bin"), 5u);
    // Points the handle at something non-null, so that the null check after the failed open proves
    // that the slot reset it.
    handle = reinterpret_cast<PiffHandle*>(&folder);
    EXPECT_NE(piff.OpenNative(&handle, folder.Wide("missing/none.bin").c_str(), L"r"), 0);
    EXPECT_EQ(handle, nullptr);
    // Only regular files open, and a FIFO is refused without blocking.
    ASSERT_EQ(mkfifo((folder.path + "/fifo").c_str(), 0600), 0);
    // Tries the folder itself and the FIFO in both modes. An ordinary blocking open of a FIFO
    // waits for a partner at the other end, so a slot that did this would hang the test and not
    // fail it.
    for (const std::wstring& odd : {folder.Wide(), folder.Wide("fifo")}) {
        for (const wchar_t* mode : {L"r", L"w"}) {
            EXPECT_NE(piff.OpenNative(&handle, odd.c_str(), mode), 0) << mode;
            EXPECT_EQ(handle, nullptr);
        }
    }
    // Leaves direct.bin as the single file in the folder, which the walk below counts on.
    std::filesystem::remove(folder.path + "/fifo");

    // The same folder mounted through FileSys and walked, made and removed through Piff.
    fileSys.MountNative(L"suitesnative", (folder.Wide() + L";" + folder.Wide("second")).c_str(), true, false);
    EXPECT_EQ(fileSys.IsMounted(L"suitesnative"), 1);
    EXPECT_EQ(fileSys.IsMounted(L"SUITESNATIVE"), 0) << "specifiers compare with case";
    const StringList* paths = fileSys.GetMountPaths(L"suitesnative");
    ASSERT_NE(paths, nullptr);
    // The semicolon in the mount call separates two folders, and they keep their order. The second
    // one does not exist on disk, and the mount lists it all the same.
    ASSERT_EQ(StringListCount(paths), 2u);
    EXPECT_EQ(StringListGet(paths, 1), folder.Wide("second"));
    EXPECT_EQ(fileSys.GetMountPaths(L"suitesnative"), paths) << "an unchanged mount gives the same list";
    wchar_t* first = nullptr;
    // Returns 1 and hands out a string of the caller's own, which goes back to the host heap. The
    // list from GetMountPaths is not freed by the caller.
    ASSERT_EQ(fileSys.GetMountPath(&first, L"suitesnative", 0), 1);
    EXPECT_EQ(std::wstring(first), folder.Wide());
    HostHeapFree(first);
    // Mounting the same specifier again replaces its folders and does not add to them, so the new
    // list has one entry. The list fetched earlier keeps its two, so a device may go on reading
    // it.
    fileSys.MountNative(L"suitesnative", folder.Wide().c_str(), true, false);
    EXPECT_EQ(StringListCount(paths), 2u) << "a list handed out never changes";
    EXPECT_EQ(StringListCount(fileSys.GetMountPaths(L"suitesnative")), 1u);

    // Makes a and a/b but not the last part, which is taken as a file name. MakeDirs below makes
    // its path in full.
    EXPECT_EQ(piff.MakeParentDirs(L"suitesnative:/a/b/c.bin"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder.path + "/a/b"));
    EXPECT_EQ(piff.MakeDirs(L"suitesnative:/d/e"), 0);
    int files = 0;
    EXPECT_EQ(piff.Walk(L"suitesnative:/", CountFiles, &files), 0);
    // The tree holds the folders a, a/b, d and d/e and the file direct.bin, so the count is 1.
    EXPECT_EQ(files, 1);
    // The folder d still holds e, so this removal has to go down into it; the last argument is set
    // for that.
    EXPECT_EQ(piff.RemoveDir(L"suitesnative:/d", true), 0);
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/d"));
    wchar_t* nativePath = piff.GetNativePath(L"suitesnative:/direct.bin");
    ASSERT_NE(nativePath, nullptr);
    EXPECT_EQ(std::wstring(nativePath), folder.Wide("direct.bin"));
    HostHeapFree(nativePath);
    wchar_t* loaned = nullptr;
    // A loan, not a copy: it is given back through ReleaseNativeFile with the same path and mode,
    // and not through HostHeapFree.
    ASSERT_EQ(piff.AcquireNativeFile(&loaned, L"suitesnative:/direct.bin", L"r"), 0);
    ASSERT_NE(loaned, nullptr);
    EXPECT_EQ(piff.ReleaseNativeFile(loaned, L"suitesnative:/direct.bin", L"r"), 0);
    EXPECT_GT(piff.GetModDate(L"suitesnative:/direct.bin"), 0);
    EXPECT_EQ(piff.Remove(L"suitesnative:/direct.bin"), 0);
    EXPECT_EQ(piff.Exists(L"suitesnative:/direct.bin"), 0);

    // A path without a specifier gets the default one in front, and the single dot part drops out.
    // The result belongs to the caller.
    wchar_t* qualified = fileSys.QualifyPath(L"/x/./y.bin", L"read", false);
    ASSERT_NE(qualified, nullptr);
    EXPECT_STREQ(qualified, L"read:/x/y.bin");
    HostHeapFree(qualified);
}

// ---- access hook ----------------------------------------------------------------------------

std::vector<std::wstring> g_noted;

// Keeps paths reported with mode code 1 and ignores other codes.
void NoteAccess(const wchar_t* path, int32_t modeCode, void*)
{
    if (modeCode == 1)
        g_noted.emplace_back(path);
}

// The hook is set between two calls, so exactly the second path may show up in the list.
TEST(FileSuitesTest, NoteReadReachesTheThreadsAccessHookOnly)
{
    InitMediaModel();
    g_noted.clear();
    EXPECT_EQ(piff.NoteRead(L"mem:/a"), 0) << "without a hook nothing happens";
    // The hook belongs to the calling thread, so it is set and cleared on the thread that makes
    // the calls.
    VirtualFileSystem::getThreadAccessHook()->callback = NoteAccess;
    EXPECT_EQ(piff.NoteRead(L"mem:/b"), 0);
    // Without this, later tests on the same thread would still report to the callback.
    VirtualFileSystem::clearThreadAccessHook();
    EXPECT_EQ(g_noted, (std::vector<std::wstring>{L"mem:/b"}));
}

// ---- kinds, cache modes and mounts ------------------------------------------------------------

FileSystemKind MakeKind(const wchar_t* name, const wchar_t* altName)
{
    // Starts from a copy of the Mem kind, so the new kind has working functions and differs just
    // in its names. The name pointers are stored as given and must outlive the kind.
    FileSystemKind kind = *fileSys.FindKind(L"Mem");
    kind.name = name;
    kind.altName = altName;
    return kind;
}

TEST(FileSuitesTest, MountFindsKindsByNameThenAltNameAndNamesAMissingOne)
{
    InitMediaModel();
    // The test keeps its own reference to the buffer so that it can read the text while the logger
    // writes to it.
    auto buffer = MakeCounted<Log::LogBuffer>();
    Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(buffer)));

    // Static because the registry keeps the address and not a copy, as the pointer comparison
    // below shows.
    static FileSystemKind kind = MakeKind(L"SuitesKind", L"suitesalt");
    fileSys.RegisterKind(&kind);
    EXPECT_EQ(fileSys.FindKind(L"SuitesKind"), &kind);
    EXPECT_EQ(fileSys.FindKind(L"suitesalt"), nullptr) << "by primary name only";
    // Mount accepts the alternative name that FindKind has just refused, so the two lookups follow
    // different rules.
    fileSys.Mount(L"suitesalt", L"suitesmounted", nullptr, nullptr);
    EXPECT_EQ(fileSys.IsMounted(L"suitesmounted"), 1);
    // Checks just that the name is recognised, by the lack of a complaint in the log. It has to
    // come before the next mount, which puts that very text there.
    fileSys.Mount(L"farshare", L"suitesfar", nullptr, nullptr);
    EXPECT_EQ(std::wstring(buffer->GetTextPointer()).find(L"No file system"), std::wstring::npos);
    fileSys.Mount(L"NoSuchKind", L"suitesnone", nullptr, nullptr);
    EXPECT_NE(std::wstring(buffer->GetTextPointer()).find(L"No file system implementation found matching NoSuchKind"),
              std::wstring::npos);
    EXPECT_EQ(fileSys.IsMounted(L"suitesnone"), 0);
    // Removing a kind also drops the mounts made with it, so none is left that refers to the kind.
    fileSys.RemoveKind(L"SuitesKind");
    EXPECT_EQ(fileSys.FindKind(L"SuitesKind"), nullptr);
    EXPECT_EQ(fileSys.IsMounted(L"suitesmounted"), 0) << "its mounts went with it";

    // The same pattern as for kinds: a static copy of a built-in mode under a new name, found
    // again by its address.
    static FileSystemCacheMode mode = *fileSys.FindCacheMode(L"base");
    mode.name = L"suitesmode";
    fileSys.RegisterCacheMode(&mode);
    EXPECT_EQ(fileSys.FindCacheMode(L"suitesmode"), &mode);
    fileSys.RemoveCacheMode(L"suitesmode");
    EXPECT_EQ(fileSys.FindCacheMode(L"suitesmode"), nullptr);
    // Takes the logger away so that later tests don't write into this buffer.
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());
}

// ---- cache handlers and the result cache --------------------------------------------------------

struct HandlerCase {
    const char* what;
    // Name and version in the order of registration. Names that differ only in case, such as A and
    // a, count as the same handler.
    std::vector<std::pair<const wchar_t*, uint16_t>> registered;
    std::vector<size_t> listedIndexes; // indexes into registered, in list order
};

TEST(FileSuitesTest, CacheHandlersReplaceByNameUnlessTheListedOneIsNewer)
{
    InitMediaModel();
    // clang-format off
    const HandlerCase cases[] = {
        {"older second stays out", {{L"A", 2}, {L"a", 1}}, {0}},
        {"equal version replaces", {{L"A", 2}, {L"a", 2}}, {1}},
        {"newer replaces in place", {{L"A", 1}, {L"B", 1}, {L"a", 3}}, {2, 1}},
        {"others append", {{L"A", 1}, {L"B", 1}}, {0, 1}},
    };
    // clang-format on
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Sized once and not grown afterwards: the handler list holds the addresses of these
        // elements, and a reallocation would leave it pointing at freed memory.
        std::vector<CacheHandlerRecord> records(c.registered.size());
        for (size_t i = 0; i < records.size(); ++i) {
            records[i] = {CACHE_HANDLER_RECORD_MIN_SIZE, c.registered[i].second, 0, c.registered[i].first};
            // Registering gives 0 even for an older version that is then kept out, so the return
            // value does not tell whether the record was listed.
            EXPECT_EQ(cache.RegisterHandler(&records[i]), 0);
        }
        std::vector<const CacheHandlerRecord*> expected;
        for (size_t index : c.listedIndexes)
            expected.push_back(&records[index]);
        // Compares addresses in order. In the third case A1 and B1 are listed first, then a3 takes
        // the place of A1, which gives records 2 and 1.
        EXPECT_EQ(CacheHandlerList(), expected);
        // Goes through the records that were replaced or kept out as well, and unregistering those
        // gives 0 too. The list must be empty before the next case starts.
        for (CacheHandlerRecord& record : records)
            EXPECT_EQ(cache.UnregisterHandler(&record), 0);
        EXPECT_TRUE(CacheHandlerList().empty());
    }
    // The first field is the size that the record claims to have, and 48 is below the minimum, so
    // the record is refused whatever its other fields hold.
    CacheHandlerRecord small = {48, 1, 0, L"small"};
    EXPECT_EQ(cache.RegisterHandler(&small), static_cast<int>(kErrStructureTooSmall));
    CacheHandlerRecord nameless = {CACHE_HANDLER_RECORD_MIN_SIZE, 1, 0, nullptr};
    EXPECT_EQ(cache.RegisterHandler(&nameless), static_cast<int>(kErrParameterBad));
    EXPECT_TRUE(CacheHandlerList().empty());
}

// Allocates on the host heap because the caller of GetTagPath frees the result there.
wchar_t* FakeTagPath(const wchar_t* url) { return HostHeapWcsDup((std::wstring(L"tag:") + url).c_str()); }

TEST(FileSuitesTest, ResultCacheSlotsAnswerNullUntilTheServerHandsItsFunctionsOver)
{
    InitMediaModel();
    // Starts with no functions set, whatever ran before.
    SetResultCacheFunctions(nullptr);
    EXPECT_EQ(cache.GetTagPath(L"/x"), nullptr);
    EXPECT_EQ(cache.GetMediaPath(L"/x"), nullptr);
    EXPECT_EQ(cache.ReadTag(L"/x"), nullptr);
    // Fills in one of the three functions, so that a missing function can be told apart from a
    // missing table. It is static so that the pointer handed over stays valid.
    static const ResultCacheFunctions functions = {FakeTagPath, nullptr, nullptr};
    SetResultCacheFunctions(&functions);
    wchar_t* tag = cache.GetTagPath(L"/x");
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, L"tag:/x");
    HostHeapFree(tag);
    // The table is set now but this entry is null, and the slot still answers null and does not
    // call through it.
    EXPECT_EQ(cache.GetMediaPath(L"/x"), nullptr);
    SetResultCacheFunctions(nullptr);
}

} // namespace
