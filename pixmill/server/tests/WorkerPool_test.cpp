// The worker pool inside the server process, for the thread checker: handler threads,
// status threads, the monitor pass and the restart of a killed worker all run while
// eight clients send requests at once, and the server then stops with every thread
// joined. The workers are the real Workcell program.
#include "pixmill/Exports.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/tests/harness/ServerProcess.h"
#include "pixmill/server/workers/WorkerLaunch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servertest::Reply;

TEST(WorkerPool, ConcurrentClientsAreAllAnsweredWhileAWorkerIsKilledAndTheServerStops)
{
    const fs::path root = servertest::MakeTestRoot();
    const uint16_t port = servertest::FreePort();
    servertest::WriteInstallation(root, port, {{"local.ExecutionThreadPriorities", "+3,3,5"}});
    std::ofstream(root / "scripts" / "echo.dct") << "resp.writeLine('n=' + req.getParameter('n'));";
    std::ofstream(root / "scripts" / "shared.dct") << "resp.writeLine('shared');";
    SetWorkerProgramPathForTests(WORKCELL_PROGRAM);
    ASSERT_EQ(InitializeRenderhost((root / "props").wstring().c_str(), nullptr), 0);
    std::thread server([] { LaunchServer(); });

    const auto until = std::chrono::steady_clock::now() + 60s;
    // Wait for one status entry for each of the three configured priorities, so that the load and
    // the kill meet a full pool. The deadline turns a worker that never starts into a failure
    // instead of a hang.
    while (SnapshotThreadStatus().size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(SnapshotThreadStatus().size(), 3u);

    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::mutex errorsLock;
    std::string errors;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        // The loop counter is copied because it changes while the threads run; the rest is shared
        // by reference and must outlive the joins below.
        clients.emplace_back([&, c] {
            for (int i = 0; i < 12; ++i) {
                const std::string n = std::to_string(c * 100 + i);
                // Every third request repeats a URL that the other clients also send: i = 0, 3, 6,
                // 9 give jp = 1, 4, 7, 3. The others are unique, as client 2 with i = 5 sends
                // n=205.
                const std::string url =
                    i % 3 == 0 ? "/rhost/shared.dct?jp=" + std::to_string(1 + i % 7) : "/rhost/echo.dct?nc=1&n=" + n;
                servertest::Connection connection(port);
                connection.Send("ParsedVRL", {{"url", url}});
                const Reply reply = connection.Receive(60s);
                // An error reply counts as answered too, so the request on the killed worker may
                // raise both counters.
                if (reply.received && reply.name == "reply")
                    ++answered;
                if (!reply.Has("ResponseData") && !reply.Has("ResponsePath")) {
                    ++failed;
                    std::lock_guard hold(errorsLock);
                    errors += url + ": " + reply.Get("ResponseError") + "\n";
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    const std::vector<ThreadStatus::Snapshot> workers = SnapshotThreadStatus();
    kill(static_cast<pid_t>(workers.front().processId), SIGKILL);
    // Joining first completes all requests before the stop and lets errors be read without its
    // lock.
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(answered.load(), 8 * 12);
    // Zero is accepted as well, since the kill may find that worker between requests.
    EXPECT_LE(failed.load(), 1) << "only the request on the killed worker may fail:\n" << errors;

    StopServer();
    // LaunchServer must have returned on its thread before the shared state is disposed of.
    server.join();
    DisposeRenderhost();
    SetWorkerProgramPathForTests("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
