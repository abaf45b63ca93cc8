/*
 * Checks the file-system kind that maps "specifier:/rest" onto native folders, against real files
 * in a temporary folder. Tests first tie a specifier to folders, through mountNative or a general
 * mount, then resolve paths or call the kind's slots and compare the outcome with the disk. They
 * cover the choice among several folders, mirror copies, dot segments, walking, the way back from
 * native to virtual paths, and mount properties. The last test goes through the public file-system
 * calls instead. Mounts outlive a single test, so tests use specifiers of their own.
 */
#include "pixmill/foundation/vfs/VirtualNativeKind.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeKind.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace VirtualFileSystem;

namespace {

// Googletest builds a new fixture for each test, so each gets its own folder on disk. The mount
// table is not reset with it: a new test should pick a specifier no other test here uses.
class VirtualNativeTest : public ::testing::Test {
protected:
    std::string Native(const std::string& relative) const { return m_root + "/" + relative; }
    std::wstring Wide(const std::string& relative) const { return CuWidePath(Native(relative).c_str()); }

    void WriteFile(const std::string& relative, const std::string& text) const
    {
        fs::create_directories(fs::path(Native(relative)).parent_path());
        std::ofstream(Native(relative), std::ios::binary) << text;
    }
    // A file that cannot be opened reads as "", so this cannot tell a missing file from an empty
    // one.
    std::string ReadFile(const std::string& relative) const
    {
        std::ifstream in(Native(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Turns a null result into text that can be compared. Exceptions from refused paths pass
    // through, which is why the dot-segment test calls resolveNativePath itself.
    static std::wstring Resolve(const wchar_t* path)
    {
        std::wstring out;
        return resolveNativePath(path, out) ? out : L"<null>";
    }
    // Folders A and B (and the mirror M when asked) under the test's root.
    void MountFolders(const wchar_t* specifier, bool withMirror)
    {
        // Only A and B are made here. M is merely named in the mount, so a file found there later
        // shows that resolving created the folder as well.
        fs::create_directories(Native("A"));
        fs::create_directories(Native("B"));
        // Held over both steps, so another holder of this mutex never finds the mount without its
        // mirror path.
        Util::MutexLock lock(nativeMountMutex());
        // The text has the form "A;;B;", with an empty part in the middle and one at the end, for
        // the check that just two folders remain.
        mountNative(specifier, (Wide("A") + L";;" + Wide("B") + L";").c_str(), true, false);
        if (withMirror)
            getNativeMount(specifier).mirrorPath = Wide("M");
    }

    // Must stay declared before m_root, whose initialiser asks it for the path.
    TestSupport::TempFolder m_folder;
    const std::string m_root = m_folder.Path();
};

TEST_F(VirtualNativeTest, RecordCopiesTheNativeHandleSlots)
{
    FileSystemKind* kind = virtualNativeKind();
    FileSystemKind* native = builtInNativeKind();
    EXPECT_EQ(kind->size, 272);
    EXPECT_STREQ(kind->name, L"VirtualNative");
    EXPECT_STREQ(kind->altName, L"virtual");
    // Slots that work on an open handle need no path, so they are the native kind's own functions.
    // Those that take a path, such as open and walk, must differ because they have to resolve it
    // first.
    EXPECT_EQ(kind->read, native->read);
    EXPECT_EQ(kind->close, native->close);
    EXPECT_EQ(kind->setLength, native->setLength);
    EXPECT_NE(kind->open, native->open);
    EXPECT_NE(kind->walk, native->walk);
    EXPECT_NE(kind->prepareMount, nullptr);
    EXPECT_EQ(kind->initialize(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(findKindByAltName(L"virtual"), kind);
}

TEST_F(VirtualNativeTest, FolderListFindsFileInLaterFolderAndCreatesInFirst)
{
    MountFolders(L"multi", false);
    WriteFile("B/only-b.txt", "b");
    WriteFile("A/both.txt", "a");
    WriteFile("B/both.txt", "b");
    EXPECT_EQ(getNativeMount(L"multi").folders.size(), 2u); // empty parts are dropped
    // The three cases of the search: held only by B gives B, held by both gives the earlier folder
    // A, and held by neither gives A as the place to create it.
    EXPECT_EQ(Resolve(L"multi:/only-b.txt"), Wide("B/only-b.txt"));
    EXPECT_EQ(Resolve(L"multi:/both.txt"), Wide("A/both.txt"));
    EXPECT_EQ(Resolve(L"multi:/new.txt"), Wide("A/new.txt"));
    EXPECT_EQ(Resolve(L"multi:new.txt"), Wide("A/new.txt"));
    // Backslashes count as separators and come out as slashes.
    EXPECT_EQ(Resolve(L"multi:\\sub\\x.txt"), Wide("A/sub/x.txt"));
    // An empty rest gives the folder itself, with no slash at the end.
    EXPECT_EQ(Resolve(L"multi:"), Wide("A"));
}

TEST_F(VirtualNativeTest, MirrorReceivesCopyOnceAndServesItAfterwards)
{
    MountFolders(L"mirrored", true);
    // The explicit length carries the data past the zero byte; without it the string would end
    // after two bytes. Nine bytes reach as far as "binar", and the check further down uses the
    // same literal and length.
    WriteFile("B/deep/pic.bin", std::string("\xFF\xFE\x00 binary", 9));
    EXPECT_EQ(Resolve(L"mirrored:/deep/pic.bin"), Wide("M/deep/pic.bin"));
    EXPECT_EQ(ReadFile("M/deep/pic.bin"), ReadFile("B/deep/pic.bin"));
    // The copy is used as it is from now on, even when the source changes.
    WriteFile("B/deep/pic.bin", "changed");
    EXPECT_EQ(Resolve(L"mirrored:/deep/pic.bin"), Wide("M/deep/pic.bin"));
    EXPECT_EQ(ReadFile("M/deep/pic.bin"), std::string("\xFF\xFE\x00 binary", 9));
    // Folders are not copied; missing files are made in the first folder.
    fs::create_directories(Native("B/onlydir"));
    // M has no such folder, so the answer names B directly, while a copied file would be answered
    // with its path in M.
    EXPECT_EQ(Resolve(L"mirrored:/onlydir"), Wide("B/onlydir"));
    EXPECT_EQ(Resolve(L"mirrored:/missing.bin"), Wide("A/missing.bin"));
}

TEST_F(VirtualNativeTest, SingleFolderResolvesWithoutLookingAndUnknownGivesNull)
{
    // The folder S is never created, so this passes only while a single folder is resolved without
    // a look at the disk.
    mountNative(L"single", Wide("S").c_str(), false, false);
    EXPECT_EQ(Resolve(L"single:/x/y.txt"), Wide("S/x/y.txt"));
    EXPECT_EQ(Resolve(L"nosuchspec:/x"), L"<null>");
    EXPECT_EQ(Resolve(L"/no/specifier"), L"<null>");
    // Asking for an unknown mount creates an empty one. The specifier is then known but has no
    // folder, which gives null just like an unknown specifier.
    getNativeMount(L"emptyspec");
    EXPECT_EQ(Resolve(L"emptyspec:/x"), L"<null>");
}

TEST_F(VirtualNativeTest, DotSegmentsResolveInsideOrAreRefused)
{
    mountNative(L"dots", Wide("D").c_str(), true, false);
    // The single dot is dropped and the double dot takes back b, so a, b, c.txt becomes a/c.txt.
    EXPECT_EQ(Resolve(L"dots:/a/./b/../c.txt"), Wide("D/a/c.txt"));
    // Going back up to the mounted folder itself is allowed; only a step above it is refused.
    EXPECT_EQ(Resolve(L"dots:/a/.."), Wide("D"));
    EXPECT_EQ(Resolve(L"dots:./a/."), Wide("D/a"));
    // Climbing is judged along the way: "/a/../../x" goes one level down, back to the folder and
    // then above it, so the name after that doesn't help. Three dots are refused although they
    // climb nowhere, and backslashes hide nothing.
    const wchar_t* const refused[] = {L"dots:/..",    L"dots:..",      L"dots:/a/../../x",
                                      L"dots:/a/...", L"dots:\\..\\x", L"dots:/a/../.."};
    for (const wchar_t* path : refused) {
        std::wstring out;
        EXPECT_THROW(resolveNativePath(path, out), Util::BaseException) << path;
        // The kind's own functions don't let the exception out: exists answers 0, and the removals
        // return an error code different from the 51 of an unmounted specifier.
        EXPECT_EQ(virtualNativeKind()->exists(path, nullptr), 0) << path;
        EXPECT_EQ(virtualNativeKind()->remove(path, nullptr), 42) << path;
        EXPECT_EQ(virtualNativeKind()->removeDir(path, 1, nullptr), 42) << path;
    }
}

TEST_F(VirtualNativeTest, OperationsRunOnTheNativePath)
{
    mountNative(L"ops", Wide("O").c_str(), true, false);
    FileSystemKind* kind = virtualNativeKind();
    // Creates d and e but not f.txt, whose name is only used to find the parent.
    EXPECT_EQ(kind->makeParentDirs(L"ops:/d/e/f.txt", nullptr), 0);
    EXPECT_TRUE(fs::is_directory(Native("O/d/e")));
    // The folder g has to exist before the rename below moves the file into it.
    EXPECT_EQ(kind->makeDirs(L"ops:/g/h", nullptr), 0);
    WriteFile("O/d/e/f.txt", "12345");
    EXPECT_EQ(kind->exists(L"ops:/d/e/f.txt", nullptr), 1);
    EXPECT_EQ(kind->isFile(L"ops:/d/e/f.txt", nullptr), 1);
    EXPECT_EQ(kind->isDirectory(L"ops:/d", nullptr), 1);
    // The size of a folder includes files in the folders below it: the 5 bytes belong to
    // d/e/f.txt.
    EXPECT_EQ(kind->getSize(L"ops:/d", nullptr), 5);
    EXPECT_GT(kind->getModDate(L"ops:/d/e/f.txt", nullptr), 0);
    EXPECT_EQ(kind->rename(L"ops:/d/e/f.txt", L"ops:/g/f2.txt", nullptr), 0);
    EXPECT_EQ(ReadFile("O/g/f2.txt"), "12345");

    wchar_t* toFree = nullptr;
    // The result is for reading and toFree for releasing, so the text has to be compared before
    // the free.
    const wchar_t* native = kind->getNativePath(L"ops:/g/f2.txt", &toFree, nullptr);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(std::wstring(native), Wide("O/g/f2.txt"));
    HostHeapFree(toFree);

    // Here the string goes back through releaseNativeFile instead of being freed by the caller.
    wchar_t* loaned = nullptr;
    ASSERT_EQ(kind->acquireNativeFile(&loaned, L"ops:/g/f2.txt", L"r", nullptr), 0);
    EXPECT_EQ(std::wstring(loaned), Wide("O/g/f2.txt"));
    EXPECT_EQ(kind->releaseNativeFile(loaned, L"ops:/g/f2.txt", L"r", nullptr), 0);

    EXPECT_EQ(kind->remove(L"ops:/g/f2.txt", nullptr), 0);
    // The file was removed just before, so g is empty at this point.
    EXPECT_EQ(kind->removeDir(L"ops:/g", 1, nullptr), 0);
    EXPECT_EQ(kind->clearCached(L"ops:/x", nullptr), 0);
}

TEST_F(VirtualNativeTest, UnresolvedPathsGiveUndefinedFileSystemOrNeutralAnswers)
{
    // Calls that return an error code give 51 when the specifier has no mount. Questions give the
    // answer for a missing file: 0 for existence, type and date, -1 for size, and null for the
    // native path with nothing to free.
    FileSystemKind* kind = virtualNativeKind();
    PiffHandle handle = {};
    EXPECT_EQ(kind->open(&handle, L"unmounted:/x", L"r", nullptr), 51);
    EXPECT_EQ(kind->remove(L"unmounted:/x", nullptr), 51);
    EXPECT_EQ(kind->makeDirs(L"unmounted:/x", nullptr), 51);
    EXPECT_EQ(kind->walk(L"unmounted:/x", nullptr, nullptr, nullptr), 51);
    EXPECT_EQ(kind->exists(L"unmounted:/x", nullptr), 0);
    EXPECT_EQ(kind->isFile(L"unmounted:/x", nullptr), 0);
    EXPECT_EQ(kind->getModDate(L"unmounted:/x", nullptr), 0);
    EXPECT_EQ(kind->getSize(L"unmounted:/x", nullptr), -1);
    wchar_t* toFree = nullptr;
    EXPECT_EQ(kind->getNativePath(L"unmounted:/x", &toFree, nullptr), nullptr);
    EXPECT_EQ(toFree, nullptr);
}

TEST_F(VirtualNativeTest, WalkReportsVirtualPaths)
{
    MountFolders(L"walked", false);
    WriteFile("A/top.txt", "t");
    WriteFile("A/sub/inner.txt", "i");
    WriteFile("B/later/x.txt", "x");
    struct Seen {
        std::vector<std::wstring> paths;
    } seen;
    // Captures nothing, so it converts to the plain function pointer that walk takes; the list is
    // reached through the context pointer instead. Returning 0 lets the walk go on.
    auto collect = [](int32_t kind, const wchar_t* path, void* context) -> int32_t {
        if (kind != 2)
            static_cast<Seen*>(context)->paths.push_back(path);
        return 0;
    };
    EXPECT_EQ(virtualNativeKind()->walk(L"walked:/", collect, &seen, nullptr), 0);
    // Directory order depends on the file system, so the paths are sorted before comparing.
    std::sort(seen.paths.begin(), seen.paths.end());
    // The root resolves to A, the first folder that has it, and only A is walked: "later" from B
    // is absent, as folders are not merged.
    EXPECT_EQ(seen.paths, (std::vector<std::wstring>{L"walked:/sub", L"walked:/sub/inner.txt", L"walked:/top.txt"}));

    // A folder only the second folder holds is walked there and named from there.
    seen.paths.clear();
    EXPECT_EQ(virtualNativeKind()->walk(L"walked:/later", collect, &seen, nullptr), 0);
    EXPECT_EQ(seen.paths, (std::vector<std::wstring>{L"walked:/later/x.txt"}));

    // The path resolves here, so the missing callback is what gets reported. With an unmounted
    // specifier the same null callback gives 51, as tested above.
    EXPECT_EQ(virtualNativeKind()->walk(L"walked:/", nullptr, nullptr, nullptr), -2);
}

TEST_F(VirtualNativeTest, NativePathsMapBackToTheirSpecifier)
{
    mountNative(L"images", Wide("Images").c_str(), false, false);
    mountNative(L"imgwrite", Wide("Writable").c_str(), true, false);
    struct Case {
        std::wstring native;
        bool writableOnly;
        std::wstring expected;
    };
    // The folder must match up to a separator, so "Images2" does not count as "Images" plus a
    // rest. Doubled slashes and single dots are removed first, and the result has no slash after
    // the colon. With writableOnly set, the read-only "images" mount is passed over even though
    // its folder matches.
    const Case cases[] = {
        {Wide("Images/a/b.jpg"), false, L"images:a/b.jpg"},
        {Wide("Images//a/./b.jpg"), false, L"images:a/b.jpg"},
        {Wide("Images"), false, L"images:"},
        {Wide("Images2/x.jpg"), false, L"<null>"},
        {Wide("images/a/b.jpg"), false, L"<null>"}, // names are case-sensitive
        {Wide("Images/a/b.jpg"), true, L"<null>"},
        {Wide("Writable/c.jpg"), true, L"imgwrite:c.jpg"},
    };
    for (const Case& c : cases) {
        std::wstring out;
        const wchar_t* result = nativeToVirtualPath(c.native.c_str(), out, c.writableOnly);
        EXPECT_EQ(result ? out : L"<null>", c.expected) << c.native.c_str();
    }
}

TEST_F(VirtualNativeTest, PrepareMountTakesFoldersFromExtraTextOrProperties)
{
    // The extra text is a folder list split at semicolons. Without a "writable" property the mount
    // is read-only.
    ASSERT_TRUE(mount(virtualNativeKind(), L"fromextra", nullptr, (Wide("E1") + L";" + Wide("E2")).c_str()));
    EXPECT_EQ(getNativeMount(L"fromextra").folders, (std::vector<std::wstring>{Wide("E1"), Wide("E2")}));
    EXPECT_FALSE(isWritable(L"fromextra"));

    StringDict* props = StringDictNew(1);
    StringDictSet(props, L"Path", Wide("P").c_str());
    StringDictSet(props, L"MirrorPath", Wide("PM").c_str());
    StringDictSet(props, L"writable", L"yes");
    ASSERT_TRUE(mount(virtualNativeKind(), L"fromprops", props, nullptr));
    // Freed before the checks, so what they read cannot depend on the caller's dictionary.
    StringDictFree(props);
    EXPECT_EQ(getNativeMount(L"fromprops").folders, (std::vector<std::wstring>{Wide("P")}));
    EXPECT_EQ(getNativeMount(L"fromprops").mirrorPath, Wide("PM"));
    EXPECT_TRUE(isWritable(L"fromprops"));
    EXPECT_EQ(StringDictContains(findMount(L"fromprops")->properties, L"path"), 0); // no copy kept

    wchar_t* folder = nullptr;
    // The index counts from 0, so 1 gives the second folder, E2. Success returns 1 with a
    // host-heap string the caller frees; an index past the end or an unknown specifier returns 0.
    EXPECT_EQ(OxSDK_FileSysGetMountPath(&folder, L"fromextra", 1), 1);
    EXPECT_EQ(std::wstring(folder), Wide("E2"));
    HostHeapFree(folder);
    EXPECT_EQ(OxSDK_FileSysGetMountPath(&folder, L"fromextra", 2), 0);
    EXPECT_EQ(OxSDK_FileSysGetMountPath(&folder, L"nosuch", 0), 0);
}

// Through the mounts "read" and "write" as requests use them.
TEST_F(VirtualNativeTest, DefaultMountsNeverReachOutsideTheirFolder)
{
    // Both specifiers share the folder W, and only "write" may change it. The file secret.txt lies
    // next to W, exactly one ".." away.
    mountNative(L"write", Wide("W").c_str(), true, false);
    mountNative(L"read", Wide("W").c_str(), false, false);
    WriteFile("secret.txt", "s");
    WriteFile("W/tree/a/f.txt", "f");
    // A link inside the tree that leads back to the folder above W: a recursive removal that
    // followed it would reach secret.txt.
    fs::create_directory_symlink(m_root, Native("W/tree/a/up"));

    // Refusal is an exception ("Illegal path") or an error code, never the file.
    auto refused = [](auto operation) {
        try {
            return operation();
        } catch (const Util::BaseException&) {
            return true;
        }
    };
    EXPECT_TRUE(refused([] { return !VirtualFileSystem::exists(L"read:/../secret.txt"); }));
    PiffHandle* handle = nullptr;
    EXPECT_TRUE(refused([&] { return VirtualFileSystem::open(&handle, L"write:/../secret.txt", L"w") != kErrNone; }));
    // A refused open must leave the handle null, and the check after it shows that mode "w" did
    // not empty the file.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ReadFile("secret.txt"), "s");
    // The last path has no specifier at all and must be refused as well.
    for (const wchar_t* above : {L"write:/..", L"write:..", L"write:/tree/../..", L"/.."}) {
        EXPECT_TRUE(refused([&] { return VirtualFileSystem::removeDir(above, true) != 0; })) << above;
        EXPECT_TRUE(refused([&] { return VirtualFileSystem::getSize(above) == -1; })) << above;
    }
    EXPECT_TRUE(fs::exists(Native("secret.txt")));

    // The link to the folder above is removed as a link; nothing behind it goes.
    EXPECT_EQ(VirtualFileSystem::removeDir(L"write:/tree", true), 0);
    // symlink_status looks at the name itself without following links, so a link left in its place
    // would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Native("W/tree"))));
    EXPECT_EQ(ReadFile("secret.txt"), "s");
}

} // namespace
