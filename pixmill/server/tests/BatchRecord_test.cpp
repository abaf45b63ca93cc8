// Batches on their own: ordering of parked jobs, counting, snapshots, the job text blob,
// the status file, and the manager's numbering, registry, listings and retention.
#include "pixmill/server/batches/BatchRecord.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/script/Response.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "pixmill/server/batches/BatchCommands.h"
#include "pixmill/server/batches/BatchManager.h"
#include "pixmill/server/requests/QueueElem.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPriority = 3;

// Gives each test a script host with the two properties that URL parsing and batch folders need,
// and a request queue of its own priority. Jobs that a batch releases land on that queue; Drain
// shows which ones arrived and keeps their elements alive in `taken`, because destroying an
// element counts as the end of its job.
class BatchTest : public ::testing::Test {
protected:
    BatchTest()
    {
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        host.SetProperty(L"local.BatchTempPath", L"temp:/BatchTemp");
        RequestQueue::RegisterPriority(kPriority);
    }
    ~BatchTest() override
    {
        // Leftover elements must leave the queue before its priority is released. They end later,
        // when `taken` is destroyed after this body, and `host` is still alive then because it is
        // declared first.
        Drain();
        RequestQueue::Release(kPriority);
    }

    // Builds an element as the server would queue it. Parsing the URL needs
    // global.ImageServerRoot, which the fixture's constructor has set. Without a manager the
    // element has nobody to report its end to, so such tests call CompleteJob or JobCompleted
    // themselves, and the element may outlive a test's local manager.
    static std::unique_ptr<QueueElem> Job(uint32_t batch, uint32_t job, BatchManager* manager = nullptr)
    {
        auto request = std::make_unique<Request>();
        request->requestUrl = std::make_unique<Util::VRL>(L"/rhost/a.dct?x=1");
        request->batchNumber = batch;
        request->jobNumber = static_cast<int32_t>(job);
        return std::make_unique<QueueElem>(StateGenerate, job, nullptr, nullptr, std::move(request), kPriority,
                                           manager);
    }

    // The job numbers now on the request queue, in order; the elements are kept in `taken`.
    std::vector<uint32_t> Drain()
    {
        std::vector<uint32_t> jobs;
        while (auto element = RequestQueue::Pop(kPriority, 1)) {
            jobs.push_back(static_cast<uint32_t>(element->GetRequest()->jobNumber));
            // Moved, not destroyed: a popped job is still running as far as its batch knows, until
            // the test clears `taken`.
            taken.push_back(std::move(element));
        }
        return jobs;
    }

    std::string BatchFolder(uint32_t number) const
    {
        return host.Folder("temp") + "/BatchTemp/" + std::to_string(static_cast<int32_t>(number));
    }

    // Builds a received message from header lines. Each line in `fields` must bring its own line
    // end, since the text added after them is the ":" line that closes the header.
    static std::unique_ptr<Util::MessageSink> Message(const std::string& fields)
    {
        auto stream = std::make_shared<Util::MemStream>(Util::MemStream::ModeReadWrite, Util::TypeText);
        const std::string text = "OMSG3.0 StartBatch 1.0\n" + fields + ":\n";
        stream->Write(text.data(), text.size());
        // The write left the position at the end; the sink has to read from the first header line.
        stream->Seek(0, Util::SeekBegin);
        // The buffer and the sink are given raw pointers, so the stream and the buffer are kept in
        // static lists that outlive the returned message.
        streams.push_back(stream);
        buffers.push_back(std::make_shared<Util::StreamBuffer>(stream.get()));
        return std::make_unique<Util::MessageSink>(buffers.back().get(), nullptr);
    }

    scripttest::ScriptTestHost host;
    std::vector<std::unique_ptr<QueueElem>> taken;
    static inline std::vector<std::shared_ptr<Util::MemStream>> streams;
    static inline std::vector<std::shared_ptr<Util::StreamBuffer>> buffers;
};

// One SubmitJob call. A job with `hold` keeps all later jobs parked until it is done; a job with
// `waitPrevious` is itself parked until every lower number is done.
struct Submit {
    uint32_t job;
    bool hold;
    bool waitPrevious;
};

// Each step submits, then completes, then drains, so `queued` holds only what that step released.
// In "hold chains" job 1 parks 2, 3 and 4. Its end releases 2 and 3 together, because 2 does not
// hold, while 4 stays parked behind 3. The end of 2 therefore releases nothing, and the end of 3
// releases 4.
TEST_F(BatchTest, OrderingFlagsReleaseParkedJobsWhenTheirConditionHolds)
{
    struct Step {
        std::vector<Submit> submit;
        std::vector<uint32_t> complete;
        std::vector<uint32_t> queued; // what reaches the request queue after the step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"wait-previous on job 1 runs at once", {{{{1, false, true}}, {}, {1}}}},
        {"an unseen number counts as done", {{{{1, false, false}, {3, false, true}}, {}, {1}}, {{}, {1}, {3}}}},
        {"hold chains",
         {{{{1, true, false}, {2, false, false}, {3, true, false}, {4, false, false}}, {}, {1}},
          {{}, {1}, {2, 3}},
          {{}, {2}, {}},
          {{}, {3}, {4}}}},
        {"wait-previous waits for every lower job",
         {{{{1, false, false}, {2, false, false}, {3, false, true}}, {}, {1, 2}}, {{}, {2}, {}}, {{}, {1}, {3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchRecord batch(11, nullptr, false);
        ElementList drop;
        for (const Step& step : c.steps) {
            for (const Submit& s : step.submit)
                batch.SubmitJob(s.job, Job(11, s.job), s.hold, s.waitPrevious, drop);
            for (uint32_t job : step.complete)
                batch.CompleteJob(job, false, L"");
            EXPECT_EQ(Drain(), step.queued);
        }
        // Elements that will not run come back through `drop`; ordering alone must never put one
        // there.
        EXPECT_TRUE(drop.empty());
    }
}

TEST_F(BatchTest, JobListAndCountsFollowTheJobTable)
{
    BatchRecord batch(12, nullptr, false);
    ElementList drop;
    // Number 4 is left out on purpose. It still takes a place in the job list, which therefore has
    // five entries, but it is not counted as submitted, which gives four. In the list 1 stands for
    // success, -1 for an error and 0 for a job not finished or never seen.
    for (uint32_t job : {1u, 2u, 3u, 5u})
        batch.SubmitJob(job, Job(12, job), false, false, drop);
    batch.CompleteJob(1, false, L"");
    batch.CompleteJob(2, true, L"broke");
    const BatchStatusRecord status = batch.Snapshot(true, true);
    EXPECT_TRUE(status.valid);
    EXPECT_EQ(status.jobList, L"1,-1,0,0,0");
    EXPECT_EQ(status.jobsSubmitted, 4u);
    EXPECT_EQ(status.jobsSucceeded, 1u);
    EXPECT_EQ(status.jobsErrored, 1u);
    ASSERT_TRUE(status.jobErrors);
    // 6 header bytes, 5 counts, "broke" for job 2 only.
    const std::vector<uint8_t> expected = {0, 0, 0, 21, 0, 5, 0, 0, 0, 5, 'b', 'r', 'o', 'k', 'e', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*status.jobErrors, expected);
}

// End and Abort answer true when nothing is left to run, so a batch without jobs goes straight to
// its finished state. Its blobs are not absent but consist of the six header bytes alone, with a
// total of 6 and a count of 0.
TEST_F(BatchTest, EmptyBatchesFinishAtOnceAndGiveEmptyBlobs)
{
    {
        BatchRecord batch(13, nullptr, false);
        const BatchStatusRecord open = batch.Snapshot(true, true);
        EXPECT_EQ(open.jobList, L"");
        ASSERT_TRUE(open.jobErrors && open.jobExecuting);
        EXPECT_EQ(*open.jobErrors, (std::vector<uint8_t>{0, 0, 0, 6, 0, 0}));
        // An open batch carries the blobs only when the caller asks for them.
        EXPECT_FALSE(batch.Snapshot(false, false).jobErrors);
        EXPECT_TRUE(batch.End());
        const BatchStatusRecord ended = batch.Snapshot(false, false);
        EXPECT_EQ(ended.state, static_cast<uint32_t>(BatchFinished));
        EXPECT_NE(ended.endTime, 0u);
        EXPECT_THROW(batch.End(), Util::BaseException);
    }
    BatchRecord aborted(14, nullptr, false);
    ElementList drop;
    EXPECT_TRUE(aborted.Abort(drop));
    const BatchStatusRecord status = aborted.Snapshot(false, false);
    EXPECT_EQ(status.state, static_cast<uint32_t>(BatchAbortedFinished));
    EXPECT_TRUE(status.jobErrors) << "an aborted batch carries its errors unasked";
}

// Job 1 holds, so 2 and 3 are parked when the abort comes. Both go to `drop` and count as errors
// at once, but Abort answers false because job 1 has already left for the queue. The batch stays
// in BatchAborted until job 1 reports, and that report answers true.
TEST_F(BatchTest, AbortCountsParkedJobsAndWaitsForTheRunningOne)
{
    BatchRecord batch(15, nullptr, false);
    ElementList drop;
    batch.SubmitJob(1, Job(15, 1), true, false, drop);
    batch.SubmitJob(2, Job(15, 2), false, false, drop);
    batch.SubmitJob(3, Job(15, 3), false, true, drop);
    EXPECT_EQ(Drain(), std::vector<uint32_t>{1});
    EXPECT_FALSE(batch.Abort(drop));
    EXPECT_EQ(drop.size(), 2u);
    BatchStatusRecord status = batch.Snapshot(false, false);
    EXPECT_EQ(status.jobsErrored, 2u);
    EXPECT_EQ(status.state, static_cast<uint32_t>(BatchAborted));
    EXPECT_TRUE(batch.CompleteJob(1, false, L""));
    EXPECT_EQ(batch.Snapshot(false, false).state, static_cast<uint32_t>(BatchAbortedFinished));
    // A job offered to an aborted batch is refused quietly and not counted.
    batch.SubmitJob(4, Job(15, 4), false, false, drop);
    // The list still holds the two parked jobs from the abort, so the refused one is the third.
    EXPECT_EQ(drop.size(), 3u);
    EXPECT_EQ(drop.back()->GetResponse().errorText, L"Request cancelled.");
    EXPECT_EQ(batch.Snapshot(false, false).jobsSubmitted, 3u);
}

// End answers false while job 1 is unfinished, yet the batch is closed from then on. A refused
// element is still handed back through `drop` although the call throws, and the submitted count
// stays at 1.
TEST_F(BatchTest, ClosedBatchesRefuseJobsAndErrorJobs)
{
    BatchRecord batch(16, nullptr, false);
    ElementList drop;
    batch.SubmitJob(1, Job(16, 1), false, false, drop);
    EXPECT_FALSE(batch.End());
    EXPECT_THROW(batch.SubmitJob(2, Job(16, 2), false, false, drop), Util::BaseException);
    EXPECT_THROW(batch.SetErrorJob(Job(16, 0), drop), Util::BaseException);
    EXPECT_EQ(drop.size(), 2u);
    EXPECT_EQ(batch.Snapshot(false, false).jobsSubmitted, 1u);
    Drain();
    EXPECT_TRUE(batch.CompleteJob(1, false, L""));
    // A report beyond the table is ignored.
    EXPECT_TRUE(batch.CompleteJob(99, true, L"x"));
    EXPECT_EQ(batch.Snapshot(false, false).jobsErrored, 0u);
}

// The inputs are far over the limit in UTF-8: 140000 bytes for the first case, 40000 + 120000 for
// the second and 80000 for the third. A single text can have at most 65535 - 6 - 2 = 65527 bytes,
// which is not a multiple of two or four, so filling the space to the last byte would split a
// character.
TEST_F(BatchTest, JobTextBlobsStayWithinSixteenBitsAndCutAtCharacters)
{
    struct Case {
        const char* name;
        std::vector<std::wstring> texts; // jobs 1..N, all errored
    };
    const Case cases[] = {
        {"one text past the limit", {std::wstring(70000, L'\u00e9')}},
        {"texts that together pass it", {std::wstring(40000, L'a'), std::wstring(40000, L'\u20ac')}},
        {"four-byte characters", {std::wstring(20000, L'\U0001F600')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Job numbers index the table directly, so entry 0 belongs to no job. It is marked errored
        // as well, and the final size check would notice if it were written to the blob.
        std::vector<int32_t> table(c.texts.size() + 1, JobErrored);
        std::vector<std::wstring> texts = c.texts;
        texts.insert(texts.begin(), L"");
        const std::vector<uint8_t> blob = MakeJobTextBlob(table, texts, JobErrored);
        ASSERT_LE(blob.size(), 65535u);
        const size_t total = (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) | blob[3];
        EXPECT_EQ(total, blob.size());
        size_t at = 6;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            const size_t bytes = (size_t{blob[at]} << 8) | blob[at + 1];
            at += 2;
            ASSERT_LE(at + bytes, blob.size());
            const std::string utf8(blob.begin() + static_cast<std::ptrdiff_t>(at),
                                   blob.begin() + static_cast<std::ptrdiff_t>(at + bytes));
            // The check relies on a split character not surviving the way to wide text and back.
            EXPECT_EQ(CuWideToUtf8String(CuUtf8ToWideString(utf8)), utf8) << "cut inside a character";
            at += bytes;
        }
        EXPECT_EQ(at, blob.size());
    }
}

// The accented letter and the four-byte character make the texts longer in bytes than in
// characters, so a length counted in the wrong unit would show up in the round trip.
TEST_F(BatchTest, StatusRecordsRoundTripAndDamagedOnesAreRefused)
{
    BatchRecord batch(17, nullptr, false);
    ElementList drop;
    batch.SubmitJob(1, Job(17, 1), false, false, drop);
    batch.SetInfo(L"info \u00e9");
    batch.CompleteJob(1, true, L"bad \U0001F600");
    const BatchStatusRecord status = batch.Snapshot(true, true);
    Util::MemStream out(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    status.Write(out);
    out.Seek(0, Util::SeekBegin);
    BatchStatusRecord back;
    back.Read(out);
    EXPECT_EQ(back, status);

    // A second write gives the raw bytes that the damage cases below change one at a time.
    Util::MemStream sizing(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    status.Write(sizing);
    std::string bytes(static_cast<size_t>(sizing.GetSize()), '\0');
    sizing.Seek(0, Util::SeekBegin);
    sizing.Read(bytes.data(), bytes.size());
    // The errors blob's stored length sits after the fixed fields and three texts.
    const size_t errorsAt = bytes.size() - 8 - status.jobExecuting->size() - 8 - status.jobErrors->size();
    struct Damage {
        const char* name;
        size_t at;
        uint8_t value;
        size_t keep;
    };
    // The errors blob holds one text of 8 bytes, so it is 6 + 2 + 8 = 16 bytes long. The third
    // case changes its own total from 16 to 0x55 (85), and the fourth changes the text's count
    // from 8 to 255, past the end. The second makes the stored length at least 0x7f000000 in
    // either byte order.
    const Damage cases[] = {
        {"truncated", 0, 0, bytes.size() - 3},
        {"huge blob length", errorsAt + 4, 0x7f, bytes.size()},
        {"length disagrees with its field", errorsAt + 8 + 3, 0x55, bytes.size()},
        {"entry passes the end", errorsAt + 8 + 7, 0xff, bytes.size()},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::string damaged = bytes.substr(0, d.keep);
        // Offset 0 means that no byte is changed and the record is only cut short.
        if (d.at)
            damaged[d.at] = static_cast<char>(d.value);
        Util::MemStream in(damaged.data(), damaged.size());
        BatchStatusRecord record;
        EXPECT_THROW(record.Read(in), Util::BaseException);
    }
}

// All three counters wrap after INT32_MAX, but only batch numbers skip zero: they go on at 1, even
// when 0 was set as the next one. Request and job numbers do pass through 0.
TEST_F(BatchTest, CountersSkipZeroAndWrap)
{
    BatchManager manager;
    manager.SetNextBatchNumber(static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(manager.NextBatchNumber(), static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(manager.NextBatchNumber(), 1u);
    manager.SetNextBatchNumber(0);
    EXPECT_EQ(manager.NextBatchNumber(), 1u);
    EXPECT_EQ(manager.NextRequestNumber(), 1u);
    manager.SetNextRequestNumber(static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(manager.NextRequestNumber(), static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(manager.NextRequestNumber(), 0u);
    BatchRecord batch(18, nullptr, false);
    batch.SetNextJobNumber(static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(batch.NextJobNumber(), static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(batch.NextJobNumber(), 0u);
}

// Names come back in lower case. "hostname" is used as it stands, "client" loses a leading "ws:",
// and whatever is absent or empty after that becomes "anonymous".
TEST_F(BatchTest, HostsAndUsersComeFromTheMessage)
{
    struct Case {
        std::string fields;
        const wchar_t* host;
        const wchar_t* user;
    };
    const Case cases[] = {
        {"hostname:Studio-7\n", L"studio-7", L"anonymous"},
        {"client:ws:Alpha\nyyy:Bob\n", L"alpha", L"bob"},
        {"client:ws:\n", L"anonymous", L"anonymous"},
        {"client:Plain\n", L"plain", L"anonymous"},
    };
    for (const Case& c : cases) {
        auto message = Message(c.fields);
        EXPECT_EQ(BatchHostFromMessage(message.get()), c.host) << c.fields;
        EXPECT_EQ(BatchUserFromMessage(message.get()), c.user) << c.fields;
    }
}

TEST_F(BatchTest, ListingsByHostAreNewestFirstAndFilteredByUser)
{
    CreateBatchManager(); // the XML selection asks the server's manager
    // Destroys the shared manager on every way out of the test, also when an exception leaves it,
    // so that later tests do not find it.
    struct Gone {
        ~Gone() { DestroyBatchManager(); }
    } gone;
    BatchManager& manager = RequireBatchManager();
    const uint32_t a = manager.CreateBatch(Message("hostname:h1\nyyy:ann\n").get(), false);
    const uint32_t b = manager.CreateBatch(Message("hostname:h1\nyyy:bob\n").get(), false);
    // Written as "H1" to show that hosts are compared without regard to case; the listing for "h1"
    // below must include it.
    const uint32_t c = manager.CreateBatch(Message("hostname:H1\nyyy:ann\n").get(), false);
    const uint32_t d = manager.CreateBatch(Message("hostname:h2\nyyy:ann\n").get(), false);
    EXPECT_EQ(manager.Listing(L"h1", L"", true, true), (std::vector<uint32_t>{c, b, a}));
    EXPECT_EQ(manager.Listing(L"h1", L"ANN", true, true), (std::vector<uint32_t>{c, a}));
    EXPECT_EQ(manager.Listing(L"", L"ann", true, true), (std::vector<uint32_t>{d, c, a}));
    EXPECT_EQ(manager.Listing(L"h3", L"", true, true), std::vector<uint32_t>{});
    // The third argument includes the batches still active and the fourth the retained ones. No
    // batch has ended yet, so leaving out the active ones leaves nothing.
    EXPECT_EQ(manager.Listing(L"h1", L"", false, true), std::vector<uint32_t>{}) << "none retained yet";
    EXPECT_EQ(manager.Listing(L"", L"", true, false).size(), 4u);
    EXPECT_EQ(BatchesForXmlStatus(L"ai", L"h2", L""), std::vector<uint32_t>{d});
    // A selector that starts with a digit is read as a list of batch numbers, so "3,5" gives 3 and
    // 5 in that order.
    EXPECT_EQ(BatchesForXmlStatus(L"3,5", L"", L""), (std::vector<uint32_t>{3, 5}));
    EXPECT_THROW(BatchesForXmlStatus(L"-1", L"", L""), Util::BaseException) << "a list starts with a digit";
}

TEST(BatchXml, SelectorsOutsideTheFourCodesAreRefused)
{
    for (const wchar_t* bad : {L"aa", L"ix", L"b", L"", L"aia"}) {
        try {
            BatchesForXmlStatus(bad, L"", L"");
            ADD_FAILURE() << "accepted " << CuWideToUtf8String(bad);
        } catch (const Util::BaseException& e) {
            // The whole text is compared, so a change to its wording fails here.
            EXPECT_STREQ(e.GetMessageText(), L"Invalid batch id string it status request.");
        }
    }
    const std::string bytes = BatchXmlStatus({7, 9});
    const std::u16string units = CuUtf16FromBytes(bytes.data(), bytes.size(), false);
    const std::wstring text = CuUtf16ToWide(units);
    EXPECT_LT(text.find(L"<Status"), text.find(L"id=\"7\""));
    EXPECT_LT(text.find(L"id=\"7\""), text.find(L"id=\"9\""));
    // A missing text is found at npos, the largest value, which would satisfy the comparison
    // above; this line makes sure that the second id is really there.
    EXPECT_NE(text.find(L"id=\"9\""), std::wstring::npos);
}

// BatchTrackCompleted makes the manager keep the batch after its end. The two GetStatus calls pass
// opposite flags and must still agree, so a retained status carries both blobs whether asked for
// or not. Forget then removes the folder, and the number is answered with a record that is not
// valid.
TEST_F(BatchTest, RetainedStatusIsTheSameFromMemoryAndFromItsFile)
{
    BatchManager manager;
    const uint32_t number = manager.CreateBatch(Message("BatchNameParam:keep\nBatchTrackCompleted:1\n").get(), false);
    manager.AddJob(number, manager.NextJobNumber(number), Job(number, 1), false, false);
    Drain();
    manager.JobCompleted(number, 1, true, L"failed here");
    manager.EndBatch(number);
    EXPECT_TRUE(manager.IsRetained(number));
    EXPECT_EQ(manager.RetainedNumbers(), std::vector<uint32_t>{number});
    const BatchStatusRecord first = manager.GetStatus(number, false, false);
    EXPECT_TRUE(fs::exists(BatchFolder(number) + "/_Status"));
    const BatchStatusRecord second = manager.GetStatus(number, true, true);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.name, L"keep");
    manager.Forget(number);
    EXPECT_FALSE(fs::exists(BatchFolder(number)));
    EXPECT_FALSE(manager.GetStatus(number, false, false).valid);
}

// The directory has to be in place before EndBatch, so that it blocks every later attempt to write
// the file. Asking twice shows that the failed write neither loses nor changes the status.
TEST_F(BatchTest, FailedStatusWriteKeepsTheStatusInMemory)
{
    BatchManager manager;
    const uint32_t number = manager.CreateBatch(Message("BatchTrackCompleted:1\n").get(), false);
    fs::create_directories(BatchFolder(number) + "/_Status"); // the file cannot take its place
    manager.EndBatch(number);
    const BatchStatusRecord first = manager.GetStatus(number, false, false);
    const BatchStatusRecord second = manager.GetStatus(number, false, false);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first, second);
    manager.Forget(number);
}

TEST_F(BatchTest, UntrackedBatchesVanishWithTheirFolder)
{
    BatchManager manager;
    const uint32_t number = manager.CreateBatch(nullptr, false);
    EXPECT_TRUE(fs::is_directory(BatchFolder(number)));
    // The mask leaves just the nine read, write and execute bits, which must be 0700: full rights
    // for the owner and none for others.
    EXPECT_EQ(fs::status(BatchFolder(number)).permissions() & fs::perms::all, fs::perms::owner_all);
    manager.EndBatch(number);
    EXPECT_FALSE(fs::exists(BatchFolder(number)));
    // Once the batch is gone, asking for its status gives a record that is not valid, while ending
    // it or adding a job throws.
    EXPECT_FALSE(manager.GetStatus(number, false, false).valid);
    EXPECT_THROW(manager.EndBatch(number), Util::BaseException);
    EXPECT_THROW(manager.AddJob(number, 1, Job(number, 1), false, false), Util::BaseException);
}

// BeginBlocking answers whether the batch was blocked already, and the caller hands that answer
// back to EndBlocking. So the inner pair, with true, leaves the batch blocked, and only the outer
// one, with false, opens it again.
TEST_F(BatchTest, BlockingMarksAnOpenBatchAndRestoresIt)
{
    BatchManager manager;
    const uint32_t number = manager.CreateBatch(nullptr, false);
    EXPECT_FALSE(manager.BeginBlocking(number));
    EXPECT_EQ(manager.GetStatus(number, false, false).state, static_cast<uint32_t>(BatchBlocked));
    EXPECT_TRUE(manager.BeginBlocking(number));
    manager.EndBlocking(number, true);
    EXPECT_EQ(manager.GetStatus(number, false, false).state, static_cast<uint32_t>(BatchBlocked));
    manager.EndBlocking(number, false);
    EXPECT_EQ(manager.GetStatus(number, false, false).state, static_cast<uint32_t>(BatchOpen));
    manager.Abort(number);
}

TEST_F(BatchTest, ElementsReportTheirEndToTheManager)
{
    BatchManager manager;
    const uint32_t number = manager.CreateBatch(nullptr, false);
    for (int i = 0; i < 3; ++i) {
        const uint32_t job = manager.NextJobNumber(number);
        // Every job waits for the ones before it, so they reach the queue one at a time, each
        // released by the end of its predecessor.
        manager.AddJob(number, job, Job(number, job, &manager), false, true);
    }
    EXPECT_EQ(Drain(), std::vector<uint32_t>{1});
    taken.clear(); // job 1 ends (cancelled: errored)
    EXPECT_EQ(Drain(), std::vector<uint32_t>{2});
    // Closing the batch while job 2 runs must not lose job 3, which is still parked and has to be
    // released afterwards.
    manager.EndBatch(number);
    taken.clear();
    EXPECT_EQ(Drain(), std::vector<uint32_t>{3});
    EXPECT_EQ(manager.ActiveCount(), 1u);
    // Besides ending job 3, this empties the list while the manager still exists: the elements
    // point to it, and `taken` belongs to the fixture, which outlives this local.
    taken.clear();
    EXPECT_EQ(manager.ActiveCount(), 0u) << "the last end finished the batch";
}

} // namespace
