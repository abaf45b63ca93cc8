// Kinds, mounts, qualifying and resolution.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/foundation/vfs/tests/VfsTestKind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vfs = VirtualFileSystem;

namespace {

// Returns a string that owns its text, so the result outlasts the local buffer that qualifyPath
// works in.
std::wstring Qualify(const wchar_t* path, const wchar_t* specifier, bool strip = false)
{
    std::wstring out;
    return vfs::qualifyPath(path, specifier, strip, out);
}

TEST(VfsQualify, AddsDefaultSpecifierAndKeepsOwn)
{
    // With strip set, the path's own specifier gives way to the given one; without it, the path's
    // own wins. A missing slash after the specifier is put in, so scripts:resize.dct becomes
    // write:/resize.dct, but an empty path stays a bare "read:".
    struct Case {
        const wchar_t* path;
        const wchar_t* specifier;
        bool strip;
        const wchar_t* expected;
    } cases[] = {
        {L"images/a.jpg", L"write", false, L"write:/images/a.jpg"},
        {L"/images/a.jpg", L"read", false, L"read:/images/a.jpg"},
        {L"\\images\\a.jpg", L"read", false, L"read:\\images\\a.jpg"},
        {L"scripts:/resize.dct", L"read", false, L"scripts:/resize.dct"},
        {L"scripts:/resize.dct", L"write", true, L"write:/resize.dct"},
        {L"scripts:resize.dct", L"write", true, L"write:/resize.dct"},
        {L"", L"read", false, L"read:"},
        {L"scripts:", L"read", true, L"read:"},
        // Dot segments are resolved inside the mount.
        {L"a/./b", L"read", false, L"read:/a/b"},
        {L"a/../b", L"read", false, L"read:/b"},
        {L"write:/a/.", L"read", false, L"write:/a"},
        {L"write:/a/b/..", L"read", false, L"write:/a"},
        {L"write:./a", L"read", false, L"write:/a"},
        // Names that merely contain dots are names.
        {L"write:/a..b/.c/d.", L"read", false, L"write:/a..b/.c/d."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Qualify(c.path, c.specifier, c.strip), c.expected) << c.path;
}

TEST(VfsQualify, PathsClimbingAboveTheMountAreRefused)
{
    // What counts is the depth on the way, not where the path ends. In write:/a/../.. the depth
    // goes 1, 0, -1 and is refused at the last step, and read:/../read/x is refused although its
    // text leads back to a folder named read. Backslashes separate segments just as slashes do.
    const wchar_t* paths[] = {
        L"write:/..",       L"read:/..",
        L"write:..",        L"..",
        L"../etc/passwd",   L"/..",
        L"write:/a/../..",  L"read:/./../x",
        L"write:\\..\\x",   L"write:/a/b/../../../c",
        L"read:/../read/x", L"write:/..\\",
    };
    for (const wchar_t* path : paths) {
        try {
            Qualify(path, L"read");
            ADD_FAILURE() << "accepted " << VfsTest::Narrow(path);
        } catch (const Util::BaseException& e) {
            EXPECT_NE(std::wstring(e.GetMessageText()).find(L"Illegal path"), std::wstring::npos);
        }
        // Resolution, which answers codes, refuses the same paths with 42.
        EXPECT_EQ(vfs::resolve(path, L"r", nullptr, nullptr, nullptr, nullptr), kErrDotDotInPath)
            << VfsTest::Narrow(path);
    }
}

// Mounts one kind as a read-only "read" and a writable "write". There is no temporary folder
// because these tests look at the mount table and at resolution, not at files.
class VfsMounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        vfs::registerKind(&m_kind);
        vfs::mountWithFlags(&m_kind, L"read", false, false);
        vfs::mountWithFlags(&m_kind, L"write", true, false);
    }
    // The registry and the mounts point at m_kind, so both must let go of it before the fixture
    // ends.
    void TearDown() override { vfs::removeKind(m_kind.name); }

    FileSystemKind m_kind = VfsTest::MakeKind(L"VfsResolutionTestKind", L"vfsresolutiontest");
};

TEST_F(VfsMounts, ModeSelectsDefaultMountAndReadOnlyRefusesChanges)
{
    EXPECT_EQ(vfs::findKind(L"VfsResolutionTestKind"), &m_kind);
    EXPECT_EQ(vfs::findKindByAltName(L"vfsresolutiontest"), &m_kind);

    // For a bare name, "w" and "a" select "write", while "r", "r+" and a null mode select "read".
    // The "r+" case therefore fails on the read-only mount. Opening a bare name with "r+" is
    // different and goes to "write", so the two must not be taken for the same rule.
    struct Case {
        const wchar_t* mode;
        ErrorCode code;
        bool writable;
    } cases[] = {
        {L"w", kErrNone, true},
        {L"a", kErrNone, true},
        {L"r", kErrNone, false},
        {nullptr, kErrNone, false},
        {L"r+", kErrReadOnlyFileSystem, false},
    };
    for (const Case& c : cases) {
        FileSystemKind* kind = nullptr;
        StringDict* props = nullptr;
        // Starts as the opposite of the expected answer, so the check proves that resolve set it,
        // in the refused case too.
        bool writable = !c.writable;
        EXPECT_EQ(vfs::resolve(L"x.txt", c.mode, &kind, &props, &writable, nullptr), c.code);
        EXPECT_EQ(writable, c.writable);
        if (c.code == kErrNone) {
            EXPECT_EQ(kind, &m_kind);
            EXPECT_NE(props, nullptr);
        } else {
            EXPECT_EQ(props, nullptr);
        }
        // The dictionary handed out belongs to the caller. After a refusal it is null.
        StringDictFree(props);
    }
    // Mounting "read" again as writable makes the same "r+" call succeed, which confirms that it
    // was the "read" mount that refused it.
    vfs::mountWithFlags(&m_kind, L"read", true, false);
    EXPECT_EQ(vfs::resolve(L"x.txt", L"r+", nullptr, nullptr, nullptr, nullptr), kErrNone);
}

TEST_F(VfsMounts, SpecifiersCompareExactlyAndMissingMountGives51)
{
    vfs::mountWithFlags(&m_kind, L"scripts", false, true);
    EXPECT_EQ(vfs::resolve(L"scripts:/a", L"r", nullptr, nullptr, nullptr, nullptr), kErrNone);
    // Specifiers are compared with their case, unlike property names, which are found in any case.
    EXPECT_EQ(vfs::resolve(L"Scripts:/a", L"r", nullptr, nullptr, nullptr, nullptr), kErrUndefinedFileSystem);
    EXPECT_FALSE(vfs::isWritable(L"nosuchmount"));
    EXPECT_TRUE(vfs::isWritable(L"write"));
}

TEST_F(VfsMounts, RemountReplacesButCallsInProgressKeepTheOldMount)
{
    FileSystemKind other = VfsTest::MakeKind(L"VfsResolutionOtherKind");
    vfs::registerKind(&other);
    StringDict* props = StringDictNew(1);
    StringDictSet(props, L"colour", L"blue");
    // This answer makes the mount keep its properties, so that later calls can read them.
    auto keep = [](const wchar_t*, StringDict*, const wchar_t*) -> int32_t {
        return FILE_SYSTEM_MOUNT_KEEP_PROPERTIES;
    };
    m_kind.prepareMount = keep;
    ASSERT_TRUE(vfs::mount(&m_kind, L"media", props, nullptr));
    // The caller's dictionary goes as soon as the mount is made, so the values read below must
    // come from the mount's own copy.
    StringDictFree(props);

    StringDict* call = nullptr;
    FileSystemKind* kind = nullptr;
    ASSERT_EQ(vfs::resolve(L"media:/x", L"r", &kind, &call, nullptr, nullptr), kErrNone);
    // What the caller sets wins; the mount's copy answers the rest.
    StringDictSet(call, L"size", L"9");
    // The key was never set on the call's own dictionary, so the lookup falls through to the
    // mount's copy, and it ignores case.
    EXPECT_STREQ(StringDictGet(call, L"COLOUR", nullptr), L"blue");

    vfs::mountWithFlags(&other, L"media", true, true);
    EXPECT_STREQ(StringDictGet(call, L"colour", nullptr), L"blue"); // old mount still alive
    StringDictFree(call);

    bool writable = false, executable = false;
    ASSERT_EQ(vfs::resolve(L"media:/x", L"w", &kind, nullptr, &writable, &executable), kErrNone);
    EXPECT_EQ(kind, &other);
    EXPECT_TRUE(writable && executable);
    // This kind is a local and now owns "media", so it is removed before the test returns;
    // TearDown only knows m_kind.
    vfs::removeKind(other.name);
}

TEST_F(VfsMounts, PrepareMountCanRefuseLeavingEarlierMount)
{
    vfs::mountWithFlags(&m_kind, L"guarded", true, false);
    // The slot is changed on the registered kind itself, after "guarded" was mounted, so it
    // affects the attempts that follow and not the mount already made.
    m_kind.prepareMount = [](const wchar_t*, StringDict*, const wchar_t*) -> int32_t {
        return FILE_SYSTEM_MOUNT_REFUSE;
    };
    EXPECT_FALSE(vfs::mount(&m_kind, L"guarded", nullptr, nullptr));
    EXPECT_FALSE(vfs::mount(&m_kind, L"refused", nullptr, nullptr));
    // A refusal must come before the table is touched: the old mount keeps its writable flag, and
    // the new specifier does not appear.
    EXPECT_TRUE(vfs::isWritable(L"guarded"));
    EXPECT_FALSE(vfs::findMount(L"refused"));
}

TEST_F(VfsMounts, FlagsComeFromWriteableWritableAndExecutable)
{
    // Both spellings are read, and a "no" under one does not cancel a "yes" under the other. Names
    // and words match in any case, and the numbers 1, 0x10 and 010 count as true. 0, "false", an
    // unknown word and a missing entry all count as false.
    struct Case {
        std::vector<std::pair<const wchar_t*, const wchar_t*>> entries;
        bool writable;
        bool executable;
    } cases[] = {
        {{{L"writeable", L"no"}, {L"writable", L"yes"}}, true, false},
        {{{L"writeable", L"1"}}, true, false},
        {{{L"Writeable", L"TRUE"}}, true, false},
        {{{L"writable", L"false"}, {L"executable", L"0x10"}}, false, true},
        {{{L"executable", L"010"}}, false, true},
        {{{L"executable", L"0"}, {L"writable", L"nonsense"}}, false, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        StringDict* props = StringDictNew(1);
        for (auto [key, value] : c.entries)
            StringDictSet(props, key, value);
        ASSERT_TRUE(vfs::mount(&m_kind, L"flagged", props, nullptr));
        StringDictFree(props);
        auto record = vfs::findMount(L"flagged");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->writable, c.writable);
        EXPECT_EQ(record->executable, c.executable);
    }
}

TEST_F(VfsMounts, MountedSlotHearsOfNewMounts)
{
    // Static because the slot is given a lambda without captures and receives nothing but the
    // specifier.
    static std::wstring heard;
    m_kind.mounted = [](const wchar_t* specifier) { heard = specifier; };
    vfs::mount(&m_kind, L"announced", nullptr, nullptr);
    EXPECT_EQ(heard, L"announced");
}

// Hot folders re-mount while requests resolve: a call in progress keeps reading the
// properties of the mount it resolved, whatever happens to the table meanwhile.
TEST_F(VfsMounts, ResolvingWhileRemountingIsSafe)
{
    m_kind.prepareMount = [](const wchar_t*, StringDict*, const wchar_t*) -> int32_t {
        return FILE_SYSTEM_MOUNT_KEEP_PROPERTIES;
    };
    auto remount = [this] {
        StringDict* props = StringDictNew(1);
        StringDictSet(props, L"path", L"/srv/hot");
        vfs::mount(&m_kind, L"hot", props, nullptr);
        StringDictFree(props);
    };
    // Mounted once before the readers start, so that from then on a failed resolve can only mean a
    // gap during replacement.
    remount();
    std::atomic<bool> stop{false};
    // Readers count their failures here, and the test checks the sum after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                StringDict* call = nullptr;
                // Replacing a mount must not leave a moment without one, so a failure here counts
                // as wrong even in the middle of a remount.
                if (vfs::resolve(L"hot:/a", L"r", nullptr, &call, nullptr, nullptr) != kErrNone) {
                    ++wrong;
                    continue;
                }
                // Gives the remounting thread a chance to replace the mount between resolving and
                // reading, which is the case under test.
                std::this_thread::yield();
                if (std::wstring(StringDictGet(call, L"path", L"")) != L"/srv/hot")
                    ++wrong;
                StringDictFree(call);
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        remount();
    // The readers use locals of this function by reference, so they are stopped and joined before
    // it returns.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(VfsKinds, RemovingAKindDropsItsMounts)
{
    FileSystemKind device = VfsTest::MakeKind(L"VfsUnloadedDevice", L"unloaded");
    vfs::registerKind(&device);
    vfs::mountWithFlags(&device, L"remote", true, false);
    // Shows that the mount works first, so that the failure after the removal is due to the
    // removal.
    ASSERT_EQ(vfs::resolve(L"remote:/a", L"r", nullptr, nullptr, nullptr, nullptr), kErrNone);
    vfs::removeKind(L"VfsUnloadedDevice");
    // The kind must vanish from both lookups, by name and by alternate name, as well as from the
    // mount table.
    EXPECT_EQ(vfs::findKind(L"VfsUnloadedDevice"), nullptr);
    EXPECT_EQ(vfs::findKindByAltName(L"unloaded"), nullptr);
    EXPECT_EQ(vfs::resolve(L"remote:/a", L"r", nullptr, nullptr, nullptr, nullptr), kErrUndefinedFileSystem);
    vfs::removeKind(L"VfsUnloadedDevice"); // absent: only a warning
}

TEST(VfsKinds, BuiltInNativeKindIsRegisteredWhenPresent)
{
    if (FileSystemKind* native = vfs::findKind(L"BuiltInNative")) {
        EXPECT_EQ(native->size, 272);
        EXPECT_EQ(native->version, 0x100);
    }
}

} // namespace
