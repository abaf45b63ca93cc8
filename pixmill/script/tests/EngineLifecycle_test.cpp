// One engine start and teardown per test program run (each test is its own process under
// CTest): the configuration the start forces, the events it sends and the state the
// teardown leaves.
#include "pixmill/Exports.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/script/Runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One delivered event, with the log level as it stood at that moment. The level is copied into a
// wstring because the string returned by Props belongs to property storage, and tests read g_seen
// after the engine has changed or dropped its settings.
struct Seen {
    uint64_t code;
    std::wstring logLevel;
};
std::vector<Seen> g_seen;

// Reads the property during delivery, so a level that holds only for part of the start is caught.
// A null level is stored as an empty string, since building a wstring from null is undefined.
void Record(uint64_t code, void*, void*, void*)
{
    const wchar_t* level = Props::GetString(nullptr, L"local.LogLevel");
    g_seen.push_back({code, level ? level : L""});
}

class EngineLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velumi-lifecycle-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "props");
        fs::create_directories(m_root / "data");
        fs::create_directories(m_root / "tmp");
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test starts the engine.
        std::ofstream(m_root / "props/local.properties")
            << "ExternalDevicePath=/somewhere/else\nLogLevel=info\nPrintSeverity=status\n";
        // The vector is global and would carry events over if several tests ran in one process.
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

TEST_F(EngineLifecycleTest, RunnerStartForcesConsoleSettingsAndTellsListeners)
{
    ScrivPropsInitCallback callback(L"", L"", m_root.wstring());
    ASSERT_EQ(InitializeScriv(PropsFolder().c_str(), &callback), 0);
    // Without local.ProgramPath the configured devices folder stays.
    EXPECT_STREQ(Props::GetString(nullptr, L"local.ExternalDevicePath"), L"/somewhere/else");
    EXPECT_STREQ(Props::GetString(nullptr, L"local.LogLevel"), L"info");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].code, kEventEngineInitialised);
    // The listener saw "warning" although the property reads "info" once InitializeScriv has
    // returned, so the event is sent before the configured level is back.
    EXPECT_EQ(g_seen[0].logLevel, L"warning"); // still the device-loading level
    EXPECT_NE(ScriptErrorsLog().get(), nullptr);

    DisposeScriv();
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].code, kEventEngineTeardown);
    EXPECT_EQ(Props::GlobalRoot(), nullptr);
    // The registry is empty: a broadcast reaches nobody.
    NotificationRegistry::Engine().Broadcast(NotificationEvent{kEventJobStatus, nullptr, nullptr}, true);
    // The count stays at 2 because the listener added in SetUp is gone after DisposeScriv.
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(EngineLifecycleTest, ServerStartStoresOptionsAndForcesPriorities)
{
    // The options hold a bare pointer into this string, so it has to outlive the
    // InitializeRenderhost call.
    std::string prefix = "nice -n 5";
    const RenderhostOptions options{prefix.c_str(), "2,3"};
    ASSERT_EQ(InitializeRenderhost(PropsFolder().c_str(), &options), 0);
    EXPECT_STREQ(Props::GetString(nullptr, L"local.ExecutionThreadPriorities"), L"2,3");
    EXPECT_EQ(WorkerCommandPrefix(), "nice -n 5");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].logLevel, L"info"); // the server loads devices at its configured level
    DisposeRenderhost();
}

TEST_F(EngineLifecycleTest, ProgramPathNamesTheDevicesFolder)
{
    // Opened for appending so that the SetUp settings stay. ExternalDevicePath is therefore still
    // configured as /somewhere/else, and the test shows that ProgramPath wins over it.
    std::ofstream(m_root / "props/local.properties", std::ios::app) << "ProgramPath=" << m_root.string() << "/prog\n";
    ASSERT_EQ(InitializeRenderhost(PropsFolder().c_str(), nullptr), 0);
    EXPECT_EQ(std::wstring(Props::GetString(nullptr, L"local.ExternalDevicePath")),
              m_root.wstring() + L"/prog/Bin/Pixmill");
    DisposeRenderhost();
}

} // namespace
