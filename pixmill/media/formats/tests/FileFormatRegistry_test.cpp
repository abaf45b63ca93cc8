// The format table: registration by id and version, removal by identity, the lookups by
// type text and extension, and detection by probe scores.
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/formats/FileFormatRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Braces zero the remaining fields, so flags are clear and there are no functions until a test
// sets them. The strings are not copied: id and extensions must outlive the descriptor.
FileFormatDescriptor MakeFormat(const wchar_t* id, const wchar_t* extensions, uint16_t version = 1)
{
    FileFormatDescriptor format{};
    format.size = FILE_FORMAT_DESCRIPTOR_SIZE;
    format.version = version;
    format.name = id;
    format.id = id;
    format.extensions = extensions;
    return format;
}

class FileFormatRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { Table().clear(); }
    // Tests register their own descriptors by address in a process-wide table. Going back to the
    // built-ins drops those addresses, which for locals are already dead by now.
    void TearDown() override { Table().resetToBuiltIns(); }
    static FileFormatRegistry& Table() { return FileFormatRegistry::instance(); }
};

// Ids compare without case, so all but PCX compete for slot 0. Version 1 against version 1 keeps
// the first, version 2 takes over the slot, and a later version 1 cannot win it back. PCX stays in
// slot 1 throughout.
TEST_F(FileFormatRegistryTest, SameIdIsReplacedInPlaceOnlyByHigherVersion)
{
    FileFormatDescriptor first = MakeFormat(L"PICT", L".pct");
    FileFormatDescriptor second = MakeFormat(L"PCX", L".pcx");
    FileFormatDescriptor sameVersion = MakeFormat(L"pict", L".pict");
    FileFormatDescriptor newer = MakeFormat(L"Pict", L".pict", 2);
    FileFormatDescriptor older = MakeFormat(L"PICT", L".old", 1);
    ASSERT_EQ(OxSDK_PipeAddFileFormat(&first), 0);
    ASSERT_EQ(OxSDK_PipeAddFileFormat(&second), 0);

    // Adding answers 0 even when the table keeps the descriptor it has, so the return code does
    // not tell whether the new one was taken; the entry itself has to be checked.
    EXPECT_EQ(OxSDK_PipeAddFileFormat(&sameVersion), 0);
    EXPECT_EQ(Table().at(0), &first);
    EXPECT_EQ(OxSDK_PipeAddFileFormat(&newer), 0);
    EXPECT_EQ(Table().at(0), &newer);
    EXPECT_EQ(Table().at(1), &second);
    EXPECT_EQ(OxSDK_PipeAddFileFormat(&older), 0);
    EXPECT_EQ(Table().at(0), &newer);
    EXPECT_EQ(Table().count(), 2u);
    // The replaced descriptor is no longer in the table, so removing it fails.
    EXPECT_EQ(OxSDK_PipeRemoveFileFormat(&first), -1);
}

TEST_F(FileFormatRegistryTest, FullTableRefusesANewIdAndStaysNullEnded)
{
    std::vector<std::wstring> ids;
    std::vector<FileFormatDescriptor> formats;
    // Both vectors need their full size up front. The table keeps descriptor addresses and the
    // descriptors keep pointers into the id strings, so a reallocation while filling would leave
    // them dangling.
    ids.reserve(FileFormatRegistry::kMaxFormats + 1);
    formats.reserve(FileFormatRegistry::kMaxFormats + 1);
    // Runs one past the limit on purpose: the last descriptor has an id that finds no room.
    for (size_t i = 0; i <= FileFormatRegistry::kMaxFormats; ++i) {
        ids.push_back(L"F" + std::to_wstring(i));
        formats.push_back(MakeFormat(ids.back().c_str(), L".x"));
    }
    for (size_t i = 0; i < FileFormatRegistry::kMaxFormats; ++i)
        ASSERT_EQ(OxSDK_PipeAddFileFormat(&formats[i]), 0);
    EXPECT_EQ(OxSDK_PipeAddFileFormat(&formats.back()), -1);
    EXPECT_EQ(Table().count(), FileFormatRegistry::kMaxFormats);
    EXPECT_EQ(Table().at(FileFormatRegistry::kMaxFormats), nullptr);
    // A registered id still gets its answer on a full table.
    FileFormatDescriptor newer = MakeFormat(L"F7", L".y", 3);
    EXPECT_EQ(OxSDK_PipeAddFileFormat(&newer), 0);
    // F0 went into slot 0, so F7 sits at index 7. Replacing it needs no free slot, which is why a
    // full table still accepts it.
    EXPECT_EQ(Table().at(7), &newer);
}

TEST_F(FileFormatRegistryTest, RemovalIsByIdentityAndKeepsTheOrder)
{
    FileFormatDescriptor a = MakeFormat(L"A", L".a");
    FileFormatDescriptor b = MakeFormat(L"B", L".b");
    FileFormatDescriptor c = MakeFormat(L"C", L".c");
    // Equal in every field but at another address, so removal must refuse it; a match by id would
    // have taken out a.
    FileFormatDescriptor lookAlike = a;
    for (FileFormatDescriptor* format : {&a, &b, &c})
        OxSDK_PipeAddFileFormat(format);

    EXPECT_EQ(OxSDK_PipeRemoveFileFormat(&lookAlike), -1);
    EXPECT_EQ(OxSDK_PipeRemoveFileFormat(&a), 0);
    // Removal closes the gap: b and c move from 1 and 2 to 0 and 1, and the slot after them reads
    // null again.
    EXPECT_EQ(Table().at(0), &b);
    EXPECT_EQ(Table().at(1), &c);
    EXPECT_EQ(Table().at(2), nullptr);
    EXPECT_EQ(OxSDK_PipeRemoveFileFormat(&a), -1);
    EXPECT_EQ(Table().indexOfId(L"c"), 1);
}

TEST_F(FileFormatRegistryTest, ExtensionListContainsComparesWholeItemsWithoutCase)
{
    // Items have a length limit, and 512 characters is over it, so this text does not match even a
    // list made of itself.
    const std::wstring longItem(512, L'x');
    // The first item is 601 characters long. The search gives up there and never reaches .bmp,
    // although that item would match.
    const std::wstring longList = L"." + std::wstring(600, L'y') + L",.bmp";
    struct Case {
        const wchar_t* text;
        const wchar_t* list;
        bool expected;
    } cases[] = {
        {L".PPMB", L".ppm,.pbm,.ppmb", true},
        {L".ppm", L".ppm ,.pbm", false},
        {L".pbm", L".ppm ,.pbm", true},
        {L".ppm", L"", false},
        {L".ppm", L",,.ppm,", true},
        {L".pp", L".ppm", false},
        {L"", L".ppm", false},
        {L".bmp", longList.c_str(), false}, // an overlong item ends the search
        {longItem.c_str(), longItem.c_str(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtensionListContains(c.text, c.list), c.expected) << c.text << L" in " << c.list;
    EXPECT_FALSE(ExtensionListContains(L".x", nullptr));
}

TEST_F(FileFormatRegistryTest, LookupsByTypeTextAndExtension)
{
    FileFormatDescriptor targa = MakeFormat(L"Targa", L".tga");
    targa.mimeType = L"image/x-tga";
    // Shares .tga with Targa but declares the minimum size, which ends before the MIME type field.
    // The field is filled in to show that the declared size decides what is read.
    FileFormatDescriptor shortTga = MakeFormat(L"OldTga", L".tga");
    shortTga.size = FILE_FORMAT_DESCRIPTOR_MIN_SIZE;
    shortTga.mimeType = L"image/old"; // beyond its size: never read
    FileFormatDescriptor pict = MakeFormat(L"PICT", L".pct,.pict");
    pict.flags = FileFormatNoRead | FileFormatNoWrite; // the lookups ignore flags
    // The short descriptor goes in first, so lookups by .tga meet it before Targa. The
    // expectations for "OldTga" at the end depend on this order.
    for (FileFormatDescriptor* format : {&shortTga, &targa, &pict})
        OxSDK_PipeAddFileFormat(format);

    // A type text may be an id or an extension without its dot, in either case. The answer is the
    // format's first extension, .pct rather than .pict, and it is appended to the name already
    // there.
    for (const wchar_t* type : {L"pict", L"PICT", L"pct"}) {
        std::wstring out = L"name";
        FileFormatDefaultExtension(type, out);
        EXPECT_EQ(out, L"name.pct") << type;
    }
    std::wstring out = L"keep";
    // No format matches, so the output is left as it was.
    FileFormatDefaultExtension(L"jpg", out);
    EXPECT_EQ(out, L"keep");

    out.clear();
    // OldTga also matches "tga" and comes first, but it has no MIME type to give, so the answer
    // comes from Targa. Asked for by its own id, OldTga leaves the output untouched.
    FileFormatMimeType(L"tga", out);
    EXPECT_EQ(out, L"image/x-tga");
    out = L"keep";
    FileFormatMimeType(L"OldTga", out);
    EXPECT_EQ(out, L"keep");

    // This lookup replaces the old text instead of appending, and takes the extension with or
    // without its dot. With two formats for .tga the earlier entry wins.
    FileFormatNameForExtension(L".PICT", out);
    EXPECT_EQ(out, L"PICT");
    FileFormatNameForExtension(L".tga", out);
    EXPECT_EQ(out, L"OldTga");
    FileFormatNameForExtension(L"tga", out);
    EXPECT_EQ(out, L"OldTga");
}

// ---------------------------------------------------------------------------------
// Detection

std::map<std::wstring, int>& ProbeScores()
{
    // Probes are plain functions that get no pointer to the test, so scores and the call log are
    // shared through statics, which the fixture clears before each test.
    static std::map<std::wstring, int> scores;
    return scores;
}
std::vector<std::wstring>& ProbeCalls()
{
    static std::vector<std::wstring> calls;
    return calls;
}

// Each format's probe answers the score stored under its id; a missing entry refuses
// with 7, the value 99 answers 0 and stores nothing.
int ProbeById(const wchar_t* id, int* score)
{
    // Logged before the score is looked up, so a probe that refuses still shows up in the call
    // list.
    ProbeCalls().push_back(id);
    auto found = ProbeScores().find(id);
    if (found == ProbeScores().end())
        return 7;
    if (found->second != 99)
        *score = found->second;
    return 0;
}

// A probe is not told which format it was called for. One instance per slot gives each descriptor
// its own function, with the slot fixing the id it answers for; slots must stay within 0 to 3.
template <int Slot>
int ScoreProbe(PipeContext*, PiffHandle*, int* score)
{
    static const wchar_t* ids[] = {L"P0", L"P1", L"P2", L"P3"};
    return ProbeById(ids[Slot], score);
}

int ScorePathProbe(PipeContext*, const wchar_t* nativePath, int* score)
{
    // Gets a path instead of an open file, so it has to check for the file itself. A missing file
    // is refused without an entry in the call log.
    return std::filesystem::exists(nativePath) ? ProbeById(L"P3", score) : 7;
}

class FileFormatDetectTest : public FileFormatRegistryTest {
protected:
    void SetUp() override
    {
        // The base class empties the table first, so that the four formats land at indexes 0 to 3,
        // the numbers the tests expect from detection.
        FileFormatRegistryTest::SetUp();
        // The temporary stream closes at the end of this statement, so the data is on disk before
        // anything is probed.
        std::ofstream(m_folder.Path("a.img")) << "data";
        VirtualFileSystem::mountNative(L"detect", CuWidePath(m_folder.Path().c_str()).c_str(), false, false);
        ProbeScores().clear();
        ProbeCalls().clear();
        m_formats[0].probe = ScoreProbe<0>;
        m_formats[1].probe = ScoreProbe<1>;
        m_formats[2].probe = ScoreProbe<2>;
        // The only format with a path probe and no stream probe, which makes detection take the
        // native-path route for it.
        m_formats[3].probePath = ScorePathProbe;
        for (FileFormatDescriptor& format : m_formats)
            OxSDK_PipeAddFileFormat(&format);
    }
    // The skip value is a table index; -1 skips nothing.
    int Detect(int skip = -1) { return FileFormatDetect(nullptr, L"detect:/a.img", skip); }

    TestSupport::TempFolder m_folder;
    // Members rather than locals, so the addresses in the table stay valid until TearDown has
    // reset it.
    FileFormatDescriptor m_formats[4] = {MakeFormat(L"P0", L".p0"), MakeFormat(L"P1", L".p1"),
                                         MakeFormat(L"P2", L".p2"), MakeFormat(L"P3", L".p3")};
};

TEST_F(FileFormatDetectTest, HighestScoreWinsAndTiesKeepTheEarlierFormat)
{
    // P1 and P2 both score 1, and a later format needs a strictly higher score to take over, so
    // index 1 stays.
    ProbeScores() = {{L"P0", 0}, {L"P1", 1}, {L"P2", 1}, {L"P3", 0}};
    EXPECT_EQ(Detect(), 1);
    ProbeScores() = {{L"P1", 0}, {L"P3", 1}};
    EXPECT_EQ(Detect(), 3); // through the native-path probe
    ProbeScores() = {{L"P2", 0}};
    EXPECT_EQ(Detect(), 2); // a weak score still counts
    ProbeScores().clear();
    EXPECT_EQ(Detect(), -1);
}

TEST_F(FileFormatDetectTest, CertainScoreStopsTheSearch)
{
    // P1's score of 2 ends the search at once. P2 would have answered 2 as well, but the log shows
    // that neither it nor P3 was asked.
    ProbeScores() = {{L"P0", 1}, {L"P1", 2}, {L"P2", 2}};
    EXPECT_EQ(Detect(), 1);
    EXPECT_EQ(ProbeCalls(), (std::vector<std::wstring>{L"P0", L"P1"}));
}

TEST_F(FileFormatDetectTest, ProbeThatStoresNoScoreIsNeverPicked)
{
    // These probes report success without setting a score. That must not count as a weak 0, which
    // would have made P0 the answer.
    ProbeScores() = {{L"P0", 99}, {L"P1", 99}};
    EXPECT_EQ(Detect(), -1);
    ProbeScores() = {{L"P0", 99}, {L"P2", 0}};
    EXPECT_EQ(Detect(), 2);
}

TEST_F(FileFormatDetectTest, SkippedAndUnreadableFormatsAreNotProbed)
{
    ProbeScores() = {{L"P0", 2}, {L"P1", 2}, {L"P2", 1}};
    // P0 would win with 2 but is skipped by index, so P1 takes it.
    EXPECT_EQ(Detect(0), 1);
    // The table points at this very descriptor, so the flag takes effect without registering it
    // again.
    m_formats[1].flags = FileFormatNoRead;
    ProbeCalls().clear();
    EXPECT_EQ(Detect(0), 2);
    // P0 is skipped and P1 is marked unreadable, so neither appears. P3 has no score and refuses,
    // yet it is still asked, because P2's 1 is not enough to stop the search.
    EXPECT_EQ(ProbeCalls(), (std::vector<std::wstring>{L"P2", L"P3"}));
    // A file that does not open is passed over by every stream probe.
    EXPECT_EQ(FileFormatDetect(nullptr, L"detect:/missing.img", -1), -1);
}

} // namespace

namespace {

TEST(FileFormatBuiltIns, TableStartsWithTheBuiltInsInTheirOrder)
{
    const std::vector<std::wstring> order = {L"Targa", L"BMP", L"PICT", L"PCX", L"Alias", L"PPM"};
    FileFormatRegistry& table = FileFormatRegistry::instance();
    table.resetToBuiltIns();
    size_t next = 0;
    size_t count = 0;
    // Walks the null-ended list of built-ins and counts them, so that the table can be checked
    // entry by entry here and for extra entries after the loop.
    for (FileFormatDescriptor* const* format = BuiltInFileFormats(); *format; ++format, ++count) {
        const FileFormatDescriptor& d = **format;
        EXPECT_EQ(table.at(count), *format);
        EXPECT_EQ(d.size, FILE_FORMAT_DESCRIPTOR_SIZE);
        EXPECT_EQ(d.version, 1);
        EXPECT_STREQ(d.name, d.id);
        EXPECT_TRUE(d.read && d.write && d.probe);
        EXPECT_FALSE(d.readPath || d.writePath || d.probePath || d.infoPath);
        // Searches only behind the previous match, which checks the order without requiring each
        // name to be present. After BMP at position 1 the search starts at 2, so a Targa coming
        // later would not be found.
        auto position = std::find(order.begin() + next, order.end(), d.id);
        ASSERT_NE(position, order.end()) << d.id;
        next = static_cast<size_t>(position - order.begin()) + 1;
    }
    EXPECT_EQ(table.count(), count);
    std::wstring mime;
    FileFormatMimeType(L"bmp", mime);
    EXPECT_EQ(mime, L"image/bmp");
}

} // namespace
