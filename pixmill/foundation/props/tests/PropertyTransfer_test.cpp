/*
 * Checks the binary form in which property tables pass between processes. Trees are serialised to
 * memory, read back and compared as text dumps, while hand-built byte strings probe the layout and
 * the refusals. The program also acts as its own second process: a static initialiser looks for an
 * environment variable and, when it is set, loads a blob, dumps it and exits. Tests that touch the
 * global store hold a StoreEnvironment, whose destructor releases the store so that the next test
 * starts without one.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropertyTransfer.h"
#include "pixmill/foundation/props/tests/support/StoreEnvironment.h"
#include "pixmill/foundation/stream/BufferedFile.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/tests/support/LogCapture.h"
#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; RunProgram copies it into the child's environment.
extern char** environ;

using namespace Props;
using TestSupport::LogCapture;
using TestSupport::StoreEnvironment;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kStore = std::string(VELUMI_TEST_FIXTURES) + "/store";
constexpr const char* kChildVariable = "VELUMI_PROPBLOB_CHILD";

std::wstring Wide(const std::string& text) { return CuWidePath(text.c_str()); }

void DumpToFile(const std::string& path)
{
    // The stream's destructor flushes and closes the file on return, so a reader started
    // afterwards sees the whole dump.
    Util::BufferedFile out(Wide(path), L"w");
    Dump(&out);
}

// The second process of the transfer test: this same program started with
// VELUMI_PROPBLOB_CHILD=<blob file>|<dump file> loads the blob as a worker would and
// dumps the store, before any test runs.
int RunAsWorker(const std::string& files)
{
    // The first bar splits the paths, so the blob path must not contain one: "a.blob|b.dump" gives
    // bar 6, then "a.blob" and "b.dump".
    const size_t bar = files.find('|');
    std::string blob = TestSupport::ReadFileText(files.substr(0, bar));
    Util::MemStream in(blob.data(), blob.size());
    // The parent asserts a zero exit status, so a refused blob or an absent store fails its test
    // through this 2.
    if (LoadFromStream(&in) != 0 || !GetGlobalDictionary())
        return 2;
    DumpToFile(files.substr(bar + 1));
    return 0;
}

// Dynamic initialisation comes before main, which is how the child gets away without starting the
// test runner. _exit skips static destructors and exit handlers, so the dump must already be
// flushed by then.
const int g_worker = [] {
    if (const char* files = std::getenv(kChildVariable))
        _exit(RunAsWorker(files));
    return 0;
}();

// Runs a program with arguments (and extra environment) and answers its exit status.
int RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {})
{
    // Extra entries go ahead of the inherited ones, so a lookup that takes the first match finds
    // them even if the parent has the same variable.
    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // Both arrays point into the strings of arguments and environment. The pointers are taken only
    // once environment is complete, because a later reallocation could move its strings.
    std::vector<char*> argv, envp;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The spawn call finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    // A bare name such as diff is searched for in PATH, whereas /proc/self/exe contains a slash
    // and is used as it stands.
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for a
    // real status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes Serialized(const PropertyTable& table)
{
    Util::MemStream out;
    SerializeTable(&table, &out);
    const uint8_t* data = out.GetData();
    return data ? Bytes(data, data + out.GetSize()) : Bytes();
}

std::shared_ptr<PropertyTable> Read(const Bytes& bytes)
{
    Util::MemStream in(bytes.data(), bytes.size());
    return ReadTable(&in);
}

// Appends the low count bytes of value, least significant first: 0x0102 with count 4 gives 02 01
// 00 00. count may be at most 8, as a larger one would shift by 64 bits or more.
void Put(Bytes& bytes, uint64_t value, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 8-byte count equals the number of bytes that follow, which holds for ASCII at one byte per
// character.
void PutText(Bytes& bytes, const std::string& ascii)
{
    Put(bytes, ascii.size(), 8);
    bytes.insert(bytes.end(), ascii.begin(), ascii.end());
}

} // namespace

// The parent dumps its own tree and hands the blob to a second process, which dumps what it
// loaded; diff then compares the two files byte for byte.
TEST(PropertyTransfer, TreeSerialisedInOneProcessDumpsTheSameInAnother)
{
    // Must come before the store is created, since it redirects HOME and TMPDIR to a temporary
    // folder.
    StoreEnvironment environment;
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, nullptr);
    SetDefaultPaths();
    Util::MemStream blob;
    ASSERT_EQ(SerializeTo(&blob), 0);
    const std::string blobFile = environment.Base().Path("props.blob");
    TestSupport::WriteFileText(blobFile, std::string(reinterpret_cast<const char*>(blob.GetData()), blob.GetSize()));
    const std::string serverDump = environment.Base().Path("server.dump");
    const std::string workerDump = environment.Base().Path("worker.dump");
    DumpToFile(serverDump);

    ASSERT_EQ(RunProgram({"/proc/self/exe"}, {std::string(kChildVariable) + "=" + blobFile + "|" + workerDump}), 0);
    EXPECT_EQ(RunProgram({"diff", serverDump, workerDump}), 0);
    // Two empty dumps would also compare equal, so this makes sure the worker's dump has content.
    EXPECT_NE(TestSupport::ReadFileText(workerDump).find("paths:"), std::string::npos);
}

TEST(PropertyTransfer, RoundTripKeepsNamesKindsNestingValuesAndReadOnlyOnly)
{
    PropertyTable root;
    SetValue(&root, L"local.Plain", L"v", false, false);
    SetValue(&root, L"local.Deep.Er.Key", L"x;y", false, false);
    // One character needs two bytes in UTF-8 and the other lies beyond 16 bits, so a transfer that
    // cut characters short would show here.
    SetValue(&root, L"local.Wide", L"caf\u00e9 \U0001F600", false, false);
    InsertPath(&root, L"local.Empty", PropertyEntry::MakeTable(std::make_shared<PropertyTable>()));
    InsertPath(&root, L"local.NoText", PropertyEntry::MakeValue(std::make_shared<PropertyValue>()));
    // Help text, userModified and the table's name are set so that the checks on the copy can show
    // they are not carried over.
    Lookup(&root, L"local.Plain", nullptr)->value->help = L"help text";
    Lookup(&root, L"local.Plain", nullptr)->userModified = 1;
    // The flag sits on the enclosing table, yet the lookup of local.Wide in the copy is expected
    // to report it.
    Lookup(&root, L"local", nullptr)->table->readOnly = 1;
    Lookup(&root, L"local", nullptr)->table->name = L"/cfg/local.properties";

    std::shared_ptr<PropertyTable> back = Read(Serialized(root));
    EXPECT_EQ(DumpText(back.get()), DumpText(&root));
    PropertyEntry* plain = Lookup(back.get(), L"local.Plain", nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->value->help.has_value());
    EXPECT_EQ(plain->userModified, 0);
    bool readOnly = false;
    EXPECT_NE(Lookup(back.get(), L"local.Wide", &readOnly), nullptr);
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(std::wstring(GetString(back.get(), L"local.Wide")), L"caf\u00e9 \U0001F600");
    EXPECT_EQ(Lookup(back.get(), L"local", nullptr)->table->name, L"");
    EXPECT_TRUE(Lookup(back.get(), L"local.Empty", nullptr)->IsTable());
    // A value that was never given a text reads back as an empty string.
    EXPECT_EQ(std::wstring(GetString(back.get(), L"local.NoText")), L"");
}

// Pins the layout byte by byte, so a change to the writer alone cannot go unnoticed. The total is
// 1 + 8 + 13 + 4 + 1 + 1 + 8 = 36 bytes.
TEST(PropertyTransfer, EmptyTableHasTheDocumentedBytes)
{
    PropertyTable root;
    InsertPath(&root, L"local", PropertyEntry::MakeTable(std::make_shared<PropertyTable>()));
    Bytes expected;
    Put(expected, 0, 1); // root readOnly
    Put(expected, 1, 8); // one entry
    PutText(expected, "local");
    Put(expected, 1, 4); // a table
    Put(expected, 0, 1); // mark
    Put(expected, 0, 1); // readOnly
    Put(expected, 0, 8); // no entries
    EXPECT_EQ(Serialized(root), expected);
}

namespace {

// One malformed blob with the single log line its refusal must produce; name labels the row in
// failure output.
struct HostileBlob {
    const char* name;
    Bytes bytes;
    const wchar_t* logged; // LoadFromStream's message
};

// Root flag byte and entry count, 9 bytes in all. The count is not tied to what is appended later,
// which lets a case announce more than it holds.
Bytes Header(uint64_t count)
{
    Bytes bytes;
    Put(bytes, 0, 1);
    Put(bytes, count, 8);
    return bytes;
}

// Takes the bytes by value and returns the extended copy, so calls can be chained. The caller must
// append the payload: a counted text for kind 0, a flag byte and an entry count for kind 1.
Bytes Entry(Bytes bytes, const std::string& name, uint32_t kind)
{
    PutText(bytes, name);
    Put(bytes, kind, 4);
    Put(bytes, 0, 1);
    return bytes;
}

// Builds a root with depth tables named "t", each inside the one before. Nested(2) is a root with
// one entry, a table with one entry and a table with none.
Bytes Nested(size_t depth)
{
    Bytes bytes = Header(1);
    for (size_t i = 0; i < depth; ++i) {
        bytes = Entry(bytes, "t", 1);
        Put(bytes, 0, 1);
        // Only the innermost table announces zero entries, which ends the chain exactly where the
        // bytes end.
        Put(bytes, i + 1 == depth ? 0 : 1, 8);
    }
    return bytes;
}

std::vector<HostileBlob> HostileBlobs()
{
    // Everything but the kind is well formed, so only the kind can cause the refusal.
    Bytes kindTwo = Entry(Header(1), "x", 2);
    PutText(kindTwo, "v");
    Bytes hugeCount = Header(0xFFFFFFFFFFFFFFFFull);
    Bytes hugeName = Header(1);
    Put(hugeName, 0x7FFFFFFFFFFFFFFFull, 8);
    hugeName.push_back('a');
    Bytes hugeValue = Entry(Header(1), "x", 0);
    Put(hugeValue, 1ull << 40, 8);
    hugeValue.insert(hugeValue.end(), 32, 'a');
    // The root is valid here; the false count belongs to the table inside it.
    Bytes nestedCount = Entry(Header(1), "t", 1);
    Put(nestedCount, 0, 1);
    Put(nestedCount, 1ull << 50, 8);
    return {
        {"KindTwo", kindTwo, L"Unknown table entry type (2)"},
        {"Empty", {}, L"Failed to create root dictionary (4)"},
        {"CountPastTheEnd", hugeCount, L"Failed to create root dictionary (4)"},
        {"NameCountPastTheEnd", hugeName, L"Failed to create root dictionary (4)"},
        {"ValueCountPastTheEnd", hugeValue, L"Failed to create root dictionary (4)"},
        {"InnerCountPastTheEnd", nestedCount, L"Failed to create root dictionary (4)"},
        {"NestedTooDeep", Nested(kMaxTransferDepth + 1), L"Failed to create root dictionary (6)"},
    };
}

} // namespace

// Each row gets a fresh environment, so a store left by one blob cannot hide the failure of the
// next. Comparing the whole list of lines also rejects additional messages.
TEST(PropertyTransfer, HostileBlobIsRefusedAndLeavesNoStore)
{
    for (const HostileBlob& blob : HostileBlobs()) {
        SCOPED_TRACE(blob.name);
        StoreEnvironment environment;
        LogCapture log;
        Util::MemStream in(blob.bytes.data(), blob.bytes.size());
        EXPECT_EQ(LoadFromStream(&in), -1);
        EXPECT_EQ(GetGlobalDictionary(), nullptr);
        EXPECT_EQ(log.Lines(), std::vector<std::wstring>{blob.logged});
    }
}

TEST(PropertyTransfer, NestingUpToTheLimitIsRead)
{
    std::shared_ptr<PropertyTable> back = Read(Nested(kMaxTransferDepth));
    size_t depth = 0;
    for (PropertyTable* table = back.get(); table; ++depth) {
        auto found = table->entries.find(std::wstring(L"t"));
        table = found == table->entries.end() ? nullptr : found->second.SubTable();
    }
    // The walk counts the root too, hence one more than the limit; it stops at the innermost
    // table, which has no entry "t".
    EXPECT_EQ(depth, kMaxTransferDepth + 1);
}

// Every proper prefix, the empty one included, must be refused. The full blob is read at the end
// to show that the cuts alone caused the refusals.
TEST(PropertyTransfer, EveryCutOfARealBlobIsRefusedWithoutOverRead)
{
    StoreEnvironment environment;
    CreateGlobalDictionary(Wide(kStore + "/local").c_str(), nullptr, nullptr);
    Util::MemStream out;
    ASSERT_EQ(SerializeTo(&out), 0);
    const Bytes whole(out.GetData(), out.GetData() + out.GetSize());
    // The loop needs only the copied bytes, not the store they came from.
    ReleaseGlobalDictionary();
    for (size_t length = 0; length < whole.size(); ++length) {
        // An exact-size heap copy, so AddressSanitizer sees any read past the cut.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[length ? length : 1]);
        std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length), cut.get());
        // The stream gets the true length, which differs from the allocation only for the empty
        // cut, where one byte is allocated.
        Util::MemStream in(cut.get(), length);
        bool refused = false;
        // Either exception type counts as a refusal; another type is not caught here.
        try {
            ReadTable(&in);
        } catch (ErrorCode) {
            refused = true;
        } catch (const Util::BaseException&) {
            refused = true;
        }
        EXPECT_TRUE(refused) << "cut at " << length;
    }
    EXPECT_NE(Read(whole), nullptr);
}

TEST(PropertyTransfer, SecondLoadKeepsTheFirstStoreAndSerialiseNeedsAStore)
{
    StoreEnvironment environment;
    Util::MemStream none;
    EXPECT_EQ(SerializeTo(&none), -1);
    PropertyTable first;
    SetValue(&first, L"local.Which", L"first", false, false);
    Bytes bytes = Serialized(first);
    Util::MemStream in(bytes.data(), bytes.size());
    ASSERT_EQ(LoadFromStream(&in), 0);
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.Which")), L"first");
    // Nothing from the blob is merged with the worker's defaults.
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.MediaSocketPort")), L"");

    PropertyTable second;
    SetValue(&second, L"local.Which", L"second", false, false);
    Bytes secondBytes = Serialized(second);
    Util::MemStream secondIn(secondBytes.data(), secondBytes.size());
    // The ignored load still answers 0, so the stream position and the old value are what show
    // that nothing was replaced.
    EXPECT_EQ(LoadFromStream(&secondIn), 0);
    EXPECT_EQ(secondIn.Tell(), 0); // nothing read
    EXPECT_EQ(std::wstring(GetString(nullptr, L"local.Which")), L"first");
}

// The two entries named "k" differ in kind, a text and then an empty table, so the kind of the
// survivor tells which one won.
TEST(PropertyTransfer, DuplicateNamesInABlobReplaceTheEarlierEntry)
{
    Bytes bytes = Entry(Header(2), "k", 0);
    PutText(bytes, "one");
    bytes = Entry(bytes, "k", 1);
    Put(bytes, 0, 1);
    Put(bytes, 0, 8);
    std::shared_ptr<PropertyTable> back = Read(bytes);
    ASSERT_EQ(back->entries.size(), 1u);
    EXPECT_TRUE(back->entries.begin()->second.IsTable());
}
