/*
 * Checks the XML reference document that is built from the registered pipe commands and, where
 * present, from documentation files in a folder. The fixture registers one visible and one hidden
 * command whose declaration covers several parameter types, and the tests search the resulting
 * text for exact fragments. The generated document is also written to disk and given to xmllint,
 * so that escaping and nesting are judged by a real parser. The last test leaves the document
 * aside and exercises the node order directly.
 */
#include "pixmill/media/commands/CommandDocument.h"

#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The angle brackets in the second name make the escaping visible in the output. The entry with
// the null name ends the list.
const ParamEnumItem kShapes[] = {{1, L"round"}, {2, L"square <sharp>"}, {0, nullptr}};
// Each row aims at one rule of the generator. The "!" makes Radius required and is dropped from
// its name; Shape has default 7, which matches neither item, while Edge has default 2 and resolves
// to the second one; Select carries the flag 0x2, which keeps it out of the document.
const ParamTableEntry kDocTestParams[] = {
    {kParamTypeInt, L"!Radius", 3, 1, 99, nullptr, nullptr, 0},
    {kParamTypeEnum, L"Shape", 7, 0, 0, kShapes, nullptr, 0},
    {kParamTypeEnum, L"Edge", 2, 0, 0, kShapes, nullptr, 0},
    {kParamTypeIntList, L"Points", 0, 0, 10, nullptr, nullptr, 0},
    {kParamTypeRasterType, L"RType", 6, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"Amount", 0.5, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Select", 0, 0, 0, nullptr, nullptr, 0x2},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

int DocTestExecute(uint16_t, PipeContext*) { return 0; }
int DocTestDeclare(uint16_t, PipeContext* context) { return DeclareParameters(context->params, kDocTestParams); }

class CommandDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitMediaModel();
        InitPipe();
        // The first argument holds the command's flags: 0 here gives a listed command, and 0x1
        // below gives one the document must leave out.
        RegisterPipeCommand(0, 1, 0, L"docTest", DocTestExecute, DocTestDeclare, true);
        RegisterPipeCommand(0x1, 1, 0, L"docHidden", DocTestExecute, DocTestDeclare, true);
    }
    void TearDown() override
    {
        // The command registry is shared by the tests of the process, so both commands are taken
        // out again with the values they were added with.
        RegisterPipeCommand(0, 1, 0, L"docTest", DocTestExecute, DocTestDeclare, false);
        RegisterPipeCommand(0x1, 1, 0, L"docHidden", DocTestExecute, DocTestDeclare, false);
    }

    void WriteDoc(const std::string& name, const std::string& text) const
    {
        std::ofstream(m_folder.Path(name), std::ios::binary) << text;
    }

    // Writes the document as UTF-16 with a byte-order mark and runs xmllint on it.
    int Lint(const std::wstring& document) const
    {
        std::string path = m_folder.Path("out.xml.utf16");
        std::ofstream out(path, std::ios::binary);
        // The bytes FF FE announce little-endian UTF-16, so the loop below writes the low byte
        // first: "<" (0x3C) becomes 3C 00. Bits above the sixteenth are dropped, so the document
        // has to stay within 16-bit characters.
        out.put(char(0xFF)).put(char(0xFE));
        for (wchar_t c : document)
            out.put(char(c & 0xFF)).put(char((c >> 8) & 0xFF));
        // Closing flushes the stream; otherwise xmllint could read a shortened file.
        out.close();
        // The result is 0 when the file parses. A missing /usr/bin/xmllint also gives a non-zero
        // result and so fails the tests that expect 0.
        return std::system(("/usr/bin/xmllint --noout '" + path + "' 2>/dev/null").c_str());
    }

    static size_t Count(const std::wstring& text, const std::wstring& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    TestSupport::TempFolder m_folder;
};

TEST_F(CommandDocumentTest, GeneratedDocumentListsEveryVisibleCommandAndPassesXmllint)
{
    for (bool pretty : {false, true}) {
        std::wstring document;
        ASSERT_EQ(BuildCommandDocumentFrom(document, pretty, L""), 0);
        EXPECT_EQ(Lint(document), 0);
        // The expected number is counted from the live registry and not written down, because
        // other commands may be registered beside the two from the fixture.
        size_t visible = 0;
        for (const PipeCommandRecord& record : PipeCommandList())
            visible += (record.flags & 0x1) ? 0 : 1;
        EXPECT_EQ(Count(document, L"<command type=\"keyvalue\">"), visible);
        EXPECT_EQ(document.find(L"docHidden"), std::wstring::npos);
        EXPECT_EQ(document.find(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), 0u);
        EXPECT_EQ(Count(document, L"<objectName>Media</objectName>"), visible);
        // The comment with the command's name is expected in the pretty form and must be absent
        // from the plain one.
        EXPECT_EQ(pretty, document.find(L"<!-- command: docTest -->") != std::wstring::npos);
    }
}

TEST_F(CommandDocumentTest, ParametersCarryTypeRangeItemsAndDefaults)
{
    std::wstring document;
    BuildCommandDocumentFrom(document, false, L"");
    size_t start = document.find(L"<commandName>docTest</commandName>");
    ASSERT_NE(start, std::wstring::npos);
    // Cutting the text at the command's closing tag keeps a match in another command from
    // satisfying the checks. Elements that sort before commandName lie outside the cut.
    std::wstring entry = document.substr(start, document.find(L"</command>", start) - start);
    for (const wchar_t* part : {
             // Children are kept in element-name order.
             L"<parameter type=\"integer\"><default>3</default><name>Radius</name><optional>false</optional>"
             L"<range><high>99</high><increment></increment><low>1</low></range></parameter>",
             L"<parameter type=\"selection\"><default>square &lt;sharp&gt;</default><elements>"
             L"<item value=\"1\">round</item><item value=\"2\">square &lt;sharp&gt;</item></elements><name>Edge</name>",
             L"<parameter type=\"selection\"><default>Gray-8</default><elements><item value=\"1\">RGB-24</item>",
             L"<item value=\"9\">RGBA-16</item></elements><name>RType</name>",
             L"<parameter type=\"double\"><default>0.500000</default><name>Amount</name><optional>true</optional>",
             L"<parameter type=\"integer list\"><name>Points</name><optional>true</optional><range>"
             L"<high>10.000000</high><increment></increment><low>0.000000</low></range></parameter>",
         })
        EXPECT_NE(entry.find(part), std::wstring::npos) << testing::PrintToString(std::wstring(part));
    // No default for an enumeration default matching no item nor for an integer list;
    // a hidden declaration gives no parameter.
    EXPECT_NE(entry.find(L"<parameter type=\"selection\"><elements><item value=\"1\">round</item>"),
              std::wstring::npos);
    EXPECT_EQ(entry.find(L"Select"), std::wstring::npos);
}

// The file's docTest entry and the generated one must merge: the file's text and its default 5 win
// over the declared 3, while Amount, which the file does not mention, is added from the
// declaration.
TEST_F(CommandDocumentTest, DocumentationFilesWinAndGainGeneratedParameters)
{
    WriteDoc("a.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commands>\n"
                      " <command type=\"keyvalue\"><commandName>docTest</commandName><objectName>Media</objectName>"
                      "<groupName>Filters</groupName><description>Blurs &lt;softly&gt; &amp; well</description>"
                      "<example>m.docTest(Radius: 5);</example>"
                      "<parameters><parameter type=\"integer\"><name>Radius</name><default>5</default></parameter>"
                      "</parameters></command>\n"
                      " <cmd><commandName>broken</commandName><objectName>Media</objectName></cmd>\n"
                      " <command><commandName>onlyDocumented</commandName><objectName>Media</objectName></command>\n"
                      "</commands>\n");
    // This is malformed on purpose; the build below still has to answer 0 with it in the folder.
    WriteDoc("skip.txt", "<not xml");
    std::wstring document;
    ASSERT_EQ(BuildCommandDocumentFrom(document, true, CuWidePath(m_folder.Path().c_str())), 0);
    EXPECT_EQ(Lint(document), 0);
    size_t start = document.find(L"<commandName>docTest</commandName>");
    ASSERT_NE(start, std::wstring::npos);
    std::wstring entry = document.substr(start, document.find(L"</command>", start) - start);
    EXPECT_NE(entry.find(L"<groupName>Filters</groupName>"), std::wstring::npos);
    EXPECT_EQ(entry.find(L"Other"), std::wstring::npos);
    EXPECT_NE(entry.find(L"<description>Blurs &lt;softly&gt; &amp; well</description>"), std::wstring::npos);
    // Elements the engine does not generate, such as the reference's example, pass through.
    EXPECT_NE(entry.find(L"<example>m.docTest(Radius: 5);</example>"), std::wstring::npos);
    EXPECT_NE(entry.find(L"<default>5</default>"), std::wstring::npos);
    EXPECT_NE(entry.find(L"<name>Amount</name>"), std::wstring::npos);
    // A count of one shows that the documented and the generated entry became one command and were
    // not listed side by side.
    EXPECT_EQ(Count(document, L"<commandName>docTest</commandName>"), 1u);
    // A documented command needs no registration to be listed, but the entry under a "cmd" element
    // is dropped.
    EXPECT_NE(document.find(L"onlyDocumented"), std::wstring::npos);
    EXPECT_EQ(document.find(L"broken"), std::wstring::npos);
}

TEST_F(CommandDocumentTest, NodeOrderRefusesMixedDepthsAndMissingKeys)
{
    // The first argument is the depth. The nodes at depths 1 and 3 cannot be ordered against each
    // other, and two command nodes without the children that identify them have nothing to be
    // compared by.
    DocNode command(1, L"command"), parameter(3, L"parameter"), other(1, L"command");
    EXPECT_THROW(CompareDocNodes(command, parameter), DocError);
    EXPECT_THROW(CompareDocNodes(command, other), DocError);
    // The names differ in case alone. A case-sensitive comparison would put "item" after "ITEM",
    // so the negative result shows that the value attributes 1 and 2 decide.
    DocNode low(5, L"item"), high(5, L"ITEM");
    low.addAttribute(L"value", L"1");
    high.addAttribute(L"value", L"2");
    EXPECT_LT(CompareDocNodes(low, high), 0);
}

} // namespace
