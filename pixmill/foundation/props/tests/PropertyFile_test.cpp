/*
 * Checks how property files are parsed into a tree of tables and how user-modified values are
 * written back. The table-driven part loads fixture files in order through LoadFile, then compares
 * looked-up values and the complete log with what each case expects. The remaining tests write
 * small files into a temporary folder to check comment metadata, undecodable bytes, file
 * permissions and a full round trip of load, WriteUserFile and load again. A LogCapture has to
 * exist before the calls whose messages it is to collect.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyFile.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/UserFile.h"
#include "pixmill/foundation/stream/BufferedFile.h"
#include "pixmill/foundation/tests/support/LogCapture.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <vector>

using namespace Props;
using TestSupport::LogCapture;

namespace {

const std::wstring kFixtures = CuWidePath(VELUMI_TEST_FIXTURES);

// Keys outside any root line go to target, while root is the tree in which root lines look for
// their table. The path is handed over besides the open stream because messages name the file and
// relative path values are resolved against its folder.
void ParseFile(PropertyTable* target, PropertyTable* root, const std::wstring& path, bool isUserFile)
{
    Util::BufferedFile file(path, L"rb");
    ParseStream(target, &file, root, path.c_str(), isUserFile);
}

bool Exists(const std::wstring& path)
{
    struct stat info;
    // Any failure of stat counts as "not there", not just a missing file.
    return stat(CuNativePath(path).c_str(), &info) == 0;
}

// What the store's loader does with each file: a table named after the file, the
// file and its companions parsed into it, placed under the file's base name unless
// that root exists already (then the parser wrote into the existing one).
void LoadFile(PropertyTable& root, const std::wstring& path)
{
    auto table = std::make_shared<PropertyTable>();
    // WriteUserFile derives its file name from this one, so a table loaded here can be written
    // back beside its source.
    table->name = path;
    ParseFile(table.get(), &root, path, false);
    // The companions come after the main file, so their values replace the ones it set, and they
    // are parsed as user files, which marks the values as user-modified.
    for (const wchar_t* companion : {L"_user", L"_vazud"})
        if (Exists(path + companion))
            ParseFile(table.get(), &root, path + companion, true);
    // The table stays empty for a file that holds just comments, and also when the values went
    // into a root that exists already. There is nothing to place in either case.
    if (table->entries.empty())
        return;
    // For /f/layer/a/local.properties this leaves "local.properties" and then "local". The file
    // name must contain a dot: without one rfind answers npos and resize throws.
    std::wstring base = path.substr(path.rfind(L'/') + 1);
    base.resize(base.rfind(L'.'));
    InsertPath(&root, base.c_str(), PropertyEntry::MakeTable(table));
}

std::wstring Expand(std::wstring text)
{
    // Each search starts again at the front, so the fixtures path must not itself contain {f}, or
    // the loop would never end.
    for (size_t at; (at = text.find(L"{f}")) != std::wstring::npos;)
        text.replace(at, 3, kFixtures);
    return text;
}

struct Expected {
    const wchar_t* key;
    std::optional<std::wstring> value; // absent: the key must not exist
};

struct FileCase {
    const char* name;
    std::vector<Expected> preset;      // forced into the root before loading
    std::vector<const wchar_t*> files; // relative to the fixtures, loaded in order
    std::vector<Expected> expected;
    std::vector<const wchar_t*> messages; // every logged line, in order
};

// gtest finds this function by its name and parameter types when it prints a parameter; without it
// a failing case would be shown as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Two cases load the same root files and differ in one preset. Without it a root line may add
// global.NewG but leaves global.G at 1 and logs a warning; with PropertyUpdatesEnabled set to
// TRUE, G becomes 2 and that warning is gone. In the layering case a user value survives a later
// file, and the refused value is logged masked when its key is SecretToken.
const std::vector<FileCase>& FileCases()
{
    // Values and messages keep {f} for the fixtures folder, which the test expands. Appending
    // depends on the key: Path joins its pieces with a semicolon (/A;/X), Name joins them directly
    // (AX), and the number in Count is left at 5 with a message. Spaces around the equals sign are
    // kept, so the malformed case expects the key "sp " with the value " b" and no key "sp". An
    // empty message list demands that nothing at all is logged.
    static const std::vector<FileCase> cases = {
        {"LaterFilesLayerAndUserValuesSurvive",
         {},
         {L"layer/a/local.properties", L"layer/b/local.properties"},
         {{L"local.x", L"user"},
          {L"local.y", L"2"},
          {L"local.List", L"one;two"},
          {L"local.SecretToken", L"abc"},
          {L"local.UserList", L"first;u;more"}},
         {L"Can't modify a user-modified property value (K-V-P=x, 2)",
          L"Can't modify a user-modified property value (K-V-P=SecretToken, ********)"}},
        {"RootLinesSwitchTablesAndWarn",
         {},
         {L"roots/global.properties", L"roots/local.properties"},
         {{L"local.a", L"1"},
          {L"global.G", L"1"},
          {L"global.NewG", L"3"},
          {L"global.NewG2", L"4"},
          {L"local.u", L"1"},
          {L"global.v", std::nullopt},
          {L"global.ignored1", std::nullopt},
          {L"local.ignored1", std::nullopt},
          {L"local.ignored2", std::nullopt},
          {L"local.ignored3", std::nullopt},
          {L"local.ignored4", std::nullopt},
          {L"global.ignored4", std::nullopt}},
         {L"Updating existing property values not allowed",
          L"Invalid root specification in properties file '{f}/roots/local.properties'",
          L"Invalid root specification in properties file '{f}/roots/local.properties'",
          L"Invalid root specification in properties file '{f}/roots/local.properties'",
          L"Root change attempted to non existent subtable 'nosuchroot' in file '{f}/roots/local.properties'",
          L"A properties_user file can't change root in mods file for '{f}/roots/local.properties_user'"}},
        {"RootLinesMayUpdateWhenEnabled",
         {{L"local.PropertyUpdatesEnabled", L"TRUE"}},
         {L"roots/global.properties", L"roots/local.properties"},
         {{L"global.G", L"2"}, {L"local.a", L"1"}},
         {L"Invalid root specification in properties file '{f}/roots/local.properties'",
          L"Invalid root specification in properties file '{f}/roots/local.properties'",
          L"Invalid root specification in properties file '{f}/roots/local.properties'",
          L"Root change attempted to non existent subtable 'nosuchroot' in file '{f}/roots/local.properties'",
          L"A properties_user file can't change root in mods file for '{f}/roots/local.properties_user'"}},
        {"AppendAndPrepend",
         {},
         {L"parse/append.properties"},
         {{L"append.Path", L"/A;/X"},
          {L"append.OtherPath", L"/Y;/B"},
          {L"append.Name", L"AX"},
          {L"append.Name2", L"XA"},
          {L"append.Count", L"5"},
          {L"append.a.b", L"X"},
          {L"append.dup", L"2"}},
         {L"Only 'string' properties may be prepended or appended to (key = 'Count')"}},
        {"PathKeysResolveAgainstTheFilesFolder",
         {},
         {L"paths/cfg/local.properties"},
         {{L"local.ScriptsPath", L"{f}/paths/Scripts;/opt/Scripts"},
          {L"local.JobTempPath", L"temp:/JobTemp"},
          {L"local.EmptyPiecePaths", L"{f}/paths/cfg;{f}/paths/cfg/x"},
          {L"local.PathList", L"../rel"},
          // The generation service's request paths are URL paths, kept as written.
          {L"local.Dreamloom.Txt2ImgPath", L"sdapi/v1/txt2img"}},
         {}},
        {"ArchFilterFollowsLinux",
         {},
         {L"parse/arch.properties"},
         {{L"arch.a", L"1"},
          {L"arch.b", std::nullopt},
          {L"arch.c", std::nullopt},
          {L"arch.d", L"1"},
          {L"arch.e", L"1"},
          {L"arch.f", std::nullopt},
          {L"arch.g", std::nullopt}},
         {L"Unrecognized property filter 'os' in file '{f}/parse/arch.properties'"}},
        {"MalformedLinesAreLoggedAndSkipped",
         {},
         {L"parse/malformed.properties"},
         {{L"malformed.good", L"1"},
          {L"malformed.k", L""},
          {L"malformed.v", L"a\\b"},
          {L"malformed.w", L"a=b"},
          {L"malformed.sp ", L" b"},
          {L"malformed.sp", std::nullopt},
          {L"malformed.lone", L"a\\"}},
         {L"Key and value expected for =value", L"Key and value expected for +=value",
          L"Key and value expected for noequals"}},
    };
    return cases;
}

class PropertyFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(PropertyFiles, LoadGivesTreeAndMessages)
{
    const FileCase& c = GetParam();
    LogCapture log;
    PropertyTable root;
    // A preset must carry a value, since the optional is dereferenced unchecked. It has to be in
    // the root before the first file is parsed to have an effect on that parse.
    for (const Expected& preset : c.preset)
        SetValue(&root, preset.key, preset.value->c_str(), false, true);
    for (const wchar_t* file : c.files)
        LoadFile(root, kFixtures + L"/" + file);

    for (const Expected& expected : c.expected) {
        // Existence is settled on the entry first, so that an absent key is told apart from one
        // with an empty value, such as malformed.k.
        PropertyEntry* entry = Lookup(&root, expected.key, nullptr);
        if (!expected.value) {
            EXPECT_EQ(entry, nullptr) << expected.key;
            continue;
        }
        // Ends the test here, because building a wstring from a null text would be undefined
        // behaviour.
        ASSERT_NE(entry, nullptr) << expected.key;
        EXPECT_EQ(std::wstring(GetString(&root, expected.key)), Expand(*expected.value)) << expected.key;
    }
    std::vector<std::wstring> messages;
    for (const wchar_t* message : c.messages)
        messages.push_back(Expand(message));
    // The whole list is compared, so an extra line, a missing repeat or a changed order fails just
    // like a wrong text.
    EXPECT_EQ(log.Lines(), messages);
}

// The case name becomes part of the test name, so it must be unique in the list and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, PropertyFiles, ::testing::ValuesIn(FileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A temp folder that also writes and reads whole files by name.
class PropsFolder : public TestSupport::TempFolder {
public:
    void Write(const char* name, const std::string& bytes) const
    {
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before anything parses it. Binary mode keeps the bytes exactly as given.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string Read(const char* name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(PropertyFile, CommentBlockLabelsTheNextValueAcrossARootLine)
{
    PropsFolder folder;
    folder.Write("global.properties", "Other=1\n");
    folder.Write("local.properties",
                 "# only a comment\n\n#LABEL: switched off\n# LABEL: Job folder\n# TYPE: string\n"
                 "# HELP: Folder for\n#   temporary job files\n[global]\nJobTempPath=temp:/JobTemp\nNext=1\n");
    LogCapture log;
    PropertyTable root;
    // Loaded first because a root line can switch to an existing table only; with no global table
    // the [global] line would be refused and logged.
    LoadFile(root, folder.WidePath("global.properties"));
    LoadFile(root, folder.WidePath("local.properties"));

    PropertyValue* record = Lookup(&root, L"global.JobTempPath", nullptr)->Record();
    EXPECT_EQ(record->label, L"Job folder");
    EXPECT_EQ(record->type, L"string");
    // The continuation line is joined to the first with one space, whatever its own indentation.
    EXPECT_EQ(record->help, L"Folder for temporary job files");
    PropertyValue* next = Lookup(&root, L"global.Next", nullptr)->Record();
    // The comment block belongs to one value: the very next line of the file gets no label, type
    // or help.
    EXPECT_FALSE(next->label || next->type || next->help);
    EXPECT_EQ(FindChild(&root, L"local", 0), nullptr); // only comments: nothing to place
}

TEST(PropertyFile, UndecodableBytesReadAsReplacementAndTheParseGoesOn)
{
    PropsFolder folder;
    // 0xF8 cannot start a UTF-8 sequence, and each of the two bytes turns into its own U+FFFD,
    // hence two characters in b.
    folder.Write("bad.properties", "a=1\nb=\xF8\xF8\nc=3\n");
    PropertyTable table;
    EXPECT_NO_THROW(ParseFile(&table, nullptr, folder.WidePath("bad.properties"), false));
    EXPECT_EQ(std::wstring(GetString(&table, L"a")), L"1");
    EXPECT_EQ(std::wstring(GetString(&table, L"b")), L"\xFFFD\xFFFD");
    EXPECT_EQ(std::wstring(GetString(&table, L"c")), L"3");
}

// Names, kinds, value texts and user marks of two trees.
void ExpectSameTree(const PropertyTable& a, const PropertyTable& b, const std::wstring& where)
{
    // Equal sizes allow the loop to walk both trees in step while testing just one iterator for
    // the end. A failed ASSERT leaves this call alone; a caller further up the recursion goes on
    // with its next entry.
    ASSERT_EQ(a.entries.size(), b.entries.size()) << where;
    for (auto left = a.entries.begin(), right = b.entries.begin(); left != a.entries.end(); ++left, ++right) {
        std::wstring name = where + L"." + left->first;
        ASSERT_EQ(left->first, right->first) << where;
        // Must come before the branch below, which looks at the left entry and then uses the right
        // one as the same kind.
        ASSERT_EQ(left->second.kind, right->second.kind) << name;
        EXPECT_EQ(left->second.userModified, right->second.userModified) << name;
        if (left->second.SubTable())
            ExpectSameTree(*left->second.SubTable(), *right->second.SubTable(), name);
        else
            EXPECT_EQ(left->second.Record()->value, right->second.Record()->value) << name;
    }
}

TEST(UserFile, WrittenFileStartsWithHeaderAndReadsBackToTheSameTree)
{
    PropsFolder folder;
    folder.Write("local.properties", "plain=1\nsub.k=old\nAdminPassword=x\n");
    // The literal is split after \xA9 because the "c" that follows is a hex digit and would be
    // read as part of the escape. The four backslashes are two in the file and, once unescaped,
    // one in the value: C:\x.
    folder.Write("local.properties_user", "sub.k=C:\\\\x\nsub.deep.v=1\nAdminPassword=s\xC3\xA9"
                                          "cret\n");
    PropertyTable first;
    LoadFile(first, folder.WidePath("local.properties"));
    PropertyTable* local = FindChild(&first, L"local", 0)->SubTable();
    ASSERT_EQ(std::wstring(GetString(local, L"sub.k")), L"C:\\x");

    // Removed so that the text read below can have come from WriteUserFile alone.
    std::filesystem::remove(folder.Path("local.properties_user"));
    ASSERT_EQ(WriteUserFile(local), 0);
    // The value "plain" is missing because no user file set it. The nested tables are flattened to
    // dotted keys in sorted order, the backslash is doubled again and the accented letter returns
    // to its two UTF-8 bytes.
    EXPECT_EQ(folder.Read("local.properties_user"), "# This file contains modifications made to properties by the\n"
                                                    "# user via the Velumi Administration Tool.\n\n"
                                                    "AdminPassword=s\xC3\xA9"
                                                    "cret\nsub.deep.v=1\nsub.k=C:\\\\x\n");
    struct stat info;
    ASSERT_EQ(stat(folder.Path("local.properties_user").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    PropertyTable second;
    LoadFile(second, folder.WidePath("local.properties"));
    // The user marks are compared too, so the values must come back as user-modified and not
    // merely with the same text.
    ExpectSameTree(first, second, L"root");
}

TEST(UserFile, ExistingFileIsNarrowedToTheOwner)
{
    PropsFolder folder;
    folder.Write("t.properties_user", "old\n");
    // Set explicitly, so the starting mode does not depend on the umask. A mode given when opening
    // a file applies to newly created ones, so an existing file needs its own narrowing.
    chmod(folder.Path("t.properties_user").c_str(), 0644);
    // The table has no entries; the call still succeeds and the file must still end up private.
    PropertyTable table;
    table.name = folder.WidePath("t.properties");
    ASSERT_EQ(WriteUserFile(&table), 0);
    struct stat info;
    ASSERT_EQ(stat(folder.Path("t.properties_user").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UserFile, UnnamedReadOnlyAndUnwritableTables)
{
    PropsFolder folder;
    LogCapture log;
    PropertyTable unnamed;
    EXPECT_EQ(WriteUserFile(nullptr), -1);
    EXPECT_EQ(WriteUserFile(&unnamed), -1);

    PropertyTable readOnly;
    readOnly.readOnly = 1;
    readOnly.name = folder.WidePath("ro.properties");
    // Read-only counts as success, so the absent file is checked separately to show that nothing
    // was written.
    EXPECT_EQ(WriteUserFile(&readOnly), 0);
    EXPECT_FALSE(Exists(readOnly.name + L"_user"));

    PropertyTable missingFolder;
    missingFolder.name = folder.WidePath("no/such/folder.properties");
    EXPECT_EQ(WriteUserFile(&missingFolder), -1);
    // The single line belongs to the missing folder; the null, unnamed and read-only calls above
    // add none.
    EXPECT_EQ(log.Lines().size(), 1u);
}

} // namespace
