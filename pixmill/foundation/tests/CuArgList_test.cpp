/*
 * Checks the command-line parser and the runner's option table built on it. A list is built from
 * format strings, target pointers and doc texts; parsing then writes converted arguments straight
 * into those targets, so they must stay alive while the list is in use. Parse() wraps a run in
 * stream captures and returns the result code with both outputs, and the table-driven tests
 * compare these with the targets' final values. Refused declarations yield a null list and a
 * reason on standard error.
 */
#include "pixmill/foundation/CuArgList.h"
#include "pixmill/foundation/RunnerOptions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ListDeleter {
    void operator()(CuArgDescriptor* list) const { CuArgListFree(list); }
};
using List = std::unique_ptr<CuArgDescriptor, ListDeleter>;

// An argv of wide texts; argv[0] is the program.
class Argv {
public:
    Argv(std::initializer_list<const wchar_t*> args)
    {
        m_texts.emplace_back(L"prog");
        for (const wchar_t* arg : args)
            m_texts.emplace_back(arg);
        // The pointers are taken in a second pass, once m_texts has its final size: growing the
        // vector moves the strings, and a short text kept inside its string object would move with
        // it, leaving the earlier pointers dangling.
        for (std::wstring& text : m_texts)
            m_pointers.push_back(text.data());
    }
    int32_t Count() const { return static_cast<int32_t>(m_pointers.size()); }
    wchar_t** Data() { return m_pointers.data(); }

private:
    std::vector<std::wstring> m_texts;
    std::vector<wchar_t*> m_pointers;
};

struct Outcome {
    int32_t result;
    std::string err;
    std::string out;
};

// Runs one parse with both streams captured. The argv is gone on return, so whatever a target or
// subroutine wants to keep must have been copied by then.
Outcome Parse(CuArgDescriptor* list, std::initializer_list<const wchar_t*> args)
{
    Argv argv(args);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int32_t result = CuArgListParse(argv.Count(), argv.Data(), list);
    std::string out = testing::internal::GetCapturedStdout();
    return {result, testing::internal::GetCapturedStderr(), out};
}

// The arguments as one line, to name a failing case.
std::string Joined(std::initializer_list<const wchar_t*> args)
{
    std::string line;
    for (const wchar_t* arg : args)
        line += std::string(arg, arg + std::wcslen(arg)) + " ";
    return line;
}

// ---- the runner's option table --------------------------------------------------------

const char kRunnerUsage[] =
    "usage: renderhost -scriv [options] [<Script>] [<Log>]\n"
    "  [<Script>]              Filename of Ductus to execute\n"
    "  [<Log>]                 Filename of logging file, if desired\n"
    "  -scriv                  Always the first arg\n"
    "  -pipeerrsok             Pipe errors don't stop script execution\n"
    "  -list                   List Pipe calls\n"
    "  -listwith               List Pipe calls with line #'s\n"
    "  -nopipe                 Turn off calling Pipe functions\n"
    "  -version                Show Scriv and component version information\n"
    "  -leaks                  Show memory allocated by script execution\n"
    "  -twice                  Run supplied script twice when checking for leaks\n"
    "  -pre <prescript>        Run this script prior to memory leak test\n"
    "  -wd <Working Dir>       Directory from which all relative file references will be based\n"
    "  -modules <Additional Modules Path>\n"
    "                        Path of additional modules directories to scan\n"
    "  -propdir <Prop Dir>     Directory from which to load properties files\n"
    "  -fconfig <Config Str>   Supply a file format string (default is all enabled)\n"
    "    a string that starts with - goes between -{ and -}: -fconfig -{ -Alias_ -}\n"
    "  -info v|p|f|x           Return info about v)irtual filesystems, p)roperties,\n"
    "    f)onts or x) the pipe-command document\n";

TEST(RunnerOptionsTest, UsageTextIsPrintedExactlyOnStandardError)
{
    RunnerOptions options;
    List list(BuildRunnerOptionList(options, RunnerProgramName(L"/opt/velumi/bin/renderhost.exe").c_str()));
    ASSERT_TRUE(list);
    testing::internal::CaptureStderr();
    CuArgListPrintUsage(list.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kRunnerUsage);
}

TEST(RunnerOptionsTest, ProgramNameDropsFolderAndExtension)
{
    EXPECT_EQ(RunnerProgramName(L"/opt/velumi/bin/renderhost"), L"renderhost");
    EXPECT_EQ(RunnerProgramName(L"C:\\Velumi\\Renderhost.exe"), L"Renderhost");
    EXPECT_EQ(RunnerProgramName(L"scriv"), L"scriv");
}

struct RunnerCase {
    std::initializer_list<const wchar_t*> args;
    int32_t result;
    std::string (*seen)(const RunnerOptions&);
    std::string expected;
    const char* err;
};

std::string Flags(const RunnerOptions& o)
{
    std::string s;
    // The order fixes the meaning of each digit: -scriv -list -listwith -nopipe reads 10111000,
    // with digits 1, 3, 4 and 5 set.
    for (int32_t flag : {o.scriv, o.pipeErrorsOk, o.list, o.listWith, o.noPipe, o.version, o.leaks, o.twice})
        s += flag ? '1' : '0';
    return s;
}

std::string Narrow(const std::optional<std::wstring>& text)
{
    // An unset option gets a marker of its own, which keeps it apart from one set to an empty
    // text.
    return text ? std::string(text->begin(), text->end()) : std::string("<none>");
}

std::string Texts(const RunnerOptions& o)
{
    return Narrow(o.script) + "|" + Narrow(o.log) + "|" + Narrow(o.preScript) + "|" + Narrow(o.workingDir) + "|" +
           Narrow(o.modules) + "|" + Narrow(o.propDir) + "|" + Narrow(o.fileFormatConfig) + "|" + Narrow(o.info);
}

// clang-format off
const RunnerCase kRunnerCases[] = {
    {{L"-scriv", L"job.dct"}, kCuArgOk, Flags, "10000000", ""},
    {{L"-scriv", L"job.dct", L"run.log"}, kCuArgOk, Texts,
     "job.dct|run.log|<none>|<none>|<none>|<none>|<none>|<none>", ""},
    {{L"-scriv", L"-list", L"-listwith", L"-nopipe"}, kCuArgOk, Flags, "10111000", ""},
    {{L"-LIST"}, kCuArgOk, Flags, "00100000", ""},
    {{L"-pi", L"-v", L"-le", L"-tw"}, kCuArgOk, Flags, "01000111", ""},
    {{L"-li"}, kCuArgBadArgument, Flags, "00000000", "ambiguous arg: -li\n"},
    {{L"-p", L"x"}, kCuArgBadArgument, Flags, "00000000", "ambiguous arg: -p\n"},
    {{L"-pr", L"x"}, kCuArgBadArgument, Flags, "00000000", "ambiguous arg: -pr\n"},
    {{L"-"}, kCuArgBadArgument, Flags, "00000000", "ambiguous arg: -\n"},
    {{L"-nosuch"}, kCuArgBadArgument, Flags, "00000000", "unrecognized arg: -nosuch\n"},
    {{L"-pre", L"first.dct", L"-wd", L"/work", L"-mod", L"/extra", L"-prop", L"default", L"-fc", L"enableall",
      L"-info", L"vp"}, kCuArgOk, Texts,
     "<none>|<none>|first.dct|/work|/extra|default|enableall|vp", ""},
    {{L"-wd", L"-{", L"-odd-dir", L"-}", L"job.dct"}, kCuArgOk, Texts,
     "job.dct|<none>|<none>|-odd-dir|<none>|<none>|<none>|<none>", ""},
    {{L"-wd", L"-{", L"a", L"-{", L"b", L"-}", L"-}"}, kCuArgOk, Texts,
     "<none>|<none>|<none>|a|<none>|<none>|<none>|<none>", "warning: 3 unused args to -wd: -{ b -} \n"},
    {{L"-wd", L"-{", L"open", L"-version"}, kCuArgOk, Texts,
     "<none>|<none>|<none>|open|<none>|<none>|<none>|<none>", "warning: 1 unused arg to -wd: -version \n"},
    {{L"-}", L"-scriv"}, kCuArgBadArgument, Flags, "00000000", "unrecognized arg: -}\n"},
    {{L"-wd"}, kCuArgBadCount, Texts, "<none>|<none>|<none>|<none>|<none>|<none>|<none>|<none>",
     "you can't give -wd %S just 0 params\n"},
    {{L"-wd", L"-{"}, kCuArgBadCount, Texts, "<none>|<none>|<none>|<none>|<none>|<none>|<none>|<none>",
     "you can't give -wd %S just 0 params\n"},
    {{L"--", L"-(x)"}, kCuArgOk, Texts, "--|-(x)|<none>|<none>|<none>|<none>|<none>|<none>", ""},
    {{L"-wd", L"-}", L"there"}, kCuArgOk, Texts,
     "<none>|<none>|<none>|there|<none>|<none>|<none>|<none>", "ignoring spurious -}\n"},
    {{L"a.dct", L"b.log", L"c"}, kCuArgBadArgument, Texts,
     "a.dct|b.log|<none>|<none>|<none>|<none>|<none>|<none>", "extra arg: c\n"},
    {{L"-scriv", L"-scriv"}, kCuArgOk, Flags, "10000000", "warning: more than one -scriv flag in arglist\n"},
};
// clang-format on

TEST(RunnerOptionsTest, ParsesTheRunnersArgumentsByPrefixAndGroup)
{
    // A prefix must fit one flag: -pi finds -pipeerrsok, while -pr fits both -pre and -propdir and
    // is refused. A full name wins over a longer one, so -list is accepted while -li is ambiguous
    // with -listwith.
    for (const RunnerCase& c : kRunnerCases) {
        RunnerOptions options;
        List list(BuildRunnerOptionList(options, L"renderhost"));
        ASSERT_TRUE(list);
        // Grouped arguments belong to the flag before them even when they start with a dash. For
        // -wd -{ a -{ b -} -} the outer pair is stripped, a is stored and the inner three, -{ b
        // -}, are reported as unused. An unclosed group runs to the end, so -version after -wd -{
        // open is unused too.
        const Outcome outcome = Parse(list.get(), c.args);
        const std::string args = Joined(c.args);
        EXPECT_EQ(outcome.result, c.result) << args;
        // Checked after failures as well: a.dct and b.log stay stored although the third argument,
        // c, is refused.
        EXPECT_EQ(c.seen(options), c.expected) << args;
        EXPECT_EQ(outcome.err, c.err) << args;
    }
}

TEST(RunnerOptionsTest, ReparsingClearsFlagsOfTheEarlierParse)
{
    RunnerOptions options;
    List list(BuildRunnerOptionList(options, L"renderhost"));
    ASSERT_EQ(Parse(list.get(), {L"-version"}).result, kCuArgOk);
    // The second parse must reset version to 0 as well as set list, otherwise the digits would
    // read 00100100.
    ASSERT_EQ(Parse(list.get(), {L"-list"}).result, kCuArgOk);
    EXPECT_EQ(Flags(options), "00100000");
}

// ---- conversions and counts ------------------------------------------------------------

struct Numbers {
    // -1 marks a target no conversion has written, as with -size 5, which leaves height and depth
    // alone.
    int32_t width = -1, height = -1, depth = -1;
    float scale = 0;
    double ratio = 0;
    unsigned int mask = 0;
    int32_t version = 0, verbose = 0;
    std::optional<std::wstring> input;
};

// The list keeps pointers into n, so n must outlive its parses. The variadic call cannot check
// types: %f needs a float, %F a double, %d an int32_t and %x an unsigned int, and the null pointer
// ends the arguments. A format without a dash takes the plain argument, and the brackets make
// -size accept one or three numbers but not two.
CuArgDescriptor* BuildNumbers(Numbers& n)
{
    // clang-format off
    return CuArgListBuild(0,
        L"%S:input", &n.input, L"File to read",
        L"-size %d [%d %d]:width:height:depth", &n.width, &n.height, &n.depth, L"Size in pixels",
        L"-scale %f %F", &n.scale, &n.ratio, L"Scale and ratio",
        L"-mask %x", &n.mask, L"Bits in hexadecimal",
        L"-version", kCuArgFlag, &n.version, L"Show the version",
        L"-verbose", kCuArgFlag, &n.verbose, L"Say more",
        nullptr);
    // clang-format on
}

struct NumberCase {
    std::initializer_list<const wchar_t*> args;
    int32_t result;
    int32_t width, height, depth;
    // Standard error carries the parser's own messages, standard output those of the expression
    // evaluator, which start with expr:.
    const char* err;
    const char* out;
};

// clang-format off
const NumberCase kNumberCases[] = {
    {{L"in", L"-size", L"5"}, kCuArgOk, 5, -1, -1, "", ""},
    {{L"in", L"-size", L"5", L"6", L"7"}, kCuArgOk, 5, 6, 7, "", ""},
    {{L"in", L"-size", L"5", L"6"}, kCuArgBadCount, -1, -1, -1, "you can't give -size %d [%d %d] just 2 params\n", ""},
    {{L"in", L"-size", L"-5"}, kCuArgOk, -5, -1, -1, "", ""},
    {{L"in", L"-size", L"-(2*3)"}, kCuArgOk, -6, -1, -1, "", ""},
    {{L"in", L"-size", L"2*(3+4)", L"0x10", L"0b2:101"}, kCuArgOk, 14, 16, 5, "", ""},
    {{L"in", L"-size", L"abc"}, kCuArgBadValue, -1, -1, -1, "bad -size param\n",
     "expr: bad numerical expression: [abc]\n"},
    {{L"in", L"-size", L"3x"}, kCuArgOk, 3, -1, -1, "", "expr: garbage in expression: 3[x]\n"},
    {{L"in", L"-size", L"1", L"2", L"zz"}, kCuArgBadValue, 1, 2, -1, "bad -size param\n",
     "expr: bad numerical expression: [zz]\n"},
    {{L"in", L"-size", L"1e30"}, kCuArgOk, 2147483647, -1, -1, "", ""},
    {{L"in", L"-size", L"-1e30"}, kCuArgOk, -2147483647 - 1, -1, -1, "", ""},
    {{L"in", L"-size", L"0/0"}, kCuArgOk, 0, -1, -1, "", ""},
    {{L"in", L"-size", L"1", L"-size", L"2"}, kCuArgOk, 2, -1, -1,
     "warning: more than one -size flag in arglist\n", ""},
    {{L"in", L"-ver"}, kCuArgBadArgument, -1, -1, -1, "ambiguous arg: -ver\n", ""},
    {{L"-size", L"1"}, kCuArgBadCount, 1, -1, -1, "required arg input (File to read) not supplied\n", ""},
};
// clang-format on

TEST(CuArgListTest, CountsAndNumericConversionsFollowTheDeclaration)
{
    // Numbers are evaluated as expressions: 2*(3+4) gives 14 and 0b2:101 gives 5. Results beyond
    // int32_t are held at its limits, so 1e30 stores 2147483647, and 0/0 stores 0. Trailing
    // garbage as in 3x is reported, yet the parse succeeds with 3.
    for (const NumberCase& c : kNumberCases) {
        Numbers n;
        List list(BuildNumbers(n));
        ASSERT_TRUE(list);
        const Outcome outcome = Parse(list.get(), c.args);
        const std::string args = Joined(c.args);
        EXPECT_EQ(outcome.result, c.result) << args;
        // A wrong count is found before a value is stored, so -size 5 6 leaves all three at -1. A
        // bad value is found while storing: 1 2 zz leaves 1 and 2 behind. The missing input
        // argument is noticed after the flags, so width is already 1 there.
        EXPECT_EQ(n.width, c.width) << args;
        EXPECT_EQ(n.height, c.height) << args;
        EXPECT_EQ(n.depth, c.depth) << args;
        EXPECT_EQ(outcome.err, c.err) << args;
        EXPECT_EQ(outcome.out, c.out) << args;
    }
}

TEST(CuArgListTest, PrefixesSelectUniqueFlagsAndExactNamesWin)
{
    const struct {
        const wchar_t* arg;
        int32_t version, verbose;
    } kCases[] = {{L"-vers", 1, 0}, {L"-verb", 0, 1}, {L"-VERSION", 1, 0}, {L"-Verbose", 0, 1}};
    // The two names part at the fourth letter, so -vers and -verb are their shortest unique
    // prefixes; letter case does not matter.
    for (const auto& c : kCases) {
        Numbers n;
        List list(BuildNumbers(n));
        EXPECT_EQ(Parse(list.get(), {L"in", c.arg}).result, kCuArgOk) << c.arg;
        EXPECT_EQ(n.version, c.version) << c.arg;
        EXPECT_EQ(n.verbose, c.verbose) << c.arg;
    }
}

TEST(CuArgListTest, FloatsDoublesAndScanConversionsAreStored)
{
    Numbers n;
    List list(BuildNumbers(n));
    // 1/4 is 0.25, not an integer division, and pi is a known name. The mask is scanned as
    // hexadecimal, so ff needs no 0x.
    EXPECT_EQ(Parse(list.get(), {L"in", L"-scale", L"1/4", L"pi", L"-mask", L"ff"}).result, kCuArgOk);
    EXPECT_FLOAT_EQ(n.scale, 0.25f);
    EXPECT_DOUBLE_EQ(n.ratio, 3.141592653589793);
    EXPECT_EQ(n.mask, 0xFFu);
    const Outcome bad = Parse(list.get(), {L"in", L"-mask", L"zz"});
    EXPECT_EQ(bad.result, kCuArgBadValue);
    EXPECT_EQ(bad.err, "bad -mask param: \"zz\" doesn't match %x\n");
}

TEST(CuArgListTest, TextIntoABufferMustFitItsCapacity)
{
    wchar_t name[6] = L"?";
    // The capacity counts the terminating zero: 6 leaves room for five characters, so abcde fits
    // and abcdef is refused with the old text left whole. The buffer travels with its size because
    // the parser could not learn it from a bare pointer.
    CuArgBuffer target{name, 6};
    List list(CuArgListBuild(0, L"-name %s", &target, L"A short name", nullptr));
    ASSERT_TRUE(list);
    EXPECT_EQ(Parse(list.get(), {L"-name", L"abcde"}).result, kCuArgOk);
    EXPECT_STREQ(name, L"abcde");
    const Outcome tooLong = Parse(list.get(), {L"-name", L"abcdef"});
    EXPECT_EQ(tooLong.result, kCuArgBadValue);
    EXPECT_EQ(tooLong.err, "bad -name param: \"abcdef\" is longer than 5 characters\n");
    EXPECT_STREQ(name, L"abcde");
}

// ---- subroutines and sublists ---------------------------------------------------------

std::vector<std::wstring> g_subroutineArgs;
// A subroutine is handed just the count and the pointers, hence the global. Assigning builds new
// strings from them, which stay valid after Parse has dropped its Argv.
void Collect(int32_t argc, wchar_t** argv) { g_subroutineArgs.assign(argv, argv + argc); }

TEST(CuArgListTest, SubroutinesAndSublistsTakeEveryArgumentUpToTheNextFlag)
{
    int32_t quality = 0;
    int32_t fast = 0;
    int32_t late = 0;
    // Has an owner of its own and is declared before the outer list, so it is destroyed after the
    // list that refers to it.
    List sub(
        CuArgListBuild(0, L"-quality %d", &quality, L"JPEG quality", L"-fast", kCuArgFlag, &fast, L"Hurry", nullptr));
    ASSERT_TRUE(sub);
    List list(CuArgListBuild(0, L"-run", kCuArgSubr, Collect, L"Run these", L"-jpeg", kCuArgSublist, sub.get(),
                             L"JPEG options", L"-late", kCuArgFlag, &late, L"Late", nullptr));
    ASSERT_TRUE(list);
    g_subroutineArgs.clear();
    // -run takes a and b and stops at -jpeg. The group passes -quality 80 -fast to the sublist,
    // and -late after the closing mark is again read by the outer list.
    const Outcome outcome =
        Parse(list.get(), {L"-run", L"a", L"b", L"-jpeg", L"-{", L"-quality", L"80", L"-fast", L"-}", L"-late"});
    EXPECT_EQ(outcome.result, kCuArgOk) << outcome.err;
    EXPECT_EQ(g_subroutineArgs, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(quality, 80);
    EXPECT_EQ(fast, 1);
    EXPECT_EQ(late, 1);
    // The sublist's flags are found from the outer list too.
    EXPECT_EQ(Parse(list.get(), {L"-qual", L"70"}).result, kCuArgOk);
    EXPECT_EQ(quality, 70);

    EXPECT_EQ(CuArgListUsageText(list.get()), L"  -run ...                Run these\n"
                                              L"  -jpeg                   JPEG options\n"
                                              L"==================================================\n"
                                              L"  -quality %d             JPEG quality\n"
                                              L"  -fast                   Hurry\n"
                                              L"==================================================\n"
                                              L"  -late                   Late\n");
}

// ---- building -------------------------------------------------------------------------

TEST(CuArgListTest, DocumentationTextsExpandTheirOwnConversions)
{
    int32_t level = 0;
    // The doc text takes its values from the arguments that follow it: 7, ten and 70.0 give 7 of
    // ten (70.00%). They must match its conversions in number, or the builder would look for the
    // next declaration in the wrong place.
    List list(CuArgListBuild(0, L"-level %d:n", &level, L"Level %d of %ls (%5.2f%%)", 7, L"ten", 70.0, nullptr));
    ASSERT_TRUE(list);
    EXPECT_EQ(CuArgListUsageText(list.get()), L"  -level n                Level 7 of ten (70.00%)\n");
}

// Ends a capture of standard error that the caller must have started before building the list. The
// list is an argument, so it is built, and its error written, before this body runs.
std::wstring BuildError(CuArgDescriptor* list)
{
    // An ASSERT would return early and leave the capture open for the next case.
    EXPECT_EQ(list, nullptr);
    CuArgListFree(list);
    const std::string err = testing::internal::GetCapturedStderr();
    return std::wstring(err.begin(), err.end());
}

TEST(CuArgListTest, FaultyDeclarationsAreRefusedWithTheirReason)
{
    int32_t a = 0;
    int32_t b = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x %d q", &a, L"doc", nullptr)), L"arg: bad format string (-x %d q)\n");
    testing::internal::CaptureStderr();
    // Optional parameters have to close the format; a required one may not follow them.
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x [%d] %d", &a, &b, L"doc", nullptr)),
              L"bad format (-x [%d] %d), nothing allowed after ']'s\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x %n", &a, L"doc", nullptr)), L"arg: bad format string (-x %n)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x %", L"doc", nullptr)), L"arg: bad format string (-x %)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x %d", kCuArgFlag, &a, L"doc", nullptr)),
              L"arg: FLAG doesn't belong in -x %d paramlist\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"", kCuArgSublist, nullptr, L"doc", nullptr)),
              L"arg: sublist must be given a flag name\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"", kCuArgFlag, &a, L"doc", nullptr)),
              L"arg: FLAG must be given a flag name ()\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x %d", &a, nullptr)),
              L"bad arg call: missing doc string after \"-x %d\"\n");
    testing::internal::CaptureStderr();
    // After a doc text either a format or the closing null must follow, so the second FLAG mark is
    // refused there.
    EXPECT_EQ(BuildError(CuArgListBuild(0, L"-x", kCuArgFlag, &a, L"first", kCuArgFlag, &b, L"doc", nullptr)),
              L"bad arg call: missing format string after \"first\"\n");
    // 32 parameters are more than the parameter mask has bits for. Just one target follows the
    // format, so the count has to be refused before targets for the rest are fetched.
    std::wstring many = L"-many";
    for (int i = 0; i < 32; ++i)
        many += L" %d";
    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildError(CuArgListBuild(0, many.c_str(), &a, L"doc", nullptr)),
              L"out of bits in parammask! too many params to " + many + L"\n");
}

TEST(CuArgListTest, LongUsageNamesContinueOnTheirOwnLine)
{
    int32_t a = 0;
    List list(CuArgListBuild(0, L"-averyveryverylongflagnam", kCuArgFlag, &a, L"Long", L"-x", kCuArgFlag, &a, L"Short",
                             nullptr));
    ASSERT_TRUE(list);
    // The long name has 25 characters with its dash, too many to leave room beside it, so its doc
    // moves to the next line behind 24 spaces; -x is short and keeps its doc on the same line.
    EXPECT_EQ(CuArgListUsageText(list.get()),
              L"  -averyveryverylongflagnam\n" + std::wstring(24, L' ') + L"Long\n  -x                      Short\n");
}

} // namespace
