// The System object as scripts use it: host facts, timers, further scripts and functions,
// cache tags, native paths, time-outs, fonts through the text suite, and the functions
// that wait for the request server.
#include "pixmill/script/objects/System.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/CuGetLocalIPAddresses.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/script/objects/SystemFacts.h"
#include "pixmill/script/objects/tests/support/ToolOutput.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using scripttest::ScriptTestHost;

// Matched as a part of the report, so the text around it in the report does not matter.
constexpr const wchar_t* kMissingService = L"Cannot connect to service (service not available?)";

// One script and its outcome. The printed text is compared even when an error is expected, which
// shows how far the script got before it stopped.
struct Case {
    std::wstring source;
    std::wstring printed;
    std::wstring report; // empty: the run succeeds; else a part of its last report
};

// Runs the cases in order on one host, so files written to the host beforehand serve all of them.
// A failed ASSERT leaves only this helper: the calling test goes on with its next statement.
void RunCases(ScriptTestHost& host, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        scripttest::RunResult run = host.Run(c.source);
        ASSERT_TRUE(run.bound) << run.bindError;
        EXPECT_EQ(run.printed, c.printed) << c.source;
        if (c.report.empty()) {
            EXPECT_TRUE(run.reports.empty()) << c.source << L"\n" << (run.reports.empty() ? L"" : run.reports[0]);
        } else {
            ASSERT_FALSE(run.reports.empty()) << c.source;
            // Only the last report is searched, and only for a part of it; the message is attached
            // to the failure output so that a mismatch shows the whole report.
            EXPECT_NE(run.reports.back().find(c.report), std::wstring::npos) << c.source << L"\n" << run.reports.back();
        }
    }
}

// Folder paths come from the host as narrow strings, while script sources and expected texts are
// wide.
std::wstring Wide(const std::string& text) { return CuUtf8ToWideString(text); }

} // namespace

// Compares what scripts see with the same facts asked for directly in C++. Where the value cannot
// be known beforehand, the script prints a condition instead, such as free memory being above zero
// and at most the total. Print puts nothing between its values or calls, hence "truetrue" for two
// results.
TEST(SystemScript, HostFactsAndTimers)
{
    ScriptTestHost host;
    // Builds the expected address list the way the script call returns it: joined by commas, with
    // no comma before the first and an empty text when there are no addresses.
    std::wstring addresses;
    for (const std::wstring& address : CuGetLocalIPAddresses())
        addresses += (addresses.empty() ? L"" : L",") + address;
    RunCases(host, {
                       {L"print(System.getOSName());", L"Linux", L""},
                       {L"print(System.getNumberOfActiveCpus());", std::to_wstring(SystemFacts::ActiveCpuCount()), L""},
                       {L"print(System.getHostName());", SystemFacts::HostName(), L""},
                       {L"print(System.getIPAddrs());", addresses, L""},
                       {L"print(System.getCPUName() == '' ? 'empty' : 'named');", L"named", L""},
                       {L"var f = System.getFreeMemory(), t = System.getTotalMemory(); print(f > 0 && f <= t);",
                        L"true", L""},
                       // Before startTimer the timer counts from the system's start.
                       {L"print(System.getTimerElapsed() > 0);", L"true", L""},
                       {L"print(System.startTimer()); print(System.getTimerElapsed() < System.getTimerElapsed() + 1);",
                        L"truetrue", L""},
                       {L"print(typeof System.getVideoAdapters());", L"object", L""},
                       {L"System.threadSleep(0); print('awake');", L"awake", L""},
                       {L"print(System.getVFSInfo().indexOf('scripts') >= 0);", L"true", L""},
                       // The object stays whatever a script does to the global.
                       {L"System = null; delete System; print(typeof System.getOSName);", L"function", L""},
                       {L"System.debug('divzero'); System.debug('NullRef'); print('still here');", L"still here", L""},
                       {L"System.debug('crash'); print('not here');", L"", L"Illegal debug op 'crash'"},
                   });
    // The id is known only once the run has happened, so this check cannot be a row in the table.
    // Both sides are compared as numbers, which keeps the script's number formatting out of it.
    scripttest::RunResult run = host.Run(L"print(System.getContextId());");
    EXPECT_EQ(std::stod(run.printed), static_cast<double>(run.contextId));
}

// The third argument of loadScript is code and not a string value: '20 + 1' is evaluated inside
// the call, giving twice(21) = 42, and the file's global is then appended as "yes". Paths with a
// quote or a line break and function names that are no plain identifier are refused, because they
// would otherwise become script source of their own.
TEST(SystemScript, LoadScriptIncludesAFileAndCallsItsFunction)
{
    ScriptTestHost host;
    host.WriteFile("scripts", "lib.dct", "function twice(x) { return 2 * x; }\nvar loaded = 'yes';\n");
    // Loading this file succeeds; the error comes only when fail is called, so its case shows that
    // an error thrown inside the included function reaches the caller's report.
    host.WriteFile("scripts", "throws.dct", "function fail() { throw new Error('inner'); }\n");
    RunCases(host,
             {
                 {L"print(System.loadScript('lib.dct', 'twice', '20 + 1') + loaded);", L"42yes", L""},
                 {L"System.loadScript('lib.dct'); print(twice(2));", L"4", L""},
                 {L"System.loadScript('lib.dct', null, null); print(loaded);", L"yes", L""},
                 {L"print(System.loadScript(''));", L"undefined", L""},
                 {L"System.loadScript('lib.dct\"\\nprint(1)//'); print('not here');", L"", L"Illegal path: lib.dct\""},
                 {L"System.loadScript('li\\nb.dct'); print('not here');", L"", L"Illegal path: li\nb.dct"},
                 {L"System.loadScript('lib.dct', 'twice(1);print'); print('not here');", L"",
                  L"Illegal function name 'twice(1);print'."},
                 {L"System.loadScript('lib.dct', '1abc'); print('not here');", L"", L"Illegal function name '1abc'."},
                 {L"System.loadScript('missing.dct'); print('not here');", L"", L"missing.dct"},
                 {L"System.loadScript('throws.dct', 'fail'); print('not here');", L"", L"inner"},
             });
}

// The second argument supplies the parameters by index. Null passes none, so join3 joins three
// undefined values into ",,". An object with the keys 0, 1 and 3 leaves c undefined, which gives
// "a,b,". A value the function throws can be caught by the calling script, and each kind of bad
// name or argument has its own message.
TEST(SystemScript, CallUserFunctionCallsScriptFunctionsByName)
{
    ScriptTestHost host;
    // Put in front of each case, so that a run defines the functions it calls and does not lean on
    // an earlier one.
    const std::wstring prelude = L"function join3(a, b, c) { return [a, b, c].join(','); }\n"
                                 L"function boom() { throw 'thrown'; }\nvar notFunction = 5;\n";
    RunCases(
        host,
        {
            {prelude + L"print(System.callUserFunction('join3', [1, 'two', 3]));", L"1,two,3", L""},
            {prelude + L"print(System.callUserFunction('join3', null));", L",,", L""},
            {prelude + L"print(System.callUserFunction('join3', {0: 'a', 1: 'b', 3: 'd'}));", L"a,b,", L""},
            {prelude + L"try { System.callUserFunction('boom', null); } catch (e) { print('caught ' + e); }",
             L"caught thrown", L""},
            {prelude + L"System.callUserFunction('nothing', null);", L"", L"Could not find function 'nothing'."},
            {prelude + L"System.callUserFunction('notFunction', null);", L"", L"'notFunction' is not a function."},
            {prelude + L"System.callUserFunction('print', ['x']);", L"", L"Illegal call to internal function 'print'."},
            {prelude + L"System.callUserFunction('join3', 7);", L"",
             L"Argument 2 to callUserFunction() must be null or array."},
        });
}

// Covers functions that turn a script's path into a real file. Paths without a native file behind
// them, like mem:/, are an error for getNativePath. The doubled backslash in the NUL cases leaves
// the escape to the script, so the C++ source text itself holds no NUL.
TEST(SystemScript, CacheTagsNativePathsAndAddressSpace)
{
    ScriptTestHost host;
    host.WriteFile("scripts", "lib.dct", "");
    // The dump goes to the host's output folder under its full native name, so that the test can
    // read the file back afterwards.
    const std::string dump = host.Folder("output") + "/maps.txt";
    RunCases(host,
             {
                 {L"System.writeCacheTag('write:/a.tag', 'h\u00e9llo %s'); print('ok');", L"ok", L""},
                 {L"print(System.getNativePath('scripts:/lib.dct'));", Wide(host.Folder("scripts") + "/lib.dct"), L""},
                 {L"System.getNativePath('mem:/x.txt');", L"", L"'mem:/x.txt' is not a native filesystem path."},
                 {L"System.dumpAddressSpace('" + Wide(dump) + L"'); print('ok');", L"ok", L""},
                 {L"System.dumpAddressSpace('/nonexistent/folder/x'); print('ok');", L"ok", L""},
                 // A NUL would end the name early and so name another file.
                 {L"System.getNativePath('scripts:/lib.dct\\u0000x');", L"", L"Illegal path: scripts:/lib.dct"},
                 {L"System.writeCacheTag('write:/b.tag\\u0000x', 'h');", L"", L"Illegal path: write:/b.tag"},
             });
    // The accented letter is written as the two UTF-8 bytes C3 A9, and the %s comes through
    // unchanged, which shows that the tag text is not used as a format string.
    EXPECT_EQ(objecttest::ReadFileBytes(host.Folder("write") + "/a.tag"), "1 h\xC3\xA9llo %s\n");
    // The script prints "ok" for the impossible folder as well, so its output says nothing about
    // success; only the file on disk does.
    EXPECT_FALSE(objecttest::ReadFileBytes(dump).empty());
}

// The setTtl cases also fix the order of its checks. A bad date is reported as such even though
// the service is missing, so the date is examined first; '0.5' and the full date pass that step
// and fail only at the service. Zero in either spelling and the empty text count as bad dates.
TEST(SystemScript, FunctionsOfTheRequestServerSayTheServiceIsMissing)
{
    ScriptTestHost host;
    RunCases(host, {
                       {L"print(System.getCacheFileName());", L"undefined", L""},
                       {L"System.getNumberOfWorkcells();", L"", kMissingService},
                       {L"System.getNumberOfWorkerProcesses();", L"", kMissingService},
                       {L"System.setTtl('img.jpg', '0.5');", L"", kMissingService},
                       {L"System.setTtl('img.jpg', 'Tue, 01 Dec 2026 10:00:00 GMT');", L"", kMissingService},
                       {L"System.setTtl('img.jpg', '0');", L"", L"Bad date '0' for TTL."},
                       {L"System.setTtl('img.jpg', '0.0');", L"", L"Bad date '0.0' for TTL."},
                       {L"System.setTtl('img.jpg', '');", L"", L"Bad date '' for TTL."},
                   });
}

// A pop with nothing pushed is harmless. In the last two cases the one-second limit ends the run,
// once inside an endless loop and once inside a sleep, so both a busy and a waiting script are
// covered; 'woke' must not be printed.
TEST(SystemScript, PushedTimeoutsLimitTheRunAndPopRestoresThem)
{
    ScriptTestHost host;
    RunCases(host, {
                       {L"System.popScriptTimeout(); System.resetScriptTimer(); print('ok');", L"ok", L""},
                       {L"System.pushScriptTimeout(600); System.popScriptTimeout(); print('ok');", L"ok", L""},
                       {L"System.pushScriptTimeout(1); for (;;) {}", L"", L"Ductus timeout after 1 seconds"},
                       // -1 reads as 4294967295 seconds: the limit still ends the sleep.
                       {L"System.pushScriptTimeout(1); System.threadSleep(-1); print('woke');", L"",
                        L"Ductus timeout after 1 seconds"},
                   });
}

TEST(SystemScript, PriorityLabelIsReadAndSet)
{
    ScriptTestHost host;
    // Read before any case runs, because the last case changes the priority of the whole test
    // process.
    const std::wstring before = SystemFacts::ProcessPriorityLabel();
    // The order matters: 'lowest' comes last, since a later row expecting the old label would
    // fail. That row also shows that the two rejected calls changed nothing. Its left call runs
    // first and returns the old label, then the right one reads the new.
    RunCases(host, {
                       {L"print(System.workcellOSPriority());", before, L""},
                       {L"System.workcellOSPriority(5);", L"",
                        L"workcellOSPriority() param (if present) must a process priority label (string)."},
                       {L"System.workcellOSPriority('fastest');", L"",
                        L"Unknown priority param specified; must be highest, high, normal, low, or lowest."},
                       // Lowering always works; the answer is the label before the change.
                       {L"print(System.workcellOSPriority('lowest') + ' ' + System.workcellOSPriority());",
                        before + L" lowest", L""},
                   });
}

namespace {

// The hooks are plain functions without a data pointer of their own, so they count their calls in
// globals.
int g_chooserCalls = 0;
int g_releasedTexts = 0;
// A writable array, because the hook returns a non-const pointer. Its storage is static, so
// ReleaseText has nothing to free and only counts.
wchar_t g_description[] = L"Face description";

// The font with a null second text must be left out of the script's list. Beta's two texts differ,
// so the list also shows that it is built from the first one. The data pointer belongs to the
// caller and is handed back unchanged.
void EnumerateFonts(void (*callback)(const wchar_t*, const wchar_t*, void*), void* data)
{
    callback(L"Alpha", L"Alpha", data);
    callback(L"Hidden", nullptr, data);
    callback(L"Beta", L"Beta Bold", data);
}
// Null stands for an unknown font: the script then gets undefined, and there is no text to
// release.
wchar_t* DescribeFont(const wchar_t* name) { return std::wcscmp(name, L"Alpha") == 0 ? g_description : nullptr; }
void ReleaseText(wchar_t*) { ++g_releasedTexts; }
void ChooseFont() { ++g_chooserCalls; }
int FontExists(const wchar_t* face) { return std::wcscmp(face, L"Alpha") == 0; }

// The header comes first, so the header pointer that FindTextSuite hands out is also the address
// of the whole suite, and the slots can be reached from it.
struct FakeTextSuite {
    SuiteHeader header;
    void* slots[5];
};
// The slots are untyped, so their order is the whole contract: enumerate, describe, release,
// choose, exists. Swapping two of them still compiles but calls a function with the wrong
// signature.
FakeTextSuite g_textSuite = {{2, {0, 0, 0}, L"text"},
                             {reinterpret_cast<void*>(EnumerateFonts), reinterpret_cast<void*>(DescribeFont),
                              reinterpret_cast<void*>(ReleaseText), reinterpret_cast<void*>(ChooseFont),
                              reinterpret_cast<void*>(FontExists)}};

// Null for other names, so that a search for a different suite finds nothing here.
const SuiteHeader* FindTextSuite(const wchar_t* name)
{
    return std::wcscmp(name, L"text") == 0 ? &g_textSuite.header : nullptr;
}

} // namespace

// Runs the same font calls twice, first without and then with a text suite. Without one, names are
// looked up as files in the fonts folder, the list is empty and chooseFont does nothing. With one,
// the suite alone answers: Serif.ttf is no longer found although its file is still mounted.
TEST(SystemScript, FontsComeFromTheTextSuiteOrElseTheFontsFolder)
{
    ScriptTestHost host;
    host.WriteFile("fonts", "Serif.ttf", "not really a font");
    VirtualFileSystem::mountNative(L"fonts", Wide(host.Folder("fonts")).c_str(), false, false);
    RunCases(host, {
                       {L"print(System.fontExists('Serif.ttf'), System.fontExists('Alpha'));", L"truefalse", L""},
                       {L"print(System.getFontList().length);", L"0", L""},
                       {L"System.chooseFont(); print(System.getFontName('Alpha'));", L"undefined", L""},
                   });
    Util::SetFindSuiteHook(FindTextSuite);
    RunCases(host, {
                       {L"print(System.fontExists('Serif.ttf'), System.fontExists('Alpha'));", L"falsetrue", L""},
                       {L"print(System.getFontList().join('|'));", L"Alpha|Beta", L""},
                       {L"System.chooseFont(); print(System.getFontName('Alpha'), System.getFontName('Beta'));",
                        L"Face descriptionundefined", L""},
                   });
    // The hook and the mount are set by global calls and not on the host object, so the test puts
    // both back to null itself.
    Util::SetFindSuiteHook(nullptr);
    VirtualFileSystem::mountNative(L"fonts", nullptr, false, false);
    // chooseFont ran in both halves but reached the suite only in the second. Of the two
    // getFontName calls there, only Alpha's returned a text, so exactly one was released.
    EXPECT_EQ(g_chooserCalls, 1);
    EXPECT_EQ(g_releasedTexts, 1);
}

// Checks the generated source itself. Without a function name there is only the include line and
// the arguments are dropped; with one, they are pasted unquoted between the brackets. Underscore,
// dollar sign and later digits are allowed in a name, while a dot or a space throws, as does a
// carriage return in the path.
TEST(SystemScript, LoadScriptSourceKeepsTheArgumentsAsCode)
{
    EXPECT_EQ(LoadScriptSource(L"a.dct", L"", L"ignored"), L"#include \"a.dct\"\n");
    EXPECT_EQ(LoadScriptSource(L"a.dct", L"_run$2", L"1, [2]"), L"#include \"a.dct\"\n_run$2(1, [2]);\n");
    EXPECT_THROW(LoadScriptSource(L"a\r.dct", L"", L""), Util::BaseException);
    EXPECT_THROW(LoadScriptSource(L"a.dct", L"a.b", L""), Util::BaseException);
    EXPECT_THROW(LoadScriptSource(L"a.dct", L"f g", L""), Util::BaseException);
}
