/*
 * Checks the text commands that switch file formats on and off, where comma-separated items add or
 * take away reading and writing, or remove a format from the table. Each test starts from the
 * built-in table with both disable bits clear, applies a config text, and then reads the result
 * from the descriptors' flags, the table size, the notifications, the listings or a real load. The
 * table, the flags and the list of heard notifications are process-wide, so the fixture restores
 * the formats before and after each test, and the notification test empties the list itself.
 */
#include "pixmill/media/formats/FileFormatConfig.h"

#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class FileFormatConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileFormatRegistry::instance().resetToBuiltIns();
        // A set bit means disabled, so this call clears the no-read and no-write bits; the cases
        // below expect 0 for formats they do not touch.
        FileFormatEnable(nullptr, 3);
    }
    void TearDown() override
    {
        FileFormatRegistry::instance().resetToBuiltIns();
        FileFormatEnable(nullptr, 3);
        // Done here rather than in the test body, because a failed ASSERT leaves the body early
        // and would otherwise leave the listener registered for later tests.
        NotificationRegistry::Engine().RemoveListener(Record);
    }

    // Answers the two disable bits alone, 0 to 3, so 0xFFFF cannot be mistaken for them and stands
    // for an id that is not in the table.
    static uint16_t Flags(const wchar_t* id)
    {
        FileFormatDescriptor* format = FileFormatRegistry::instance().findById(id);
        return format ? format->flags & 3 : 0xFFFF;
    }

    struct Heard {
        uint64_t code;
        std::wstring data1, data2;
    };
    // The listener is a plain function with no object behind it, so it reaches its list through
    // this static. The list outlives a test and must be cleared before use.
    static std::vector<Heard>& Events()
    {
        static std::vector<Heard> events;
        return events;
    }
    static void Record(uint64_t code, void*, void* data1, void* data2)
    {
        // The texts are copied into strings, so the entries stay valid after the notification
        // returns. Both data pointers must be non-null wide strings, since they are turned into
        // std::wstring unchecked.
        Events().push_back({code, static_cast<const wchar_t*>(data1), static_cast<const wchar_t*>(data2)});
    }
};

TEST_F(FileFormatConfigTest, ItemsSetAndClearTheReadAndWriteBits)
{
    struct Case {
        const wchar_t* config;
        std::vector<std::pair<const wchar_t*, uint16_t>> flags;
        size_t count;
    };
    // Items apply from left to right: "-PPM,+PPM_r" first sets both bits (3) and then clears
    // no-read, which leaves no-write. An underscore with no valid letter after it removes the
    // format, so the count falls from 6 to 5. Unknown names, empty items and items without a name
    // change nothing, and the items after them still apply.
    const Case cases[] = {
        {L"-PPM", {{L"PPM", 3}, {L"BMP", 0}}, 6},
        {L"-PPM,+PPM_r", {{L"PPM", FileFormatNoWrite}}, 6},
        // Selector letters are lower case: "R" selects nothing, so the item removes.
        {L"-ppm_w,-targa_R", {{L"PPM", FileFormatNoWrite}, {L"Targa", 0xFFFF}}, 5},
        {L"-Alias_", {{L"Alias", 0xFFFF}, {L"PPM", 0}}, 5},
        {L"-NoSuch_", {{L"PPM", 0}}, 6},
        {L"-all_w", {{L"Targa", FileFormatNoWrite}, {L"PPM", FileFormatNoWrite}, {L"PICT", FileFormatNoWrite}}, 6},
        {L"-all,+all", {{L"Targa", 0}, {L"PPM", 0}}, 6},
        {L"+NoSuchFormat_rw,,-BMP", {{L"BMP", 3}, {L"PPM", 0}}, 6},
        {L"-_rw,-", {{L"BMP", 0}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.config)));
        // The framework runs SetUp once per test, not per case, so it is repeated here; otherwise
        // a removal or a set bit would carry over into the next case.
        SetUp();
        ApplyFileFormatConfig(c.config);
        EXPECT_EQ(FileFormatRegistry::instance().count(), c.count);
        for (const auto& [id, flags] : c.flags)
            EXPECT_EQ(Flags(id), flags) << testing::PrintToString(std::wstring(id));
    }
}

TEST_F(FileFormatConfigTest, UnknownNamesAreBroadcastWithTheirSelection)
{
    NotificationRegistry::Engine().AddListener(Record, 0, nullptr, true);
    Events().clear();
    // Five items but three events: the empty item and the known BMP are not reported. An item
    // without a selector is reported as covering both, so "-Other" arrives as "-rw", while "+X_w"
    // arrives as "+w".
    ApplyFileFormatConfig(L"+NoSuchFormat_rw,,-BMP,-Other,+X_w");
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(Events()[0].code, NotificationCode("osdk", "effs"));
    EXPECT_EQ(Events()[0].data1, L"NoSuchFormat");
    EXPECT_EQ(Events()[0].data2, L"+rw");
    EXPECT_EQ(Events()[1].data1, L"Other");
    EXPECT_EQ(Events()[1].data2, L"-rw");
    EXPECT_EQ(Events()[2].data2, L"+w");
    EXPECT_EQ(Flags(L"BMP"), 3);
}

TEST_F(FileFormatConfigTest, EnablingKeepsTheBitsOfMissingFunctions)
{
    // A copy of PPM without either write function. It keeps PPM's extensions and version, which is
    // why the XML below shows them under the new name.
    FileFormatDescriptor readOnly = *FileFormatRegistry::instance().findById(L"PPM");
    readOnly.id = L"ReadOnly";
    readOnly.write = nullptr;
    readOnly.writePath = nullptr;
    ASSERT_EQ(FileFormatRegistry::instance().add(&readOnly), 0);
    // Neither naming the format nor "+all" may clear no-write here, because there is no function
    // to write with; PPM, which has one, ends at 0.
    ApplyFileFormatConfig(L"+ReadOnly_w,+all");
    EXPECT_EQ(Flags(L"ReadOnly"), FileFormatNoWrite);
    EXPECT_EQ(Flags(L"PPM"), 0);
    std::wstring xml;
    ListFileFormatsXml(xml);
    EXPECT_NE(xml.find(L"<name>ReadOnly</name>\n\t\t<version>1</version>\n\t\t<extensions>.ppm,.pbm,.ppmb,.pbma,.pbmb"
                       L"</extensions>\n\t\t<modes>read</modes>"),
              std::wstring::npos);
    // The table holds the address of this local descriptor, so it has to be taken out before the
    // function returns.
    FileFormatRegistry::instance().remove(&readOnly);
}

TEST_F(FileFormatConfigTest, StartupTextEnablesAllOrAppliesItems)
{
    ApplyFileFormatConfig(L"-all");
    // An empty startup text changes nothing, so PPM keeps both bits from "-all". "EnableAll" is
    // matched without regard to case, and other text is applied as items.
    ApplyFileFormatStartupConfig(L"");
    EXPECT_EQ(Flags(L"PPM"), 3);
    ApplyFileFormatStartupConfig(L"EnableAll");
    EXPECT_EQ(Flags(L"PPM"), 0);
    ApplyFileFormatStartupConfig(L"-PCX_r");
    EXPECT_EQ(Flags(L"PCX"), FileFormatNoRead);
    // Without a property store the missing value counts as "enableall".
    ApplyConfiguredFileFormats();
    EXPECT_EQ(Flags(L"PCX"), 0);
}

TEST_F(FileFormatConfigTest, ListingsFollowTheTable)
{
    // The two listings treat their output differently: the active list is appended after "x",
    // while the extension list replaces "old".
    std::wstring active = L"x";
    ListActiveFileFormats(active);
    EXPECT_EQ(active,
              L"x\nActive FileFormat Systems\n Targa (V1)\n BMP (V1)\n PICT (V1)\n PCX (V1)\n Alias (V1)\n PPM (V1)\n");
    std::wstring extensions = L"old";
    ListReadableExtensions(extensions);
    EXPECT_EQ(extensions, L".tga,.bmp,.pct,.pict,.pcx,.pix,.ppm,.pbm,.ppmb,.pbma,.pbmb");
    // Four ways to lose something: PICT and PCX can no longer be read, so their extensions go;
    // Alias leaves the table; BMP loses only writing, so .bmp stays in the readable list.
    ApplyFileFormatConfig(L"-PICT_r,-Alias_,-BMP_w,-PCX");
    ListReadableExtensions(extensions);
    EXPECT_EQ(extensions, L".tga,.bmp,.ppm,.pbm,.ppmb,.pbma,.pbmb");
    std::wstring xml;
    ListFileFormatsXml(xml);
    EXPECT_EQ(xml.find(L"Alias"), std::wstring::npos);
    // The XML still lists formats whose functions are disabled, down to an empty modes element for
    // PCX. Only the removed Alias is absent.
    for (const wchar_t* part :
         {L"<name>PICT</name>\n\t\t<version>1</version>\n\t\t<extensions>.pct,.pict</extensions>\n"
          L"\t\t<modes>write</modes>",
          L"<name>BMP</name>\n\t\t<version>1</version>\n\t\t<extensions>.bmp</extensions>\n"
          L"\t\t<modes>read</modes>",
          L"<name>PCX</name>\n\t\t<version>1</version>\n\t\t<extensions>.pcx</extensions>\n"
          L"\t\t<modes></modes>"})
        EXPECT_NE(xml.find(part), std::wstring::npos);
    EXPECT_EQ(xml.substr(0, 15), L"\n<fileformats>\n");
    EXPECT_EQ(xml.substr(xml.size() - 15), L"</fileformats>\n");
}

TEST_F(FileFormatConfigTest, RemovedFormatNoLongerLoads)
{
    TestSupport::TempFolder folder;
    std::string path = folder.Path("a.pix");
    FILE* out = std::fopen(path.c_str(), "wb");
    // A complete Alias picture: big-endian width 1, height 1, two zero offsets and depth 8, then
    // one packet of a single pixel with value 9.
    const unsigned char pix[] = {0, 1, 0, 1, 0, 0, 0, 0, 0, 8, 1, 9};
    std::fwrite(pix, 1, sizeof pix, out);
    std::fclose(out);
    {
        Util::MutexLock lock(VirtualFileSystem::nativeMountMutex());
        VirtualFileSystem::mountNative(L"read", CuWidePath(folder.Path().c_str()).c_str(), false, false);
    }
    // Builds a fresh context for each load and hands it to a smart pointer, so nothing carries
    // over between loads. Widening the name character by character is right for ASCII names only.
    auto load = [&](const std::string& name) {
        PipeContext* raw = nullptr;
        EXPECT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
        PipeContextPtr context(raw);
        std::wstring wide(name.begin(), name.end());
        context->params->setString(L"Name", wide.c_str());
        return ExecuteLoad(0, context.get());
    };
    EXPECT_EQ(load("a.pix"), kErrNone);
    ApplyFileFormatConfig(L"-Alias_");
    // The file is unchanged, so the different answer comes from the table alone. A missing file is
    // still reported as not found, even though no format for its extension is left.
    EXPECT_EQ(load("a.pix"), kErrNoFormatFound);
    EXPECT_EQ(load("missing.pix"), kErrFileNotFound);
}

} // namespace
