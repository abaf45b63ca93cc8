// The start and stop lists of the process kinds, through the exports that call them and
// directly for the kinds whose exports come later. Each test is its own process under
// CTest, so each sees one start: what it forces, the events it sends, what each layer
// registered (once), and the state the teardown leaves.
#include "pixmill/server/ProcessStart.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropertyTransfer.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/script/Runner.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/Batch.h"
#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Seen {
    uint64_t code;
    std::wstring logLevel;
};
std::vector<Seen> g_seen;

void Record(uint64_t code, void*, void*, void*)
{
    const wchar_t* level = Props::GetString(nullptr, L"local.LogLevel");
    g_seen.push_back({code, level ? level : L""});
}

class ProcessStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-lifecycle-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "props");
        fs::create_directories(m_root / "data");
        fs::create_directories(m_root / "tmp");
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        std::ofstream(m_root / "props/local.properties")
            << "ExternalDevicePath=/somewhere/else\nLogLevel=info\nPrintSeverity=status\n";
        g_seen.clear();
        NotificationRegistry::Engine().AddListener(Record, 0, nullptr, true);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    std::wstring PropsFolder() const { return (m_root / "props").wstring(); }

    fs::path m_root;
};

TEST_F(ProcessStartTest, RunnerStartForcesConsoleSettingsAndTellsListeners)
{
    ScrivPropsInitCallback callback(L"", L"", m_root.wstring());
    ASSERT_EQ(InitializeScriv(PropsFolder().c_str(), &callback), 0);
    // Without local.ProgramPath the configured devices folder stays.
    EXPECT_STREQ(Props::GetString(nullptr, L"local.ExternalDevicePath"), L"/somewhere/else");
    EXPECT_STREQ(Props::GetString(nullptr, L"local.LogLevel"), L"info");
    // A runner's programs keep the child-process class's own memory budget.
    const wchar_t* budget = Props::GetString(nullptr, L"local.ProgramMemoryBudget");
    EXPECT_TRUE(!budget || !*budget) << CuWideToUtf8String(budget ? budget : L"");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].code, kEventEngineInitialised);
    EXPECT_EQ(g_seen[0].logLevel, L"warning"); // still the device-loading level
    EXPECT_NE(ScriptErrorsLog().get(), nullptr);

    DisposeScriv();
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].code, kEventEngineTeardown);
    EXPECT_EQ(Props::GlobalRoot(), nullptr);
    // The registry is empty: a broadcast reaches nobody.
    NotificationRegistry::Engine().Broadcast(NotificationEvent{kEventJobStatus, nullptr, nullptr}, true);
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(ProcessStartTest, ServerStartStoresOptionsAndForcesPriorities)
{
    std::string prefix = "nice -n 5";
    const RenderhostOptions options{prefix.c_str(), "2,3"};
    ASSERT_EQ(InitializeRenderhost(PropsFolder().c_str(), &options), 0);
    EXPECT_STREQ(Props::GetString(nullptr, L"local.ExecutionThreadPriorities"), L"2,3");
    EXPECT_EQ(WorkerCommandPrefix(), "nice -n 5");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].logLevel, L"info"); // the server loads devices at its configured level
    DisposeRenderhost();
}

// The server's start names its log lines "Renderhost" and keeps its start-up log two
// folders above the engine library; its teardown tells the listeners, releases the
// properties and leaves the registry empty, as the runner's does.
TEST_F(ProcessStartTest, ServerStartNamesItsModuleAndItsTeardownLeavesNothing)
{
    ASSERT_EQ(InitializeRenderhost(PropsFolder().c_str(), nullptr), 0);
    EXPECT_EQ(Log::GetModuleName(), L"Renderhost");
    const std::wstring startupLog = Props::GetString(nullptr, L"local.InitialLogFilePath");
    Dl_info library{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&InitializeRenderhost), &library), 0);
    const fs::path expected =
        fs::weakly_canonical(fs::path(library.dli_fname).parent_path() / "../../RenderhostStartup.log");
    EXPECT_EQ(fs::path(startupLog), expected);

    DisposeRenderhost();
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].code, kEventEngineInitialised);
    EXPECT_EQ(g_seen[1].code, kEventEngineTeardown);
    EXPECT_EQ(Props::GlobalRoot(), nullptr);
    NotificationRegistry::Engine().Broadcast(NotificationEvent{kEventJobStatus, nullptr, nullptr}, true);
    EXPECT_EQ(g_seen.size(), 2u) << "no listener is left";
}

TEST_F(ProcessStartTest, ProgramPathNamesTheDevicesFolder)
{
    std::ofstream(m_root / "props/local.properties", std::ios::app) << "ProgramPath=" << m_root.string() << "/prog\n";
    ASSERT_EQ(InitializeRenderhost(PropsFolder().c_str(), nullptr), 0);
    EXPECT_EQ(std::wstring(Props::GetString(nullptr, L"local.ExternalDevicePath")),
              m_root.wstring() + L"/prog/Bin/Pixmill");
    DisposeRenderhost();
}

// What every kind that runs scripts has once its start returned: each layer's init ran
// once, media's own commands and those the image operations handed over are registered,
// and so are the script libraries.
void ExpectLayersStartedOnceWithThePipeline()
{
    EXPECT_EQ(MediaModelStarts(), 1u) << "the media start runs once per process";
    EXPECT_NE(FindPipeCommand(L"load"), nullptr) << "media's own commands";
    EXPECT_NE(FindPipeCommand(L"scale"), nullptr) << "the image operations' registrar";
    EXPECT_NE(Util::FindSuiteThroughHook(L"Ductus"), nullptr) << "the script layer's suite, found through media's hook";
    EXPECT_EQ(RegisterBuiltinScriptLibraries(), static_cast<int>(kErrObjectTaken)) << "registered already";
}

TEST_F(ProcessStartTest, RunnerStartsEachLayerOnceThenThePipelineAndTheScriptLibraries)
{
    ScrivPropsInitCallback callback(L"", L"", m_root.wstring());
    ASSERT_EQ(InitializeScriv(PropsFolder().c_str(), &callback), 0);
    ExpectLayersStartedOnceWithThePipeline();
    EXPECT_EQ(AddScriptLibrary(BatchScriptLibrary()), static_cast<int>(kErrObjectTaken))
        << "the runner's batch context";
    DisposeScriv();
    EXPECT_EQ(MediaModelStarts(), 1u);
}

TEST_F(ProcessStartTest, ServerStartLeavesThePipelineToTheServer)
{
    ASSERT_EQ(InitializeRenderhost(PropsFolder().c_str(), nullptr), 0);
    EXPECT_EQ(MediaModelStarts(), 1u);
    EXPECT_NE(Util::FindSuiteThroughHook(L"Ductus"), nullptr) << "devices find every suite while they load";
    EXPECT_EQ(FindPipeCommand(L"load"), nullptr) << "the server registers its commands when it starts";
    DisposeRenderhost();
}

TEST_F(ProcessStartTest, EmbeddingStartRunsScriptsInItsOwnProcess)
{
    StartEmbedding(PropsFolder().c_str());
    ExpectLayersStartedOnceWithThePipeline();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].code, kEventEngineInitialised);
    StopEngine();
}

// A worker's start, as the first worker of a server whose properties are those given.
void StartWorkerWith(const Props::PropertyTable& server)
{
    Util::MemStream blob;
    Props::SerializeTable(&server, &blob);
    Util::MemStream in(blob.GetData(), static_cast<size_t>(blob.GetSize()));
    OxSDK_SetApplicationName(L"Pr1", 2);
    StartWorker(&in, false);
}

// A worker takes the server's properties from a blob and loads the devices they name.
TEST_F(ProcessStartTest, WorkerStartsFromTheServersPropertiesAndLoadsTheirDevices)
{
    const fs::path devices = m_root / "devices";
    fs::create_directories(devices);
    ::chmod(devices.c_str(), 0700);
    fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / "tally.pdv", devices / "tally.pdv");
    Props::PropertyTable server;
    Props::SetValue(&server, L"local.ExternalDevicePath", devices.wstring().c_str(), false, false);
    Props::SetValue(&server, L"local.LogLevel", L"warning", false, false);
    Props::SetValue(&server, L"local.Marker", L"from the server", false, false);
    StartWorkerWith(server);
    EXPECT_STREQ(Props::GetString(nullptr, L"local.Marker"), L"from the server");
    EXPECT_STREQ(Props::GetString(nullptr, L"local.LoadedDevices"), L"tally");
    ExpectLayersStartedOnceWithThePipeline();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].code, kEventEngineInitialised);
    StopEngine();
}

// A worker's programs get the worker's share of the raster memory, at least 2 GiB: half of
// the physical memory among the server's workers, or the configured raster memory. A
// configured budget (0 too, no bound) stays.
TEST_F(ProcessStartTest, WorkerHandsItsProgramsItsShareOfTheMemory)
{
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    struct Case {
        const wchar_t* priorities;
        const wchar_t* rasterMemory; // null: not set
        const wchar_t* budget;       // null: not set
        uint64_t expected;
    };
    const Case cases[] = {
        // Five entries: four sharers, as the server counts them.
        {L"+3,3,3,3,3", nullptr, nullptr, std::max(2 * kGiB, std::max(kGiB, physical / 2 / 4))},
        {L"+3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3", nullptr, nullptr,
         std::max(2 * kGiB, std::max(kGiB, physical / 2 / 16))},
        {L"+3,3", L"5368709120", nullptr, 5 * kGiB},
        {L"+3,3", L"268435456", nullptr, 2 * kGiB},
        {L"+3,3", L"268435456", L"1000000", 1000000},
        {L"+3,3", nullptr, L"0", 0},
    };
    for (const Case& c : cases) {
        const pid_t child = fork(); // each start in a process of its own: a worker starts once
        if (child == 0) {
            Props::PropertyTable server;
            Props::SetValue(&server, L"local.ExecutionThreadPriorities", c.priorities, false, false);
            Props::SetValue(&server, L"local.LogLevel", L"warning", false, false);
            if (c.rasterMemory)
                Props::SetValue(&server, L"local.MaxRasterMemory", c.rasterMemory, false, false);
            if (c.budget)
                Props::SetValue(&server, L"local.ProgramMemoryBudget", c.budget, false, false);
            StartWorkerWith(server);
            const wchar_t* budget = Props::GetString(nullptr, L"local.ProgramMemoryBudget");
            _exit(budget && std::wcstoull(budget, nullptr, 10) == c.expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "priorities " << CuWideToUtf8String(c.priorities) << ", expected " << c.expected;
    }
}

// Every kind that runs outside programs tells them where hot folders lie, so no folder
// every program may write reaches one: the configured folders (both forms of entry) and
// the folder of each client hot folder mount, made absolute. The worker takes them from
// the server's properties.
TEST_F(ProcessStartTest, EveryKindPublishesWhereHotFoldersLie)
{
    const std::wstring root = m_root.wstring();
    std::ofstream(m_root / "props/local.properties", std::ios::app)
        << "HotFolder.Inbox=" << m_root.string() << "/in\nHotFolder.Thumbs.path=" << m_root.string()
        << "/x/../thumbs\nClientHotFolderMounts=hotfolders\nHotFoldersPath=" << m_root.string() << "/clients\n";
    const std::vector<std::wstring> expected = {root + L"/clients", root + L"/in", root + L"/thumbs"};
    enum Kind { kRunner, kServer, kEmbedding, kWorker };
    for (const Kind kind : {kRunner, kServer, kEmbedding, kWorker}) {
        const pid_t child = fork(); // each start in a process of its own
        if (child == 0) {
            if (kind == kRunner) {
                ScrivPropsInitCallback callback(L"", L"", m_root.wstring());
                InitializeScriv(PropsFolder().c_str(), &callback);
            } else if (kind == kServer) {
                InitializeRenderhost(PropsFolder().c_str(), nullptr);
            } else if (kind == kEmbedding) {
                StartEmbedding(PropsFolder().c_str());
            } else {
                Props::PropertyTable server;
                Props::SetValue(&server, L"local.HotFolder.Inbox", (root + L"/in").c_str(), false, false);
                Props::SetValue(&server, L"local.HotFolder.Thumbs.path", (root + L"/thumbs").c_str(), false, false);
                Props::SetValue(&server, L"local.ClientHotFolderMounts", L"hotfolders", false, false);
                Props::SetValue(&server, L"paths.HotFoldersPath", (root + L"/clients").c_str(), false, false);
                StartWorkerWith(server);
            }
            const wchar_t* text = Props::GetString(nullptr, L"local.HotFolderPlaces");
            std::vector<std::wstring> places;
            std::wstringstream list(text ? text : L"");
            for (std::wstring place; std::getline(list, place, L';');)
                places.push_back(place);
            std::sort(places.begin(), places.end());
            if (places != expected)
                std::fprintf(stderr, "local.HotFolderPlaces=%ls\n", text ? text : L"");
            _exit(places == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kind " << kind;
    }
}

} // namespace
