// Configured hot folders without a server: the moves of an update pass, the batch
// numbering, the script header and the order and parameters of the phase jobs (handed
// to a recording seam instead of the batch manager).
#include "pixmill/server/hotfolders/ConfiguredHotFolders.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "pixmill/server/hotfolders/HotFolderJobs.h"
#include "pixmill/server/requests/VRL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PercentEncodeTest, EncodesTheListedCharactersOnly)
{
    // The digit 9 becomes %39 while 0 to 8 stay as they are; decoding restores it, so only a
    // comparison of the encoded text shows this. Characters beyond ASCII are encoded as their
    // UTF-8 bytes, the euro sign as three of them.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"_hf_local_Inbox:", L"_hf_local_Inbox%3A"},
        {L"a9b8", L"a%39b8"},
        {L"a b+c&d=e/f", L"a%20b%2Bc%26d%3De%2Ff"},
        {L"\"#%?@[\\]^`{|}~", L"%22%23%25%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
        {L"AZaz012345678-_.!*'(),$", L"AZaz012345678-_.!*'(),$"},
        {L"\u00e9\u20ac", L"%C3%A9%E2%82%AC"},
        {std::wstring(1, L'\x7f') + L"\t", L"%7F%09"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(PercentEncode(text), expected);
}

TEST(PercentEncodeTest, EncodedValuesReachTheScriptDecoded)
{
    scripttest::ScriptTestHost host;
    host.SetProperty(L"global.ImageServerRoot", L"/rhost");
    const std::wstring root = L"_hf_local_Inbox:";
    // The name is full of characters that mean something in a query. Left raw, the & would end the
    // value after "a+b" and start a parameter named f, which the last check rules out.
    const std::wstring file = L"a+b&f=x 9%.jpg";
    Util::VRL url(L"/rhost/HotFolder2.dct?hfVfsRoot=" + PercentEncode(root) + L"&hfSourceFile=" + PercentEncode(file));
    EXPECT_EQ(std::wstring(url.GetParam(L"hfVfsRoot")), root);
    EXPECT_EQ(std::wstring(url.GetParam(L"hfSourceFile")), file);
    EXPECT_EQ(url.GetParam(L"f"), nullptr);
}

TEST(IgnoredExtensionTest, ComparesTheLastExtensionWithoutCase)
{
    const std::vector<std::wstring> list = {L".txt", L".XML"};
    EXPECT_TRUE(IsIgnoredExtension(L"sub/readme.TXT", list));
    EXPECT_TRUE(IsIgnoredExtension(L"data.xml", list));
    // Only the ending of the last path component counts, so a folder called x.txt does not matter.
    // A name without a dot has no extension, even if it spells one.
    EXPECT_FALSE(IsIgnoredExtension(L"x.txt/a.jpg", list));
    EXPECT_FALSE(IsIgnoredExtension(L"txt", list));
}

class ConfiguredFolderTest : public ::testing::Test {
protected:
    ConfiguredFolderTest()
    {
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        host.SetProperty(L"global.DataCenterModel", L"false");
        folder = fs::path(host.Root()) / "Inbox";
        fs::create_directories(folder);
        VirtualFileSystem::mountNative(L"_hf_local_Inbox", CuUtf8ToWideString(folder.string()).c_str(), true, true);
        // From here on the phase jobs come to Record and collect in the member jobs. The sink
        // holds a pointer to this fixture, so the destructor has to clear it.
        SetPhaseJobSink(&ConfiguredFolderTest::Record, this);
    }
    ~ConfiguredFolderTest() override { SetPhaseJobSink(nullptr, nullptr); }

    void Put(const std::string& relative, const std::string& text = "x")
    {
        fs::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative, std::ios::binary) << text;
    }

    static void Record(const PhaseJobRecord& job, void* self)
    {
        static_cast<ConfiguredFolderTest*>(self)->jobs.push_back(job);
    }

    // Each job as "function(source file, phase)" with the flags H and W.
    std::vector<std::wstring> Orders() const
    {
        std::vector<std::wstring> out;
        for (const PhaseJobRecord& job : jobs) {
            // The URL is parsed again, so the values appear decoded, as a script would get them. A
            // parameter that is absent comes back as null and is shown as empty text.
            Util::VRL url(job.url);
            const wchar_t* file = url.GetParam(L"hfSourceFile");
            const wchar_t* phase = url.GetParam(L"hfFilePhase");
            out.push_back(job.function + L"(" + (file ? file : L"") + L"," + (phase ? phase : L"") + L")" +
                          (job.holdSubsequent ? L"H" : L"") + (job.waitPrevious ? L"W" : L""));
        }
        return out;
    }

    scripttest::ScriptTestHost host;
    fs::path folder;
    std::vector<PhaseJobRecord> jobs;
};

TEST_F(ConfiguredFolderTest, UpdatePassMovesFilesAndSubmitsThePhasesInOrder)
{
    // Settings are read from the comment lines at the top of the script, up to the first line of
    // code. HF_LATE stands after "var x = 1;" and so never becomes a parameter.
    Put("^resize.dct", "// HF_PHASES = small, large\n// HF_IGNORE_FILES_WITH_EXT = .txt, .XML\n// HF_Extra = a&b\n"
                       "var x = 1;\n// HF_LATE = no\n");
    Put("a.jpg");
    Put("b.jpg");
    Put("readme.txt");
    Put(".hidden");
    Put("plain/none.jpg"); // a sub-folder without a script goes with the folder above
    HotFolder2 record(CuUtf8ToWideString(folder.string()), L"_hf_local_Inbox", L"");
    record.UpdatePassRun();

    EXPECT_TRUE(fs::exists(folder / "^Processed/1/a.jpg"));
    EXPECT_TRUE(fs::exists(folder / "^Processed/1/readme.txt"));
    EXPECT_TRUE(fs::exists(folder / "^Processed/1/plain/none.jpg"));
    EXPECT_FALSE(fs::exists(folder / "plain")); // emptied, so removed
    EXPECT_TRUE(fs::exists(folder / "^resize.dct"));
    // This pass used number 1, so the file now holds the number for the next batch.
    EXPECT_EQ(ReadText(folder / "^nextBatchId"), "2");

    // The oxhf_nothing jobs carry both flags and act as barriers between the stages: they wait for
    // the jobs before them and hold back those after. They repeat the parameters of the last job
    // ahead of them. The first job only holds and the last only waits. An ignored file such as
    // readme.txt is moved along but gets no jobs, and .hidden gets none either.
    const std::vector<std::wstring> expected = {
        L"oxhf_pre(,)H",
        L"oxhf_pre_file(a.jpg,)",
        L"oxhf_pre_file(b.jpg,)",
        L"oxhf_pre_file(plain/none.jpg,)",
        L"oxhf_nothing(plain/none.jpg,)HW",
        L"oxhf_file(a.jpg,small)",
        L"oxhf_file(a.jpg,large)",
        L"oxhf_file(b.jpg,small)",
        L"oxhf_file(b.jpg,large)",
        L"oxhf_file(plain/none.jpg,small)",
        L"oxhf_file(plain/none.jpg,large)",
        L"oxhf_nothing(plain/none.jpg,large)HW",
        L"oxhf_post_file(a.jpg,large)",
        L"oxhf_post_file(b.jpg,large)",
        L"oxhf_post_file(plain/none.jpg,large)",
        L"oxhf_post(,large)W",
    };
    EXPECT_EQ(Orders(), expected);
    Util::VRL first(jobs.front().url);
    EXPECT_EQ(first.GetRelUrl() != nullptr, true);
    EXPECT_EQ(std::wstring(first.GetParam(L"hfVfsRoot")), L"_hf_local_Inbox:");
    EXPECT_EQ(std::wstring(first.GetParam(L"hfProcessedDir")), L"_hf_local_Inbox:/^Processed/1");
    EXPECT_EQ(std::wstring(first.GetParam(L"hfHotFolderDir")), L"_hf_local_Inbox:");
    EXPECT_EQ(std::wstring(first.GetParam(L"hfScriptName")), L"^resize.dct");
    EXPECT_EQ(std::wstring(first.GetParam(L"hfBatchId")), L"1");
    EXPECT_EQ(std::wstring(first.GetParam(L"HF_Extra")), L"a&b");
    EXPECT_EQ(first.GetParam(L"HF_LATE"), nullptr);
    // GetParam decodes, so only the raw URL text can show that the colon was sent as %3A.
    EXPECT_NE(jobs.front().url.find(L"hfVfsRoot=_hf_local_Inbox%3A"), std::wstring::npos);
}

TEST_F(ConfiguredFolderTest, SubFolderScriptsTravelAndNumbersAreNeverReused)
{
    // A script without the leading caret moves into the batch folder with its files, whereas
    // ^resize.dct in the test above stays where it is.
    Put("job1/once.dct");
    Put("job1/x.jpg");
    Put("job1/y.jpg");
    Put("loose/z.jpg"); // no script anywhere above it
    // A folder numbered 1 already exists while the counter file still says 1. The pass must skip
    // to 2, or new files would mix with an earlier batch, and it leaves 3 as the next number.
    fs::create_directories(folder / "job1/^Processed/1");
    Put("job1/^nextBatchId", "1");
    HotFolder2 record(CuUtf8ToWideString(folder.string()), L"_hf_local_Inbox", L"");
    record.UpdatePassRun();
    EXPECT_TRUE(fs::exists(folder / "job1/^Processed/2/once.dct"));
    EXPECT_TRUE(fs::exists(folder / "job1/^Processed/2/x.jpg"));
    EXPECT_TRUE(fs::exists(folder / "job1")); // it holds ^Processed now
    EXPECT_TRUE(fs::exists(folder / "loose/z.jpg"));
    EXPECT_EQ(ReadText(folder / "job1/^nextBatchId"), "3");
    ASSERT_FALSE(jobs.empty());
    Util::VRL first(jobs.front().url);
    EXPECT_EQ(std::wstring(first.GetParam(L"hfScriptName")), L"once.dct");
    EXPECT_EQ(std::wstring(first.GetParam(L"hfProcessedDir")), L"_hf_local_Inbox:/job1/^Processed/2");
    EXPECT_EQ(jobs.size(), 10u); // pre, 2 pre-file, barrier, 2 file, barrier, 2 post-file, post: the script is none
}

TEST_F(ConfiguredFolderTest, TwoScriptsGetABatchEachOverOneMove)
{
    Put("^one.dct");
    Put("^two.dct");
    Put("a.jpg");
    HotFolder2 record(CuUtf8ToWideString(folder.string()), L"_hf_local_Inbox", L"");
    record.UpdatePassRun();
    std::vector<std::wstring> batches;
    for (const PhaseJobRecord& job : jobs) {
        if (job.function == L"oxhf_pre") {
            Util::VRL url(job.url);
            batches.push_back(std::wstring(url.GetParam(L"hfScriptName")) + L"#" + url.GetParam(L"hfBatchId"));
        }
    }
    // Each script gets its own batch number, but the files are moved once, under the first number.
    // The second batch therefore has no folder of its own to look for.
    EXPECT_EQ(batches, (std::vector<std::wstring>{L"^one.dct#1", L"^two.dct#2"}));
    EXPECT_TRUE(fs::exists(folder / "^Processed/1/a.jpg"));
}

TEST(ScriptHeaderTest, PhasesByWorkerCount)
{
    // Without HF_PHASES there is one phase with an empty name, so each file still gets one
    // oxhf_file job.
    EXPECT_EQ(PhasesOf({}, 3), (std::vector<std::wstring>{L""}));
    // The value $Pn stands for one phase per worker, so three workers give p1 to p3. Named phases
    // ignore the worker count and lose the spaces around them.
    EXPECT_EQ(PhasesOf({{L"HF_PHASES", L"$Pn"}}, 3), (std::vector<std::wstring>{L"p1", L"p2", L"p3"}));
    EXPECT_EQ(PhasesOf({{L"HF_PHASES", L"small ,large"}}, 3), (std::vector<std::wstring>{L"small", L"large"}));
}

} // namespace
