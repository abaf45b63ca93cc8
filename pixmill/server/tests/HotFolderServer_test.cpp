// Hot folders as users meet them: the real renderhost with a real worker, files dropped
// into folders (one copied in slowly by pv), and the folder's scripts writing down which
// phase jobs ran in which order.
#include "pixmill/server/tests/harness/ServerProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The file's text with CR LF read as LF (script File objects write CR LF).
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that does not exist yet leaves the stream failed and gives an empty text, not an
    // error, so the waits below can poll a log before the first job has created it.
    text << in.rdbuf();
    std::string out;
    for (char c : text.str()) {
        if (c != '\r')
            out += c;
    }
    return out;
}

// Creates missing parent folders and replaces a file that is already there. The stream is a
// temporary, so the file is closed before the function returns and the watcher can find the whole
// text.
void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Polls a condition that another process brings about. The result says whether it came true, so a
// caller that ignores it would go on with a batch half done.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    // One last look after the deadline: a condition that came true during the final 200 ms sleep
    // still counts, and with a zero limit the condition is still tried once.
    return done();
}

// Writes every phase it is called for, with its file and phase, into the folder's log.
const char* kPhaseLogger = "function note(t) {\n"
                           "  var f = new File(req.getParameter('hfHotFolderDir') + '/^phases.txt');\n"
                           "  f.write(t + '\\n'); f.close();\n"
                           "}\n"
                           "function tail() {\n"
                           "  var s = req.getParameter('hfSourceFile'), p = req.getParameter('hfFilePhase');\n"
                           "  return (s ? ' ' + s : '') + (p ? ' ' + p : '');\n"
                           "}\n"
                           "function oxhf_pre() { note('oxhf_pre ' + req.getParameter('hfVfsRoot')); }\n"
                           "function oxhf_pre_file() { note('oxhf_pre_file' + tail()); }\n"
                           "function oxhf_nothing() { note('oxhf_nothing'); }\n"
                           "function oxhf_file() { note('oxhf_file' + tail()); }\n"
                           "function oxhf_post_file() { note('oxhf_post_file' + tail()); }\n"
                           "function oxhf_post() { note('oxhf_post'); }\n";

// Runs one configured folder through a whole batch. It first shows that nothing moves too early,
// then compares the phase log as one text, so a missing, repeated or misplaced job fails the test.
TEST(ConfiguredHotFolderServer, SlowCopySettlesThenRunsThePhasesInOrder)
{
    const fs::path inbox = servertest::MakeTestRoot() / "Inbox";
    fs::create_directories(inbox / "job1");
    fs::create_directories(inbox / "noscript");
    // The first line of the script names two phases, which is why each file of this folder gets
    // two oxhf_file jobs in the expected log, one with small and one with large.
    WriteText(inbox / "^log.dct", std::string("// HF_PHASES = small, large\n") + kPhaseLogger);
    WriteText(inbox / "present.jpg", "p");
    // With a script of its own, job1 is handled apart from Inbox: its files are missing from
    // Inbox's log and end in job1's own ^Processed folder. This script names no phases.
    WriteText(inbox / "job1/once.dct", kPhaseLogger);
    WriteText(inbox / "noscript/stay.jpg", "s"); // its script sits above it: moves with Inbox's batch
    // The two short delays keep the test quick. The sleeps below are chosen against them, so
    // raising a delay means lengthening the sleeps too, or the checks that nothing moved would
    // prove nothing.
    servertest::ServerProcess server({{"local.HotFolder.Inbox", inbox.string()},
                                      {"local.HotFolderNoActivityDelay", "2"},
                                      {"local.HotFolderUpdateDelay", "1"}});
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));

    // Files present at start count as seen: nothing moves while nothing changes.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(fs::exists(inbox / "present.jpg"));
    EXPECT_FALSE(fs::exists(inbox / "^Processed"));

    // A 240 KB copy at 20 KB/s: about 12 s, far past the quiet delay.
    const fs::path source = server.Root() / "source.jpg";
    // The source lies outside the inbox, so the watcher sees just the growing copy. The size gives
    // the time: 240 KB at 20 KB a second takes 12 seconds.
    WriteText(source, std::string(240 * 1024, 'j'));
    // The shell creates a.jpg at once through the redirection and pv then fills it slowly, so the
    // watcher meets a file that exists but keeps growing.
    const std::string copy = "pv -q -L 20k '" + source.string() + "' > '" + (inbox / "a.jpg").string() + "'";
    // Up to the join the test uses EXPECT checks alone. An ASSERT would return while the thread is
    // still joinable, and destroying such a thread ends the whole test program.
    std::thread writer([&] { EXPECT_EQ(std::system(copy.c_str()), 0); });
    // After 8 of about 12 seconds roughly 160 KB are written. That is well past the quiet delay of
    // 2, so a watcher that looked at the file's first appearance and not at its growth would have
    // moved it by now.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(fs::exists(inbox / "a.jpg")) << "moved while still being written";
    EXPECT_FALSE(fs::exists(inbox / "^Processed/1/a.jpg"));
    writer.join();
    // Gives job1 something to work on. It is dropped after the join, so job1's batch is separate
    // from the slow copy under test.
    WriteText(inbox / "job1/x.jpg", "x");

    ASSERT_TRUE(WaitFor([&] { return fs::exists(inbox / "^Processed/1/a.jpg"); }, 60s)) << server.LogText();
    // The full size shows that the move came after the last byte was written, not merely after the
    // file appeared.
    EXPECT_EQ(fs::file_size(inbox / "^Processed/1/a.jpg"), 240u * 1024u);
    // The file that was left alone at the start goes along once a change sets off a batch, so
    // being seen at start delays a file but does not exclude it.
    EXPECT_TRUE(fs::exists(inbox / "^Processed/1/present.jpg"));
    EXPECT_TRUE(fs::exists(inbox / "^Processed/1/noscript/stay.jpg"));
    // Batch 1 has been taken, so the counter file already holds the number for the next one.
    EXPECT_EQ(ReadText(inbox / "^nextBatchId"), "2");
    // The script whose name begins with ^ stays in place for later batches, unlike once.dct below,
    // which moves away with its batch.
    EXPECT_TRUE(fs::exists(inbox / "^log.dct"));
    // oxhf_post is the last job, so its line means the log is complete. The line end in the search
    // text matters: without it, oxhf_post_file would match and the comparison could run too early.
    ASSERT_TRUE(WaitFor([&] { return ReadText(inbox / "^phases.txt").find("oxhf_post\n") != std::string::npos; }, 60s))
        << server.LogText();
    // Files come in name order with the sub-folder's path as part of the name, and the phases run
    // inside each file: three files with two phases make six oxhf_file lines. The oxhf_pre_file
    // lines carry no phase, since none is set yet and the script's tail() leaves out a missing
    // parameter.
    const std::string expected = "oxhf_pre _hf_local_Inbox:\n"
                                 "oxhf_pre_file a.jpg\n"
                                 "oxhf_pre_file noscript/stay.jpg\n"
                                 "oxhf_pre_file present.jpg\n"
                                 "oxhf_nothing\n"
                                 "oxhf_file a.jpg small\n"
                                 "oxhf_file a.jpg large\n"
                                 "oxhf_file noscript/stay.jpg small\n"
                                 "oxhf_file noscript/stay.jpg large\n"
                                 "oxhf_file present.jpg small\n"
                                 "oxhf_file present.jpg large\n"
                                 "oxhf_nothing\n"
                                 // the last phase stays set for the jobs after it
                                 "oxhf_post_file a.jpg large\n"
                                 "oxhf_post_file noscript/stay.jpg large\n"
                                 "oxhf_post_file present.jpg large\n"
                                 "oxhf_post\n";
    EXPECT_EQ(ReadText(inbox / "^phases.txt"), expected);

    // The sub-folder's own script ran from its batch folder.
    ASSERT_TRUE(
        WaitFor([&] { return ReadText(inbox / "job1/^phases.txt").find("oxhf_post\n") != std::string::npos; }, 60s))
        << server.LogText();
    EXPECT_TRUE(fs::exists(inbox / "job1/^Processed/1/once.dct"));
    EXPECT_TRUE(fs::exists(inbox / "job1/^Processed/1/x.jpg"));
    // The line end directly after the name shows that no phase was passed, as this script has no
    // HF_PHASES line.
    EXPECT_NE(ReadText(inbox / "job1/^phases.txt").find("oxhf_file x.jpg\n"), std::string::npos);
    EXPECT_EQ(server.Stop(60s), 0) << server.LogText();
    fs::remove_all(inbox.parent_path());
}

// Sends a request that tries to take the place of a hot folder job, and tells from the answer
// which script really ran.
TEST(ConfiguredHotFolderServer, OutsideClientsCannotRunTheSystemScriptOrAnOverride)
{
    servertest::ServerProcess server;
    // The two scripts write different texts, so the answer alone shows which one was run. This one
    // bears the system script's name but lies in the scripts mount, where an outside request must
    // end up.
    server.WriteScript("HotFolder2.dct", "resp.writeLine('user script');");
    fs::create_directories(server.Root() / "media");
    WriteText(server.Root() / "media/evil.dct", "resp.writeLine('evil ran');");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));
    // The header and the key entry a client might send are stripped: the request runs the
    // scripts mount's own HotFolder2.dct, and "_ductus" is dropped.
    servertest::Connection connection(server.Port());
    // Two attempts in one request: the query names evil.dct as the script to run in place of the
    // one in the path, and the second entry offers a guessed job key.
    connection.Send("ParsedVRL", {{"url", "/rhost/HotFolder2.dct?nc=1&_ductus=read:/evil.dct&_sourceFile=read:/x.jpg"},
                                  {"HotFolderJobKey", "guess"}});
    servertest::Reply reply = connection.Receive(60s);
    ASSERT_TRUE(reply.received);
    // A result can come back as the path of a file or inside the reply, so both forms are read
    // before the text is judged.
    const std::string answer =
        reply.Has("ResponsePath") ? ReadText(reply.Get("ResponsePath")) : reply.Get("ResponseData");
    EXPECT_NE(answer.find("user script"), std::string::npos) << answer << reply.Get("ResponseError");
    EXPECT_EQ(answer.find("evil"), std::string::npos);
    EXPECT_EQ(server.Stop(60s), 0) << server.LogText();
}

// Appends one line to the media folder's log.
std::string Logger(const std::string& line)
{
    // The argument is a script expression, not plain text, so fixed words need their own quotes:
    // Logger("'init'") yields f.write('init' + '\n'). The tests read write:/hf.log back as
    // media/hf.log below the server's root.
    return "var f = new File('write:/hf.log'); f.write(" + line + " + '\\n'); f.close();\n";
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The next search starts one character after the last hit, so overlapping hits count too: "aa"
    // is found twice in "aaa". The log lines searched for here cannot overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Sends one command over a connection of its own and waits up to 60 seconds for the answer.
// Commands therefore share no connection state, and a registration is seen to outlive the
// connection that made it.
servertest::Reply HotFolderCommand(uint16_t port, std::vector<std::pair<std::string, std::string>> texts)
{
    servertest::Connection connection(port);
    connection.Send("HotFolder", texts);
    return connection.Receive(60s);
}

size_t CountFiles(const fs::path& folder)
{
    size_t count = 0;
    // The iterator throws when the folder does not exist, so callers check that first where it may
    // be gone. Folders themselves are not counted.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// Follows one registration through its life: register, two batches, a restart, a stop in the
// middle of a large batch, and unregister. The steps build on each other, as the batch numbers and
// the line counts in the shared log carry on from one to the next.
TEST(ClientHotFolderServer, RegisteredFolderRunsBatchesSurvivesRestartAndStopsCleanly)
{
    const fs::path cache = servertest::MakeTestRoot();
    servertest::ServerProcess server({{"local.MediaCachePath", cache.string()}});
    server.WriteScript("hf/init.dct", Logger("'init'"));
    server.WriteScript("hf/kill.dct", Logger("'kill'"));
    server.WriteScript("hf/pre.dct", Logger("'pre ' + req.getParameter('_hfGroupId')"));
    server.WriteScript("hf/job.dct",
                       Logger("'job ' + req.getParameter('_sourceFile') + ' -> ' + req.getParameter('_destPath')"));
    server.WriteScript("hf/post.dct", Logger("'post ' + req.getParameter('_hfOriginalsDir')"));
    const fs::path hot = server.Root() / "hotfolders/hot";
    const fs::path log = server.Root() / "media/hf.log";
    fs::create_directories(hot);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));

    // These three entries are sent with Register, Status and Unregister alike. The batch number
    // must stay the third entry, because the check with a wrong number below replaces it by
    // position.
    const std::vector<std::pair<std::string, std::string>> identity = {
        {"_hotFolderDir", "hotfolders:/hot"}, {"_clientId", "C7"}, {"_batchNumber", "12"}};
    auto registration = identity;
    registration.insert(
        registration.end(),
        {{"SubCommand", "Register"},
         {"client", "tester"},
         {"_hotFolderDest", "output:/out"},
         {"_destExt", ".png"},
         {"_init_script", "hf/init.dct"},
         {"_kill_script", "hf/kill.dct"},
         {"_pre_script", "hf/pre.dct"},
         {"_job_script", "hf/job.dct"},
         {"_post_script", "hf/post.dct"},
         {"_job_param__destParams", "namingMode: 1, noExtension: 0, useLocalExtension: 0, useWriterExtension: 1, "
                                    "dontDuplicateExtension: 0, stripAllAfter1stDotFirst: 1, appendCellNumber: 0, "
                                    "appendCellNumberExt: 0, maintainSubfolderHierarchy: 0"}});
    // On an ordinary connection, and the init job runs while the command waits.
    servertest::Reply registered = HotFolderCommand(server.Port(), registration);
    ASSERT_TRUE(registered.received) << server.LogText();
    EXPECT_FALSE(registered.Has("ResponseError")) << registered.Get("ResponseError");
    // The log is read without waiting, because the reply is expected only after the init job has
    // finished.
    EXPECT_EQ(Count(ReadText(log), "init\n"), 1u);
    auto status = identity;
    status.emplace_back("SubCommand", "Status");
    EXPECT_EQ(HotFolderCommand(server.Port(), status).Get("Status"), "Alive");
    auto wrong = status;
    // The folder and client are still right and just the batch number differs, so Dead here shows
    // that the number is part of what identifies a registration.
    wrong[2].second = "13";
    EXPECT_EQ(HotFolderCommand(server.Port(), wrong).Get("Status"), "Dead");

    WriteText(hot / "a.jpg", "a");
    // Plus, ampersand and equals sign have a meaning in a query. If the name were passed on
    // without escaping, "&f=x.jpg" would be split off as another parameter and the job line
    // expected below would not appear.
    WriteText(hot / "a+b&f=x.jpg", "b");
    WriteText(hot / "sub/c.jpg", "c");
    // Opening a pipe that has no writer blocks the reader. The batch has to finish with this one
    // lying in the folder, so a watcher that opened it would run into the time limit below.
    ASSERT_EQ(mkfifo((hot / "pipe.fifo").c_str(), 0600), 0);
    // The post job closes the batch, so once its line is there the moves and the job lines can be
    // checked without further waiting.
    ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("post ") != std::string::npos; }, 60s)) << server.LogText();
    EXPECT_TRUE(fs::exists(hot / "_completed/1/a.jpg"));
    EXPECT_TRUE(fs::exists(hot / "_completed/1/sub/c.jpg"));
    // The sub-folder is taken away once its file has moved, while its name lives on below
    // _completed/1.
    EXPECT_FALSE(fs::exists(hot / "sub"));
    const std::string first = ReadText(log);
    EXPECT_NE(first.find("pre 1\n"), std::string::npos) << first;
    // Source and destination share the batch number and the name, and _destExt replaces the
    // extension: a+b&f=x.jpg becomes a+b&f=x.png below output:/out/1.
    EXPECT_NE(first.find("job hotfolders:/hot/_completed/1/a+b&f=x.jpg -> output:/out/1/a+b&f=x.png\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("job hotfolders:/hot/_completed/1/sub/c.jpg -> output:/out/1/sub/c.png\n"), std::string::npos);
    EXPECT_NE(first.find("post hotfolders:/hot/_completed/1\n"), std::string::npos);

    // A restart restores the registration without a second init job.
    ASSERT_EQ(server.Stop(60s), 0) << server.LogText();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));
    EXPECT_EQ(HotFolderCommand(server.Port(), status).Get("Status"), "Alive");
    EXPECT_EQ(Count(ReadText(log), "init\n"), 1u);
    // A batch's own script.dct replaces the job script for its files.
    WriteText(hot / "script.dct", Logger("'override ' + req.getParameter('_sourceFile')"));
    // Dropped right after the script so that both fall into the same batch; the script has to be
    // there when the batch's jobs are chosen.
    WriteText(hot / "d.jpg", "d");
    // The first batch left one post line in the log, so the second one marks the end of batch 2.
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "post ") == 2; }, 60s)) << server.LogText();
    EXPECT_NE(ReadText(log).find("override hotfolders:/hot/_completed/2/d.jpg\n"), std::string::npos) << ReadText(log);

    // A stop while a large batch is submitted loses no file.
    constexpr size_t kFiles = 400;
    for (size_t i = 0; i < kFiles; ++i)
        WriteText(hot / ("many/f" + std::to_string(i) + ".jpg"), "m");
    // Waits just for the batch folder to appear, not for it to fill, so that the stop on the next
    // line has a good chance of falling between the moves.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(hot / "_completed/3"); }, 60s)) << server.LogText();
    EXPECT_EQ(server.Stop(60s), 0) << server.LogText();
    EXPECT_EQ(server.LogText().find("AddressSanitizer"), std::string::npos) << server.LogText();
    // The folder disappears when its last file has moved, and counting in a missing folder would
    // throw, so that case counts as none left.
    const size_t left = fs::exists(hot / "many") ? CountFiles(hot / "many") : 0;
    // Each file must be in one place or the other: with 150 still waiting, for example, 250 have
    // to be in the batch folder. How many moved before the stop is left open, as it depends on
    // timing.
    EXPECT_EQ(left + CountFiles(hot / "_completed/3"), kFiles);

    // Unregistering sends the kill job and forgets the folder.
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));
    auto unregister = identity;
    unregister.emplace_back("SubCommand", "Unregister");
    EXPECT_FALSE(HotFolderCommand(server.Port(), unregister).Has("ResponseError"));
    // As with the init job, the log is read right after the reply, so the kill job has to be
    // finished before the command answers.
    EXPECT_EQ(Count(ReadText(log), "kill\n"), 1u);
    EXPECT_EQ(HotFolderCommand(server.Port(), status).Get("Status"), "Dead");
    EXPECT_EQ(server.Stop(60s), 0);
    fs::remove_all(cache);
}

// Registers with files sent along in the message and checks three things: where they are stored,
// what the pre job is told about them, and that bad keys neither store a file nor reach the
// script.
TEST(ClientHotFolderServer, PreJobGetsTheDeliveredFilesAndNothingLeavesTheirFolder)
{
    const fs::path root = servertest::MakeTestRoot();
    const fs::path temp = root / "tmp";
    servertest::ServerProcess server(
        {{"local.MediaCachePath", (root / "cache").string()}, {"local.TempPath", temp.string()}});
    // The pre job copies the file its parameter names where the test can read it.
    server.WriteScript("hf/pre.dct", "var p = req.getParameter('lut');\n"
                                     "new File(p).copy('write:/lut.copy');\n" +
                                         Logger("'pre ' + p + ' evil ' + (req.getParameter('evil') == null) +"
                                                " ' stolen ' + (req.getParameter('stolen') == null)"));
    // An empty job script writes nothing to the log, so the log can be compared whole with the one
    // line of the pre job.
    server.WriteScript("hf/job.dct", "");
    const fs::path hot = server.Root() / "hotfolders/hot";
    fs::create_directories(hot);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));

    servertest::Connection connection(server.Port());
    // The third argument carries the files' contents. Entries pair up by the ending of their
    // names: _pre_file_lut brings the content, and _pre_filekey_lut names the script parameter,
    // here lut, that will hold the path of the stored file.
    connection.Send("HotFolder",
                    {{"SubCommand", "Register"},
                     {"_hotFolderDir", "hotfolders:/hot"},
                     {"_clientId", "C8"},
                     {"_batchNumber", "3"},
                     {"_hotFolderDest", "output:/out"},
                     {"_destExt", ".png"},
                     {"_pre_script", "hf/pre.dct"},
                     {"_job_script", "hf/job.dct"},
                     {"_pre_filekey_lut", "lut"},
                     // A key that would climb out of PreFiles, and a text naming a server path.
                     {"_pre_filekey_sub/x", "evil"},
                     {"_pre_file_t", "/etc/hostname"},
                     {"_pre_filekey_t", "stolen"}},
                    {{"_pre_file_lut", "curve 0 255"}, {"_pre_file_sub/x", "hostile"}});
    servertest::Reply registered = connection.Receive(60s);
    ASSERT_TRUE(registered.received) << server.LogText();
    EXPECT_FALSE(registered.Has("ResponseError")) << registered.Get("ResponseError");

    // Only the accepted file sits in the registration's temp folder; no received file is left.
    const fs::path preFiles = temp / "HotFolderTemp/C8/_3_/PreFiles";
    EXPECT_EQ(ReadText(preFiles / "lut"), "curve 0 255");
    // One file in the whole tree means that the content sent as sub/x was not stored under another
    // name or folder either.
    EXPECT_EQ(CountFiles(temp / "HotFolderTemp"), 1u);
    // A missing JobTemp counts as empty; testing that first also keeps the count from throwing.
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(temp / "JobTemp") || CountFiles(temp / "JobTemp") == 0; }, 30s));

    WriteText(hot / "a.jpg", "a");
    const fs::path log = server.Root() / "media/hf.log";
    ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("pre ") != std::string::npos; }, 60s)) << server.LogText();
    // The two "true" words are the results of comparing evil and stolen with null: the script must
    // not get those parameters at all, not even empty.
    EXPECT_EQ(ReadText(log), "pre temp:/HotFolderTemp/C8/_3_/PreFiles/lut evil true stolen true\n");
    // The script's copy holds the text sent at registration, so the path it was given can really
    // be opened from a job.
    EXPECT_EQ(ReadText(server.Root() / "media/lut.copy"), "curve 0 255");
    EXPECT_EQ(server.Stop(60s), 0) << server.LogText();
    fs::remove_all(root);
}

// A client may watch only folders of the mounts made for client hot folders, and none that
// is, holds or lies inside a folder the server keeps its own files in: a watcher moves
// everything it finds into its _completed folder.
TEST(ClientHotFolderServer, OnlyFoldersOfTheClientMountsAreWatched)
{
    const fs::path root = servertest::MakeTestRoot();
    // A folder of the installation tree (three levels above the program), reachable through
    // a mount the settings let clients use.
    const fs::path inside = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path();
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    WriteText(outside / "keep.jpg", "k");
    // The order counts: the test later changes the first entry to alter the mount rules and the
    // last to set the output path, both by position. A new setting belongs between them.
    servertest::Settings settings = {{"local.ClientHotFolderMounts", "hotfolders; inst:"},
                                     {"local.virtualfilesystem.inst.path", inside.string()},
                                     // The results below the client mount's folder.
                                     {"local.OutputPath", ""}};
    servertest::ServerProcess server(settings);
    const fs::path hotFolders = server.Root() / "hotfolders";
    // The output path lies below the server's root, which is known only once the server object
    // exists. The empty value is therefore filled in here and the installation written again
    // before the start.
    settings.back().second = (hotFolders / "gen").string();
    servertest::WriteInstallation(server.Root(), server.Port(), settings);
    server.WriteScript("hf/init.dct", Logger("'init'"));
    server.WriteScript("hf/none.dct", "");
    // The job opens its source file, which is what makes the link dropped later show up as an
    // error in the log.
    server.WriteScript("hf/job.dct", "new File(req.getParameter('_sourceFile')).readNextLine();");
    WriteText(server.Root() / "media/in.jpg", "i");
    WriteText(hotFolders / "gen/MediaResults/shared.png", "r");
    WriteText(hotFolders / "gen/MediaResults/r.jpg", "r");
    fs::create_directories(hotFolders / "client");
    // The link itself lies inside the client mount but leads to a folder beyond it, so a check of
    // the path's text alone would let it pass.
    fs::create_symlink(outside, hotFolders / "away");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s));

    // Client, batch number and scripts are the same for each folder, so a refusal can be put down
    // to the folder alone.
    auto registration = [](const std::string& folder) {
        return std::vector<std::pair<std::string, std::string>>{
            {"SubCommand", "Register"},      {"_hotFolderDir", folder},         {"_clientId", "C1"},
            {"_batchNumber", "1"},           {"_hotFolderDest", "output:/out"}, {"_destExt", ".png"},
            {"_init_script", "hf/init.dct"}, {"_pre_script", "hf/none.dct"},    {"_job_script", "hf/job.dct"},
            {"_post_script", "hf/none.dct"}};
    };
    struct Refused {
        const char* folder;
        const char* reason;
    };
    // Each reason is a part of the expected error text. The first also shows the mount list in its
    // tidied form: the setting "hotfolders; inst:" is reported as "hotfolders:, inst:".
    const Refused refused[] = {
        {"results:/", "is not in a mount for client hot folders (hotfolders:, inst:)"},
        {"write:/", "is not in a mount for client hot folders"},
        {"sys:/", "is not in a mount for client hot folders"},
        {"nowhere:/x", "is not in a mount for client hot folders"},
        {"hotfolders:/", "is its mount's own folder"},
        {"hotfolders:/gen", "holds the server's results folder"},
        {"hotfolders:/gen/MediaResults", "is the server's results folder"},
        {"inst:/bin", "lies inside the server's installation folder"},
        {"hotfolders:/away", "'hotfolders:/away': The path leads out of its mount through a link"},
        {"hotfolders:/../media", "a path holds '.' or '..' segments"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.folder);
        const servertest::Reply reply = HotFolderCommand(server.Port(), registration(c.folder));
        ASSERT_TRUE(reply.received);
        EXPECT_NE(reply.Get("ResponseError").find(c.reason), std::string::npos) << reply.Get("ResponseError");
        // An error goes back to the client, so it may name the virtual path but not the server's
        // real folder on disk.
        EXPECT_EQ(reply.Get("ResponseError").find(server.Root().string()), std::string::npos);
    }
    // An allowed folder beside them works.
    const servertest::Reply accepted = HotFolderCommand(server.Port(), registration("hotfolders:/client"));
    ASSERT_TRUE(accepted.received);
    EXPECT_FALSE(accepted.Has("ResponseError")) << accepted.Get("ResponseError");
    // ... but no folder that holds or lies inside a registered one.
    fs::create_directories(hotFolders / "client/inner");
    // The first lies inside the registered folder; the second is that folder itself spelled with
    // extra slashes, which must not pass for a different one.
    for (const char* nested : {"hotfolders:/client/inner", "hotfolders:/client//"}) {
        const servertest::Reply reply = HotFolderCommand(server.Port(), registration(nested));
        EXPECT_NE(reply.Get("ResponseError").find("another registered hot folder"), std::string::npos)
            << nested << ": " << reply.Get("ResponseError");
    }

    // Well past the quiet delay: the refused folders kept every file, the init job ran once.
    // A file of the folder that is a link out of the mount is moved as a link, and its job
    // says where it leads.
    WriteText(hotFolders / "client/a.jpg", "a");
    fs::create_symlink(outside / "keep.jpg", hotFolders / "client/link.jpg");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(hotFolders / "client/_completed/1/a.jpg"); }, 60s)) << server.LogText();
    // The link was moved as it is. The file it points to stays in the outside folder, which is
    // checked further down.
    EXPECT_TRUE(fs::is_symlink(hotFolders / "client/_completed/1/link.jpg"));
    ASSERT_TRUE(WaitFor([&] { return server.LogText().find("_completed/1/link.jpg") != std::string::npos; }, 60s));
    // Leaves time for the rest of the job's messages, and for a watcher wrongly started on a
    // refused folder to show itself.
    std::this_thread::sleep_for(2s);
    EXPECT_NE(server.LogText().find("The path leads out of its mount through a link"), std::string::npos)
        << server.LogText();
    EXPECT_EQ(server.LogText().find("You cannot use '..'"), std::string::npos);
    EXPECT_TRUE(fs::exists(server.Root() / "media/in.jpg"));
    EXPECT_TRUE(fs::exists(hotFolders / "gen/MediaResults/shared.png"));
    EXPECT_TRUE(fs::exists(hotFolders / "gen/MediaResults/r.jpg"));
    EXPECT_TRUE(fs::exists(outside / "keep.jpg"));
    // A watcher creates _completed in the folder it works on, so finding none in these places
    // shows that no refused registration left one running.
    for (const fs::path& folder : {server.Root() / "media", server.Root() / "output", hotFolders, hotFolders / "gen",
                                   inside / "bin", outside, fs::path(VELUMI_SYS)})
        EXPECT_FALSE(fs::exists(folder / "_completed")) << folder;
    // Ten refused folders, two nested ones and one accepted make thirteen Register commands but a
    // single init line: a refused registration must be turned down before its init job runs.
    EXPECT_EQ(Count(ReadText(server.Root() / "media/hf.log"), "init\n"), 1u);

    // The allowed folder survives a restart; under rules that no longer allow it, the saved
    // registration is dropped with a log line and its file goes.
    auto status = std::vector<std::pair<std::string, std::string>>{
        {"SubCommand", "Status"}, {"_hotFolderDir", "hotfolders:/client"}, {"_clientId", "C1"}, {"_batchNumber", "1"}};
    ASSERT_EQ(server.Stop(60s), 0) << server.LogText();
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(HotFolderCommand(server.Port(), status).Get("Status"), "Alive");
    ASSERT_EQ(server.Stop(60s), 0) << server.LogText();
    const fs::path saved = hotFolders / "gen/MediaCache/HotFolderPersist/persist/hotfolders/client/hotfolder.dat";
    EXPECT_TRUE(fs::exists(saved));
    // Takes hotfolders out of the allowed mounts, so the registration saved a moment ago no longer
    // fits the rules. The server is stopped here and reads the new settings at its next start.
    settings[0].second = "inst";
    servertest::WriteInstallation(server.Root(), server.Port(), settings);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(HotFolderCommand(server.Port(), status).Get("Status"), "Dead");
    EXPECT_NE(server.LogText().find("a saved client hot folder was dropped"), std::string::npos);
    // The file has to go as well, or a later start under the old rules would bring the dropped
    // registration back.
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(server.Stop(60s), 0) << server.LogText();
    fs::remove_all(root);
}

} // namespace
