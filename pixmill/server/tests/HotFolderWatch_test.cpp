// Both hot-folder watchers inside one process, so the thread checker sees them: a request
// server in this process with stand-in worker slots, a configured folder whose batch runs
// through the system script, a client folder registered and submitting over the server's
// own listener, and a stop that joins the watchers while they work.
#include "pixmill/Exports.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/server/ProcessStart.h"
#include "pixmill/server/Server.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/RequestQueue.h"

#include <gtest/gtest.h>

#include <atomic>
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

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// When the condition holds, it is called once more for the return value, so it must be free of
// side effects and stay true once it is.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until && !done())
        std::this_thread::sleep_for(100ms);
    return done();
}

// Does the work of a worker inside this process: it takes queued elements of one priority and runs
// them until the server stops. Several threads can run it at once, each registering at the start
// and releasing at the end.
void Slot(int32_t priority)
{
    RequestQueue::RegisterPriority(priority);
    while (!ServerStopping()) {
        // Pop can come back with nothing, and the loop then looks at the stop flag again. Without
        // that return an idle slot would never notice the stop, and the join at the end of the
        // test would hang.
        std::unique_ptr<QueueElem> element = RequestQueue::Pop(priority, 100);
        if (!element)
            continue;
        element->Process(nullptr);
        // An element that is not finished yet is handed on to the lock queue, which owns it from
        // then on. A finished one is destroyed at the end of this round.
        if (!element->IsFinished())
            LockQueue::Push(std::move(element));
    }
    RequestQueue::Release(priority);
}

TEST(HotFolderWatchers, BothKindsSubmitAndStopWithTheServer)
{
    // mkdtemp writes the final name over the X characters, so this has to be an array that can be
    // changed and not a pointer to a literal.
    char folder[] = "/tmp/velumi-hotwatch-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path root = folder;
    const std::string r = root.string();
    // Port 0 lets the system pick a free port, which the test asks for later. With
    // ExecutionThreadPriorities set to none, the work is left to the Slot threads started below.
    WriteText(root / "props/local.properties",
              "MediaSocketPort=0\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=none\n"
              "SharedPath=" +
                  r + "/shared\nMediaPath=" + r + "/media\nScriptsPath=" + r +
                  "/scripts\nSysPath=" VELUMI_SYSTEM_SCRIPTS_DIR "\nOutputPath=" + r + "/out\nSharedLogsPath=" + r +
                  "/logs\nHotFoldersPath=" + r +
                  "/hotfolders\nMessageReadTimeout=5\nLogLevel=debug\nSystemMonitorPort=1\nHotFolder.Inbox=" + r +
                  "/inbox\nHotFolderNoActivityDelay=1\nHotFolderUpdateDelay=1\n");
    WriteText(root / "shared/Properties/global.properties", "LookupFilesystems=results;output\n");
    // The last phase writes a marker file, so its presence tells the test that the configured
    // folder's batch has run to its end.
    WriteText(root / "inbox/^s.dct", "function oxhf_post() { var f = new File(req.getParameter('hfHotFolderDir') + "
                                     "'/^done.txt'); f.write('post'); f.close(); }\n");
    // Each job writes its source path to a file named after its job id, so the test can tell that
    // a job ran and on which file.
    WriteText(root / "scripts/hf/job.dct", "var f = new File('write:/jobs/' + req.getParameter('_jobId') + "
                                           "'.txt'); f.write(req.getParameter('_sourceFile')); f.close();\n");
    WriteText(root / "scripts/hf/any.dct", "resp.writeLine('x');\n");
    fs::create_directories(root / "hotfolders/hot");
    // The environment is changed before initialization and before the first thread starts, since
    // setenv is not safe while other threads may read the environment.
    setenv("TMPDIR", (r + "/tmp").c_str(), 1);
    setenv("XDG_DATA_HOME", (r + "/data").c_str(), 1);
    fs::create_directories(r + "/tmp");
    OxSDK_SetApplicationName(L"Renderhost", 1);
    ASSERT_EQ(InitializeRenderhost(CuUtf8ToWideString(r + "/props").c_str(), nullptr), 0);
    StartInProcessRequests();
    // Starts at -1 so that the zero expected at the end can come only from LaunchServer returning.
    std::atomic<int> result{-1};
    std::thread server([&] { result = LaunchServer(); });
    // The server opens its port on another thread, so the test polls for up to five seconds, 500
    // rounds of 10 ms.
    for (int i = 0; i < 500 && ServerListenPort() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(ServerListenPort(), 0);
    std::vector<std::thread> slots;
    // The slots have to run before the registration is sent, because its init script is a job too
    // and needs a thread to carry it out.
    for (int i = 0; i < 3; ++i)
        slots.emplace_back(Slot, 3);

    {
        Util::BufferedSocket connection(L"127.0.0.1", ServerListenPort(), Util::TypeText);
        Util::MessageSource message(&connection, L"HotFolder");
        for (const auto& [name, value] :
             std::vector<std::pair<const wchar_t*, const wchar_t*>>{{L"SubCommand", L"Register"},
                                                                    {L"_hotFolderDir", L"hotfolders:/hot"},
                                                                    {L"_hotFolderDest", L"output:/o"},
                                                                    {L"_destExt", L".png"},
                                                                    {L"_batchNumber", L"1"},
                                                                    {L"_clientId", L"c"},
                                                                    {L"_init_script", L"hf/any.dct"},
                                                                    {L"_pre_script", L"hf/any.dct"},
                                                                    {L"_job_script", L"hf/job.dct"},
                                                                    {L"_post_script", L"hf/any.dct"}})
            message.AddTextParam(name, value);
        // Ends the message before the reply is read; the server cannot answer a request that is
        // still open.
        message.End();
        Util::MessageSink reply(&connection, nullptr);
        EXPECT_EQ(reply.GetEntry(L"ResponseError"), nullptr);
    }
    WriteText(root / "inbox/a.jpg", "a");
    WriteText(root / "hotfolders/hot/b.jpg", "b");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(root / "inbox/^done.txt"); }, 60s));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(root / "media/jobs/1.txt"); }, 60s));
    // The path names the batch folder and not the drop folder, so the file had been moved before
    // its job was made.
    EXPECT_EQ(ReadText(root / "media/jobs/1.txt"), "hotfolders:/hot/_completed/1/b.jpg");
    // Work under way while the server stops: the watchers are joined first.
    for (int i = 0; i < 50; ++i) {
        // Fifty files go into each folder, so both watchers have moves and submissions to make
        // when the stop arrives.
        WriteText(root / ("inbox/m" + std::to_string(i) + ".jpg"), "m");
        WriteText(root / ("hotfolders/hot/m" + std::to_string(i) + ".jpg"), "m");
    }
    // Longer than the delays of 1 set above, so the batches should have begun, yet short enough
    // that work is likely to be left.
    std::this_thread::sleep_for(3s);
    StopServer();
    // Each slot leaves its loop once the server reports that it is stopping. The slots and the
    // server thread are joined before DisposeRenderhost, so neither can touch what it takes down.
    for (std::thread& slot : slots)
        slot.join();
    server.join();
    EXPECT_EQ(result.load(), 0);
    DisposeRenderhost();
    std::error_code ignored;
    // The form with an error code does not throw, so a leftover that cannot be removed does not
    // fail the test.
    fs::remove_all(root, ignored);
}

} // namespace
