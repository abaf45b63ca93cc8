/*
 * Checks how hot folders are scanned and compared, and how output names are built from a source
 * name. A snapshot reads a folder into a tree keyed by full path, in which a folder's entry can
 * hold a subtree; a rescan keeps the earlier tree as the previous one. Diff compares two such
 * trees and Walk visits one, both reporting paths through a plain function and a pointer, which
 * Heard and Visits use to record the calls in order. That order is part of what is checked, since
 * receivers depend on folders coming before or after their contents. The naming tests need no
 * files: they run tables of options, source and expected name.
 */
#include "pixmill/server/hotfolders/DirSnapshot.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/server/hotfolders/OutputNaming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SnapshotTest : public ::testing::Test {
protected:
    SnapshotTest()
    {
        // mkdtemp writes the unique name over the X characters in place, so this must be a
        // writable array and not a pointer to a literal.
        char folder[] = "/tmp/velumi-snapshot-XXXXXX";
        root = mkdtemp(folder);
    }
    ~SnapshotTest() override
    {
        // With an error code the removal does not throw on a file system error. An exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void Put(const std::string& relative, const std::string& text = "x")
    {
        fs::create_directories((fs::path(root) / relative).parent_path());
        std::ofstream(fs::path(root) / relative, std::ios::binary) << text;
    }
    // Snapshots report full paths, so expected paths are built from the root in the same form.
    std::wstring W(const std::string& relative) const { return CuUtf8ToWideString(root + "/" + relative); }
    std::wstring Root() const { return CuUtf8ToWideString(root); }

    std::string root;
};

struct Heard {
    std::vector<std::pair<int32_t, std::wstring>> events;
    // A static function fits a plain function pointer, and self carries the object that collects
    // the events.
    static void Callback(int32_t kind, const std::wstring& path, int32_t, void* self)
    {
        static_cast<Heard*>(self)->events.emplace_back(kind, path);
    }
};

struct Visits {
    std::vector<std::wstring> paths;
    // The count of visited paths never equals -1, so by default the walk runs to its end. With 1
    // the first call already returns 0, which asks Walk to stop.
    int32_t stopAfter = -1;
    static int32_t Callback(const std::wstring& path, int32_t, int32_t, void* self)
    {
        auto* visits = static_cast<Visits*>(self);
        visits->paths.push_back(path);
        return static_cast<int32_t>(visits->paths.size()) == visits->stopAfter ? 0 : 1;
    }
};

TEST_F(SnapshotTest, IgnoreListComparesWholeNamesAndKeepFlagsKeepThem)
{
    // Thumbs.db and THUMBS.DB are two files only on a file system that distinguishes case. The
    // names .ini and desktop.ini show that the ignore list matches whole names and not endings.
    for (const char* name : {".DS_Store", "Thumbs.db", ".ini", "desktop.ini", "THUMBS.DB", "a.jpg"})
        Put(name);
    fs::create_directories(root + "/.svn");
    DirSnapshot plain(Root(), nullptr, nullptr, 0);
    std::vector<std::wstring> kept;
    // The tree is iterated in order of character codes, so THUMBS.DB comes before a.jpg: T is 84
    // and a is 97.
    for (const auto& [path, entry] : *plain.Current())
        kept.push_back(LastPathComponent(path));
    EXPECT_EQ(kept, (std::vector<std::wstring>{L"THUMBS.DB", L"a.jpg", L"desktop.ini"}));
    DirSnapshot keeping(Root(), nullptr, nullptr, SnapKeepIni | SnapKeepSvn | SnapKeepDSStore | SnapKeepThumbsDb);
    // The three names kept above plus .DS_Store, Thumbs.db, .ini and .svn make seven; each flag
    // brings back one of the four.
    EXPECT_EQ(keeping.Current()->size(), 7u);
}

TEST_F(SnapshotTest, FirstRescanAfterNoInitialScanReportsFoldersBeforeContents)
{
    Put("a.jpg");
    Put("sub/b.jpg");
    // Without a first scan the tree starts empty. The rescan then has an empty tree to compare
    // with, so files that were there from the start are reported as added.
    DirSnapshot snapshot(Root(), nullptr, nullptr, SnapNoInitialScan);
    EXPECT_TRUE(snapshot.Current()->empty());
    snapshot.Rescan();
    Heard heard;
    EXPECT_TRUE(DirSnapshot::Diff(snapshot.Current().get(), snapshot.Previous().get(), 0, Heard::Callback, &heard));
    // This has to be an assertion that ends the test, because the lines below index three events.
    ASSERT_EQ(heard.events.size(), 3u);
    EXPECT_EQ(heard.events[0], std::make_pair(int32_t(SnapAdded), W("a.jpg")));
    EXPECT_EQ(heard.events[1], std::make_pair(int32_t(SnapAdded), W("sub")));
    EXPECT_EQ(heard.events[2], std::make_pair(int32_t(SnapAdded), W("sub/b.jpg")));
}

TEST_F(SnapshotTest, DifferencesBetweenScans)
{
    Put("keep.jpg");
    Put("gone/x.jpg");
    Put("grow.jpg", "1");
    DirSnapshot snapshot(Root(), nullptr, nullptr, 0);
    Heard unchanged;
    EXPECT_FALSE(snapshot.RescanChanged());
    EXPECT_FALSE(
        DirSnapshot::Diff(snapshot.Current().get(), snapshot.Previous().get(), 0, Heard::Callback, &unchanged));
    EXPECT_TRUE(unchanged.events.empty());

    fs::remove_all(root + "/gone");
    Put("grow.jpg", "12"); // same second, new size: still a change
    Put("new.jpg");
    snapshot.Rescan();
    Heard heard;
    EXPECT_TRUE(DirSnapshot::Diff(snapshot.Current().get(), snapshot.Previous().get(), 0, Heard::Callback, &heard));
    // Removals follow in a pass of their own: gone sorts before grow.jpg, yet it is reported last.
    // The file keep.jpg did not change and gives no event.
    const std::vector<std::pair<int32_t, std::wstring>> expected = {
        {SnapChanged, W("grow.jpg")},
        {SnapAdded, W("new.jpg")},
        {SnapRemoved, W("gone/x.jpg")}, // a removed folder's files before the folder
        {SnapRemoved, W("gone")},
    };
    EXPECT_EQ(heard.events, expected);
}

TEST_F(SnapshotTest, WalkVisitsContentsBeforeTheirFolderAndStopsOnZero)
{
    Put("a/b/c.jpg");
    Put("z.jpg");
    DirSnapshot snapshot(Root(), nullptr, nullptr, 0);
    Visits all;
    EXPECT_TRUE(DirSnapshot::Walk(snapshot.Current().get(), 0, Visits::Callback, &all));
    // The root itself is not visited. Since a/b/c.jpg precedes a/b and a, a callback that deletes
    // what it is given would find each folder already empty.
    EXPECT_EQ(all.paths, (std::vector<std::wstring>{W("a/b/c.jpg"), W("a/b"), W("a"), W("z.jpg")}));
    Visits first;
    first.stopAfter = 1;
    EXPECT_FALSE(DirSnapshot::Walk(snapshot.Current().get(), 0, Visits::Callback, &first));
    EXPECT_EQ(first.paths.size(), 1u);
    // A tree without entries, or none at all, counts as walked to the end. The result is true
    // because no callback asked to stop.
    SnapshotTree empty;
    EXPECT_TRUE(DirSnapshot::Walk(&empty, 0, Visits::Callback, &first));
    EXPECT_TRUE(DirSnapshot::Walk(nullptr, 0, Visits::Callback, &first));
}

TEST_F(SnapshotTest, RootThatIsNoFolderIsRefused)
{
    Put("file");
    EXPECT_THROW(DirSnapshot(W("file"), nullptr, nullptr, 0), Util::BaseException);
    EXPECT_THROW(DirSnapshot(W("missing"), nullptr, nullptr, 0), Util::BaseException);
}

TEST_F(SnapshotTest, LinksAreRecordedAsFilesAndNeverEntered)
{
    char outside[] = "/tmp/velumi-snapshot-out-XXXXXX";
    const std::string out = mkdtemp(outside);
    std::ofstream(out + "/secret.jpg") << "s";
    // The link leads to a folder outside the root, so entering it would bring secret.jpg into the
    // tree.
    fs::create_directory_symlink(out, root + "/link");
    DirSnapshot snapshot(Root(), nullptr, nullptr, 0);
    ASSERT_EQ(snapshot.Current()->size(), 1u);
    // The target is a folder, yet the entry is marked as a file and has no subtree, so there is
    // nothing beneath the link for Walk or Diff to follow.
    EXPECT_EQ(snapshot.Current()->begin()->second.directory, 0);
    EXPECT_FALSE(snapshot.Current()->begin()->second.subtree);
    fs::remove_all(out);
}

TEST_F(SnapshotTest, BusyProbeSeesAWriterAndNeverBlocksOnAFifo)
{
    Put("done.jpg");
    // Opening a FIFO normally waits until the other end is opened too, so a probe that simply
    // opened it could hang here.
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(IsFileBusy(W("done.jpg")));
    EXPECT_FALSE(IsFileBusy(W("pipe"))); // returns at once: not a regular file
    // Nothing is written to the file. It counts as busy because a descriptor is open for writing,
    // and the same probe says false once that is closed.
    const int writer = open((root + "/writing.jpg").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(IsFileBusy(W("writing.jpg")));
    close(writer);
    EXPECT_FALSE(IsFileBusy(W("writing.jpg")));
    // A scan with the settling probe leaves out what is still written.
    const int again = open((root + "/writing.jpg").c_str(), O_WRONLY);
    // The constructor does the scan, so the descriptor has to stay open until after it. Closing it
    // earlier would let writing.jpg into the tree.
    DirSnapshot probing(Root(), nullptr, nullptr, SnapProbeExclusive);
    EXPECT_EQ(probing.Current()->count(W("writing.jpg")), 0u);
    EXPECT_EQ(probing.Current()->count(W("done.jpg")), 1u);
    close(again);
}

struct NamingCase {
    const char* what;
    OutputNaming naming;
    std::wstring source;
    std::wstring expected;
};

// Lets a table row set its options inline. A lambda that captures nothing converts to this
// function pointer, and options it does not touch keep their defaults.
OutputNaming With(void (*set)(OutputNaming&))
{
    OutputNaming naming;
    set(naming);
    return naming;
}

TEST(OutputNamingTest, BuildsNamesByTheOptions)
{
    const std::vector<NamingCase> cases = {
        {"plain", OutputNaming{}, L"in/photo.JPG", L"photo.JPG"},
        {"strip and extension", With([](OutputNaming& n) {
             // The old .JPG goes first and then .png is added. Without stripping, the new
             // extension follows the old one, as in photo.JPG.jpg below.
             n.stripExtension = true;
             n.extension = L".png";
         }),
         L"in/photo.JPG", L"photo.png"},
        {"no duplicate extension", With([](OutputNaming& n) {
             // The endings .JPG and .jpg match without regard to case, so nothing is added and the
             // source keeps its spelling. The backslash in the source separates folders just as a
             // slash does.
             n.doNotDuplicateExtension = true;
             n.extension = L".jpg";
         }),
         L"in\\photo.JPG", L"photo.JPG"},
        {"duplicate extension", With([](OutputNaming& n) { n.extension = L".jpg"; }), L"photo.JPG", L"photo.JPG.jpg"},
        {"renumber before extension reads 08 as eight", With([](OutputNaming& n) {
             // The digits 08 are read as decimal, not octal: 8 + 2 = 10, which fills the same two
             // places.
             n.renumberBeforeExtension = true;
             n.counter = 2;
         }),
         L"shot08.tif", L"shot10.tif"},
        {"renumber widens", With([](OutputNaming& n) {
             // 99 + 1 = 100 is padded to the four places of 0099 and gives 0100.
             n.renumberAtEnd = true;
             n.counter = 1;
         }),
         L"img0099", L"img0100"},
        {"renumber past nines", With([](OutputNaming& n) {
             // 999 + 1 = 1000 takes a fourth place, so the old width is a minimum and not a limit.
             n.renumberAtEnd = true;
             n.counter = 1;
         }),
         L"img999", L"img1000"},
        {"renumber without digits", With([](OutputNaming& n) {
             // With no digits to add to, the counter itself is appended.
             n.renumberAtEnd = true;
             n.counter = 5;
         }),
         L"img", L"img5"},
        {"template with placeholder", With([](OutputNaming& n) {
             // After C++ escaping the placeholder is the word filename between two pairs of
             // backslashes. It is replaced by the source name without folder and extension, here
             // photo.
             n.templateText = L"out_\\\\filename\\\\.png";
             n.buildString = true;
         }),
         L"dir/photo.jpg", L"out_photo.png"},
        {"template without placeholder stays", With([](OutputNaming& n) {
             n.templateText = L"fixed.png";
             n.buildString = true;
         }),
         L"dir/photo.jpg", L"fixed.png"},
        {"full-form series", With([](OutputNaming& n) {
             // The number is taken from the template and not from the source: 007 + 2 gives 009,
             // still three places wide.
             n.templateText = L"scan007.tif";
             n.renumberBeforeExtension = true;
             n.counter = 2;
         }),
         L"x.jpg", L"scan009.tif"},
        {"insert text", With([](OutputNaming& n) { n.insertText = L"_small"; }), L"a/b.c.jpg", L"b.c_small.jpg"},
        {"name and extension numbers", With([](OutputNaming& n) {
             // With counter 1 both parts get 002: the number is one above the counter and three
             // digits wide.
             n.appendNameNumber = true;
             n.appendExtensionNumber = true;
             n.counter = 1;
         }),
         L"a.jpg", L"a002.jpg002"},
        {"pad numbers", With([](OutputNaming& n) { n.padWidth = 3; }), L"a1b22", L"a001b022"},
        {"upper case wins", With([](OutputNaming& n) {
             // When both flags are set, upper case is applied. The accented letter stays as it is
             // while the ASCII letters around it change.
             n.upperCase = true;
             n.lowerCase = true;
         }),
         L"Photo\u00e9.jpg", L"PHOTO\u00e9.JPG"},
        {"lower case", With([](OutputNaming& n) { n.lowerCase = true; }), L"PHOTO.JPG", L"photo.jpg"},
    };
    for (const NamingCase& c : cases)
        EXPECT_EQ(c.naming.BuildName(c.source), c.expected) << c.what;
}

TEST(OutputNamingTest, PadNumbersNeverCuts)
{
    OutputNaming naming;
    // Shorter runs of digits are filled with zeros up to three, and longer ones stay whole. The
    // long run of nines does not fit a 64-bit integer, so it could not survive a conversion to a
    // number and back.
    naming.padWidth = 3;
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"a1b22", L"a001b022"},
        {L"x000", L"x000"},
        {L"page123456", L"page123456"},
        {L"nodigits", L"nodigits"},
        {L"99999999999999999999999", L"99999999999999999999999"},
    };
    // The pair is copied out of the constant list because PadNumbers changes its argument in
    // place.
    for (auto [text, expected] : cases) {
        naming.PadNumbers(text);
        EXPECT_EQ(text, expected);
    }
}

} // namespace
