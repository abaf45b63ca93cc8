/*
 * Runs the request server on a thread of the test process and gives tests the client side of its
 * message exchange. Starting writes the property files, initializes the engine, launches the
 * server, waits for the ready signal and only then adds the slot threads, which take requests from
 * the queue and process them here. The state is global to the process, so one server can run at a
 * time. Stopping has to follow each start, because it joins the threads that the next start
 * replaces.
 */
#include "pixmill/server/tests/harness/InProcessServer.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/server/ProcessStart.h"
#include "pixmill/server/Server.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/RequestQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace servertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string gRoot;
std::thread gServer;
std::vector<std::thread> gSlots;
// Stays -1 until LaunchServer returns, so a server that was never launched also fails the check
// for 0 at the stop.
std::atomic<int> gServerResult{-1};
std::atomic<size_t> gBusySlots{0};

// The server is ready once it says so, just before it accepts: its port is bound earlier,
// while the folders requests use (temp:, results:) are still being made.
std::mutex gReadyLock;
std::condition_variable gReadyChanged;
bool gReady = false;

// Also called by the server thread when LaunchServer returns, so gReady means that the wait is
// over, not that the start succeeded.
void OnReady(const RenderhostReadyInfo*, void*)
{
    std::lock_guard hold(gReadyLock);
    gReady = true;
    gReadyChanged.notify_all();
}

// Long enough for a start on a fully loaded machine under the sanitizers; a server that
// fails to start ends its thread at once, and the wait ends with it.
constexpr auto kStartBound = 120s;

// What a handler thread of the worker pool does, with this process as the worker. Its
// priority is registered before the thread starts: a request sent right after the start
// finds the queue served rather than refused.
void Slot(int32_t priority)
{
    while (!ServerStopping()) {
        std::unique_ptr<QueueElem> element = RequestQueue::Pop(priority, 100);
        // An empty result leads back to the stop check, which is how an idle slot gets to end.
        if (!element)
            continue;
        ++gBusySlots;
        element->Process(nullptr);
        --gBusySlots;
        // A request that is not finished goes back to the queue with its ownership; a finished one
        // is destroyed at the end of this turn.
        if (!element->IsFinished())
            LockQueue::Push(std::move(element));
    }
    // Gives back the registration StartServer made for this slot.
    RequestQueue::Release(priority);
}

void WriteInstallation(const std::string& r, const InProcessSettings& settings)
{
    // Port 0 lets the system choose, and clients learn the number from ServerListenPort. The
    // system scripts macro must be a string literal, since it is joined to its neighbours at
    // compile time.
    WriteFile(r + "/props/local.properties",
              "MediaSocketPort=0\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=none\n"
              "SharedPath=" +
                  r + "/shared\nMediaPath=" + r + "/media\nScriptsPath=" + r +
                  "/scripts\nSysPath=" VELUMI_SYSTEM_SCRIPTS_DIR "\nOutputPath=" + r + "/out\nSharedLogsPath=" + r +
                  "/logs\nLogLevel=debug\nSystemMonitorPort=1\n" + settings.local);
    WriteFile(r + "/shared/Properties/global.properties",
              "LookupFilesystems=results;output\nMaxMessageSize=1048576\nLogging=true\n" + settings.global);
}

} // namespace

void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void InProcessServerTest::StartServer(const InProcessSettings& settings)
{
    std::string folder = "/tmp/velumi-" + settings.name + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so the string holds the real folder name
    // afterwards. A failed ASSERT returns from this function and skips the remaining steps.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    gRoot = folder;
    WriteInstallation(gRoot, settings);
    // The environment is changed before this function starts the server and slot threads, since
    // setenv must not run while another thread reads it.
    setenv("TMPDIR", (gRoot + "/tmp").c_str(), 1);
    setenv("XDG_DATA_HOME", (gRoot + "/data").c_str(), 1);
    fs::create_directories(gRoot + "/tmp");
    OxSDK_SetApplicationName(L"Renderhost", 1);
    const std::wstring props = CuUtf8ToWideString(gRoot + "/props");
    ASSERT_EQ(InitializeRenderhost(props.c_str(), nullptr), 0);
    StartInProcessRequests();
    {
        // An earlier suite in the same process leaves the flag true. It is cleared before the
        // handler is set, so a new signal cannot be wiped out.
        std::lock_guard hold(gReadyLock);
        gReady = false;
    }
    SetServerReadyHandler(OnReady, nullptr);
    gServer = std::thread([] {
        gServerResult = LaunchServer();
        OnReady(nullptr, nullptr); // ended without starting: nothing more to wait for
    });
    bool ready = false;
    {
        std::unique_lock hold(gReadyLock);
        // The predicate is tested before sleeping, so a signal that came earlier still counts; at
        // the time limit its last value is returned.
        ready = gReadyChanged.wait_for(hold, kStartBound, [] { return gReady; });
    }
    SetServerReadyHandler(nullptr, nullptr);
    ASSERT_TRUE(ready) << "the server was not ready within " << kStartBound.count() << " s";
    ASSERT_NE(ServerListenPort(), 0) << "the server ended at its start";
    for (int32_t priority : settings.slots) {
        RequestQueue::RegisterPriority(priority);
        gSlots.emplace_back(Slot, priority);
    }
}

void InProcessServerTest::StopServerAndClean()
{
    // The slots loop until the server is stopping, so joining them before this call would block.
    StopServer();
    for (std::thread& slot : gSlots)
        slot.join();
    gSlots.clear();
    // Not joinable when the start failed before the thread was made.
    if (gServer.joinable())
        gServer.join();
    EXPECT_EQ(gServerResult.load(), 0);
    DisposeRenderhost();
    std::error_code ignored;
    // With the error code overload a file that cannot be removed does not throw.
    fs::remove_all(gRoot, ignored);
}

const std::string& InProcessServerTest::Root() { return gRoot; }

// Looks every 10 ms for at least this many busy slots, and once more after the deadline. A count
// of 0 succeeds at once.
bool InProcessServerTest::WaitForBusySlots(size_t count, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (gBusySlots.load() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return gBusySlots.load() >= count;
}

std::unique_ptr<Util::BufferedSocket> InProcessServerTest::Connect()
{
    return std::make_unique<Util::BufferedSocket>(L"127.0.0.1", ServerListenPort(), Util::TypeText);
}

void InProcessServerTest::Send(Util::BufferedSocket& connection, const wchar_t* name, const Fields& fields)
{
    Util::MessageSource message(&connection, name);
    for (const auto& [key, value] : fields)
        message.AddTextParam(key.c_str(), value.c_str());
    message.End();
}

std::unique_ptr<Util::MessageSink> InProcessServerTest::Read(Util::BufferedSocket& connection)
{
    return std::make_unique<Util::MessageSink>(&connection, nullptr);
}

// The connection closes on return, so the message is used without its socket. For several
// exchanges on one connection use Connect, Send and Read.
std::unique_ptr<Util::MessageSink> InProcessServerTest::Ask(const wchar_t* name, const Fields& fields)
{
    auto connection = Connect();
    Send(*connection, name, fields);
    return Read(*connection);
}

std::wstring InProcessServerTest::Text(const Util::MessageSink& message, const wchar_t* name)
{
    const Util::MessageEntry* entry = message.GetEntry(name);
    return entry ? entry->GetText() : std::wstring(L"<none>");
}

// The size comes from the entry, so zero bytes inside a block are kept.
std::string InProcessServerTest::Data(const Util::MessageSink& message, const wchar_t* name)
{
    const Util::MessageEntry* entry = message.GetEntry(name);
    if (!entry || !entry->GetData())
        return std::string();
    return std::string(reinterpret_cast<const char*>(entry->GetData()), static_cast<size_t>(entry->GetSize()));
}

} // namespace servertest
