// The engine suites "Pixmill", "MetadataLoader" and "XMLMetadataDoc" walked slot by slot
// against their tables, then called with bad arguments and at their edge cases.
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/SuiteSlotTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// clang-format off
const std::vector<SuiteRow>& SuiteTable()
{
    // Built on the first call and kept for the process, so the returned reference stays valid.
    // Each row pairs the address of the live suite record with the size of its struct, its
    // registered name and its slots.
    static const std::vector<SuiteRow> table = {
        {&PixmillSuite().header, sizeof(OxSDK_PixmillSuite), L"Pixmill", 3, {
            SLOT(OxSDK_PixmillSuite, RegisterServerCommand), SLOT(OxSDK_PixmillSuite, UnregisterServerCommand),
            SLOT(OxSDK_PixmillSuite, RegisterExtension), SLOT(OxSDK_PixmillSuite, RegisterHook),
            SLOT(OxSDK_PixmillSuite, UnregisterHook), SLOT(OxSDK_PixmillSuite, FindHook),
            SLOT(OxSDK_PixmillSuite, HookIterateBegin), SLOT(OxSDK_PixmillSuite, HookIterateNext),
            SLOT(OxSDK_PixmillSuite, HookIterateEnd)}},
        {&MetadataLoaderSuite().header, sizeof(OxSDK_MetadataLoaderSuite), L"MetadataLoader", 3, {
            SLOT(OxSDK_MetadataLoaderSuite, Register), SLOT(OxSDK_MetadataLoaderSuite, Unregister),
            SLOT(OxSDK_MetadataLoaderSuite, Find), SLOT(OxSDK_MetadataLoaderSuite, KindCount),
            SLOT(OxSDK_MetadataLoaderSuite, KindAt), SLOT(OxSDK_MetadataLoaderSuite, HasKind)}},
        {&XMLMetadataDocSuite().header, sizeof(OxSDK_XMLMetadataDocSuite), L"XMLMetadataDoc", 3, {
            SLOT(OxSDK_XMLMetadataDocSuite, Create), SLOT(OxSDK_XMLMetadataDocSuite, Destroy),
            SLOT(OxSDK_XMLMetadataDocSuite, SetText), SLOT(OxSDK_XMLMetadataDocSuite, OpenNode),
            SLOT(OxSDK_XMLMetadataDocSuite, CloseNode), SLOT(OxSDK_XMLMetadataDocSuite, SetAttribute),
            SLOT(OxSDK_XMLMetadataDocSuite, AppendText), SLOT(OxSDK_XMLMetadataDocSuite, SetCData),
            SLOT(OxSDK_XMLMetadataDocSuite, ToText), SLOT(OxSDK_XMLMetadataDocSuite, Parse),
            SLOT(OxSDK_XMLMetadataDocSuite, AttributeCount), SLOT(OxSDK_XMLMetadataDocSuite, ChildCount),
            SLOT(OxSDK_XMLMetadataDocSuite, SelectChild), SLOT(OxSDK_XMLMetadataDocSuite, AttributeNameAt),
            SLOT(OxSDK_XMLMetadataDocSuite, AttributeValueAt), SLOT(OxSDK_XMLMetadataDocSuite, GetAttribute),
            SLOT(OxSDK_XMLMetadataDocSuite, NodeName), SLOT(OxSDK_XMLMetadataDocSuite, NodeText)}},
    };
    return table;
}
// clang-format on

TEST(EngineSuites, SlotsFollowTheTablesAndTheSuitesAreRegistered)
{
    InitMediaModel();
    InitSuites();
    for (const SuiteRow& suite : SuiteTable()) {
        ExpectSuiteLayout(suite);
        // Compares addresses: the lookup by name must return the very record that the accessor
        // returns, not a copy. The name of the first slot identifies the suite in a failure
        // message.
        EXPECT_EQ(OxSDK_MainGetSuite(suite.name), suite.record) << suite.slots.front().name;
    }
}

const OxSDK_PixmillSuite& Px() { return PixmillSuite(); }

// The test tells the two handlers apart by address, to see which one is registered; their
// different results keep the bodies distinct as well.
int PingA(void*, void*, const wchar_t*) { return 1; }
int PingB(void*, void*, const wchar_t*) { return 2; }

TEST(PixmillSuite, ServerCommandsAreReplacedAndRemovedOnlyByTheirOwnHandler)
{
    EXPECT_EQ(Px().RegisterServerCommand(L"Ping", PingA), 1);
    EXPECT_EQ(Px().RegisterServerCommand(L"Ping", PingB), 1);
    EXPECT_EQ(FindServerCommand(L"Ping"), PingB);
    // Server commands are matched by exact case, unlike the extension names and metadata kinds
    // further down.
    EXPECT_EQ(FindServerCommand(L"ping"), nullptr);
    // PingA has already been replaced, so this must change nothing. The rule lets a module
    // withdraw its handler late without removing the one that took its place.
    Px().UnregisterServerCommand(L"Ping", PingA);
    EXPECT_EQ(FindServerCommand(L"Ping"), PingB);
    Px().UnregisterServerCommand(L"Ping", PingB);
    EXPECT_EQ(FindServerCommand(L"Ping"), nullptr);

    EXPECT_EQ(Px().RegisterServerCommand(nullptr, PingA), kErrParameterBad);
    EXPECT_EQ(Px().RegisterServerCommand(L"Ping", nullptr), kErrParameterBad);
    Px().UnregisterServerCommand(nullptr, PingA);
    EXPECT_EQ(FindServerCommand(nullptr), nullptr);
}

// Counts across the whole process. A test that runs after other shutdowns must compare with a
// value saved beforehand, as the replacement test below does.
int gShutdowns = 0;
void CountShutdown(ExtensionRecord*) { ++gShutdowns; }

ExtensionRecord MakeExtension(const char* name, uint32_t version)
{
    ExtensionRecord record{};
    record.size = sizeof record;
    record.name = name;
    record.version = version;
    // The field starts out non-null so that finding it null after registration proves something.
    record.state = &record; // registration clears it
    record.shutdown = CountShutdown;
    return record;
}

TEST(PixmillSuite, ExtensionsKeepTheHighestVersionPerNameInRegistrationOrder)
{
    // Records are not removed between tests, so counts and positions are taken relative to those
    // already listed.
    const size_t before = ExtensionRecordCount();
    // Listed records stay listed for the process, so they live as long.
    static ExtensionRecord first = MakeExtension("ExtA", 2);
    static ExtensionRecord lower = MakeExtension("exta", 1);
    static ExtensionRecord newer = MakeExtension("EXTA", 3);
    static ExtensionRecord other = MakeExtension("ExtB", 1);
    Px().RegisterExtension(&first);
    EXPECT_EQ(first.state, nullptr);
    Px().RegisterExtension(&other);
    // Names match without regard to case, so "exta" version 1 competes with "ExtA" version 2 and
    // is dropped. "EXTA" version 3 then wins and takes over the position of the first record,
    // which leaves ExtB at before + 1 and the count at two more than at the start.
    Px().RegisterExtension(&lower);
    EXPECT_EQ(ExtensionRecordAt(before), &first);
    Px().RegisterExtension(&newer);
    EXPECT_EQ(ExtensionRecordCount(), before + 2);
    EXPECT_EQ(ExtensionRecordAt(before), &newer);
    EXPECT_EQ(ExtensionRecordAt(before + 1), &other);
    EXPECT_EQ(gShutdowns, 0); // the replaced record had no state
    Px().RegisterExtension(nullptr);
    EXPECT_EQ(ExtensionRecordCount(), before + 2);
}

// A shutdown callback that fails by throwing. RegisterExtension returns normally all the same, so
// the exception does not reach the module that registers the newer record.
void RefuseShutdown(ExtensionRecord*) { throw kErrParameterBad; }

TEST(PixmillSuite, AReplacedExtensionWithStateIsShutDownFirst)
{
    const size_t before = ExtensionRecordCount();
    static ExtensionRecord old = MakeExtension("ExtState", 1);
    static ExtensionRecord stubborn = MakeExtension("ExtStubborn", 1);
    Px().RegisterExtension(&old);
    Px().RegisterExtension(&stubborn);
    // Must come after registration, which clears the field. The block has to come from the host
    // heap because the registry releases it there.
    old.state = HostHeapMalloc(16); // what the module keeps there is freed as a block
    stubborn.state = HostHeapMalloc(16);
    stubborn.shutdown = RefuseShutdown;

    static ExtensionRecord newer = MakeExtension("extstate", 2);
    const int shutdowns = gShutdowns;
    Px().RegisterExtension(&newer);
    EXPECT_EQ(gShutdowns, shutdowns + 1);
    // CountShutdown does not touch the state, so it was the registry that released the block and
    // cleared the field after the callback returned.
    EXPECT_EQ(old.state, nullptr);
    EXPECT_EQ(ExtensionRecordAt(before), &newer);

    // A shutdown that fails stops the registration: the old record stays listed.
    static ExtensionRecord blocked = MakeExtension("ExtStubborn", 2);
    Px().RegisterExtension(&blocked);
    EXPECT_EQ(ExtensionRecordAt(before + 1), &stubborn);
    EXPECT_EQ(ExtensionRecordCount(), before + 2);
    // The refused replacement left the block with the old record, so the test frees it. The record
    // stays listed for the process, and clearing the pointer keeps it from referring to freed
    // memory.
    HostHeapFreeAndNull(&stubborn.state);
}

TEST(PixmillSuite, HooksFollowTheirVersionRule)
{
    struct Case {
        int32_t firstVersion;
        int32_t secondVersion;
        bool secondWins;
    };
    // A higher version replaces a lower one and an equal version leaves the first in place. A
    // second version of 0 or below wins even over 2, so such a hook is not compared by number.
    const Case cases[] = {{2, 1, false}, {2, 2, false}, {2, 3, true}, {2, 0, true}, {2, -1, true}, {0, 1, true}};
    for (const Case& c : cases) {
        // The registry keeps the address it is given, as FindHook shows, so these local records
        // must be unregistered before each pass of the loop ends.
        HookRecord first{L"A", L"K", c.firstVersion, 0};
        HookRecord second{L"A", L"K", c.secondVersion, 0};
        EXPECT_EQ(Px().RegisterHook(&first), 0);
        EXPECT_EQ(Px().RegisterHook(&second), 0);
        HookRecord* registered = Px().FindHook(L"A");
        EXPECT_EQ(registered, c.secondWins ? &second : &first) << c.firstVersion << " " << c.secondVersion;
        HookRecord* loser = c.secondWins ? &first : &second;
        // A record that lost is not registered, so removing it gives -1 and leaves the winner
        // where it is.
        EXPECT_EQ(Px().UnregisterHook(loser), -1);
        EXPECT_EQ(Px().UnregisterHook(registered), 0);
        EXPECT_EQ(Px().FindHook(L"A"), nullptr);
    }
    HookRecord unnamed{nullptr, L"K", 1, 0};
    EXPECT_EQ(Px().RegisterHook(nullptr), kErrParameterBad);
    EXPECT_EQ(Px().RegisterHook(&unnamed), kErrParameterBad);
    EXPECT_EQ(Px().UnregisterHook(nullptr), kErrParameterBad);
    EXPECT_EQ(Px().FindHook(nullptr), nullptr);
}

TEST(PixmillSuite, HookIterationYieldsTheKindInNameOrder)
{
    HookRecord c{L"C", L"K", 1, 0};
    HookRecord a{L"A", L"K", 1, 0};
    HookRecord b{L"B", L"L", 1, 0};
    // The kind "KK" begins with "K" and must still be left out, so kinds are compared whole. With
    // "B" filed under "L", only A and C remain, in name order although C was registered first.
    HookRecord d{L"D", L"KK", 1, 0};
    for (HookRecord* record : {&c, &a, &b, &d})
        ASSERT_EQ(Px().RegisterHook(record), 0);
    HookIterator* iterator = Px().HookIterateBegin(L"K");
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(Px().HookIterateNext(iterator), &a);
    EXPECT_EQ(Px().HookIterateNext(iterator), &c);
    EXPECT_EQ(Px().HookIterateNext(iterator), nullptr);
    // An iterator that has reached its end goes on returning null instead of starting again.
    EXPECT_EQ(Px().HookIterateNext(iterator), nullptr);
    Px().HookIterateEnd(iterator);

    iterator = Px().HookIterateBegin(L"None");
    // The result of Begin is not checked for a kind without hooks: Next and End take null as well,
    // so callers need no special case.
    EXPECT_EQ(Px().HookIterateNext(iterator), nullptr);
    Px().HookIterateEnd(iterator);
    EXPECT_EQ(Px().HookIterateBegin(nullptr), nullptr);
    EXPECT_EQ(Px().HookIterateNext(nullptr), nullptr);
    Px().HookIterateEnd(nullptr);
    // All four records are locals of this test and must leave the registry before it returns.
    for (HookRecord* record : {&c, &a, &b, &d})
        EXPECT_EQ(Px().UnregisterHook(record), 0);
}

const OxSDK_MetadataLoaderSuite& Ml() { return MetadataLoaderSuite(); }

TEST(MetadataLoaderSuite, RecordsAreFiledFoundAndCountedByKind)
{
    const int kinds = Ml().KindCount();
    // In the record the format comes before the kind, while Find takes the kind first and the
    // format second. Both are compared without regard to case, so these three records compete for
    // one place.
    MetadataLoaderRecord exifJpeg{
        sizeof(MetadataLoaderRecord), 1, L"JPEG", L"SuiteExif", nullptr, nullptr, nullptr, nullptr};
    MetadataLoaderRecord newer{
        sizeof(MetadataLoaderRecord), 2, L"jpeg", L"suiteexif", nullptr, nullptr, nullptr, nullptr};
    MetadataLoaderRecord older{
        sizeof(MetadataLoaderRecord), 1, L"Jpeg", L"SUITEEXIF", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(Ml().Register(&exifJpeg), 0);
    EXPECT_EQ(Ml().Register(&newer), 0);
    // Registering an older version reports success although the newer record stays filed; only
    // Find shows which one is in use.
    EXPECT_EQ(Ml().Register(&older), 0);
    EXPECT_EQ(Ml().Find(L"SUITEexif", L"JPEG"), &newer);
    EXPECT_EQ(Ml().Find(L"SuiteExif", L""), nullptr);
    EXPECT_EQ(Ml().Find(L"SuiteExif", nullptr), nullptr);
    EXPECT_EQ(Ml().HasKind(L"suiteEXIF"), 1);
    EXPECT_EQ(Ml().HasKind(nullptr), 0);
    EXPECT_EQ(Ml().KindCount(), kinds + 1);
    bool listed = false;
    // The kind is still listed as "SuiteExif", the spelling of the first registration, although
    // the record now filed spells it "suiteexif".
    for (int n = 0; n < Ml().KindCount(); ++n)
        listed = listed || std::wstring(Ml().KindAt(static_cast<unsigned>(n))) == L"SuiteExif";
    EXPECT_TRUE(listed);
    // Valid positions run from 0 to KindCount() - 1, so the count itself already gives null.
    EXPECT_EQ(Ml().KindAt(static_cast<unsigned>(Ml().KindCount())), nullptr);

    EXPECT_EQ(Ml().Unregister(&exifJpeg), 0); // not filed any more: nothing changes
    EXPECT_EQ(Ml().HasKind(L"SuiteExif"), 1);
    // Taking out the last record of a kind removes the kind too, and the count returns to its
    // starting value.
    EXPECT_EQ(Ml().Unregister(&newer), 0);
    EXPECT_EQ(Ml().HasKind(L"SuiteExif"), 0);
    EXPECT_EQ(Ml().KindCount(), kinds);
    EXPECT_EQ(Ml().Register(nullptr), kErrParameterBad);
    EXPECT_EQ(Ml().Unregister(nullptr), kErrParameterBad);
}

const OxSDK_XMLMetadataDocSuite& Xs() { return XMLMetadataDocSuite(); }

// Owns one document for the length of a scope, so it is destroyed even when an assertion ends the
// test early.
struct Doc {
    Doc() { EXPECT_EQ(Xs().Create(&doc), 0); }
    ~Doc() { Xs().Destroy(doc); }
    std::wstring Text()
    {
        wchar_t* text = nullptr;
        // ToText hands out a block from the host heap that the caller must free, so the text is
        // copied into a string before it is released.
        EXPECT_EQ(Xs().ToText(doc, &text), 0);
        std::wstring result = text ? text : L"";
        HostHeapFree(text);
        return result;
    }
    XmlDocument* doc = nullptr;
};

TEST(XMLMetadataDocSuite, BuildsReadsAndWalksADocument)
{
    Doc d;
    // A new document has no current node. Appending text or setting CDATA is then an error, while
    // closing a node is accepted and does nothing.
    EXPECT_EQ(Xs().ChildCount(d.doc), 0u);
    EXPECT_EQ(Xs().SelectChild(d.doc, 1), kErrXmlNoSuchNode);
    EXPECT_EQ(Xs().AppendText(d.doc, L"x"), kErrXmlNoOpenNode);
    EXPECT_EQ(Xs().SetCData(d.doc, 1), kErrXmlNoOpenNode);
    EXPECT_EQ(Xs().CloseNode(d.doc), 0);
    EXPECT_EQ(Xs().NodeName(d.doc), nullptr);

    EXPECT_EQ(Xs().OpenNode(d.doc, L"root", 0), 0);
    // Set as b and then a, yet written as a and then b: attributes come out in name order, which
    // the positions checked after parsing also rely on.
    EXPECT_EQ(Xs().SetAttribute(d.doc, L"b", L"2"), 0);
    EXPECT_EQ(Xs().SetAttribute(d.doc, L"a", L"1"), 0);
    EXPECT_EQ(Xs().SetAttribute(d.doc, L"1bad", L"1"), kErrXmlIllegalName);
    EXPECT_EQ(Xs().OpenNode(d.doc, L"item", 1), 0);
    EXPECT_EQ(Xs().AppendText(d.doc, L"a<b"), 0);
    EXPECT_EQ(Xs().SetCData(d.doc, 0x100), 0); // only the low byte counts: cleared
    EXPECT_EQ(Xs().CloseNode(d.doc), 0);
    EXPECT_EQ(Xs().OpenNode(d.doc, L"data", 1), 0);
    EXPECT_EQ(Xs().AppendText(d.doc, L"raw"), 0);
    // The mark applies to the whole node, including text appended before it, so "raw" is written
    // as a CDATA section.
    EXPECT_EQ(Xs().SetCData(d.doc, 1), 0);
    EXPECT_EQ(Xs().CloseNode(d.doc), 0);
    // The call before closes "data"; this one closes "root".
    EXPECT_EQ(Xs().CloseNode(d.doc), 0);
    const std::wstring text = d.Text();
    EXPECT_NE(text.find(L"<root a=\"1\" b=\"2\">"), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"<item>a&lt;b</item>"), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"<![CDATA[raw]]>"), std::wstring::npos) << text;

    Doc parsed;
    ASSERT_EQ(Xs().Parse(parsed.doc, text.c_str()), 0);
    // After parsing, the position is above the root, so the document has one child. Selecting
    // child 0 moves to the root, and the calls after it refer to that node.
    EXPECT_EQ(Xs().ChildCount(parsed.doc), 1u);
    EXPECT_EQ(Xs().SelectChild(parsed.doc, 1), kErrXmlNoSuchNode);
    ASSERT_EQ(Xs().SelectChild(parsed.doc, 0), 0);
    EXPECT_STREQ(Xs().NodeName(parsed.doc), L"root");
    EXPECT_EQ(Xs().AttributeCount(parsed.doc), 2u);
    EXPECT_STREQ(Xs().AttributeNameAt(parsed.doc, 0), L"a");
    EXPECT_STREQ(Xs().AttributeValueAt(parsed.doc, 1), L"2");
    EXPECT_EQ(Xs().AttributeNameAt(parsed.doc, 2), nullptr);
    EXPECT_EQ(Xs().AttributeValueAt(parsed.doc, -1), nullptr);
    EXPECT_STREQ(Xs().GetAttribute(parsed.doc, L"b"), L"2");
    EXPECT_EQ(Xs().GetAttribute(parsed.doc, L"B"), nullptr);
    EXPECT_EQ(Xs().ChildCount(parsed.doc), 2u);
    // A failed selection leaves the position unchanged: after both refused positions, child 0 of
    // the root can still be selected.
    EXPECT_EQ(Xs().SelectChild(parsed.doc, 2), kErrXmlNoSuchNode);
    EXPECT_EQ(Xs().SelectChild(parsed.doc, -1), kErrXmlNoSuchNode);
    ASSERT_EQ(Xs().SelectChild(parsed.doc, 0), 0);
    // The text was written as a&lt;b and is read back in its plain form.
    EXPECT_STREQ(Xs().NodeText(parsed.doc), L"a<b");
    EXPECT_EQ(Xs().Parse(parsed.doc, L"<broken"), kErrXmlParse);
}

TEST(XMLMetadataDocSuite, SetTextClearsANamedTreeAndStandsInForIt)
{
    Doc d;
    ASSERT_EQ(Xs().OpenNode(d.doc, L"root", 0), 0);
    // Stored text and a node tree exclude each other. Setting the text drops the open root, and
    // ToText then returns the string unchanged, without any markup.
    EXPECT_EQ(Xs().SetText(d.doc, L"stored text"), 0);
    EXPECT_EQ(Xs().NodeName(d.doc), nullptr);
    EXPECT_EQ(Xs().ChildCount(d.doc), 0u);
    EXPECT_EQ(d.Text(), L"stored text");
}

TEST(XMLMetadataDocSuite, NullDocumentsAndArgumentsAreRefused)
{
    XmlDocument* none = nullptr;
    EXPECT_EQ(Xs().Create(nullptr), kErrParameterBad);
    Xs().Destroy(nullptr);
    EXPECT_EQ(Xs().SetText(none, L"x"), kErrParameterBad);
    EXPECT_EQ(Xs().OpenNode(none, L"x", 0), kErrParameterBad);
    EXPECT_EQ(Xs().CloseNode(none), kErrParameterBad);
    EXPECT_EQ(Xs().SetAttribute(none, L"a", L"b"), kErrParameterBad);
    EXPECT_EQ(Xs().AppendText(none, L"x"), kErrParameterBad);
    EXPECT_EQ(Xs().SetCData(none, 1), kErrParameterBad);
    wchar_t* out = nullptr;
    EXPECT_EQ(Xs().ToText(none, &out), kErrParameterBad);
    EXPECT_EQ(Xs().Parse(none, L"<a/>"), kErrParameterBad);
    // The kind of refusal follows the return type: calls that return a status give
    // kErrParameterBad, counts give 0 and calls that return a string give null.
    EXPECT_EQ(Xs().AttributeCount(none), 0u);
    EXPECT_EQ(Xs().ChildCount(none), 0u);
    EXPECT_EQ(Xs().SelectChild(none, 0), kErrParameterBad);
    EXPECT_EQ(Xs().AttributeNameAt(none, 0), nullptr);
    EXPECT_EQ(Xs().GetAttribute(none, L"a"), nullptr);
    EXPECT_EQ(Xs().NodeName(none), nullptr);
    EXPECT_EQ(Xs().NodeText(none), nullptr);
    Doc d;
    EXPECT_EQ(Xs().Parse(d.doc, nullptr), kErrParameterBad);
    // Uses a live document, so the refusal can only come from the name, which may not begin with a
    // digit.
    EXPECT_EQ(Xs().OpenNode(d.doc, L"1bad", 0), kErrXmlIllegalName);
}

} // namespace
