// Mounting from the property store's "filesystem" and "virtualfilesystem" tables.
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/foundation/vfs/tests/VfsTestKind.h"

#include <gtest/gtest.h>

#include <map>

namespace vfs = VirtualFileSystem;

namespace {

// What the kind's prepare step was given for one specifier, copied out so that it can be checked
// once mounting has finished.
struct Prepared {
    std::wstring storePath; // read through the mount's properties
    std::wstring extra;
    bool hadProperties = false;
};
// Global because the prepare slot receives no context pointer through which a test could pass its
// own storage.
std::map<std::wstring, Prepared> g_prepared;
Props::PropertyTable* g_root = nullptr;

int32_t RecordPrepare(const wchar_t* specifier, StringDict* props, const wchar_t* extra)
{
    Prepared& p = g_prepared[specifier];
    // A table entry arrives as properties. An entry that is a single value arrives with null
    // properties and the value in extra.
    p.hadProperties = props != nullptr;
    p.storePath = props ? StringDictGet(props, L"storePath", L"") : L"";
    p.extra = extra ? extra : L"";
    return 0;
}

TEST(VfsMountProperties, FileSystemTablesMountOnKindsByAlternateName)
{
    FileSystemKind kind = VfsTest::MakeKind(L"VfsPropsKind", L"vfsprops");
    kind.prepareMount = RecordPrepare;
    vfs::registerKind(&kind);

    Props::PropertyTable root;
    // The key reads scope, "filesystem", the kind's alternate name, the specifier, then the
    // property. Under "virtualfilesystem" the kind is implied, so the specifier follows directly.
    auto set = [&](const wchar_t* key, const wchar_t* value) { Props::SetValue(&root, key, value, false, true); };
    set(L"local.filesystem.vfsprops.thumbs.storePath", L"temp:/thumbs/");
    set(L"local.filesystem.vfsprops.thumbs.lockOnWrite", L"true");
    set(L"local.filesystem.vfsprops.thumbs.writable", L"yes");
    set(L"local.filesystem.vfsprops.named.specifier", L"renamed");
    set(L"local.filesystem.vfsprops.plain", L"/some/extra");
    set(L"global.filesystem.farshare.remote.host", L"h");
    set(L"global.filesystem.nosuchkind.x.y", L"1");
    set(L"global.filesystem.novalue", L"v");
    set(L"local.virtualfilesystem.images", L"/srv/a;/srv/b");
    set(L"local.virtualfilesystem.out.path", L"/srv/out");
    set(L"local.virtualfilesystem.out.writeable", L"1");
    g_root = &root;
    // The lambda captures nothing and reaches the test's table through g_root. The source is reset
    // straight after mounting because the table is a local of this test.
    Props::SetGlobalRootSource([] { return g_root; });

    vfs::mountFromProperties();
    Props::SetGlobalRootSource(nullptr);

    auto thumbs = vfs::findMount(L"thumbs");
    ASSERT_TRUE(thumbs);
    EXPECT_EQ(thumbs->kind, &kind);
    EXPECT_TRUE(thumbs->writable);
    EXPECT_FALSE(thumbs->executable);
    EXPECT_EQ(g_prepared[L"thumbs"].storePath, L"temp:/thumbs/");

    // A "specifier" property replaces the name taken from the key, so the mount is found as
    // "renamed" and not as "named".
    EXPECT_TRUE(vfs::findMount(L"renamed"));
    EXPECT_FALSE(vfs::findMount(L"named"));

    auto plain = vfs::findMount(L"plain");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->writable);
    EXPECT_FALSE(g_prepared[L"plain"].hadProperties);
    EXPECT_EQ(g_prepared[L"plain"].extra, L"/some/extra");

    // The entries under farshare and nosuchkind give no mount, and they do not keep the other
    // entries from being mounted.
    EXPECT_FALSE(vfs::findMount(L"remote"));
    EXPECT_FALSE(vfs::findMount(L"x"));

    // This kind may be absent from the test program, so its mounts are checked only when it is
    // registered.
    if (FileSystemKind* virtualKind = vfs::findKind(L"VirtualNative")) {
        auto images = vfs::findMount(L"images");
        ASSERT_TRUE(images);
        EXPECT_EQ(images->kind, virtualKind);
        EXPECT_FALSE(images->writable);
        auto out = vfs::findMount(L"out");
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->writable);
    }
    // The kind is a local, so it must leave the registry, together with its mounts, before the
    // test returns.
    vfs::removeKind(kind.name);
    EXPECT_FALSE(vfs::findMount(L"thumbs"));
}

} // namespace
