// The Batch object run as scripts: the job values _VL_InitContext copies from the
// request loop, and the job-status limit on a clock the test sets from the script
// (setClock), with listeners of the engine's event registry receiving what is sent.
#include "pixmill/script/objects/Batch.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

namespace {

using scripttest::ScriptTestHost;

// The engine takes the clock as a plain function, so the time it returns has to live in a global.
std::atomic<uint64_t> gNowMs{0};
uint64_t TestClock() { return gNowMs.load(); }

// Lets a script move the clock between two calls within one run. The value is widened to 64 bits,
// since one case goes past 2^32 milliseconds.
jseVariable SetClock(jseContext cx, unsigned, jseVariable* argv)
{
    gNowMs = static_cast<uint64_t>(jseGetNumber(cx, argv[0]));
    return nullptr;
}

const jseFunctionDescription kClockTable[] = {
    ScriptFunctionRow(L"setClock", SetClock, 1, 1),
    kScriptTableEnd,
};

int AddClockLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kClockTable, context);
}

// Has static storage because the registry holds on to the pointer long after the SetUp that passed
// it has returned.
const ScriptLibraryDescriptor kClockLibrary = {sizeof(ScriptLibraryDescriptor), 1, 0, L"TestClock", AddClockLibrary};

// What the two listeners received since the last reset. secondWordNull starts true and, once an
// event arrives with a second data word, stays false.
struct Sent {
    std::vector<std::wstring> local;
    std::vector<std::wstring> crossModule;
    bool secondWordNull = true;
};
Sent gSent;

void OnLocal(uint64_t code, void*, void* data1, void* data2)
{
    EXPECT_EQ(code, kJobStatusEvent);
    std::wstring text = static_cast<const wchar_t*>(data1);
    gSent.secondWordNull = gSent.secondWordNull && data2 == nullptr;
    // Throws before the text is stored, so a failed delivery leaves the local list empty.
    if (text == L"boom")
        throw Util::BaseException(L"listener failed on %ls", L"boom");
    gSent.local.push_back(text);
}

void OnCrossModule(uint64_t, void*, void* data1, void*)
{
    gSent.crossModule.push_back(static_cast<const wchar_t*>(data1));
}

// Connects the script-side clock, the status limit and two recording listeners around one host.
// Tests run a script through Run and then look at gSent and at the returned reports.
class BatchObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        AddScriptLibrary(&kClockLibrary); // the registry keeps it for the program (26 later)
        SetJobStatusClock(TestClock);
        NotificationRegistry::Engine().AddListener(OnLocal, kJobStatusEvent, nullptr, false);
        NotificationRegistry::Engine().AddListener(OnCrossModule, 0, nullptr, true);
        gSent = Sent{};
        gNowMs = 0;
    }
    // Listeners, clock and current job belong to the process and not to the fixture. Left in
    // place, they would feed the test clock and the last job's values to tests that run later.
    void TearDown() override
    {
        NotificationRegistry::Engine().RemoveListener(OnLocal);
        NotificationRegistry::Engine().RemoveListener(OnCrossModule);
        SetJobStatusClock(nullptr);
        SetCurrentBatchJob(L"", 0, 0);
    }

    // Goes through a file instead of a source string, overwriting main.dct on each call, so a test
    // can run many scripts on one host.
    scripttest::RunResult Run(const std::string& text)
    {
        host.WriteFile("scripts", "main.dct", text);
        return host.RunFile(L"main.dct");
    }

    // Built with the fixture object, so it exists before SetUp adds the clock library; a library
    // added after the host is still there for its runs.
    ScriptTestHost host;
};

// The body of a report, after its header line.
std::wstring Body(const std::wstring& report) { return report.substr(report.find(L":\n") + 2); }

} // namespace

// Works in whole seconds, and the difference must be above five: 11 after 5 is due, 10 after 5 is
// not. The values near 4294967 are the seconds at which a 32-bit millisecond count would wrap, and
// there the same rule holds: 4294972 - 4294966 = 6 is due.
TEST(JobStatusLimit, OnlyMoreThanFiveSecondsLaterIsDue)
{
    struct Case {
        uint64_t now, last;
        bool due;
    };
    const Case cases[] = {{6, 0, true},
                          {5, 0, false},
                          {0, 0, false},
                          {11, 5, true},
                          {10, 5, false},
                          {4294968, 4294966, false},
                          {4294972, 4294966, true},
                          {1ull << 40, 0, true}};
    for (const Case& c : cases)
        EXPECT_EQ(JobStatusDue(c.now, c.last), c.due) << c.now << " after " << c.last;
}

TEST(JobStatusLimit, SystemClockCountsMillisecondsSinceBootAndNeverGoesBack)
{
    // Null selects the system clock. This test does not use the fixture, so it makes sure of that
    // itself.
    SetJobStatusClock(nullptr);
    uint64_t first = JobStatusMilliseconds();
    uint64_t second = JobStatusMilliseconds();
    EXPECT_GT(first, 0u);
    EXPECT_GE(second, first);
}

// Milliseconds are cut to whole seconds before comparing. With 'a' sent at second 10, 15999 is
// still second 15, a difference of five, so 'c' is dropped; 16000 is second 16 and 'd' goes. In
// the second case the forced 'b' at second 11 becomes the new start, so 'd' at 16999 is dropped
// and 'e' at 17000 is sent.
TEST_F(BatchObject, StatusTextsAreSentAtMostOnceInFiveSeconds)
{
    struct Case {
        const char* calls; // script lines
        std::vector<std::wstring> sent;
    };
    // clang-format off
    const Case cases[] = {
        // The window: a text within five seconds of the last one sent is dropped.
        {"setClock(10000); b.setJobStatus('a'); setClock(15000); b.setJobStatus('b');"
         "setClock(15999); b.setJobStatus('c'); setClock(16000); b.setJobStatus('d');", {L"a", L"d"}},
        // A true second argument is never held back and restarts the window.
        {"setClock(10000); b.setJobStatus('a'); setClock(11000); b.setJobStatus('b', true);"
         "setClock(12000); b.setJobStatus('c'); setClock(16999); b.setJobStatus('d');"
         "setClock(17000); b.setJobStatus('e'); b.setJobStatus('f', 0);", {L"a", L"b", L"e"}},
        // Within five seconds of boot nothing goes, even when forced.
        {"setClock(3000); b.setJobStatus('a', true); setClock(5999); b.setJobStatus('b', true);"
         "setClock(6000); b.setJobStatus('c');", {L"c"}},
        // Past 2^32 milliseconds the clock keeps counting up.
        {"setClock(4294966296); b.setJobStatus('a'); setClock(4294968296); b.setJobStatus('b');"
         "setClock(4294972296); b.setJobStatus('c');", {L"a", L"c"}},
        // Each object keeps its own window; texts are taken as text.
        {"setClock(20000); b.setJobStatus(42); var c = new Batch(); c.setJobStatus(null);"
         "b.setJobStatus('lost');", {L"42", L"null"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        gSent = Sent{};
        // _VL_InitContext makes a new batch for each run, so no window carries over: a case may
        // start at second 10 although the one before it ended later.
        auto run = Run(std::string("Batch._VL_InitContext(); var b = batch;\n") + c.calls);
        EXPECT_TRUE(run.reports.empty()) << c.calls << ": " << (run.reports.empty() ? L"" : run.reports[0]);
        EXPECT_EQ(gSent.local, c.sent) << c.calls;
        EXPECT_EQ(gSent.crossModule, c.sent) << c.calls;
        EXPECT_TRUE(gSent.secondWordNull);
    }
}

TEST_F(BatchObject, AFailingListenerBecomesAScriptError)
{
    // Far beyond the first five seconds, so the limit does not drop the text before it reaches the
    // listener.
    gNowMs = 60000;
    auto run = Run("Batch._VL_InitContext();\nbatch.setJobStatus('boom');\nprint('not reached');");
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(Body(run.reports[0]), L"listener failed on boom");
    EXPECT_EQ(run.printed, L"");
    EXPECT_TRUE(gSent.local.empty());
}

// The job is read when _VL_InitContext is called, not when a getter is. Negative ids keep their
// sign down to INT32_MIN, a non-ASCII folder survives, and a script's own global named batch is
// replaced. The call itself returns nothing, hence the leading "undefined".
TEST_F(BatchObject, InitContextCopiesTheCurrentJobIntoTheGlobalBatch)
{
    struct Case {
        const wchar_t* folder;
        int32_t batchId, jobId;
        const char* script;
        const wchar_t* printed;
        const wchar_t* error;
    };
    const char* kShow = "print(batch.getBatchId(), ' ', batch.getJobId(), ' [', batch.getTempDir(), ']');";
    // clang-format off
    const Case cases[] = {
        {L"temp:/batches/7", 7, 42, "", L"7 42 [temp:/batches/7]", nullptr},
        {L"", -1, INT32_MIN, "", L"-1 -2147483648 []", nullptr},
        {L"/tmp/ü b", INT32_MAX, 0, "var batch = 5;", L"2147483647 0 [/tmp/ü b]", nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SetCurrentBatchJob(c.folder, c.batchId, c.jobId);
        auto run = Run(std::string(c.script) + "\nprint(typeof Batch._VL_InitContext());\n" + kShow);
        EXPECT_TRUE(run.reports.empty()) << c.script << ": " << (run.reports.empty() ? L"" : run.reports[0]);
        EXPECT_EQ(run.printed, std::wstring(L"undefined") + c.printed);
    }
}

TEST_F(BatchObject, EdgeCasesOfTheClassGiveTheirValuesOrErrors)
{
    // A current job with values other than zero shows that a plain new Batch() does not pick it
    // up, and that the global batch is absent until _VL_InitContext is called.
    SetCurrentBatchJob(L"temp:/b", 3, 4);
    struct Case {
        const char* script;
        const wchar_t* printed;
        const wchar_t* error;
    };
    // clang-format off
    const Case cases[] = {
        {"var b = new Batch(); print(b.getBatchId(), b.getJobId(), '[', b.getTempDir(), ']');", L"00[]", nullptr},
        {"print(typeof batch);", L"undefined", nullptr},
        {"print(typeof Batch.prototype.getJobId.call({}));", L"undefined", nullptr},
        {"print(typeof Batch.prototype.setJobStatus.call({}, 'x'));", L"undefined", nullptr},
        {"new Batch(1);", L"", L"Batch() takes at most 0 argument(s), got 1."},
        {"new Batch().setJobStatus();", L"", L"setJobStatus() needs at least 1 argument(s), got 0."},
        {"new Batch().setJobStatus('a', true, 3);", L"", L"setJobStatus() takes at most 2 argument(s), got 3."},
        {"Batch._VL_InitContext(1);", L"", L"_VL_InitContext() takes at most 0 argument(s), got 1."},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto run = Run(c.script);
        EXPECT_EQ(run.printed, c.printed) << c.script;
        // A case without an error text must leave no report; one with a text must leave exactly
        // one.
        if (c.error) {
            ASSERT_EQ(run.reports.size(), 1u) << c.script;
            EXPECT_EQ(Body(run.reports[0]), c.error) << c.script;
        } else {
            EXPECT_TRUE(run.reports.empty()) << c.script << ": " << (run.reports.empty() ? L"" : run.reports[0]);
        }
    }
    EXPECT_TRUE(gSent.local.empty());
}

// The size is written as a number, so a change to the descriptor's layout shows up here. The
// built-in list ends at an entry of size 0. Batch is added after that list but has to come out in
// front.
TEST(BatchLibrary, RegisteredAfterTheBuiltInListAndRunFirstByName)
{
    const ScriptLibraryDescriptor* batch = BatchScriptLibrary();
    EXPECT_EQ(batch->size, 24u);
    EXPECT_EQ(batch->version, 1);
    EXPECT_STREQ(batch->name, L"Batch");
    for (const ScriptLibraryDescriptor* d = BuiltinScriptLibraries(); d->size != 0; ++d)
        EXPECT_NE(std::wstring(d->name), L"Batch");
    // The host has to exist before the list is read, because creating it is what registers the
    // libraries.
    ScriptTestHost host; // registers the list, then Batch
    auto list = RegisteredScriptLibraries();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), batch);
}
