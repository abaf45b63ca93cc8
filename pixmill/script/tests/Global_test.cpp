// The global functions of every script: a table of edge cases run as scripts, then the
// functions with effects outside the run (logs, the request server's cache).
#include "pixmill/script/objects/Global.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/script/ScriptRequestServices.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using scripttest::ScriptTestHost;
using scripttest::Wide;

// Prints what the expression gives: "undefined" for no value, else its JSON text.
const char kShow[] = "function show(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }\n";

// What one run leaves behind: the text given by print(), and the error reports with their header
// lines still on, which Body() takes off.
struct Outcome {
    std::wstring printed;
    std::vector<std::wstring> reports;
};

// Runs one expression as a script of its own. show() keeps apart values that would print alike:
// the text 'undefined' comes out in quotes, a missing value without them. An expression that stops
// the run leaves printed empty, because print() is then not reached.
Outcome Evaluate(ScriptTestHost& host, const std::string& expression)
{
    // The file name matters too: the getScriptFileName() case expects "main.dct". Writing it again
    // replaces the script of the case before.
    host.WriteFile("scripts", "main.dct", std::string(kShow) + "print(show(" + expression + "));\n");
    auto run = host.RunFile(L"main.dct");
    return {run.printed, run.reports};
}

// A file that is not there reads as an empty string, since a stream that failed to open gives no
// characters. A missing log therefore shows up in the comparison that follows, not here.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body of a report, after its header line.
std::wstring Body(const std::wstring& report) { return report.substr(report.find(L":\n") + 2); }

class GlobalFunctions : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.SetProperty(L"global.Name", L"value");
        // Present but empty, which is not the same as missing: getPropertyValue('global.Empty',
        // 'x') must give "" and not the fallback.
        host.SetProperty(L"global.Empty", L"");
        host.SetProperty(L"local.a", L"1");
        host.SetProperty(L"local.b", L"2");
        // Makes local.sub a table beside the values a and b, so the 'tables' and 'VALUES' filters
        // have something to tell apart. local.sub.c is itself a value, so asking for its keys
        // gives undefined.
        host.SetProperty(L"local.sub.c", L"3");
    }
    ScriptTestHost host;
};

} // namespace

// The rgb() rows pack red, green and blue as bytes from high to low: rgb(255, 128, 1) is 255 *
// 65536 + 128 * 256 + 1 = 16744449. A component keeps its low eight bits, so 256 becomes 0 and -1
// becomes 255, and 2.9 is cut to 2. A fourth argument is ignored, but too few stop the run.
TEST_F(GlobalFunctions, EdgeCasesGiveTheirValuesOrErrors)
{
    // In the getPropertyValue() rows the fallback is used when the name holds no value, and a
    // table such as local counts as holding none. A fallback that is not a string is ignored.
    // Wrong argument types differ by function: the trim and cache functions answer undefined,
    // getPropertyValue() and getPropertyTableKeys() stop the run.
    struct Case {
        const char* expression;
        const wchar_t* printed; // what print(show(...)) gives; empty when the run stops
        const wchar_t* error;   // the body of the one report, or null for none
    };
    // clang-format off
    const Case cases[] = {
        {"rgb(255, 128, 1)", L"16744449", nullptr},
        {"rgb(256, 0, 0)", L"0", nullptr},
        {"rgb(-1, 0, 0)", L"16711680", nullptr},
        {"rgb(1, 2, 3, 4)", L"66051", nullptr},
        {"rgb('1', 2.9, 3)", L"66051", nullptr},
        {"rgb(1, 2)", L"", L"rgb() needs at least 3 argument(s), got 2."},
        {"version()", L"\"1\"", nullptr},
        {"versionPipe()", L"\"251.0\"", nullptr},
        {"getScriptFileName()", L"\"main.dct\"", nullptr},
        {"stringTrimStart('  a  ')", L"\"a  \"", nullptr},
        {"stringTrimEnd('  a  ')", L"\"  a\"", nullptr},
        {"stringTrimBoth('  a  ')", L"\"a\"", nullptr},
        {"stringTrimBoth('   ')", L"\"\"", nullptr},
        {"stringTrimEnd('   ')", L"\"\"", nullptr},
        {"stringTrimStart('   ')", L"\"\"", nullptr},
        {"stringTrimEnd('\\t\\n a \\r\\n\\v\\f')", L"\"\\t\\n a\"", nullptr},
        {"stringTrimStart('\\t\\n a \\r')", L"\"a \\r\"", nullptr},
        {"stringTrimBoth('')", L"\"\"", nullptr},
        {"stringTrimBoth('a b')", L"\"a b\"", nullptr},
        {"stringTrimEnd(5)", L"undefined", nullptr},
        {"stringTrimStart(null)", L"undefined", nullptr},
        {"getPropertyValue('global.Name')", L"\"value\"", nullptr},
        {"getPropertyValue('global.Name', 'x')", L"\"value\"", nullptr},
        {"getPropertyValue('global.Missing', 'x')", L"\"x\"", nullptr},
        {"getPropertyValue('global.Missing')", L"undefined", nullptr},
        {"getPropertyValue('global.Missing', 5)", L"undefined", nullptr},
        {"getPropertyValue('global.Empty', 'x')", L"\"\"", nullptr},
        {"getPropertyValue('local', 'table')", L"\"table\"", nullptr},
        {"getPropertyValue(5)", L"", L"getPropertyValue() requires a string"},
        {"getPropertyTableKeys('local')", L"[\"a\",\"b\",\"sub\"]", nullptr},
        {"getPropertyTableKeys('local', 'tables')", L"[\"sub\"]", nullptr},
        {"getPropertyTableKeys('local', 'VALUES')", L"[\"a\",\"b\"]", nullptr},
        {"getPropertyTableKeys('local', 'other')", L"[\"a\",\"b\",\"sub\"]", nullptr},
        {"getPropertyTableKeys('local', 1)", L"[\"a\",\"b\",\"sub\"]", nullptr},
        {"getPropertyTableKeys('local.sub.c')", L"undefined", nullptr},
        {"getPropertyTableKeys('nothing')", L"undefined", nullptr},
        {"getPropertyTableKeys(null)", L"", L"getPropertyTableKeys() requires a string"},
        {"getObjectProperties({b: 1, a: 2, 7: 3})", L"[\"7\",\"b\",\"a\"]", nullptr},
        {"getObjectProperties({})", L"[]", nullptr},
        {"getObjectProperties('text')", L"", L"getObjectProperties() requires a parameter of type object"},
        {"_VL_InitContext()", L"undefined", nullptr},
        {"(_VL_InitContext(), typeof req + typeof resp)", L"\"undefinedundefined\"", nullptr},
        {"_VL_TerminateContext()", L"undefined", nullptr},
        {"getCachedMediaPath(5)", L"undefined", nullptr},
        {"getCachedTagPath(5)", L"undefined", nullptr},
        {"clearCached(5)", L"undefined", nullptr},
        {"getCachedMediaPath('/rhost/a.jpg')", L"", L"Cannot connect to service (service not available?)"},
        {"getCachedTagPath('/rhost/a.jpg')", L"", L"Cannot connect to service (service not available?)"},
        {"clearCached('/rhost/a.jpg')", L"", L"Cannot connect to service (service not available?)"},
        {"error('stop here')", L"", L"stop here"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Outcome out = Evaluate(host, c.expression);
        EXPECT_EQ(out.printed, c.printed) << c.expression;
        if (c.error) {
            // This one leaves the test when it fails, because reports[0] would be out of range
            // without a report.
            ASSERT_EQ(out.reports.size(), 1u) << c.expression;
            EXPECT_EQ(Body(out.reports[0]), c.error) << c.expression;
        } else {
            EXPECT_TRUE(out.reports.empty()) << c.expression << ": " << (out.reports.empty() ? L"" : out.reports[0]);
        }
    }
}

TEST_F(GlobalFunctions, ErrorReportsEveryArgumentInOrderAndPrintJoinsThem)
{
    // The prints stand before error() because error() ends the run: in the table above,
    // print(show(error('stop here'))) prints nothing.
    host.WriteFile("scripts", "main.dct", "print('a', 1, 'b');\nprint();\nerror('first', 'second %d');\n");
    auto run = host.RunFile(L"main.dct");
    // print() puts nothing between its arguments and no line end after them, and the call without
    // arguments adds nothing.
    EXPECT_EQ(run.printed, L"a1b");
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(Body(run.reports[0]), L"first");
    EXPECT_EQ(Body(run.reports[1]), L"second %d");
}

TEST_F(GlobalFunctions, MainInterfaceIsTheHostObjectsAddressInSixteenHexDigits)
{
    host.WriteFile("scripts", "main.dct", "var a = oxsdkMainInterface();\nprint(a + ' ' + oxsdkMainInterface());\n");
    auto run = host.RunFile(L"main.dct");
    // The match points into run.printed, so run has to outlive it.
    std::wsmatch match;
    static const std::wregex form(L"([0-9A-F]{16}) ([0-9A-F]{16})");
    ASSERT_TRUE(std::regex_match(run.printed, match, form)) << run.printed;
    EXPECT_EQ(match[1].str(), match[2].str());
    // Reads the digits back as a number. The comparison relies on InitSuites() giving the same
    // object here as it did for the script.
    EXPECT_EQ(std::stoull(match[1].str(), nullptr, 16), reinterpret_cast<uintptr_t>(InitSuites()));
}

TEST_F(GlobalFunctions, LogFunctionsWithANameAppendALineToThatScriptLog)
{
    // Covers the forms a name can take: a bare one lands in the glogs folder, one with a known
    // mount in the folder of that mount, and one with an unknown mount gives no script error but a
    // line in the host's log.
    host.WriteFile("scripts", "main.dct",
                   "logInfo('disk', 'started');\n"
                   "logError('disk', 'broke');\n"
                   "logWarning('glogs:/sub/other.log', 'w');\n"
                   "logDebug('output:/debug.log', 'd');\n"
                   "logInfo('nosuchmount:/x.log', 'lost');\n");
    auto run = host.RunFile(L"main.dct");
    EXPECT_TRUE(run.reports.empty());
    static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([A-Z!]) (\w+)\r?\n)");
    std::string disk = ReadText(host.Folder("glogs") + "/disk");
    std::vector<std::string> lines;
    // Collects the lines in file order, so the comparison also shows that logError() added to the
    // file and did not replace it.
    for (std::sregex_iterator it(disk.begin(), disk.end(), line), end; it != end; ++it)
        lines.push_back((*it)[1].str() + " " + (*it)[2].str());
    EXPECT_EQ(lines, (std::vector<std::string>{"I started", "E broke"})) << disk;
    EXPECT_NE(ReadText(host.Folder("glogs") + "/sub/other.log").find(" W w"), std::string::npos);
    EXPECT_NE(ReadText(host.Folder("output") + "/debug.log").find(" D d"), std::string::npos);
    EXPECT_NE(host.LogText().find(L"No file system for native path nosuchmount:/x.log"), std::wstring::npos)
        << host.LogText();
}

TEST_F(GlobalFunctions, LogFunctionsWithOneArgumentWriteTheTextUnformatted)
{
    // The text holds conversion marks with no values behind them. Used as a format it would read
    // arguments that were not passed, so it must show up in the log letter for letter.
    host.WriteFile("scripts", "main.dct", "logWarning('100%s done %d%n');\nlogDebug('quiet detail');\n");
    auto run = host.RunFile(L"main.dct");
    EXPECT_TRUE(run.reports.empty());
    EXPECT_NE(host.LogText().find(L"100%s done %d%n"), std::wstring::npos) << host.LogText();
    EXPECT_NE(host.LogText().find(L"quiet detail"), std::wstring::npos);
}

TEST(GlobalLogLines, SeverityLetterFollowsTheLevel)
{
    struct Case {
        int32_t level;
        wchar_t letter;
    };
    // The highest bit set picks the letter: 100 is 64 + 32 + 4 and gives D, 63 has the bits below
    // 64 and gives I, 7 is 4 + 2 + 1 and gives E. Level 0 has no bit and gives a blank.
    const Case cases[] = {{64, L'D'}, {100, L'D'}, {32, L'I'}, {63, L'I'}, {16, L'W'}, {8, L'S'},
                          {4, L'E'},  {7, L'E'},   {2, L'!'},  {3, L'!'},  {1, L'A'},  {0, L' '}};
    static const std::wregex form(L"\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.) ");
    for (const Case& c : cases) {
        std::wstring prefix = ScriptLogLinePrefix(c.level);
        std::wsmatch match;
        ASSERT_TRUE(std::regex_match(prefix, match, form)) << prefix;
        EXPECT_EQ(match[1].str(), std::wstring(1, c.letter)) << c.level;
    }
}

// ---- With the request server's services handed over -----------------------------------

namespace {

// Copies the path to the host heap, since the string built here is gone once the function returns.
wchar_t* TagPath(const wchar_t* url) { return HostHeapWcsDup((std::wstring(L"write:") + url + L".tag").c_str()); }
// Answers null for /none, which the script sees as an empty string from getCachedMediaPath() and
// as 0 from clearCached().
wchar_t* MediaPath(const wchar_t* url)
{
    return std::wstring(url) == L"/none" ? nullptr : HostHeapWcsDup((std::wstring(L"write:") + url).c_str());
}
const ScriptRequestServices kServices{TagPath, MediaPath, nullptr};

} // namespace

TEST_F(GlobalFunctions, CacheFunctionsUseTheRequestServerOnceItIsThere)
{
    SetScriptRequestServices(&kServices);
    host.WriteFile("media", "a.jpg", "x");
    host.WriteFile("media", "a.jpg.tag", "1\n");
    struct Case {
        const char* expression;
        const wchar_t* printed;
    };
    // The order of the rows counts: the first clearCached('/a.jpg') deletes and gives 1, the
    // second finds nothing left and gives 0.
    const Case cases[] = {
        {"getCachedTagPath('/a.jpg')", L"\"write:/a.jpg.tag\""},
        {"getCachedMediaPath('/a.jpg')", L"\"write:/a.jpg\""},
        {"getCachedMediaPath('/none')", L"\"\""},
        {"clearCached('/a.jpg')", L"1"},
        {"clearCached('/a.jpg')", L"0"},
        {"clearCached('/none')", L"0"},
    };
    for (const Case& c : cases) {
        Outcome out = Evaluate(host, c.expression);
        EXPECT_EQ(out.printed, c.printed) << c.expression;
        EXPECT_TRUE(out.reports.empty()) << c.expression;
    }
    EXPECT_FALSE(std::filesystem::exists(host.Folder("media") + "/a.jpg"));
    EXPECT_FALSE(std::filesystem::exists(host.Folder("media") + "/a.jpg.tag"));
    // Takes the services away again, because the edge case table expects the cache functions to
    // fail without them. The checks above do not leave the test when they fail, so this line is
    // still reached.
    SetScriptRequestServices(nullptr);
}

TEST(GlobalTrim, TrailingSpaceIsEveryWideSpaceCharacter)
{
    EXPECT_EQ(TrimTrailingSpace(L"a \t\n\v\f\r"), L"a");
    EXPECT_EQ(TrimTrailingSpace(L" a b "), L" a b");
    EXPECT_EQ(TrimTrailingSpace(L""), L"");
    // The end is trimmed by the same classification as the start.
    for (wchar_t c : {L' ', L'\t', L'\u00a0', L'\u2003', L'\u3000', L'x'}) {
        // Both sides must agree on the character, whichever way they decide. The test therefore
        // does not settle whether a no-break space counts as space. The letter x is the
        // counter-check that neither side trims.
        bool startTrimmed = CuTrim((std::wstring(1, c) + L"x").c_str(), false) == L"x";
        bool endTrimmed = TrimTrailingSpace(L"x" + std::wstring(1, c)) == L"x";
        EXPECT_EQ(startTrimmed, endTrimmed) << static_cast<int>(c);
    }
}
