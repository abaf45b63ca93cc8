/*
 * Checks XmlDocument from both ends: trees built through its cursor calls are written and compared
 * with exact text, and text is parsed back into trees. Small helpers own the document and the heap
 * text it returns, so most tests compare wide strings or error codes. Content that is hard to
 * judge by eye goes to an external xmllint process as an independent reader. The tests share no
 * state, since each one makes its own documents. Those that use xmllint need the tool on the
 * search path and a writable temp folder.
 */
#include "pixmill/foundation/XmlDocument.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of environ to the program. It is handed to the child so that
// xmllint runs with the same environment as the test.
extern char** environ;

namespace {

// Pairs XmlDocument::Create with Destroy. unique_ptr skips its deleter for a null pointer, so a
// failed Create that leaves null causes no Destroy call.
struct DocumentDeleter {
    void operator()(XmlDocument* document) const { XmlDocument::Destroy(document); }
};
using DocumentPtr = std::unique_ptr<XmlDocument, DocumentDeleter>;

DocumentPtr NewDocument()
{
    XmlDocument* document = nullptr;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns void and does not compile in
    // a function that returns a value.
    EXPECT_EQ(XmlDocument::Create(&document), kErrNone);
    return DocumentPtr(document);
}

// ToText as a std::wstring; "<null>" stands for a null result.
std::wstring TextOf(const XmlDocument& document, ErrorCode* code = nullptr)
{
    // Starts as null, so a ToText that writes no pointer reads as "<null>" below and not as a
    // stray address.
    wchar_t* text = nullptr;
    ErrorCode result = document.ToText(&text, nullptr);
    // A caller that passes code wants to judge the failure itself; without it an error fails the
    // test here.
    if (code)
        *code = result;
    else
        EXPECT_EQ(result, kErrNone);
    std::wstring copy = text ? std::wstring(text) : std::wstring(L"<null>");
    HostHeapFree(text);
    return copy;
}

// exitStatus stays -1 when the tool did not run or was ended by a signal, so it cannot be mistaken
// for the success value 0.
struct ToolResult {
    bool started = false;
    int exitStatus = -1;
    std::string errors;
};

// Runs `xmllint --noout` on the document's text written as UTF-8. A missing xmllint
// shows as started == false, which the callers treat as a failure.
ToolResult RunXmllint(const std::wstring& xml)
{
    ToolResult result;
    TestSupport::TempFolder folder;
    const std::string input = folder.Path() + "/doc.xml";
    const std::string errors = folder.Path() + "/errors.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(input, std::ios::binary) << CuWideToUtf8String(xml);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Normal output is thrown away and error output goes to a file. With a pipe the parent would
    // have to drain it before waiting, or a long report could block both processes.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp wants an array of non-const char pointers ended by null. The path entry points
    // into input, which therefore has to outlive the call.
    std::vector<char*> argv{const_cast<char*>("xmllint"), const_cast<char*>("--noout"),
                            const_cast<char*>(input.c_str()), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return result;
    // posix_spawnp may report a missing program only through exit status 127.
    result.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream text;
    // With an empty error file this insertion sets the fail bit on text, but str() still answers
    // an empty string, which is the result wanted then.
    text << std::ifstream(errors).rdbuf();
    result.errors = text.str();
    return result;
}

void ExpectXmllintAccepts(const std::wstring& xml)
{
    ToolResult lint = RunXmllint(xml);
    // A fatal assertion leaves just this helper; the calling test goes on after it. The error
    // output is compared too, since a tool can print a complaint and still exit with 0.
    ASSERT_TRUE(lint.started) << "xmllint (libxml2-utils) is needed for this test";
    EXPECT_EQ(lint.exitStatus, 0) << lint.errors;
    EXPECT_EQ(lint.errors, "");
}

// Parses text into a new document and answers its serialisation.
std::wstring Reparse(const std::wstring& xml, XmlDocument& into)
{
    EXPECT_EQ(into.Parse(xml.c_str()), kErrNone) << CuWideToUtf8String(xml);
    return TextOf(into);
}

} // namespace

TEST(XmlDocument, SerialisesCompactlyWithEscapes)
{
    // AddNode leaves the cursor on the node it added, so the second call nests item inside meta.
    // No node is closed before ToText: the writer ends open elements itself.
    auto doc = NewDocument();
    ASSERT_EQ(doc->AddNode(L"meta", false), kErrNone);
    ASSERT_EQ(doc->SetAttribute(L"b", L"x\"y"), kErrNone);
    ASSERT_EQ(doc->AddNode(L"item", false), kErrNone);
    ASSERT_EQ(doc->AppendText(L"a<b"), kErrNone);

    wchar_t* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(doc->ToText(&text, &length), kErrNone);
    const std::wstring expected = L"<meta b=\"x&quot;y\"><item>a&lt;b</item></meta>";
    EXPECT_EQ(std::wstring(text), expected);
    // The length leaves out the terminating NUL.
    EXPECT_EQ(length, expected.size());
    HostHeapFree(text);

    // Every escaped character, in text and in an attribute value.
    auto all = NewDocument();
    all->AddNode(L"e", false);
    all->SetAttribute(L"v", L"\"&'<>");
    all->AppendText(L"\"&'<>");
    EXPECT_EQ(TextOf(*all), L"<e v=\"&quot;&amp;&apos;&lt;&gt;\">&quot;&amp;&apos;&lt;&gt;</e>");
}

TEST(XmlDocument, NamesThatAreNotXmlNamesAreRefused)
{
    // U+00B7 and U+0301 are refused here as first characters, yet both are accepted after a letter
    // in the legal list. The lone surrogate is built with a cast because C++ does not allow it as
    // a universal character name in a literal.
    const std::vector<std::wstring> illegal = {
        L"1abc",
        L"",
        L"-a",
        L".a",
        L"a b",
        L"a<b",
        L"a>",
        L"a\"b",
        L"a'b",
        L"a=b",
        L"a&b",
        L"a/b",
        L"\u00B7a",
        L"\u0301a",
        L"a\u0001",
        L"a\uFFFE",
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        L"a!",
        L"a?",
    };
    for (const auto& name : illegal) {
        auto doc = NewDocument();
        EXPECT_EQ(doc->AddNode(name.c_str(), false), kErrXmlIllegalName) << CuWideToUtf8String(name);
        EXPECT_EQ(doc->Current(), nullptr);
        // A valid root is opened first, so that the refusal of the attribute below can come from
        // its name and not from a missing open node.
        ASSERT_EQ(doc->AddNode(L"root", false), kErrNone);
        EXPECT_EQ(doc->SetAttribute(name.c_str(), L"v"), kErrXmlIllegalName) << CuWideToUtf8String(name);
        EXPECT_TRUE(doc->Root().Attributes().empty());
    }
    const std::vector<std::wstring> legal = {
        L"_", L":a", L"a-b.c9", L"x:y", L"\u00E9t\u00E9", L"\u65E5\u672C", L"a\u00B7b", L"a\u0301",
    };
    for (const auto& name : legal) {
        auto doc = NewDocument();
        EXPECT_EQ(doc->AddNode(name.c_str(), false), kErrNone) << CuWideToUtf8String(name);
        EXPECT_EQ(doc->SetAttribute(name.c_str(), L"v"), kErrNone) << CuWideToUtf8String(name);
    }
    auto doc = NewDocument();
    EXPECT_EQ(doc->AddNode(nullptr, false), kErrXmlIllegalName);
}

TEST(XmlDocument, EditsWithoutAnOpenNodeAnswer55)
{
    auto doc = NewDocument();
    EXPECT_EQ(doc->SetAttribute(L"a", L"1"), kErrXmlNoOpenNode);
    EXPECT_EQ(doc->AppendText(L"t"), kErrXmlNoOpenNode);
    EXPECT_EQ(doc->SetCData(true), kErrXmlNoOpenNode);
    // The name is tested before the cursor.
    EXPECT_EQ(doc->SetAttribute(L"1a", L"1"), kErrXmlIllegalName);
}

TEST(XmlDocument, AddNodeReusesTheFirstSameNamedChildUnlessAlwaysNew)
{
    auto doc = NewDocument();
    doc->AddNode(L"m", false);
    doc->AddNode(L"item", false);
    doc->SetAttribute(L"k", L"1");
    doc->AppendText(L"old");
    doc->AddNode(L"inner", false);
    // The cursor stands on inner, so it takes two closes, inner and then item, to get back to m.
    // Then the next AddNode searches the children of m.
    doc->CloseNode();
    doc->CloseNode();
    doc->AddNode(L"item", false);
    doc->AppendText(L"new");
    doc->CloseNode();
    // The attribute k, the text "old" and the child inner are gone: reusing a node empties it
    // before it is opened again.
    EXPECT_EQ(TextOf(*doc), L"<m><item>new</item></m>");

    doc->AddNode(L"item", true);
    doc->CloseNode();
    EXPECT_EQ(TextOf(*doc), L"<m><item>new</item><item></item></m>");

    // With no node open the root itself is cleared and renamed.
    doc->CloseNode();
    EXPECT_EQ(doc->Current(), nullptr);
    doc->AddNode(L"other", false);
    EXPECT_EQ(TextOf(*doc), L"<other></other>");
}

TEST(XmlDocument, CursorMovesThroughChildrenAndParents)
{
    auto doc = NewDocument();
    // Index 1 fails on a document with nothing open, while index 0 further down opens the root
    // itself.
    EXPECT_EQ(doc->SelectChild(1), kErrXmlNoSuchNode);
    doc->AddNode(L"r", false);
    doc->AddNode(L"a", true);
    doc->CloseNode();
    doc->AddNode(L"b", true);
    doc->CloseNode();
    EXPECT_EQ(doc->SelectChild(2), kErrXmlNoSuchNode);
    ASSERT_EQ(doc->SelectChild(1), kErrNone);
    EXPECT_EQ(doc->Current()->Name(), L"b");
    doc->CloseNode();
    doc->CloseNode();
    EXPECT_EQ(doc->Current(), nullptr);
    doc->CloseNode(); // nothing open: no effect
    ASSERT_EQ(doc->SelectChild(0), kErrNone);
    EXPECT_EQ(doc->Current(), &doc->Root());
}

TEST(XmlDocument, UnnamedRootStandsForTheStoredText)
{
    auto doc = NewDocument();
    // 77 and the address 1 are markers. The call has to overwrite the pointer with null but leave
    // the length as it was, and the false address is not dereferenced.
    size_t length = 77;
    wchar_t* text = reinterpret_cast<wchar_t*>(1);
    EXPECT_EQ(doc->ToText(&text, &length), kErrNone);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 77u);

    // A stored text comes back character for character, with no escaping and no check that it is
    // XML.
    doc->SetStoredText(L"<raw & unchecked>");
    EXPECT_EQ(TextOf(*doc), L"<raw & unchecked>");

    // Setting a stored text drops a tree.
    doc->AddNode(L"x", false);
    EXPECT_EQ(TextOf(*doc), L"<x></x>");
    doc->SetStoredText(L"plain");
    EXPECT_EQ(doc->Current(), nullptr);
    EXPECT_EQ(TextOf(*doc), L"plain");
}

TEST(XmlDocument, NodesThatCannotBeWrittenStopSerialisation)
{
    auto unnamedChild = NewDocument();
    unnamedChild->AddNode(L"r", false);
    // Going through the node and not the document skips the name check that AddNode and
    // SetAttribute make, so the writer has to find the bad name. The two cases below use the same
    // way in.
    unnamedChild->Root().AppendChild(L"");
    ErrorCode code = kErrNone;
    EXPECT_EQ(TextOf(*unnamedChild, &code), L"<null>");
    EXPECT_EQ(code, kErrXmlNodeWithoutName);

    auto badAttribute = NewDocument();
    badAttribute->AddNode(L"r", false);
    badAttribute->Root().SetAttribute(L"a b", L"v");
    EXPECT_EQ(TextOf(*badAttribute, &code), L"<null>");
    EXPECT_EQ(code, kErrXmlIllegalName);

    auto badChildName = NewDocument();
    badChildName->AddNode(L"r", false);
    badChildName->Root().AppendChild(L"<x");
    EXPECT_EQ(TextOf(*badChildName, &code), L"<null>");
    EXPECT_EQ(code, kErrXmlIllegalName);
}

TEST(XmlDocument, AttributesAreOrderedByUtf16Units)
{
    auto doc = NewDocument();
    doc->AddNode(L"r", false);
    // U+FF21 sorts before U+10400 by code point but after it in UTF-16 (lead D801).
    doc->SetAttribute(L"\uFF21", L"1");
    doc->SetAttribute(L"\U00010400", L"2");
    doc->SetAttribute(L"b", L"3");
    doc->SetAttribute(L"B", L"4");
    // Setting b again replaces 3 with 5 and adds no second attribute. B comes before b because its
    // unit 0x42 is below 0x62.
    doc->SetAttribute(L"b", L"5");
    EXPECT_EQ(TextOf(*doc), L"<r B=\"4\" b=\"5\" \U00010400=\"2\" \uFF21=\"1\"></r>");
}

TEST(XmlDocument, ParsedDocumentsSerialiseBackUnchanged)
{
    // Each text is already in the form the writer produces: double quotes, sorted attributes,
    // named entities, and a start and end tag even for empty elements. Only then can the output
    // equal the input.
    const std::vector<std::wstring> documents = {
        L"<a></a>",
        L"<meta b=\"x&quot;y\"><item>a&lt;b</item></meta>",
        L"<r a=\"1\" b=\"&amp;&apos;\">lead<c x=\"\u00E9\">\u65E5\U0001F600</c><d></d></r>",
        L"<m><c><![CDATA[a<b&c>]]></c><d>plain</d></m>",
        L"<x:doc xmlns:x=\"urn:x\"><x:e x:k=\"v\"></x:e></x:doc>",
    };
    for (const auto& xml : documents) {
        auto doc = NewDocument();
        EXPECT_EQ(Reparse(xml, *doc), xml);
    }
}

TEST(XmlDocument, ParseFillsTextAttributesAndCDataFlag)
{
    auto doc = NewDocument();
    ASSERT_EQ(doc->Parse(L"<?xml version=\"1.0\"?>\n<r k=\"v\" j='w'>\n  <c><![CDATA[x]]>&amp;y</c>\n</r>"), kErrNone);
    const XmlNode& root = doc->Root();
    EXPECT_EQ(root.Name(), L"r");
    // The root's text is joined from the pieces around its child: a line feed and two spaces
    // before c, then the line feed after it.
    EXPECT_EQ(root.Text(), L"\n  \n"); // white space between children belongs to the parent
    EXPECT_STREQ(root.GetAttribute(L"k"), L"v");
    EXPECT_STREQ(root.GetAttribute(L"j"), L"w");
    EXPECT_EQ(root.GetAttribute(L"K"), nullptr);
    ASSERT_EQ(root.Children().size(), 1u);
    const XmlNode& child = *root.Children()[0];
    // One CDATA section is enough to flag the node, although part of its text, "&y", came from
    // outside the section.
    EXPECT_TRUE(child.IsCData());
    EXPECT_EQ(child.Text(), L"x&y");
    EXPECT_EQ(child.Parent(), &root);
    EXPECT_EQ(doc->Current(), nullptr);

    // A second parse reuses the root.
    ASSERT_EQ(doc->Parse(L"<s/>"), kErrNone);
    EXPECT_EQ(TextOf(*doc), L"<s></s>");
}

TEST(XmlDocument, TextThatIsNotWellFormedAnswers59)
{
    const std::vector<std::wstring> broken = {
        L"",
        L"plain text",
        L"<a>",
        L"<a></b>",
        L"<a x='1' x='2'></a>",
        L"<a>&undefined;</a>",
        L"<a>\u0001</a>",
        L"<a></a><b></b>",
        L"<1a></1a>",
        L"<a b></a>",
        L"<a><![CDATA[x</a>",
    };
    for (const auto& xml : broken) {
        auto doc = NewDocument();
        EXPECT_EQ(doc->Parse(xml.c_str()), kErrXmlParse) << CuWideToUtf8String(xml);
    }
    auto doc = NewDocument();
    EXPECT_EQ(doc->Parse(nullptr), kErrXmlParse);

    // What was built before the fault stays.
    ASSERT_EQ(doc->Parse(L"<a><b>t</b><c"), kErrXmlParse);
    // The input breaks off inside the start tag of c. By then a and the finished b are in the
    // tree, and c has not become a child.
    EXPECT_EQ(doc->Root().Name(), L"a");
    ASSERT_EQ(doc->Root().Children().size(), 1u);
    EXPECT_EQ(doc->Root().Children()[0]->Text(), L"t");
}

TEST(XmlDocument, EntityExpansionBombIsRefused)
{
    std::wstring xml = L"<!DOCTYPE b [<!ENTITY e0 \"xxxxxxxxxx\">";
    // Each level refers ten times to the one before, so e1 stands for 100 characters and e10 for
    // 10 to the power 11. The parser has to refuse before expanding that.
    for (int level = 1; level <= 10; ++level) {
        xml += L"<!ENTITY e" + std::to_wstring(level) + L" \"";
        for (int i = 0; i < 10; ++i)
            xml += L"&e" + std::to_wstring(level - 1) + L";";
        xml += L"\">";
    }
    xml += L"]><b>&e10;</b>";
    auto doc = NewDocument();
    EXPECT_EQ(doc->Parse(xml.c_str()), kErrXmlParse);
}

TEST(XmlDocument, HostileTextsAndNamesStillGiveWellFormedXml)
{
    std::wstring hostile = L"]]> ]] > <!-- --> <?pi?> &amp; &#0; \"'<>";
    // The NUL is added as a single character, since appending a wide literal stops at its first
    // NUL.
    hostile += L'\0';
    hostile += L"\u0001\u0008\u000B\u000C\u001F\uFFFE\uFFFF";
    hostile += static_cast<wchar_t>(0xD800);
    hostile += static_cast<wchar_t>(0xDFFF);
    hostile += static_cast<wchar_t>(0x110000);
    hostile += static_cast<wchar_t>(-1);
    hostile += L"\t\r\n\r ok \U0010FFFF";
    // The twelve replacement characters stand for the NUL, the seven characters of the next append
    // and the four values cast to wchar_t. Tab, carriage return and line feed must survive as they
    // are, although XML parsers normalise literal ones: carriage returns in text, all three in
    // attribute values.
    const std::wstring carried = L"]]> ]] > <!-- --> <?pi?> &amp; &#0; \"'<>"
                                 L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"
                                 L"\uFFFD\uFFFD\uFFFD\uFFFD\t\r\n\r ok \U0010FFFF";

    auto doc = NewDocument();
    ASSERT_EQ(doc->AddNode(L"_root-1.\u00B7", false), kErrNone);
    // c_str() makes this attribute end at the embedded NUL, so it carries just the first part of
    // the text.
    ASSERT_EQ(doc->SetAttribute(L"a", hostile.c_str()), kErrNone);
    doc->Current()->SetAttribute(L"v", hostile); // past the C edge, so the NUL stays
    doc->Current()->AppendText(hostile);
    ASSERT_EQ(doc->AddNode(L"cdata", true), kErrNone);
    doc->Current()->AppendText(hostile);
    doc->SetCData(true);
    doc->CloseNode();
    ASSERT_EQ(doc->AddNode(L"\u00E9\u65E5", true), kErrNone);
    // Holds the CDATA end mark twice, the second time behind an extra bracket, so the writer has
    // to break it up at both places.
    doc->Current()->AppendText(L"]]>]]]>>");
    doc->SetCData(true);
    doc->CloseNode();
    ASSERT_EQ(doc->AddNode(L"e", true), kErrNone);
    doc->Current()->AppendText(L"]]>");

    const std::wstring xml = TextOf(*doc);
    ExpectXmllintAccepts(xml);

    // Read back, every text is what XML could carry of it.
    auto back = NewDocument();
    ASSERT_EQ(back->Parse(xml.c_str()), kErrNone);
    const XmlNode& root = back->Root();
    EXPECT_STREQ(root.GetAttribute(L"v"), carried.c_str());
    EXPECT_EQ(root.Text(), carried);
    ASSERT_EQ(root.Children().size(), 3u);
    EXPECT_EQ(root.Children()[0]->Text(), carried);
    EXPECT_TRUE(root.Children()[0]->IsCData());
    EXPECT_EQ(root.Children()[1]->Text(), L"]]>]]]>>");
    EXPECT_EQ(root.Children()[2]->Text(), L"]]>");
}

TEST(XmlDocument, WrittenDocumentsPassXmllint)
{
    auto doc = NewDocument();
    doc->AddNode(L"x:xmpmeta", false);
    // xmllint reports a prefix that has no declaration, and the helper expects empty error output.
    doc->SetAttribute(L"xmlns:x", L"adobe:ns:meta/");
    doc->AddNode(L"rdf", false);
    doc->SetAttribute(L"about", L"");
    doc->AppendText(L"caf\u00E9 \U0001F600 1 < 2 && 3 > 2");
    doc->CloseNode();
    doc->AddNode(L"empty", true);
    ExpectXmllintAccepts(TextOf(*doc));
}

TEST(XmlDocument, DeepTreesAreWrittenParsedAndFreedWithoutRecursion)
{
    constexpr int kDepth = 300000;
    auto doc = NewDocument();
    for (int i = 0; i < kDepth; ++i)
        ASSERT_EQ(doc->AddNode(L"n", true), kErrNone);
    std::wstring xml;
    ASSERT_EQ(doc->Serialize(xml), kErrNone);
    // Each level adds "<n>" and "</n>", 7 characters, which makes 2100000 in all.
    EXPECT_EQ(xml.size(), static_cast<size_t>(kDepth) * 7);
    // Frees the whole chain at once. A destructor that called itself for each level could run out
    // of stack at this depth.
    doc.reset();

    auto back = NewDocument();
    ASSERT_EQ(back->Parse(xml.c_str()), kErrNone);
    const XmlNode* node = &back->Root();
    int depth = 1;
    while (!node->Children().empty()) {
        node = node->Children()[0].get();
        ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    back->Root().Clear();
    EXPECT_TRUE(back->Root().Children().empty());
}
