// Error reports of failed scripts: the header that says where, the body cut from the
// engine's message, and where the report goes.
#include "pixmill/script/ScriptErrorPrinter.h"

#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

namespace {

using scripttest::ScriptTestHost;

// Fails on purpose with a text made from its argument, so that the tests can see which function,
// line and message a library error is reported with.
jseVariable FailWith(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The script's text goes in as an argument of the format and never as the format itself.
        // failWith('gear') gives "Widget gear failed with 7".
        ReportScriptError(cx, L"Widget %ls failed with %d", jseGetStringDatum(cx, argv[0], nullptr, nullptr), 7);
        return nullptr;
    });
}

const jseFunctionDescription kFailures[] = {
    ScriptFunctionRow(L"failWith", FailWith, 1, 1),
    kScriptTableEnd,
};

int AddFailures(jseContext link, ScriptContext* context) { return AddScriptTable(link, nullptr, kFailures, context); }

const ScriptLibraryDescriptor kFailureLibrary{24, 1, 0, L"TestFailures", AddFailures};

class ScriptErrorReports : public ::testing::Test {
protected:
    // Runs before each test with the same descriptor. The answer is not checked, because a name
    // already registered at this version is refused with kErrObjectTaken while the registered one
    // stays in use.
    void SetUp() override { AddScriptLibrary(&kFailureLibrary); }
    ScriptTestHost host;
};

} // namespace

TEST(ScriptErrorReport, HeaderNamesWhereAndBodyDropsEnginePrefixes)
{
    struct Case {
        // A null or empty source, or one that begins with "no filename", gives no header at all;
        // the report is then the body alone.
        const wchar_t* source;
        unsigned line;
        // Null or empty leaves out the "in ..." part, and a name beginning with ":Global
        // Initialization:" reads as global code. For exactly loadScript and callUserFunction the
        // header is dropped, while loadScriptX is a function like any other.
        const wchar_t* function;
        // "Error: " or "Error " is cut from the start of the message only, so the second line of
        // "Error: one\nError: two\n" keeps its prefix, and "ErrorCode 5" stays whole. Lines that
        // begin with "Error near" are dropped, carriage returns are removed, and null counts as an
        // empty message.
        const wchar_t* message;
        const wchar_t* report;
    };
    // clang-format off
    const Case cases[] = {
        {L"scripts:/a.dct", 12, L"f", L"Error: bad value\n",
         L"An exception was thrown in f() near line 12 of script \"scripts:/a.dct\":\nbad value\n"},
        {L"scripts:/a.dct", 3, L"f", L"Error: first\nError near line 3\n",
         L"An exception was thrown in f() near line 3 of script \"scripts:/a.dct\":\nfirst\n"},
        {L"scripts:/a.dct", 4, L"", L"plain",
         L"An exception was thrown near line 4 of script \"scripts:/a.dct\":\nplain"},
        {L"scripts:/a.dct", 4, nullptr, L"plain",
         L"An exception was thrown near line 4 of script \"scripts:/a.dct\":\nplain"},
        {L"b.dct", 9, L":Global Initialization:", L"Error stop",
         L"An exception was thrown in global code near line 9 of script \"b.dct\":\nstop"},
        {L"b.dct", 9, L":Global Initialization: (eval)", L"x",
         L"An exception was thrown in global code near line 9 of script \"b.dct\":\nx"},
        {L"b.dct", 9, L"loadScript", L"Error: inner", L"inner"},
        {L"b.dct", 9, L"callUserFunction", L"Error: inner", L"inner"},
        {L"b.dct", 9, L"loadScriptX", L"x",
         L"An exception was thrown in loadScriptX() near line 9 of script \"b.dct\":\nx"},
        {nullptr, 9, L"f", L"Error: no place", L"no place"},
        {L"", 9, L"f", L"no place", L"no place"},
        {L"no filename", 1, L"f", L"x", L"x"},
        {L"no filename (2)", 1, L"f", L"x", L"x"},
        {L"c.dct", 1, L"f", L"Error: one\nError: two\n",
         L"An exception was thrown in f() near line 1 of script \"c.dct\":\none\nError: two\n"},
        {L"c.dct", 1, L"f", L"ErrorCode 5", L"An exception was thrown in f() near line 1 of script \"c.dct\":\nErrorCode 5"},
        {L"c.dct", 1, L"f", L"a\r\nb\r\n", L"An exception was thrown in f() near line 1 of script \"c.dct\":\na\nb\n"},
        {L"c.dct", 1, L"f", L"Error near here\nrest", L"An exception was thrown in f() near line 1 of script \"c.dct\":\nrest"},
        {L"c.dct", 1, L"f", nullptr, L"An exception was thrown in f() near line 1 of script \"c.dct\":\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(FormatScriptErrorReport(c.source, c.line, c.function, c.message), c.report)
            << (c.message ? c.message : L"(null)");
    }
}

TEST_F(ScriptErrorReports, ErrorInAFunctionOfAnIncludedFileNamesFunctionLineAndFile)
{
    host.WriteFile("scripts", "lib.dct",
                   "// helpers\nfunction check(x) {\n  if (x > 1)\n    throw new Error('too big: ' + x);\n}\n");
    // check(1) passes and check(5) throws, so the value 5 in the report shows which of the calls
    // failed.
    host.WriteFile("scripts", "main.dct", "#include \"lib.dct\"\ncheck(1);\ncheck(5);\n");
    auto run = host.RunFile(L"main.dct");
    ASSERT_TRUE(run.bound) << run.bindError;
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0], L"An exception was thrown in check() near line 4 of script \"scripts:/lib.dct\":\n"
                              L"too big: 5");
    EXPECT_EQ(run.lastErrorText, run.reports[0]);
}

TEST_F(ScriptErrorReports, LibraryErrorNamesTheLibraryFunction)
{
    host.WriteFile("scripts", "main.dct", "var a = 1;\n\nfailWith('gear');\nprint('not reached');\n");
    auto run = host.RunFile(L"main.dct");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0], L"An exception was thrown in failWith() near line 3 of script \"scripts:/main.dct\":\n"
                              L"Widget gear failed with 7");
    EXPECT_EQ(run.printed, L"");
}

TEST_F(ScriptErrorReports, FormatCharactersInAReportedTextStayText)
{
    // If the finished text were used as a format once more, %s and %n would be taken as
    // conversions and read arguments that are not there. They have to come out as written.
    host.WriteFile("scripts", "main.dct", "failWith('%s%n%ls');\n");
    auto run = host.RunFile(L"main.dct");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(run.reports[0].find(L"Widget %s%n%ls failed with 7"), std::wstring::npos) << run.reports[0];
}

TEST_F(ScriptErrorReports, TimeoutReportNamesTheLimit)
{
    // The loop never ends by itself, so the time limit is the only way out of this run. The report
    // names the limit that was set, not the time that was measured.
    host.SetProperty(L"global.MaximumExecutionTime", L"2");
    host.WriteFile("scripts", "loop.dct", "for(;;){}\n");
    auto started = std::chrono::steady_clock::now();
    auto run = host.RunFile(L"loop.dct");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0], L"An exception was thrown in global code near line 1 of script \"scripts:/loop.dct\":\n"
                              L"Ductus timeout after 2 seconds");
    EXPECT_LT(seconds, 20.0); // a generous bound: the run ends, not how fast
}

TEST_F(ScriptErrorReports, RunWithoutPrintHandlersLogsTheReportAndKeepsIt)
{
    host.WriteFile("scripts", "main.dct", "throw new Error('lonely');\n");
    // Removes the handler through which the host collects reports. That is why run.reports stays
    // empty here although the script fails.
    auto run = host.RunFile(L"main.dct", [](ScriptContext& context) { context.printHandlers.clear(); });
    EXPECT_TRUE(run.reports.empty());
    std::wstring expected =
        L"An exception was thrown in global code near line 1 of script \"scripts:/main.dct\":\nlonely";
    // The context keeps the report whether or not a handler took it, so a runner can still read it
    // after the run.
    EXPECT_EQ(run.lastErrorText, expected);
    EXPECT_NE(host.LogText().find(expected), std::wstring::npos) << host.LogText();
}

TEST_F(ScriptErrorReports, EveryHandlerGetsTheReportInOrder)
{
    static std::vector<std::wstring> seen;
    seen.clear();
    // The tag is the second member of a handler's entry and is handed back with each report, which
    // lets one function record for both A and B.
    auto record = [](const wchar_t* report, void* tag) {
        seen.push_back(std::wstring(static_cast<const wchar_t*>(tag)) + L":" + report);
    };
    host.WriteFile("scripts", "main.dct", "error('first');\n");
    auto run = host.RunFile(L"main.dct", [&](ScriptContext& context) {
        context.printHandlers.clear();
        context.printHandlers.push_back({record, const_cast<wchar_t*>(L"A")});
        // An entry without a function is passed over and does not stop the ones behind it: three
        // entries give two reports.
        context.printHandlers.push_back({nullptr, nullptr});
        context.printHandlers.push_back({record, const_cast<wchar_t*>(L"B")});
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].substr(0, 2), L"A:");
    EXPECT_EQ(seen[1].substr(0, 2), L"B:");
    // After the two characters of the tag, the handler has received the same text that the context
    // keeps as its last error.
    EXPECT_EQ(seen[0].substr(2), run.lastErrorText);
}
