// A script extension built on the plug-in glue (the Tally class as tally.xdv): a script
// links it, the glue finds the engine's host object through the engine, and the class
// then reaches the suites like a device does.
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/script/DuctusSuite.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using scripttest::ScriptTestHost;

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ScriptExtensionLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitMediaModel();
        InitImageOps();
        InitScriptSuites();
        InitPipe();
    }
    void SetUp() override
    {
        std::string library = ReadBytes(std::string(VELUMI_TEST_DEVICES) + "/tally.xdv");
        ASSERT_FALSE(library.empty());
        host.WriteFile("devices", "tally.xdv", library);
    }
    ScriptTestHost host;
};

TEST_F(ScriptExtensionLink, LinkedClassUsesTheHostsSuites)
{
    host.WriteFile("read", "numbers.txt", "4\n5\n");
    auto result = host.Run(L"#link \"tally\"\n"
                           L"var m = new Media(); m.makeCanvas(xs: 9, ys: 7, fillColor: 0x00ff00, rtype: 'RGB-24');\n"
                           L"var t = new Tally(1.9); t.addWidth(m); t.addFile('numbers.txt'); t.addText(' 2');\n"
                           L"print(t.describe(true));");
    EXPECT_TRUE(result.reports.empty()) << result.reports.front();
    EXPECT_EQ(result.printed, L"Tally of 4: 21");
}

TEST_F(ScriptExtensionLink, WithoutTheLinkThereIsNoClassAndEachRunLinksAgain)
{
    auto unlinked = host.Run(L"print(typeof Tally);");
    EXPECT_EQ(unlinked.printed, L"undefined");
    for (int run = 0; run < 3; ++run) {
        auto linked = host.Run(L"#link \"tally\"\nvar t = new Tally(); t.add(run = 7); print(t.total());");
        EXPECT_TRUE(linked.reports.empty()) << linked.reports.front();
        EXPECT_EQ(linked.printed, L"7");
    }
}

TEST_F(ScriptExtensionLink, FailureInsideTheExtensionIsTheScriptErrorOfTheCall)
{
    auto result = host.Run(L"#link \"tally\"\nnew Tally().addFile('nowhere.txt');\nprint('went on');");
    ASSERT_EQ(result.reports.size(), 1u);
    EXPECT_NE(result.reports[0].find(L"Failed to access file nowhere.txt. Error is "), std::wstring::npos)
        << result.reports[0];
    EXPECT_EQ(result.printed, L"");
}

} // namespace

namespace {

// A second link of the same extension in one run keeps the one class; names that lead out
// of the folders, or name nothing, are the script error of the directive.
TEST_F(ScriptExtensionLink, LinkingTwiceKeepsOneClassAndOddNamesAreRefused)
{
    auto twice = host.Run(L"#link \"tally\"\n#link \"tally\"\nvar t = new Tally(2); t.add(3);\n"
                          L"#link \"tally\"\nprint(t.total() + ' ' + new Tally(1).total());");
    EXPECT_TRUE(twice.reports.empty()) << twice.reports.front();
    EXPECT_EQ(twice.printed, L"5 1");
    struct Case {
        const wchar_t* name;
        const wchar_t* report;
    };
    const Case cases[] = {
        {L"../devices/tally", L"Illegal path"},
        {L"", L"Could not find link library \"\""},
        {L"/etc/passwd", L"Could not find link library \"/etc/passwd\""},
        {L"tally.xdv/..", L"Could not find link library"},
    };
    for (const Case& c : cases) {
        auto result = host.Run(L"#link \"" + std::wstring(c.name) + L"\"\nprint(typeof Tally);");
        ASSERT_FALSE(result.reports.empty()) << c.name;
        EXPECT_NE(result.reports.back().find(c.report), std::wstring::npos) << c.name << "\n" << result.reports.back();
        EXPECT_EQ(result.printed, L"") << c.name;
    }
}

} // namespace
