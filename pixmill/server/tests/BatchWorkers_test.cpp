// Batches on real workers: the server in this process with three Workcell processes of
// the jobs' priority (3, the default of a batch job), so the order in which a batch's
// jobs run comes from their flags and not from one worker taking them in turn. A script
// notes when each job starts and ends; the notes are read back in order.
#include "pixmill/Exports.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/tests/harness/ServerProcess.h"
#include "pixmill/server/tests/harness/StepNotes.h"
#include "pixmill/server/workers/WorkerLaunch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servertest::Connection;
using servertest::Reply;
using Texts = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kWorkers = 3;

fs::path gRoot;
uint16_t gPort = 0;
std::thread gServer;

// Notes its start and end as files named by the time in milliseconds; a tie sorts the
// end ("e-") before a start ("s-"), which is the order the checks below ask for.
constexpr const char* kStepScript =
    "var t = req.getParameter('tag');\n"
    "var f = new File('write:/steps/' + (new Date()).getTime() + '-s-' + t + '.txt'); f.write('1'); f.close();\n"
    "System.threadSleep(parseInt(req.getParameter('s') || '0', 10));\n"
    "var g = new File('write:/steps/' + (new Date()).getTime() + '-e-' + t + '.txt'); g.write('1'); g.close();\n"
    "if (req.getParameter('fail')) error('failed ' + t);\n"
    "resp.writeLine('done ' + t);\n";

// Notes the failure it was told about.
constexpr const char* kErrorScript =
    "var f = new File('write:/errors/' + req.getParameter('Error_BatchId') + '-' + req.getParameter('Error_JobId') +\n"
    "    '.txt'); f.write(req.getParameter('ScriptParam_tag') + '|' + req.getParameter('Error_Message')); f.close();\n";

class BatchWorkersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gRoot = servertest::MakeTestRoot();
        gPort = servertest::FreePort();
        servertest::WriteInstallation(
            gRoot, gPort, {{"local.ExecutionThreadPriorities", "+3,3,3"}, {"global.MaximumBatchInactiveTime", "120"}});
        std::ofstream(gRoot / "scripts" / "step.dct") << kStepScript;
        std::ofstream(gRoot / "scripts" / "onerror.dct") << kErrorScript;
        SetWorkerProgramPathForTests(WORKCELL_PROGRAM);
        ASSERT_EQ(InitializeRenderhost((gRoot / "props").wstring().c_str(), nullptr), 0);
        gServer = std::thread([] { LaunchServer(); });
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (SnapshotThreadStatus().size() < kWorkers && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(SnapshotThreadStatus().size(), kWorkers);
    }

    static void TearDownTestSuite()
    {
        StopServer();
        if (gServer.joinable())
            gServer.join();
        DisposeRenderhost();
        SetWorkerProgramPathForTests("");
        std::error_code ignored;
        fs::remove_all(gRoot, ignored);
    }

    static Reply Ask(const std::string& command, const Texts& texts = {})
    {
        Connection connection(gPort);
        connection.Send(command, texts);
        return connection.Receive(60s);
    }

    static std::string StartBatch()
    {
        return Ask("StartBatch", {{"BatchTrackCompleted", "1"}, {"BatchNameParam", "ordered"}}).Get("BatchIdParam");
    }

    static std::string Url(const std::string& tag, int seconds = 0, bool fail = false)
    {
        return "/rhost/step.dct?nc=1&tag=" + tag + "&s=" + std::to_string(seconds) + (fail ? "&fail=1" : "");
    }

    static void AddJob(const std::string& batch, const std::string& tag, int seconds = 0, const Texts& flags = {})
    {
        Texts texts = {{"BatchIdParam", batch}, {"url", Url(tag, seconds)}};
        texts.insert(texts.end(), flags.begin(), flags.end());
        const Reply reply = Ask("BatchJob", texts);
        ASSERT_TRUE(reply.Has("JobIdParam")) << reply.Get("error");
    }

    static std::string Flags(const std::string& batch)
    {
        return Ask("BatchStatus", {{"BatchIdParam", batch}, {"BatchStatusFlagsParam", "0"}}).Get("JobStatusFlags");
    }

    static bool WaitForFlags(const std::string& batch, const std::string& flags, std::chrono::seconds limit = 60s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (Flags(batch) == flags)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static std::vector<std::string> Steps() { return servertest::ReadStepNotes(gRoot / "media" / "steps"); }
};

// Hold: h1 holds every later job until it has ended. Wait previous: w6 waits for every
// lower-numbered job, while w4 and w5, without flags, run side by side on two workers.
TEST_F(BatchWorkersTest, HoldAndWaitPreviousOrderJobsAcrossWorkers)
{
    const std::string batch = StartBatch();
    AddJob(batch, "h1", 1, {{"BatchHoldSubsequent", "1"}});
    AddJob(batch, "h2");
    AddJob(batch, "h3");
    AddJob(batch, "w4", 2);
    AddJob(batch, "w5", 1);
    AddJob(batch, "w6", 0, {{"BatchWaitPrevious", "1"}});
    Ask("EndBatch", {{"BatchIdParam", batch}});
    ASSERT_TRUE(WaitForFlags(batch, "4"));
    const std::vector<std::string> steps = Steps();
    const std::string all = ::testing::PrintToString(steps);
    EXPECT_TRUE(servertest::StepBefore(steps, "e-h1", "s-h2")) << all;
    EXPECT_TRUE(servertest::StepBefore(steps, "e-h1", "s-h3")) << all;
    EXPECT_TRUE(servertest::StepBefore(steps, "s-w5", "e-w4")) << "w4 and w5 run at once: " << all;
    EXPECT_TRUE(servertest::StepBefore(steps, "e-w4", "s-w6")) << all;
    EXPECT_TRUE(servertest::StepBefore(steps, "e-w5", "s-w6")) << all;
    const Reply status = Ask("BatchStatus", {{"BatchIdParam", batch}, {"BatchStatusFlagsParam", "0"}});
    EXPECT_EQ(status.Get("JobsSucceeded"), "6");
    EXPECT_EQ(status.Get("BatchJobList"), "1,1,1,1,1,1");
    Ask("ForgetBatch", {{"BatchIdParam", batch}});
}

// A blocking job is answered with its worker's response, on a persistent connection and
// on an ordinary one; the batch reads as blocked while the persistent client waits.
TEST_F(BatchWorkersTest, BlockingJobAnswersWithItsWorkersResponse)
{
    const std::string batch = StartBatch();
    Connection persistent(gPort);
    persistent.Send("OpenPersistentSocket", {});
    persistent.Send("BatchJob", {{"BatchIdParam", batch}, {"url", Url("b1", 2)}, {"BatchBlock", "1"}});
    EXPECT_TRUE(WaitForFlags(batch, "0", 10s)) << "blocked while the job runs";
    EXPECT_EQ(persistent.Receive(60s).Get("ResponseData").substr(0, 7), "done b1");
    // The worker answers the client before the job's element goes and unblocks the batch.
    EXPECT_TRUE(WaitForFlags(batch, "3", 10s));
    persistent.Send("ClosePersistentSocket", {});

    const Reply ordinary = Ask("BatchJob", {{"BatchIdParam", batch}, {"url", Url("b2")}, {"BatchBlock", "1"}});
    EXPECT_EQ(ordinary.Get("ResponseData").substr(0, 7), "done b2");
    const Reply failed = Ask("BatchJob", {{"BatchIdParam", batch}, {"url", Url("b3", 0, true)}, {"BatchBlock", "1"}});
    EXPECT_NE(failed.Get("ResponseError").find("failed b3"), std::string::npos) << failed.name;
    Ask("EndBatch", {{"BatchIdParam", batch}});
    ASSERT_TRUE(WaitForFlags(batch, "4"));
    Ask("ForgetBatch", {{"BatchIdParam", batch}});
}

// A job that fails on a worker runs the batch's error job on that worker.
TEST_F(BatchWorkersTest, ErrorJobRunsOnAWorkerForAFailedJob)
{
    const std::string batch = StartBatch();
    EXPECT_EQ(Ask("BatchErrorJob", {{"BatchIdParam", batch}, {"url", "/rhost/onerror.dct?nc=1"}}).Get("JobIdParam"),
              "0");
    Ask("BatchJob", {{"BatchIdParam", batch}, {"url", Url("f1", 0, true)}});
    Ask("EndBatch", {{"BatchIdParam", batch}});
    ASSERT_TRUE(WaitForFlags(batch, "4"));
    std::ifstream in(gRoot / "media" / "errors" / (batch + "-1.txt"));
    const std::string noted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(noted.substr(0, 3), "f1|") << noted;
    EXPECT_NE(noted.find("failed f1"), std::string::npos) << noted;
    Ask("ForgetBatch", {{"BatchIdParam", batch}});
}

} // namespace
