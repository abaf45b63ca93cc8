// Script contexts: the time limit and its continue query, context ids, the binding of
// libraries to a run, and the per-thread file-access hook of dependency tracking.
#include "pixmill/script/ScriptContext.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <set>

namespace {

using scripttest::ScriptTestHost;

// Libraries that record the order runs add them in, and one that fails on demand.
std::vector<std::wstring> g_added;
// False outside the one run that wants a failure. AddFailing reads it when a run binds, so
// registering kFailing changes nothing by itself.
bool g_failAdd = false;

// Runs once for each binding and notes its library's name, so the order of g_added is the order in
// which the binding called the add functions. 0 lets the binding go on.
int AddZeta(jseContext, ScriptContext*)
{
    g_added.push_back(L"ZetaOrder");
    return 0;
}
int AddAlpha(jseContext, ScriptContext*)
{
    g_added.push_back(L"AlphaOrder");
    return 0;
}
// Any answer but 0 stops the binding, and the number answered picks the error text that the run
// then gives as its bind error.
int AddFailing(jseContext, ScriptContext*) { return g_failAdd ? static_cast<int>(kErrParameterBad) : 0; }

const ScriptLibraryDescriptor kZeta{24, 1, 0, L"ZetaOrder", AddZeta};
const ScriptLibraryDescriptor kAlpha{24, 1, 0, L"AlphaOrder", AddAlpha};
const ScriptLibraryDescriptor kFailing{24, 1, 0, L"FailsOnDemand", AddFailing};

// setLimit(n): a new limit inside the run, the clock kept (as pushScriptTimeout does).
jseVariable SetLimit(jseContext cx, unsigned, jseVariable* argv)
{
    // The cast holds because AddTimer passes the run's context to AddScriptTable as the library
    // data of this table.
    auto* context = static_cast<ScriptContext*>(jseLibraryData(cx));
    // With false the start time stays, so seconds already used count against the new limit as
    // well.
    ScriptTimer::Update(*context, false, jseGetUint32Datum(cx, argv[0], nullptr));
    return nullptr;
}
const jseFunctionDescription kTimerTable[] = {ScriptFunctionRow(L"setLimit", SetLimit, 1, 1), kScriptTableEnd};
int AddTimer(jseContext link, ScriptContext* context) { return AddScriptTable(link, nullptr, kTimerTable, context); }
const ScriptLibraryDescriptor kTimer{24, 1, 0, L"TimerTest", AddTimer};

} // namespace

// The limit is read while a ScriptContext is constructed, so each case sets the property first and
// then makes a new context.
TEST(ScriptContextLimit, MaximumExecutionTimeReadsAsAnIntegerOfAnyBase)
{
    ScriptTestHost host;
    struct Case {
        const wchar_t* text; // null: the key is missing
        uint32_t seconds;
    };
    // The base follows the prefix: 0x3C is 3*16+12 = 60 and 074 is octal, 7*8+4 = 60. Leading
    // blanks are skipped, and reading ends at the first character that is no digit, so "60s" is 60
    // and "x" is 0. A negative number becomes 0, and one too large is held at 2147483647, the
    // highest signed 32-bit value.
    const Case cases[] = {
        {nullptr, 0},
        {L"", 0},
        {L"0", 0},
        {L"0x3C", 60},
        {L"60s", 60},
        {L"074", 60},
        {L"180", 180},
        {L"x", 0},
        {L" 30", 30},
        {L"-5", 0},
        {L"99999999999", 2147483647},
    };
    for (const Case& c : cases) {
        // The null case has to stay first in the table: nothing here takes the property away
        // again, so after the first text the key is there for every later case.
        if (c.text)
            host.SetProperty(L"global.MaximumExecutionTime", c.text);
        ScriptContext context;
        EXPECT_EQ(context.timeoutSeconds, c.seconds) << (c.text ? c.text : L"(missing)");
    }
}

TEST(ScriptContextLimit, RunStopsOnlyWhenMoreThanTheLimitHasPassed)
{
    struct Case {
        uint32_t limit;
        double elapsed;
        bool stops;
    };
    // The comparison is strict: with a limit of 5, exactly 5.0 seconds may pass and 5.001 stop the
    // run. A limit of 0 means no limit, even after 1e9 seconds.
    const Case cases[] = {
        {5, 5.0, false}, {5, 6.0, true}, {5, 5.001, true}, {0, 1e9, false}, {1, 0.5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScriptTimeLimitPassed(c.limit, c.elapsed), c.stops) << c.limit << " " << c.elapsed;
}

TEST(ScriptContextLimit, DebugHookAnswersTheContinueQuery)
{
    ScriptTestHost host;
    // Static, because the hook is a lambda without captures and can reach only variables of static
    // storage. It is set to 0 again below so that a repeated test starts afresh.
    static int asked = 0;
    asked = 0;
    host.WriteFile("scripts", "loop.dct", "for(;;){}\n");
    auto run = host.RunFile(L"loop.dct", [](ScriptContext& context) {
        // Answers true for the calls 1 and 2 and false for the third, which ends a script that
        // would otherwise loop forever.
        context.debugHook = [](jseContext) -> jsebool { return ++asked < 3; };
    });
    // The third call is the first to answer false. Later calls are allowed, so the count is only
    // bounded from below.
    EXPECT_GE(asked, 3);
    EXPECT_TRUE(run.reports.empty()); // a stop by the debugger is no error
}

TEST(ScriptContextLimit, TimerUpdateChangesOnlyTheRunOutsideAWorker)
{
    ScriptContext context;
    // 1 lies far below any real clock value, so the test can tell a kept start time (still 1) from
    // a restarted one (greater than 1).
    context.startTime = 1;
    ScriptTimer::Update(context, false, 10);
    EXPECT_EQ(context.timeoutSeconds, 10u);
    EXPECT_EQ(context.startTime, 1);
    // With true the clock restarts along with the new limit, and the seconds used before no longer
    // count.
    ScriptTimer::Update(context, true, 7);
    EXPECT_EQ(context.timeoutSeconds, 7u);
    EXPECT_GT(context.startTime, 1);
}

TEST(ScriptContextLimit, TimerUpdateTellsTheStatusWriter)
{
    static std::vector<std::pair<bool, uint32_t>> written;
    written.clear();
    // The writer gets the same two values that Update was called with, in the order of the calls.
    // A limit of 0 is passed on like any other.
    ScriptTimer::SetStatusWriter([](bool reset, uint32_t seconds) { written.emplace_back(reset, seconds); });
    ScriptContext context;
    ScriptTimer::Update(context, true, 30);
    ScriptTimer::Update(context, false, 0);
    // Taken off before the checks: a failed ASSERT leaves the test at once and would otherwise
    // leave the writer set for the tests that follow.
    ScriptTimer::SetStatusWriter(nullptr);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], std::make_pair(true, 30u));
    EXPECT_EQ(written[1], std::make_pair(false, 0u));
}

TEST(ScriptContextLimit, LimitChangedInsideARunTakesEffect)
{
    ScriptTestHost host;
    // A run binds what is registered when it starts, so the library has to be there before
    // RunFile, or the script would not know setLimit.
    ASSERT_EQ(AddScriptLibrary(&kTimer), 0);
    // The script works for 1500 ms. Under the 1 second it starts with it would be stopped, so it
    // can reach its print only if setLimit(30) counts from inside the run.
    host.SetProperty(L"global.MaximumExecutionTime", L"1");
    host.WriteFile("scripts", "longer.dct",
                   "setLimit(30);\nvar t = Date.now(); while (Date.now() - t < 1500) {}\nprint('done');\n");
    auto run = host.RunFile(L"longer.dct");
    EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? L"" : run.reports[0]);
    EXPECT_EQ(run.printed, L"done");

    // The opposite direction: the run starts without a limit, and only the limit of 1 set by the
    // script can end its endless loop. The report must name that 1, not the 0 the run began with.
    host.SetProperty(L"global.MaximumExecutionTime", L"0");
    host.WriteFile("scripts", "shorter.dct", "setLimit(1);\nfor(;;){}\n");
    run = host.RunFile(L"shorter.dct");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_NE(run.reports[0].find(L"\nDuctus timeout after 1 seconds"), std::wstring::npos) << run.reports[0];
}

// The script has four statements and the hook waits 0.3 s at each, so the run lasts longer than
// its limit of 1 second. It finishes only because the time spent in the hook is taken off.
TEST(ScriptContextLimit, TimeInTheDebugHookIsNotTheScripts)
{
    ScriptTestHost host;
    host.SetProperty(L"global.MaximumExecutionTime", L"1");
    host.WriteFile("scripts", "steps.dct", "var a = 1;\nvar b = 2;\nvar c = 3;\nprint('done');\n");
    auto run = host.RunFile(L"steps.dct", [](ScriptContext& context) {
        context.debugHook = [](jseContext) -> jsebool {
            ::usleep(300 * 1000); // a host waiting for its user: 1.2 s over the run
            return 1;
        };
    });
    // Set back before the checks, so that the short limit does not outlast this run.
    host.SetProperty(L"global.MaximumExecutionTime", L"0");
    EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? L"" : run.reports[0]);
    EXPECT_EQ(run.printed, L"done");
}

// The hook's time is read coarsely: summed over many short waits, shorter each than the
// clock's tick, it must still all be taken off the run's time.
TEST(ScriptContextLimit, ManyShortHookWaitsAreNotTheScripts)
{
    ScriptTestHost host;
    host.SetProperty(L"global.MaximumExecutionTime", L"1");
    // Each of the 800 passes stops at the hook about twice, for the test and for the body, which
    // gives some 1600 waits of 1 ms against a limit of 1 second.
    host.WriteFile("scripts", "loop.dct", "var s = 0;\nfor (var i = 0; i < 800; i++) { s += i; }\nprint('done');\n");
    auto run = host.RunFile(L"loop.dct", [](ScriptContext& context) {
        context.debugHook = [](jseContext) -> jsebool {
            ::usleep(1000); // about 1.6 s over the run's statements
            return 1;
        };
    });
    host.SetProperty(L"global.MaximumExecutionTime", L"0");
    EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? L"" : run.reports[0]);
    EXPECT_EQ(run.printed, L"done");
}

// The upper 32 bits of an id hold the process id and the rest counts contexts, so ids made in
// different processes differ. The step of 1 holds only while no other context is made between the
// two.
TEST(ScriptContextIds, ConsecutiveContextsGetConsecutiveIdsOfThisProcess)
{
    ScriptContext first;
    ScriptContext second;
    EXPECT_EQ(second.contextId, first.contextId + 1);
    EXPECT_EQ(first.contextId >> 32, static_cast<uint64_t>(::getpid()));
}

TEST(ScriptContextBinding, LibrariesAreAddedInNameOrder)
{
    ScriptTestHost host;
    // Registered against the order of their names, so that a run which simply kept the order of
    // registration would fail the check.
    ASSERT_EQ(AddScriptLibrary(&kZeta), 0);
    ASSERT_EQ(AddScriptLibrary(&kAlpha), 0);
    // Cleared after the registrations, so that only the calls made by the binding of this one run
    // are compared.
    g_added.clear();
    auto run = host.Run(L"print(version());");
    ASSERT_TRUE(run.bound) << run.bindError;
    EXPECT_EQ(g_added, (std::vector<std::wstring>{L"AlphaOrder", L"ZetaOrder"}));
    EXPECT_EQ(run.printed, L"1");
}

TEST(ScriptContextBinding, FailingLibraryStopsTheBindingWithItsCodeText)
{
    ScriptTestHost host;
    AddScriptLibrary(&kFailing);
    g_failAdd = true;
    auto run = host.Run(L"print('never');");
    // Put back before the checks, so that whatever they find, the library adds without error in
    // later runs.
    g_failAdd = false;
    EXPECT_FALSE(run.bound);
    // The bind error is a fixed opening followed by the registry's text for the very code that
    // AddFailing returned.
    EXPECT_EQ(run.bindError, std::wstring(L"Cannot load Ductus object libraries: ") + CuGetErrorText(kErrParameterBad));
    EXPECT_EQ(run.printed, L"");
}

TEST(ScriptContextBinding, DestructorEndsALinkTheRunnerLeft)
{
    ScriptTestHost host;
    // Declared after the host, so it is destroyed before it, and its link ends while the host
    // still stands.
    ScriptContext context;
    InitScriptEngine(context, nullptr, nullptr);
    EXPECT_NE(context.link, nullptr);
    // No TerminateLink: the destructor must end the link (the sanitizers see a leak otherwise).
}

namespace {

// Records the context each binding handed it, and makes a global the run can read.
std::vector<ScriptContext*> g_boundTo;
jseVariable Marker(jseContext cx, unsigned, jseVariable*)
{
    jseVariable value = jseCreateVariable(cx, jseTypeNumber);
    jsePutNumber(cx, value, 7);
    return value;
}
const jseFunctionDescription kMarkerTable[] = {ScriptFunctionRow(L"lateMarker", Marker, 0, 0), kScriptTableEnd};
// Adds one entry for each binding: the size of g_boundTo counts the bindings and its last entry is
// the context bound last.
int AddMarker(jseContext link, ScriptContext* context)
{
    g_boundTo.push_back(context);
    return AddScriptTable(link, nullptr, kMarkerTable, context);
}
const ScriptLibraryDescriptor kMarker{24, 1, 0, L"MarkerLate", AddMarker};
// The same name with a higher version takes the place of kMarker in the registry, which is a
// change a prepared context must not survive.
const ScriptLibraryDescriptor kMarkerNewer{24, 2, 0, L"MarkerLate", AddMarker};

// Only the registration of this command matters to the test; no script here calls it.
int ProbeCommand(uint16_t, PipeContext*) { return 0; }

} // namespace

// A worker binds its next context between requests. A run takes it only when nothing a
// binding adds changed since (a library or a pipe command registered, as a device loading
// late does) and no debug hook asks for its own; it then runs with that context as the
// libraries' data, and otherwise binds a new context that has what was registered.
TEST(ScriptContextBinding, APreparedContextIsTakenOnlyWhileItsLibrariesAndCommandsStand)
{
    ScriptTestHost host;
    ASSERT_EQ(AddScriptLibrary(&kMarker), 0);
    struct Case {
        const char* between;
        std::function<void()> change;
        bool mayBePrepared;
        bool taken;
    };
    // The first case shows that an unchanged registry lets the context be taken. The second
    // changes nothing either, but refuses a prepared context through mayBePrepared.
    const Case cases[] = {
        {"nothing", [] {}, true, true},
        {"a debug hook", [] {}, false, false},
        {"a library registered", [] { ASSERT_EQ(AddScriptLibrary(&kMarkerNewer), 0); }, true, false},
        {"a pipe command registered",
         [] {
             ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"k98PreparedProbe", ProbeCommand, nullptr, true), 0);
             ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"k98PreparedProbe", ProbeCommand, nullptr, false), 0);
         },
         true, false},
    };
    for (const Case& c : cases) {
        g_boundTo.clear();
        PrepareNextScriptEngine({L"lateMarker"});
        // One entry already, before any run asks for a context, shows that the binding was done
        // ahead.
        ASSERT_EQ(g_boundTo.size(), 1u) << c.between;
        c.change();
        std::unique_ptr<ScriptContext> context = TakeScriptContext(nullptr, nullptr, nullptr, c.mayBePrepared);
        // A prepared context comes with its link open. A new one has none until InitScriptEngine
        // binds it.
        EXPECT_EQ(context->link != nullptr, c.taken) << c.between;
        // Called in both cases, as a runner would. A context that already has its link is not
        // bound a second time, which the count of bindings below shows: 1 when taken, 2 when the
        // prepared one was passed over.
        InitScriptEngine(*context, nullptr, nullptr);
        ASSERT_NE(context->link, nullptr) << c.between;
        // The libraries' data is the context that runs, prepared or not.
        EXPECT_EQ(g_boundTo.back(), context.get()) << c.between;
        EXPECT_EQ(g_boundTo.size(), c.taken ? 1u : 2u) << c.between;
        // A wrong answer would call error() and leave its text in lastErrorText, so an empty text
        // shows that the library's function works in this context.
        context->Interpret(L"if (lateMarker() != 7) error('no marker');", L"prepared.dct");
        EXPECT_EQ(context->lastErrorText, L"") << c.between;
        context->TerminateLink();
    }
}

TEST(ScriptContextFiles, TrackedRunReportsReadFilesAndEndsWithTheHookRemoved)
{
    ScriptTestHost host;
    // A set, as the request runner keeps them: the loader's file and its native loan
    // both report the same path.
    static std::set<std::wstring> reads;
    reads.clear();
    host.WriteFile("scripts", "lib.dct", "var x = 1;\n");
    host.WriteFile("scripts", "main.dct", "#include \"lib.dct\"\n");
    auto track = [](ScriptContext& context) {
        // Both parts are needed: the flag turns tracking on and the hook receives the paths. The
        // second run below sets the hook without the flag and gets no calls.
        context.flags |= ScriptContext::kTrackDependencies;
        context.readHook.function = [](const wchar_t* path, ScriptContext*, void*) { reads.insert(path); };
    };
    host.RunFile(L"main.dct", track);
    EXPECT_EQ(reads, (std::set<std::wstring>{L"scripts:/lib.dct", L"scripts:/main.dct"}));
    // The hook belongs to the thread and not to the run. Left in place, later file accesses of
    // this thread would be reported to a run that has ended.
    EXPECT_EQ(VirtualFileSystem::getThreadAccessHook()->callback, nullptr);

    reads.clear();
    host.RunFile(L"main.dct", [](ScriptContext& context) {
        context.readHook.function = [](const wchar_t* path, ScriptContext*, void*) { reads.insert(path); };
    });
    EXPECT_TRUE(reads.empty()); // without tracking no hook is called
}

TEST(ScriptContextFiles, AccessHookSendsReadModesToReadHookAndOthersToWriteHook)
{
    static std::vector<std::wstring> seen;
    seen.clear();
    ScriptContext context;
    // One function serves both hooks. Its data pointer carries the label, so the recorded text
    // tells which of the two was called.
    context.readHook = {[](const wchar_t* path, ScriptContext*, void* data) {
                            seen.push_back(std::wstring(static_cast<const wchar_t*>(data)) + path);
                        },
                        const_cast<wchar_t*>(L"read ")};
    context.writeHook = {context.readHook.function, const_cast<wchar_t*>(L"write ")};
    struct Case {
        int32_t mode;
        const wchar_t* expected;
    };
    // Only the modes 1 and 2 count as reading. All others tried here, 0 among them, go to the
    // write hook.
    const Case cases[] = {
        {1, L"read a"},  {2, L"read a"},  {3, L"write a"}, {4, L"write a"},
        {5, L"write a"}, {6, L"write a"}, {0, L"write a"},
    };
    for (const Case& c : cases) {
        seen.clear();
        ScriptFileAccessHook(L"a", c.mode, &context);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.expected) << c.mode;
    }
    seen.clear();
    // A null path is dropped although a read hook is set, and an empty hook is skipped. Neither
    // call may add an entry.
    ScriptFileAccessHook(nullptr, 1, &context);
    context.writeHook = {};
    ScriptFileAccessHook(L"b", 3, &context);
    EXPECT_TRUE(seen.empty());
}

TEST(ScriptContextFiles, ExceptionOutOfAHookIsLoggedAndSwallowed)
{
    ScriptTestHost host;
    ScriptContext context;
    context.readHook.function = [](const wchar_t*, ScriptContext*, void*) {
        throw Util::BaseException(L"hook broke on %d", 3);
    };
    // The call has to return normally: an exception that got out would end the test here, before
    // the log is looked at.
    ScriptFileAccessHook(L"a", 1, &context);
    EXPECT_NE(host.LogText().find(L"hook broke on 3"), std::wstring::npos) << host.LogText();
}
