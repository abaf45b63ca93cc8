// Batches over the wire: a request server in this process on a free loopback port with
// three stand-in worker slots of the jobs' priority (3), and clients that start batches,
// submit jobs with the ordering flags, block on jobs, and ask for status.
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/tests/harness/InProcessServer.h"
#include "pixmill/server/tests/harness/StepNotes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using servertest::WriteFile;

// The scripts report through files: what they write under write:/steps and write:/errors is read
// back by the tests from media/steps and media/errors below the root. step.dct writes its end note
// before it looks at "fail", so a failing job leaves both notes as well.
void WriteScripts(const fs::path& root)
{
    // Notes its start and end, so the order of a batch's jobs can be read back.
    WriteFile(root / "scripts/step.dct",
              "var t = req.getParameter(\"tag\");\n"
              "var f = new File(\"write:/steps/\" + (new Date()).getTime() + \"-s-\" + t + \".txt\"); f.write(\"1\"); "
              "f.close();\n"
              "System.threadSleep(parseInt(req.getParameter(\"s\") || \"0\", 10));\n"
              "var g = new File(\"write:/steps/\" + (new Date()).getTime() + \"-e-\" + t + \".txt\"); g.write(\"1\"); "
              "g.close();\n"
              "if (req.getParameter(\"fail\")) error(\"failed \" + t);\n"
              "resp.writeLine(\"done \" + t);\n");
    // Writes no notes, so the 2000 jobs of the concurrency test add nothing to the steps folder.
    WriteFile(root / "scripts/noop.dct", "resp.writeLine(\"x\");\n");
    // A batch's error job: notes what it was told about the failure, one file per job.
    WriteFile(root / "scripts/onerror.dct",
              "var names = [\"Error_JobId\", \"Error_BatchId\", \"Error_Message\", \"Error_BatchName\", "
              "\"ScriptParam_tag\", \"ScriptInfo_script\", \"ScriptInfo_url\", \"mine\"];\n"
              "var text = \"\";\n"
              "for (var i = 0; i < names.length; i++) text += names[i] + \"=\" + req.getParameter(names[i]) + \"|\";\n"
              "var f = new File(\"write:/errors/\" + req.getParameter(\"Error_BatchId\") + \"-\" + "
              "req.getParameter(\"Error_JobId\") + \".txt\"); f.write(text); f.close();\n"
              "if (req.getParameter(\"fail\")) error(\"error job failed too\");\n");
}

// One server and one root serve the whole suite, so step notes and script error logs pile up from
// test to test. Each test therefore uses job tags of its own, and a tracked batch must be
// forgotten at the end of its test, because the concurrency test expects the server's batch lists
// to be empty.
class BatchServerTest : public servertest::InProcessServerTest {
protected:
    static void SetUpTestSuite()
    {
        // The inactivity limit of 2 is kept low for the reaper test, which has to sit it out. It
        // holds for every test here, so an open batch should not be left idle for long. The three
        // 3s are the worker slots; the ordering tests need more than one, or jobs would run in
        // turn even without flags.
        StartServer({"batch-test", "MessageReadTimeout=5\n", "MaximumBatchInactiveTime=2\n", {3, 3, 3}});
        WriteScripts(Root());
    }

    static void TearDownTestSuite() { StopServerAndClean(); }

    // Every script error log line the server wrote so far.
    static std::string ScriptErrorLog()
    {
        // Joins all files whose name contains "ScriptErrors", wherever they lie under the root.
        // The result covers the whole suite so far, so a search in it must use a text that only
        // one test produces, such as "failed x1".
        std::string text;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(Root(), ignored))
            if (entry.path().filename().string().find("ScriptErrors") != std::string::npos)
                text += servertest::ReadFile(entry.path());
        return text;
    }

    // Returns the new batch's id as text, ready to be sent back as BatchIdParam. The reply must
    // also carry this server's session id.
    static std::wstring StartBatch(const Fields& extra = {})
    {
        auto reply = Ask(L"StartBatch", extra);
        EXPECT_EQ(Text(*reply, L"SessionId"), std::to_wstring(ServerSessionId()));
        return Text(*reply, L"BatchIdParam");
    }

    // Url("x1", 0, true) gives /rhost/step.dct?nc=1&tag=x1&s=0&fail=1. The fail parameter is left
    // out rather than sent as 0, since the script would take the non-empty text "0" as true. The
    // order of the parameters matters too: the error job test compares the query literally.
    static std::wstring Url(const std::string& tag, int seconds = 0, bool fail = false)
    {
        return CuUtf8ToWideString("/rhost/step.dct?nc=1&tag=" + tag + "&s=" + std::to_string(seconds) +
                                  (fail ? "&fail=1" : ""));
    }

    // Submits a job that succeeds and returns its number. It has no way to ask for a failure, so
    // tests that need a failing job send BatchJob themselves with Url(tag, 0, true).
    static std::wstring AddJob(const std::wstring& batch, const std::string& tag, int seconds = 0,
                               const Fields& flags = {})
    {
        Fields fields = {{L"BatchIdParam", batch}, {L"url", Url(tag, seconds)}};
        fields.insert(fields.end(), flags.begin(), flags.end());
        auto reply = Ask(L"BatchJob", fields);
        return Text(*reply, L"JobIdParam");
    }

    // The flags choose what the reply holds: "0" gives the counts and state, "2" adds the jobs'
    // error texts, and "4" asks for the XML listing by filter instead of one batch's values.
    static std::unique_ptr<Util::MessageSink> Status(const std::wstring& batch, const wchar_t* flags = L"0")
    {
        return Ask(L"BatchStatus", {{L"BatchIdParam", batch}, {L"BatchStatusFlagsParam", flags}});
    }

    // Waits until the batch reports one of the status flags.
    static bool WaitForFlags(const std::wstring& batch, const std::wstring& flags, std::chrono::seconds limit = 20s)
    {
        // Compares the whole text, not single bits, so waiting for "4" does not accept "12". These
        // tests meet "3" for an open batch, "4" for a finished one, "12" after the reaper and "0"
        // while a client blocks. An unknown batch also reads "0", so a wait for "0" proves
        // something only if the batch is known to exist.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (Text(*Status(batch), L"JobStatusFlags") == flags)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Returns the notes of all tests so far, not just those of one batch; the tags tell them
    // apart.
    static std::vector<std::string> Steps() { return servertest::ReadStepNotes(Root() + "/media/steps"); }
};

TEST_F(BatchServerTest, JobsAreNumberedAndTheBatchFinishesWithItsCounts)
{
    const std::wstring batch = StartBatch({{L"BatchNameParam", L"counts"}, {L"hostname", L"Studio-7"}});
    EXPECT_EQ(AddJob(batch, "n1"), L"1");
    EXPECT_EQ(AddJob(batch, "n2"), L"2");
    // A job that will fail is still accepted and takes the next number; the failure belongs to its
    // run, not to the submission.
    auto failing = Ask(L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("n3", 0, true)}});
    EXPECT_EQ(Text(*failing, L"JobIdParam"), L"3");
    EXPECT_EQ(Text(*Ask(L"BatchInfo", {{L"BatchIdParam", batch}, {L"BatchInfoParam", L"note"}}), L"error"), L"<none>");
    EXPECT_EQ(Text(*Ask(L"EndBatch", {{L"BatchIdParam", batch}}), L"error"), L"<none>");
    // Without tracking, a finished batch is gone.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // EndBatch only closes the batch to the client, and its jobs may still be running, so the test
    // polls until the counts vanish from the status. The time limit turns a batch that never goes
    // into a failed check below instead of a hang.
    while (Status(batch)->GetEntry(L"JobsSubmitted") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Status(batch)->GetEntry(L"JobsSubmitted"), nullptr);
    EXPECT_EQ(Text(*Status(batch), L"JobStatusFlags"), L"0");
}

TEST_F(BatchServerTest, TrackedBatchReportsItsValuesUntilForgotten)
{
    // Host and user are sent with capitals and expected back in lower case, as studio-7 and ann.
    // The yyy entry is the one that comes back as BatchUserParam.
    const std::wstring batch = StartBatch({{L"BatchNameParam", L"tracked"},
                                           {L"BatchTrackCompleted", L"1"},
                                           {L"hostname", L"Studio-7"},
                                           {L"yyy", L"Ann"}});
    AddJob(batch, "t1");
    auto failing = Ask(L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("t2", 0, true)}});
    Ask(L"BatchInfo", {{L"BatchIdParam", batch}, {L"BatchInfoParam", L"note"}});
    Ask(L"EndBatch", {{L"BatchIdParam", batch}});
    // Asserted rather than expected, because the counts, job list and error data below are final
    // only once the batch has finished.
    ASSERT_TRUE(WaitForFlags(batch, L"4"));
    auto status = Status(batch, L"2");
    EXPECT_EQ(Text(*status, L"JobsSubmitted"), L"2");
    EXPECT_EQ(Text(*status, L"JobsSucceeded"), L"1");
    EXPECT_EQ(Text(*status, L"JobsErrored"), L"1");
    EXPECT_EQ(Text(*status, L"BatchNameParam"), L"tracked");
    EXPECT_EQ(Text(*status, L"BatchInfoParam"), L"note");
    EXPECT_EQ(Text(*status, L"BatchHostParam"), L"studio-7");
    EXPECT_EQ(Text(*status, L"BatchUserParam"), L"ann");
    // One value for each job in order of its number: 1 for t1, which succeeded, and -1 for t2,
    // which failed.
    EXPECT_EQ(Text(*status, L"BatchJobList"), L"1,-1");
    EXPECT_NE(Text(*status, L"EndTime"), L"0");
    const std::string errors = Data(*status, L"BatchJobErrors");
    ASSERT_GE(errors.size(), 6u);
    // The length 4 is given because a plain C string would end at its first zero byte. The bytes 0
    // 2 are the number of entries, high byte first, and 0 0 is the empty text of t1, so the text
    // of t2 follows from there.
    EXPECT_EQ(errors.substr(0, 4), std::string("\0\2\0\0", 4)) << "two entries, the first empty";
    EXPECT_NE(errors.find("failed t2"), std::string::npos);
    // Error texts are sent only when asked for; with flags "0" the entry is absent, not empty.
    EXPECT_EQ(Status(batch, L"0")->GetEntry(L"BatchJobErrors"), nullptr);

    auto executing = Ask(L"BatchesExecuting");
    EXPECT_NE(Text(*executing, L"BatchesCompleted").find(batch), std::wstring::npos);
    // Read from memory, then from the status file: the same answer.
    auto again = Status(batch, L"2");
    EXPECT_EQ(Data(*again, L"BatchJobErrors"), errors);
    EXPECT_EQ(Text(*again, L"BatchJobList"), L"1,-1");

    // The host filter is in capitals while the batch holds studio-7, so the batch is listed only
    // if the match ignores case.
    auto xml = Ask(L"BatchStatus",
                   {{L"BatchStatusFlagsParam", L"4"}, {L"BatchIdParam", L"i"}, {L"BatchHostParam", L"STUDIO-7"}});
    const std::string utf16 = Data(*xml, L"XMLStatus");
    const std::string file = Root() + "/tmp/status.xml";
    WriteFile(file, utf16);
    // The listing is UTF-16, so iconv converts it before xmllint reads it. XPath's string() takes
    // the first matching node, so the batch must be the first one listed. Both programs have to be
    // installed where the tests run.
    const std::string command =
        "iconv -f UTF-16LE -t UTF-8 " + file + " | xmllint --xpath 'string(/Status/Batch/@id)' -";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    // Reads at most 63 bytes, and the string is built from the count returned, not from a
    // terminator.
    const size_t got = fread(buffer, 1, sizeof buffer - 1, pipe);
    // The shell reports the status of the last command in a pipe, so this is xmllint's result.
    EXPECT_EQ(pclose(pipe), 0);
    std::string listed(buffer, got);
    // Drops the line end that xmllint prints. If nothing but line ends came, the search gives
    // npos, npos + 1 wraps to 0 and the whole text is erased.
    listed.erase(listed.find_last_not_of('\n') + 1);
    EXPECT_EQ(listed, CuWideToUtf8String(batch));

    EXPECT_EQ(Text(*Ask(L"ForgetBatch", {{L"BatchIdParam", batch}}), L"error"), L"<none>");
    auto gone = Status(batch);
    EXPECT_EQ(Text(*gone, L"JobStatusFlags"), L"0");
    EXPECT_EQ(gone->GetEntry(L"JobsSubmitted"), nullptr);
    // The first ForgetBatch removed the batch, so a second one is an error and not a silent
    // success.
    EXPECT_EQ(Text(*Ask(L"ForgetBatch", {{L"BatchIdParam", batch}}), L"error"),
              L"ForgetBatch attempted on non-existent batch");
}

TEST_F(BatchServerTest, OrderingFlagsHoldJobsBackAcrossWorkers)
{
    const std::wstring batch = StartBatch({{L"BatchTrackCompleted", L"1"}});
    // h1 runs for a while and holds what follows. Two more slots are free, so without the flag h2
    // and h3 would start before h1 has ended.
    AddJob(batch, "h1", 1, {{L"BatchHoldSubsequent", L"1"}});
    AddJob(batch, "h2");
    AddJob(batch, "h3");
    AddJob(batch, "w4", 1);
    // Here the later job carries the flag: w5 itself waits for the jobs before it, while w4 holds
    // nobody back.
    AddJob(batch, "w5", 0, {{L"BatchWaitPrevious", L"1"}});
    Ask(L"EndBatch", {{L"BatchIdParam", batch}});
    ASSERT_TRUE(WaitForFlags(batch, L"4"));
    // Read only after the batch has finished, when every job has written both notes. The names
    // begin with the time in milliseconds, and in a tie "-e-" sorts before "-s-", so an end and a
    // start in the same millisecond still count as the right order.
    const std::vector<std::string> steps = Steps();
    EXPECT_TRUE(servertest::StepBefore(steps, "e-h1", "s-h2")) << ::testing::PrintToString(steps);
    EXPECT_TRUE(servertest::StepBefore(steps, "e-h1", "s-h3"));
    EXPECT_TRUE(servertest::StepBefore(steps, "e-w4", "s-w5"));
    Ask(L"ForgetBatch", {{L"BatchIdParam", batch}});
}

TEST_F(BatchServerTest, BlockingJobsAnswerWithTheirOwnResponse)
{
    const std::wstring batch = StartBatch({{L"BatchTrackCompleted", L"1"}});
    auto persistent = Connect();
    Send(*persistent, L"OpenPersistentSocket");
    // Sent without reading the answer, which comes only when the job is done. That leaves the test
    // free to watch the batch through other requests meanwhile.
    Send(*persistent, L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("b1", 1)}, {L"BatchBlock", L"1"}});
    EXPECT_TRUE(WaitForFlags(batch, L"0", 5s)) << "blocked while the job runs";
    auto answer = Read(*persistent);
    // Only the 7 characters of "done b1" are compared, because writeLine adds a line end.
    EXPECT_EQ(Data(*answer, L"ResponseData").substr(0, 7), "done b1");
    // The answer goes out before the job's element goes and unblocks the batch.
    EXPECT_TRUE(WaitForFlags(batch, L"3", 10s));
    Send(*persistent, L"ClosePersistentSocket");

    // The same on an ordinary connection, where Ask itself waits until the job has run.
    auto ordinary = Ask(L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("b2")}, {L"BatchBlock", L"1"}});
    EXPECT_EQ(Data(*ordinary, L"ResponseData").substr(0, 7), "done b2");
    Ask(L"EndBatch", {{L"BatchIdParam", batch}});
    EXPECT_TRUE(WaitForFlags(batch, L"4"));
    Ask(L"ForgetBatch", {{L"BatchIdParam", batch}});
}

TEST_F(BatchServerTest, AbortAnswersAClientThatWaitsOnAParkedJob)
{
    const std::wstring batch = StartBatch({{L"BatchNameParam", L"Stop"}});
    // a1 holds the batch while it runs, so a2 is parked in the batch with its client waiting and
    // reaches no slot before the abort.
    AddJob(batch, "a1", 1, {{L"BatchHoldSubsequent", L"1"}});
    auto waiting = Connect();
    Send(*waiting, L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("a2")}, {L"BatchBlock", L"1"}});
    // The abort comes once the job waits in the batch, however long its way there takes.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (Text(*Status(batch), L"JobsSubmitted") != L"2" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // The loop above can also end by its time limit. Without a2 in the batch the abort would test
    // nothing, so the test stops here in that case.
    ASSERT_EQ(Text(*Status(batch), L"JobsSubmitted"), L"2");
    Ask(L"BatchAbort", {{L"BatchIdParam", batch}, {L"BatchNameParam", L"stop"}}); // the name differs in case
    // Id and name must both match exactly: "stop" does not abort the batch "Stop", which still
    // reads as open.
    EXPECT_EQ(Text(*Status(batch), L"JobStatusFlags"), L"3") << "still open";
    auto aborted = Ask(L"BatchAbort", {{L"BatchIdParam", batch}, {L"BatchNameParam", L"Stop"}});
    EXPECT_EQ(aborted->GetEntry(L"error"), nullptr);
    // The parked job never ran, yet its client gets an answer instead of waiting for good.
    EXPECT_EQ(Text(*Read(*waiting), L"ResponseError"), L"Request cancelled.");
    auto late = Ask(L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("a3")}});
    // Whether the aborted batch still exists at this moment depends on a1, which may be running.
    // Both a job number and an error are accepted; the reply just has to hold one of them.
    EXPECT_TRUE(Text(*late, L"JobIdParam") != L"<none>" || Text(*late, L"error") != L"<none>");
}

// The error job runs once for each failed job, with the failure in its parameters, in
// place of the script error log; an error job that fails itself does not run again.
TEST_F(BatchServerTest, ErrorJobRunsForEachFailedJobWithTheFailure)
{
    const std::wstring batch = StartBatch({{L"BatchNameParam", L"with errors"}, {L"BatchTrackCompleted", L"1"}});
    auto set = Ask(L"BatchErrorJob", {{L"BatchIdParam", batch}, {L"url", L"/rhost/onerror.dct?nc=1&mine=own"}});
    // The error job gets number 0 and uses up none of the batch's own numbers, so x1, x2 and x3
    // are 1, 2 and 3, and the files to look for are 1.txt and 3.txt.
    EXPECT_EQ(Text(*set, L"JobIdParam"), L"0");
    Ask(L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("x1", 0, true)}});
    AddJob(batch, "x2");
    Ask(L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("x3", 0, true)}});
    Ask(L"EndBatch", {{L"BatchIdParam", batch}});
    ASSERT_TRUE(WaitForFlags(batch, L"4"));
    const std::string id = CuWideToUtf8String(batch);
    const std::string folder = Root() + "/media/errors/" + id + "-";
    const std::string first = servertest::ReadFile(folder + "1.txt");
    // The closing bar makes the match exact: without it, job 10 would match as well.
    EXPECT_NE(first.find("Error_JobId=1|"), std::string::npos) << first;
    EXPECT_NE(first.find("Error_BatchId=" + id + "|"), std::string::npos);
    EXPECT_NE(first.find("Error_BatchName=with errors|"), std::string::npos);
    EXPECT_NE(first.find("Error_Message="), std::string::npos);
    EXPECT_NE(first.find("failed x1"), std::string::npos);
    EXPECT_NE(first.find("ScriptParam_tag=x1|"), std::string::npos);
    EXPECT_NE(first.find("ScriptInfo_script=step.dct|"), std::string::npos);
    // The url is passed on without its /rhost/ prefix but with the full query, in the order Url()
    // built it.
    EXPECT_NE(first.find("ScriptInfo_url=step.dct?nc=1&tag=x1&s=0&fail=1|"), std::string::npos);
    EXPECT_NE(first.find("mine=own|"), std::string::npos) << "the error job keeps its own parameters";
    EXPECT_NE(servertest::ReadFile(folder + "3.txt").find("ScriptParam_tag=x3|"), std::string::npos);
    // x2 succeeded, so no error job ran for it.
    EXPECT_FALSE(fs::exists(folder + "2.txt"));
    const std::string log = ScriptErrorLog();
    EXPECT_EQ(log.find("failed x1"), std::string::npos) << "the error job took the failure";
    Ask(L"ForgetBatch", {{L"BatchIdParam", batch}});

    // Without an error job the failure is logged; a failing error job runs once and is logged.
    const std::wstring plain = StartBatch({{L"BatchTrackCompleted", L"1"}});
    Ask(L"BatchJob", {{L"BatchIdParam", plain}, {L"url", Url("x4", 0, true)}});
    Ask(L"EndBatch", {{L"BatchIdParam", plain}});
    // Both batches are started before either is waited for, so they may run side by side; their
    // ids keep the error files apart.
    const std::wstring failing = StartBatch({{L"BatchTrackCompleted", L"1"}});
    Ask(L"BatchErrorJob", {{L"BatchIdParam", failing}, {L"url", L"/rhost/onerror.dct?nc=1&fail=1"}});
    Ask(L"BatchJob", {{L"BatchIdParam", failing}, {L"url", Url("x5", 0, true)}});
    Ask(L"EndBatch", {{L"BatchIdParam", failing}});
    ASSERT_TRUE(WaitForFlags(plain, L"4"));
    ASSERT_TRUE(WaitForFlags(failing, L"4"));
    const std::string later = ScriptErrorLog();
    EXPECT_NE(later.find("failed x4"), std::string::npos);
    EXPECT_NE(later.find("error job failed too"), std::string::npos);
    // onerror.dct writes its file before it raises its own error, so the note exists although the
    // error job failed.
    EXPECT_NE(servertest::ReadFile(Root() + "/media/errors/" + CuWideToUtf8String(failing) + "-1.txt").find("x5"),
              std::string::npos);
    Ask(L"ForgetBatch", {{L"BatchIdParam", plain}});
    Ask(L"ForgetBatch", {{L"BatchIdParam", failing}});
}

// An aborted batch drops its error job: a job that fails afterwards is only logged.
TEST_F(BatchServerTest, AbortedBatchRunsNoErrorJob)
{
    const std::wstring batch = StartBatch({{L"BatchNameParam", L"gone"}});
    Ask(L"BatchErrorJob", {{L"BatchIdParam", batch}, {L"url", L"/rhost/onerror.dct?nc=1"}});
    auto running = Connect();
    // y1 would fail at the end of its sleep. Blocking on it gives the test an answer to wait for,
    // so the check for the error file comes after the job is over for its client.
    Send(*running, L"BatchJob", {{L"BatchIdParam", batch}, {L"url", Url("y1", 1, true)}, {L"BatchBlock", L"1"}});
    std::this_thread::sleep_for(300ms); // the job runs on a slot
    Ask(L"BatchAbort", {{L"BatchIdParam", batch}, {L"BatchNameParam", L"gone"}});
    // The text is left open, because the client may be told of the cancelling or of the script's
    // own failure.
    EXPECT_NE(Text(*Read(*running), L"ResponseError"), L"<none>");
    EXPECT_FALSE(fs::exists(Root() + "/media/errors/" + CuWideToUtf8String(batch) + "-1.txt"));
}

TEST_F(BatchServerTest, CommandsRefuseMissingValues)
{
    struct Case {
        const wchar_t* command;
        Fields fields;
        const wchar_t* error;
    };
    // Each row is one request and the full error text expected, so any change of wording in the
    // server shows up here. An id of "0" counts as missing, while "0x7" is read as hexadecimal and
    // reported as batch 7. The row with id 5 and no name shows that the name is checked before the
    // batch is looked up.
    const Case cases[] = {
        {L"EndBatch", {}, L"Batch ID missing or invalid for end batch message."},
        {L"EndBatch", {{L"BatchIdParam", L"0"}}, L"Batch ID missing or invalid for end batch message."},
        {L"BatchInfo", {}, L"BatchInfoParam missing for BatchInfo command."},
        {L"BatchInfo", {{L"BatchInfoParam", L"x"}}, L"Batch ID missing or invalid for batch info message."},
        {L"ForgetBatch", {}, L"Batch ID missing or invalid for forget batch message."},
        {L"BatchAbort", {}, L"Batch ID missing or invalid for batch abort."},
        {L"BatchAbort", {{L"BatchIdParam", L"5"}}, L"Batch name missing for batch abort."},
        {L"BatchJob", {{L"url", L"/rhost/step.dct"}}, L"Batch ID missing or invalid for batch job request."},
        {L"BatchJob", {{L"BatchIdParam", L"0x7"}, {L"url", L"/rhost/step.dct"}}, L"Batch 7 not found."},
        {L"BatchStatus", {}, L"Batch ID missing in batch status request."},
        {L"BatchStatus",
         {{L"BatchStatusFlagsParam", L"4"}, {L"BatchIdParam", L"aa"}},
         L"Invalid batch id string it status request."},
        {L"EndBatch", {{L"BatchIdParam", L"12345"}}, L"Batch 12345 not found."},
    };
    for (const Case& c : cases) {
        auto reply = Ask(c.command, c.fields);
        // A refusal comes as an ordinary reply message with an error entry.
        EXPECT_EQ(reply->GetName(), L"reply");
        EXPECT_EQ(Text(*reply, L"error"), c.error) << CuWideToUtf8String(c.command);
    }
    // Asking for the status of an unknown batch is no error: the flags are "0" and the counts are
    // absent.
    auto unknown = Status(L"77");
    EXPECT_EQ(Text(*unknown, L"JobStatusFlags"), L"0");
    EXPECT_EQ(unknown->GetEntry(L"JobsSubmitted"), nullptr);
}

TEST_F(BatchServerTest, IdleOpenBatchIsAbortedByTheReaper)
{
    // Tracking keeps the batch after the reaper has aborted it, so its flags can still be read.
    const std::wstring batch = StartBatch({{L"BatchTrackCompleted", L"1"}});
    // Stays quiet for longer than the limit of 2 set for the suite; the 6 seconds below leave room
    // for the reaper to come round.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(WaitForFlags(batch, L"12", 6s));
    Ask(L"ForgetBatch", {{L"BatchIdParam", batch}});
}

// Eight clients run 100 batches of 20 jobs between them; every batch ends with its
// counts, and nothing is left active or retained.
TEST_F(BatchServerTest, ConcurrentClientsFinishEveryBatchWithTheRightCounts)
{
    constexpr int kClients = 8;
    constexpr int kBatches = 100;
    constexpr int kJobs = 20;
    // Hands out the batches: each client takes the next number until it gets 100 or more. Whoever
    // is faster runs more batches, and the total stays at 100.
    std::atomic<int> next{0};
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < kBatches) {
                const std::wstring batch = Text(*Ask(L"StartBatch", {{L"BatchTrackCompleted", L"1"}}), L"BatchIdParam");
                // Mixes the two flags: jobs with j = 4, 9, 14 and 19 wait for those before them,
                // and j = 3, 10 and 17 hold those after them. Job 3 holds job 4, which waits as
                // well, so both rules also meet at one place.
                for (int j = 0; j < kJobs; ++j)
                    Ask(L"BatchJob", {{L"BatchIdParam", batch},
                                      {L"url", L"/rhost/noop.dct?nc=1&j=" + std::to_wstring(j)},
                                      {L"BatchWaitPrevious", j % 5 == 4 ? L"1" : L"0"},
                                      {L"BatchHoldSubsequent", j % 7 == 3 ? L"1" : L"0"}});
                Ask(L"EndBatch", {{L"BatchIdParam", batch}});
                // A batch that does not finish in time is neither counted nor forgotten, so the
                // checks at the end fail while this client goes on with the next batch.
                if (!WaitForFlags(batch, L"4", 40s))
                    continue;
                auto status = Status(batch);
                if (Text(*status, L"JobsSubmitted") == std::to_wstring(kJobs) &&
                    Text(*status, L"JobsSucceeded") == std::to_wstring(kJobs))
                    ++good;
                Ask(L"ForgetBatch", {{L"BatchIdParam", batch}});
            }
        });
    }
    // The threads use next and good by reference, so they must be joined before the total is read
    // and before these locals go away.
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(good.load(), kBatches);
    auto executing = Ask(L"BatchesExecuting");
    // Both lists cover the whole server, so a batch left behind by an earlier test would show up
    // here too.
    EXPECT_EQ(Text(*executing, L"BatchesExecuting"), L"");
    EXPECT_EQ(Text(*executing, L"BatchesCompleted"), L"");
}

} // namespace
