// Client-registered hot folders without a server: registrations from Register messages,
// the persistence file (written, read back, and refused when damaged), the destination
// parameters and output names, and the moves of a submission whose server is gone.
#include "pixmill/server/hotfolders/ClientHotFolders.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test a hot folder on disk and the two mounts that a registration needs: hotfolders
// for the watched folder and cache for the persistence file. HotFolder objects are then built
// directly from message entries, with no connection or watcher thread.
class ClientFolderTest : public ::testing::Test {
protected:
    ClientFolderTest()
    {
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        host.SetProperty(L"local.MediaSocketPort", L"1");
        // Outside the host's root, which is its installation tree.
        std::string folders = (fs::temp_directory_path() / "velumi-hotfolders-XXXXXX").string();
        // mkdtemp fills in the X characters inside the string's own buffer, so the string holds
        // the real name afterwards.
        if (!::mkdtemp(folders.data()))
            throw std::runtime_error("mkdtemp");
        hotFolders = folders;
        hot = hotFolders / "hot";
        fs::create_directories(hot);
        VirtualFileSystem::mountNative(L"hotfolders", CuUtf8ToWideString(folders).c_str(), true, false);
        fs::create_directories(fs::path(host.Root()) / "cache");
        VirtualFileSystem::mountNative(L"cache", CuUtf8ToWideString(host.Root() + "/cache").c_str(), true, false);
    }

    // Builds a complete, acceptable Register message. Tests erase or replace single entries
    // afterwards, so a refusal can be traced to that one change.
    HotFolderEntries Register(const std::wstring& destParams) const
    {
        HotFolderEntries message;
        auto add = [&](const wchar_t* name, const std::wstring& value) {
            message.insert_or_assign(name, Util::MessageEntry(name, value.c_str(), false));
        };
        add(L"SubCommand", L"Register");
        add(L"_hotFolderDir", L"hotfolders:/hot");
        add(L"_hotFolderDest", L"output:/out");
        add(L"_hotFolderUserDest", L"/users/out");
        add(L"_destExt", L".png");
        add(L"_batchNumber", L"12");
        add(L"_clientId", L"C7");
        add(L"client", L"tester");
        add(L"_job_script", L"hf/job.dct");
        add(L"_pre_script", L"hf/pre.dct");
        add(L"_post_script", L"hf/post.dct");
        add(L"_saveParam_quality", L"80");
        // An empty argument leaves the entry out altogether, which is a different case from
        // sending it with an empty value.
        if (!destParams.empty())
            add(L"_job_param__destParams", destParams);
        return message;
    }

    void Put(const std::string& relative, const std::string& text = "x")
    {
        fs::create_directories((hot / relative).parent_path());
        std::ofstream(hot / relative, std::ios::binary) << text;
    }

    ~ClientFolderTest() override
    {
        std::error_code ignored;
        fs::remove_all(hotFolders, ignored);
    }

    scripttest::ScriptTestHost host;
    fs::path hotFolders;
    fs::path hot;
};

TEST(DestParamsTest, PairsQuotesAndBraces)
{
    // One text covers the rules together: the second a wins over the first, quotes are removed but
    // protect their comma, braces are kept with their content, spaces around a value go, and a
    // quote that is never closed drops its pair.
    const auto params = ParseDestParams(L"a: 1, b: \"x, y\", c: {p: 1, q: 2},d:4 , a: 5, e: \"open");
    EXPECT_EQ(params.at(L"a"), L"5");
    EXPECT_EQ(params.at(L"b"), L"x, y");
    EXPECT_EQ(params.at(L"c"), L"{p: 1, q: 2}");
    EXPECT_EQ(params.at(L"d"), L"4");
    EXPECT_EQ(params.count(L"e"), 0u);
    EXPECT_EQ(ParseDestParams(L"a: 1 b: 2").size(), 1u); // pairs need commas
}

// Checks a registration from message to disk and back: a missing entry is refused by name, the
// derived folders follow from the message, and the saved form gives the same values when read
// again.
TEST_F(ClientFolderTest, RegistrationIsCheckedAndSavedAsVersionTwo)
{
    HotFolderEntries message = Register(L"namingMode: 1");
    message.erase(L"_destExt");
    try {
        HotFolder refused(message);
        FAIL();
    } catch (const Util::BaseException& e) {
        EXPECT_STREQ(e.GetMessageText(), L"Invalid HotFolder Request - no destination extension specified");
    }
    HotFolder record(Register(L"namingMode: 1"));
    // The client id and the batch number become folder names: C7 and 12 give C7/_12_, which keeps
    // the temp files of different registrations apart.
    EXPECT_EQ(record.Data().tempFolder, L"temp:/HotFolderTemp/C7/_12_");
    EXPECT_EQ(record.Data().completedFolder, L"hotfolders:/hot/_completed");
    const std::wstring saved = record.GetPersistPath();
    // Only the end is compared, as the host's root differs from run to run. The double slash is
    // part of the expected text: the mount's name is followed by the folder's path with its own
    // leading slash.
    EXPECT_TRUE(saved.ends_with(L"/cache/HotFolderPersist/persist/hotfolders//hot/hotfolder.dat")) << saved;
    ASSERT_TRUE(fs::exists(CuWideToUtf8String(saved)));
    const std::wstring id = L"C7";
    const std::wstring other = L"13";
    // A record matches when the client id and the batch number both fit; a missing id is a
    // mismatch and not a wildcard.
    EXPECT_TRUE(record.Matches(&id, &record.Data().batchNumber));
    EXPECT_FALSE(record.Matches(&id, &other));
    EXPECT_FALSE(record.Matches(nullptr, &record.Data().batchNumber));

    const HotFolderData back = ReadHotFolderPersist(WriteHotFolderPersist(record.Data()));
    EXPECT_EQ(back.folder, L"hotfolders:/hot");
    EXPECT_EQ(back.clientId, L"C7");
    // Prefixes of the message names choose the map and are cut off: _job_script becomes script in
    // the job map, and _saveParam_quality becomes quality in the save map.
    EXPECT_EQ(back.maps[MapJob].at(L"script").GetText(), L"hf/job.dct");
    // The registration adds to the text it was sent: "namingMode: 1" is stored with "addext:
    // false" behind it.
    EXPECT_EQ(back.maps[MapJob].at(L"param__destParams").GetText(), L"namingMode: 1, addext: false");
    EXPECT_EQ(back.maps[MapSave].at(L"quality").GetText(), L"80");
    EXPECT_TRUE(back.keepOriginals);
}

TEST_F(ClientFolderTest, DamagedPersistenceFilesAreRefused)
{
    HotFolder record(Register(L""));
    const std::string good = WriteHotFolderPersist(record.Data());
    std::string versionOne = good;
    // The first byte belongs to the version, so changing it alone makes an otherwise good file one
    // of another version.
    versionOne[0] = 1;
    try {
        ReadHotFolderPersist(versionOne);
        FAIL();
    } catch (const Util::BaseException& e) {
        EXPECT_STREQ(e.GetMessageText(), L"Hot Folder not restored - incompatible persistence file found");
    }
    // Cuts the file at 0, 7, 14 and so on, always short of its full length. Wherever the data
    // ends, reading must end in the exception and not in a half-filled record.
    for (size_t cut = 0; cut < good.size(); cut += 7)
        EXPECT_THROW(ReadHotFolderPersist(good.substr(0, cut)), Util::BaseException) << cut;
    // The length is given because the text holds zero bytes; without it the string would end at
    // the first one.
    const std::string version2("\x02\0\0\0", 4);
    std::string longText = version2;
    // A text that runs on for 70000 characters without an end mark; the reader has to refuse it.
    for (int i = 0; i < 70000; ++i)
        longText += std::string("a\0", 2);
    EXPECT_THROW(ReadHotFolderPersist(longText), Util::BaseException);
    // The entry count is far larger than the data that follows, which is none, so it must not be
    // believed.
    const std::string manyEntries = version2 + std::string(24, '\0') + std::string("\xff\xff\xff\xff", 4);
    EXPECT_THROW(ReadHotFolderPersist(manyEntries), Util::BaseException);
    // One entry whose size field is huge while no content follows. The size has to be checked
    // against what is left before it is used.
    std::string bigEntry = version2 + std::string(24, '\0') + std::string("\x01\0\0\0", 4) + std::string("n\0\0\0", 4) +
                           std::string("\0\0\x80\x3f\x01\0", 6) + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
    EXPECT_THROW(ReadHotFolderPersist(bigEntry), Util::BaseException);
    // A file restored from anywhere but where its folder saves is refused.
    EXPECT_THROW(HotFolder(L"/elsewhere/hotfolder.dat", good), Util::BaseException);
    // The same bytes are accepted from the folder's own path, so the refusal just above is due to
    // the path alone.
    EXPECT_NO_THROW(HotFolder(record.GetPersistPath(), good));
}

TEST_F(ClientFolderTest, FolderTextsThatClimbAreRefused)
{
    HotFolderEntries message = Register(L"");
    // The client id becomes part of the temp folder's path, so an id with '..' in it would lead
    // out of HotFolderTemp.
    message.insert_or_assign(L"_clientId", Util::MessageEntry(L"_clientId", L"../../x", false));
    EXPECT_THROW(HotFolder refused(message), Util::BaseException);
}

// Run by the next test inside a user and mount namespace of its own, where it may bind
// mount: the server's results folder mounted again inside the client mount is still the
// results folder, every folder below it lies inside it, and a folder that has it mounted
// somewhere below holds it.
TEST_F(ClientFolderTest, DISABLED_BindMountOfTheResultsFolderIsNoClientFolder)
{
    const fs::path results = fs::path(host.Root()) / "results";
    fs::create_directories(results / "inner");
    host.SetProperty(L"paths.MediaResultsPath", CuUtf8ToWideString(results.string()).c_str());
    const fs::path bound = hotFolders / "bound";
    fs::create_directories(bound);
    // Needs the right to mount, which the test has only inside the namespace set up by its caller.
    // Both mounts are taken off again at the end, before the fixture's destructor deletes the
    // tree, or the deletion would go through them into the results folder.
    ASSERT_EQ(::mount(results.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
    const fs::path deep = hotFolders / "outer/deep";
    fs::create_directories(deep);
    ASSERT_EQ(::mount(results.c_str(), deep.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
    struct Case {
        const wchar_t* folder;
        const wchar_t* why;
    };
    // The three cases are the folder itself, a folder inside it and a folder above it. Comparing
    // path texts would miss each of them, as none of these paths mentions the results folder.
    for (const Case& c : {Case{L"hotfolders:/bound", L"'hotfolders:/bound' is the server's results folder"},
                          Case{L"hotfolders:/bound/inner", L"lies inside the server's results folder"},
                          Case{L"hotfolders:/outer", L"'hotfolders:/outer' holds the server's results folder"}}) {
        HotFolderEntries message = Register(L"");
        message.insert_or_assign(L"_hotFolderDir", Util::MessageEntry(L"_hotFolderDir", c.folder, false));
        try {
            HotFolder refused(message);
            // Records the failure and lets the loop go on, so one wrongly accepted folder does not
            // hide the other cases.
            ADD_FAILURE() << CuWideToUtf8String(c.folder) << " was accepted";
        } catch (const Util::BaseException& e) {
            EXPECT_NE(std::wstring(e.GetMessageText()).find(c.why), std::wstring::npos)
                << CuWideToUtf8String(e.GetMessageText());
        }
    }
    EXPECT_NO_THROW(HotFolder(Register(L""))); // hotfolders:/hot, beside them
    ::umount2(deep.c_str(), MNT_DETACH);
    ::umount2(bound.c_str(), MNT_DETACH);
}

TEST(ClientFolderInAMountNamespace, BindMountOfTheResultsFolderIsNoClientFolder)
{
    // This link leads to the running test program, so the child is the same build started a second
    // time.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command =
        "unshare -Urm '" + self +
        "' --gtest_also_run_disabled_tests "
        "--gtest_filter=ClientFolderTest.DISABLED_BindMountOfTheResultsFolderIsNoClientFolder 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until the child closes its end. Closing the pipe earlier could cut the child off in
    // the middle of its output.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // The exit code alone is not enough: a filter that matches no test also ends with 0, for
    // instance after the test is renamed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// One row of the naming table: extra destination parameters, the file's path in the hot folder,
// and the output name they must give. The first field just labels a failure.
struct NameCase {
    const wchar_t* what;
    const wchar_t* params;
    const wchar_t* relative;
    int32_t filesInBatch;
    const wchar_t* expected;
};

TEST_F(ClientFolderTest, OutputNamesFollowTheDestinationParameters)
{
    // The common base of the cases. Each row's parameters are put behind it, and since the later
    // of two equal names wins, a row can override a value such as useWriterExtension.
    const wchar_t* legacy = L"namingMode: 1, noExtension: 0, useLocalExtension: 0, useWriterExtension: 1, "
                            L"dontDuplicateExtension: 0, stripAllAfter1stDotFirst: 1, appendCellNumber: 0, "
                            L"appendCellNumberExt: 0";
    // The last row traces the numbering: start 1 plus two files at a step of 1 gives 3, padded to
    // three digits as 003, so a.jpg becomes a003.png.
    const std::vector<NameCase> cases = {
        {L"legacy keeps the sub-folder", L"maintainSubfolderHierarchy: 0", L"sub/c.jpg", 0, L"sub/c.png"},
        {L"legacy drops it with 1", L"maintainSubfolderHierarchy: 1", L"sub/c.jpg", 0, L"c.png"},
        {L"a missing parameter falls back", L"", L"sub/c.jpg", 0, L"c.png"},
        {L"plain file", L"maintainSubfolderHierarchy: 0", L"a.jpg", 0, L"a.png"},
        {L"writer's own extension", L"maintainSubfolderHierarchy: 0, useWriterExtension: 0", L"a.jpg", 0, L"a.jpg"},
        {L"cell numbers",
         L"maintainSubfolderHierarchy: 0, appendCellNumber: 1, nameStartVal: 1, nameIncVal: 1, "
         L"padWidth: 3",
         L"a.jpg", 2, L"a003.png"},
    };
    for (const NameCase& c : cases) {
        HotFolder record(Register(std::wstring(legacy) + L", " + c.params));
        // Set by hand to stand for the files already named in the batch, so a row can test a later
        // position without naming the earlier files.
        record.filesInBatch = c.filesInBatch;
        EXPECT_EQ(record.BuildOutputName(c.relative, true), c.expected) << c.what;
    }
    // The full form: a series from the last saved name.
    HotFolder full(Register(L"namingMode: 2, lastSaveFilename: scan007.tif, nameIncVal: 1, resetForEachBatch: 1, "
                            L"padNumbers: 0, forceCase: 0, maintainSubfolderHierarchy: 0"));
    std::vector<std::wstring> names;
    for (int32_t i = 0; i < 3; ++i) {
        full.filesInBatch = i;
        names.push_back(full.BuildOutputName(L"x.jpg", false));
    }
    // The first file takes the saved name itself and the following ones count up from it: 7, 8, 9,
    // with the leading zeros kept.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"scan007.tif", L"scan008.tif", L"scan009.tif"}));
    HotFolder upper(Register(L"namingMode: 0, noExtension: 0, useLocalExtension: 1, extension: .TIF, "
                             L"dontDuplicateExtension: 1, stripAllAfter1stDotFirst: 1, padNumbers: 1, padWidth: 4, "
                             L"forceCase: 1, lowercase: 1"));
    // The 7 at the end of the name is padded to four digits, the local extension .TIF replaces
    // .JPG, and the whole name is then put in lower case.
    EXPECT_EQ(upper.BuildOutputName(L"Shot7.JPG", false), L"shot0007.tif");
    HotFolder climbing(Register(L"namingMode: 4, buildString: ../x.png, noExtension: 1, stripAllAfter1stDotFirst: 0, "
                                L"maintainSubfolderHierarchy: 0"));
    EXPECT_EQ(climbing.BuildOutputName(L"a.jpg", true), L"a.png"); // a name that climbs falls back
}

// Drives the scan and the submission by hand, so the test decides exactly which files lie there at
// each step.
TEST_F(ClientFolderTest, SubmissionMovesSettledFilesAndKeepsLateOnes)
{
    HotFolder record(Register(L""));
    Put("a.jpg");
    Put("sub/c.jpg");
    Put("sub/Thumbs.db");
    Put("_private.jpg"); // top-level names beginning with '_' are not the watcher's
    fs::create_directories(hot / ".hidden");
    record.Pass(100);     // the first scan sees everything as new
    Put("sub/late.jpg");  // dropped after the scan: not in this batch
    record.submitBatch(); // no server answers: the moves stay, the submission is logged
    // The moves come before the submission, so the files are in the batch folder although no
    // server took the jobs.
    EXPECT_TRUE(fs::exists(hot / "_completed/1/a.jpg"));
    EXPECT_TRUE(fs::exists(hot / "_completed/1/sub/c.jpg"));
    EXPECT_TRUE(fs::exists(hot / "sub/late.jpg"));
    // Thumbs.db does not stay behind in the sub-folder; left there, it would keep the folder from
    // ever becoming empty.
    EXPECT_FALSE(fs::exists(hot / "sub/Thumbs.db"));
    EXPECT_TRUE(fs::exists(hot / "_private.jpg"));
    EXPECT_TRUE(fs::exists(hot / ".hidden"));
    EXPECT_FALSE(fs::exists(hot / "a.jpg"));
    // The next batch takes the late file into the next folder.
    record.Pass(200);
    record.submitBatch();
    // The number moves on to 2 even though the first submission reached no server, so two batches
    // never share a folder.
    EXPECT_TRUE(fs::exists(hot / "_completed/2/sub/late.jpg"));
    // With its last file gone the sub-folder is removed; after the first batch it had to stay
    // because late.jpg was still in it.
    EXPECT_FALSE(fs::exists(hot / "sub"));
}

} // namespace
