// The plug-in glue against a host object made here: suite lookup and its cache, the
// version gates, the entry point's steps and the event bridge.
#include "sdk/glue/OxSDK_Glue.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

// Values are borrowed addresses, usually of records local to one test, so an entry must not be
// used once its record is gone. SetUp empties the map before the next test loads.
std::map<std::wstring, const SuiteHeader*> g_offered;
// Counts each question that reaches the host, hit or miss, which lets a test tell a cached answer
// from a fresh lookup.
int g_asked = 0;

const SuiteHeader* HostGetSuite(const wchar_t* name)
{
    ++g_asked;
    // Uses find rather than the index operator, so asking for an unknown name does not leave a
    // null entry behind in the map.
    auto found = g_offered.find(name);
    return found == g_offered.end() ? nullptr : found->second;
}

const OxSDK_MainSuite kHost = {{2, {0, 0, 0}, L"Main"}, HostGetSuite};

int g_calls = 0;
// The comma counts the call first and then answers 0. GetBool answers 5 instead, a number that
// differs from both the refusal 29 and the fallback -7 used below.
int Realloc(void**, size_t) { return ++g_calls, 0; }
int GetBool(StringDict*, const wchar_t*, int) { return ++g_calls, 5; }

// A Util record of the given version with slot 2 (version 2) and slot 21 (version 3).
OxSDK_UtilSuite UtilOfVersion(int16_t version)
{
    // Value initialization leaves the slots not set here null; the test of the empty Malloc slot
    // depends on that.
    OxSDK_UtilSuite suite{};
    suite.header = SuiteHeader{version, {0, 0, 0}, L"Util"};
    suite.Realloc = Realloc;
    suite.DictionaryGetBool = GetBool;
    return suite;
}

// What the engine side of the bridge saw.
struct HostEvents {
    std::vector<uint64_t> broadcast;
    std::vector<int> crossModuleFlags;
    // Holds a single callback: a second registration replaces the first, and null means that no
    // bridge is registered.
    OxSDK_NotificationCallback crossModuleListener = nullptr;
    int pipeAdds = 0;
    int pipeRemoves = 0;
} g_events;

void AddCrossModule(OxSDK_NotificationCallback callback, void*) { g_events.crossModuleListener = callback; }
void RemoveListener(OxSDK_NotificationCallback callback)
{
    // Clears the listener only for the same function pointer, so the bridge has to be removed with
    // exactly the callback it was added with.
    if (g_events.crossModuleListener == callback)
        g_events.crossModuleListener = nullptr;
}
void HostBroadcast(uint64_t code, void*, void*, int crossModule)
{
    g_events.broadcast.push_back(code);
    g_events.crossModuleFlags.push_back(crossModule);
}

// Initialized by position, so the entries must keep the order of the record's slots.
// RemoveListener fills two neighbouring slots, and removal through either one is accepted.
const OxSDK_ModulesSuite kModules = {{3, {0, 0, 0}, L"Modules"},
                                     nullptr,
                                     AddCrossModule,
                                     RemoveListener,
                                     RemoveListener,
                                     HostBroadcast,
                                     nullptr,
                                     nullptr};

int AddCommand(const PipeCommandDescriptor*) { return ++g_events.pipeAdds, 0; }
int RemoveCommand(const PipeCommandDescriptor*) { return ++g_events.pipeRemoves, 0; }

OxSDK_PipeSuite PipeWithCommands()
{
    OxSDK_PipeSuite suite{};
    suite.header = SuiteHeader{2, {0, 0, 0}, L"Pipe"};
    suite.AddCommand = AddCommand;
    suite.RemoveCommand = RemoveCommand;
    return suite;
}

int Execute(uint16_t, PipeContext*) { return 0; }
const PipeCommandDescriptor kCommand = {sizeof(PipeCommandDescriptor), 1, 0, 0, 0, L"glueTest", Execute, nullptr};
// The list carries no count; the null entry marks its end. With one descriptor before it, a load
// that registers commands raises pipeAdds by exactly 1.
const PipeCommandDescriptor* const kCommands[] = {&kCommand, nullptr};

std::vector<uint64_t> g_local;
void LocalListener(uint64_t code, void*, void*, void*) { g_local.push_back(code); }

class GlueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The glue keeps found suites between calls, and those pointers may lead to locals of an
        // earlier test. They have to be dropped before anything is looked up again.
        oxsdk::ResetModuleState();
        g_offered.clear();
        g_events = HostEvents{};
        g_local.clear();
        g_asked = 0;
    }
    void TearDown() override { oxsdk::ResetModuleState(); }

    // Runs the load step of the entry point and keeps its answer in m_result. Suites, commands and
    // flags that the load should see must be set up before this call; calling it again does not
    // reset the module state by itself.
    void Load(int flags = kApplicationScriptRunner)
    {
        m_app = ApplicationInfo{L"Scriv", flags};
        m_result = oxsdk::DeviceEntry(m_device, kDeviceLoad, const_cast<OxSDK_MainSuite*>(&kHost), &m_app);
    }

    oxsdk::DeviceDefinition m_device{L"2.0", L"glue test", L"none"};
    ApplicationInfo m_app{};
    int m_result = -1;
};

TEST_F(GlueTest, SuitesAreCachedButAbsenceIsAskedAgain)
{
    Load();
    // Taken after Load, because loading may put questions of its own to the host; only the
    // difference from here on counts.
    int before = g_asked;
    EXPECT_EQ(oxsdk::GetHostSuite(L"Util"), nullptr);
    EXPECT_EQ(oxsdk::GetHostSuite(L"Util"), nullptr);
    EXPECT_EQ(g_asked, before + 2) << "a null answer is not remembered";
    OxSDK_UtilSuite util = UtilOfVersion(3);
    // Offered only after two misses. The next lookup asks the host (before + 3) and finds the
    // record, and the one after it is served from the cache, so the count stays at before + 3.
    g_offered[L"Util"] = &util.header;
    EXPECT_EQ(oxsdk::GetHostSuite(L"Util"), &util.header);
    EXPECT_EQ(oxsdk::GetHostSuite(L"Util"), &util.header);
    EXPECT_EQ(g_asked, before + 3) << "a found suite is cached";
}

struct GateCase {
    int16_t version;
    int slot;
    int result;
};

// clang-format off
const GateCase kGates[] = {
    {1, 2, 29},  // version 1 is like no suite at all
    {2, 2, 0},
    {2, 21, 29}, // slot 21 came with version 3
    {3, 21, 5},
    {-1, 2, 29}, // read as a signed 16-bit number
};
// clang-format on

TEST_F(GlueTest, VersionGatesRefuseTooOldSuitesWith29)
{
    Load();
    for (const GateCase& gate : kGates) {
        SCOPED_TRACE(testing::Message() << "version " << gate.version << " slot " << gate.slot);
        // Without this reset the record cached in the previous round would still be found, with
        // the old version and an address whose local has already been destroyed.
        oxsdk::ResetModuleState();
        Load();
        OxSDK_UtilSuite util = UtilOfVersion(gate.version);
        g_offered[L"Util"] = &util.header;
        g_calls = 0;
        void* block = nullptr;
        int result = gate.slot == 2 ? oxsdk::CallForCode(&OxSDK_UtilSuite::Realloc, &block, size_t{0})
                                    : oxsdk::CallForCode(&OxSDK_UtilSuite::DictionaryGetBool,
                                                         static_cast<StringDict*>(nullptr), L"k", 0);
        EXPECT_EQ(result, gate.result);
        // The call count separates a refusal from a slot that ran and happened to answer the same
        // code.
        EXPECT_EQ(g_calls, gate.result == 29 ? 0 : 1) << "a refused slot is never called";
        g_offered.clear();
    }
    // Pipe is never offered in this test, so this checks the absent suite itself rather than one
    // that is too old.
    EXPECT_EQ(oxsdk::CallForCode(&OxSDK_PipeSuite::AddCommand, &kCommand), static_cast<int>(kErrInterfaceNotAvailable));
}

TEST_F(GlueTest, TypedCallsAnswerTheNeutralValueOrNothingForARefusedSlot)
{
    Load();
    EXPECT_EQ(oxsdk::CallForValue(&OxSDK_UtilSuite::DictionaryGetBool, -7, static_cast<StringDict*>(nullptr), L"k", 0),
              -7)
        << "no suite";
    OxSDK_UtilSuite util = UtilOfVersion(2);
    g_offered[L"Util"] = &util.header;
    g_calls = 0;
    EXPECT_EQ(oxsdk::CallForValue(&OxSDK_UtilSuite::DictionaryGetBool, -7, static_cast<StringDict*>(nullptr), L"k", 0),
              -7)
        << "slot 21 came with version 3";
    EXPECT_EQ(oxsdk::SuiteFunction(&OxSDK_UtilSuite::DictionaryGetBool), nullptr);
    EXPECT_EQ(oxsdk::SuiteFunction(&OxSDK_UtilSuite::Realloc), &Realloc);
    EXPECT_EQ(oxsdk::SuiteFunction(&OxSDK_UtilSuite::Malloc), nullptr) << "an empty slot is no function";
    // The version gate lets this slot through, but its pointer is null; CallVoid has to return
    // without calling it.
    oxsdk::CallVoid(&OxSDK_UtilSuite::Malloc, size_t{4});
    EXPECT_EQ(g_calls, 0);
    // The record is already cached, yet raising its version in place opens slot 21. The gate
    // therefore has to read the header at each call and not keep the version from the first
    // lookup.
    util.header.version = 3;
    EXPECT_EQ(oxsdk::CallForValue(&OxSDK_UtilSuite::DictionaryGetBool, -7, static_cast<StringDict*>(nullptr), L"k", 0),
              5);
    EXPECT_EQ(g_calls, 1);
}

// A caller holding the whole record can reach any slot without a gate, so the record is handed out
// only if its version covers the newest one. Util at version 2 is refused although its older slots
// would work singly.
TEST_F(GlueTest, WholeRecordNeedsTheVersionOfItsNewestSlot)
{
    Load();
    EXPECT_EQ(oxsdk::SuiteRecord<OxSDK_UtilSuite>(), nullptr);
    OxSDK_UtilSuite util = UtilOfVersion(2);
    g_offered[L"Util"] = &util.header;
    EXPECT_EQ(oxsdk::SuiteRecord<OxSDK_UtilSuite>(), nullptr) << "Util has slots of version 3";
    util.header.version = 3;
    EXPECT_EQ(oxsdk::SuiteRecord<OxSDK_UtilSuite>(), &util);
    OxSDK_PipeSuite pipe = PipeWithCommands();
    g_offered[L"Pipe"] = &pipe.header;
    EXPECT_EQ(oxsdk::SuiteRecord<OxSDK_PipeSuite>(), &pipe) << "every Pipe slot came with version 2";
    pipe.header.version = 1;
    EXPECT_EQ(oxsdk::SuiteRecord<OxSDK_PipeSuite>(), nullptr) << "version 1 is like no suite at all";
}

// Versions do not rise steadily with the slot number: Util 16 needs version 3 but 17 only 2, and
// huekeeper 14 needs 3 between two slots of version 2. A single threshold per suite would gate
// these wrongly.
TEST_F(GlueTest, SlotVersionsFollowTheSuitesThatGrew)
{
    // clang-format off
    const struct { const wchar_t* suite; int slot; int version; } kSlots[] = {
        {L"Util", 9, 2}, {L"Util", 10, 3}, {L"Util", 16, 3}, {L"Util", 17, 2}, {L"Util", 21, 3},
        {L"PipeCmd", 27, 2}, {L"PipeCmd", 28, 3}, {L"PipeContext", 9, 3}, {L"Properties", 10, 3},
        {L"Ductus", 0, 3}, {L"Pipe", 14, 2}, {L"Raster", 42, 3}, {L"Raster", 43, 3}, {L"Raster", 44, 3}, {L"Raster", 45, 2},
        {L"huekeeper", 13, 2}, {L"huekeeper", 14, 3}, {L"huekeeper", 15, 2},
    };
    // clang-format on
    for (const auto& row : kSlots)
        EXPECT_EQ(oxsdk::SlotVersion(row.suite, row.slot), row.version) << row.suite << " " << row.slot;
}

TEST_F(GlueTest, LoadRegistersBridgeAndCommandsThenUnloadRemovesThem)
{
    OxSDK_PipeSuite pipe = PipeWithCommands();
    g_offered[L"Modules"] = &kModules.header;
    g_offered[L"Pipe"] = &pipe.header;
    m_device.commands = kCommands;
    Load();
    EXPECT_EQ(m_result, kDeviceKeep);
    EXPECT_EQ(oxsdk::Host(), &kHost.header);
    EXPECT_EQ(g_events.crossModuleListener, &oxsdk::ForwardEventFromHost);
    EXPECT_EQ(g_events.pipeAdds, 1);

    // The engine's event reaches the library's local listeners and is not sent back.
    oxsdk::ModuleRegistry().AddListener(LocalListener, 0, nullptr, false);
    // Plays the engine raising event 7 by calling the callback that the load registered. If the
    // bridge sent it back, HostBroadcast would record it.
    g_events.crossModuleListener(7, nullptr, nullptr, nullptr);
    EXPECT_EQ(g_local, std::vector<uint64_t>{7});
    EXPECT_TRUE(g_events.broadcast.empty());
    // The library's cross-module event reaches its own listeners, then the engine's local ones.
    oxsdk::ModuleRegistry().Broadcast(NotificationEvent{9, nullptr, nullptr}, true);
    EXPECT_EQ(g_local, (std::vector<uint64_t>{7, 9}));
    EXPECT_EQ(g_events.broadcast, std::vector<uint64_t>{9});
    // The flag 0 asks the engine for local delivery only; a cross-module broadcast could come
    // straight back through the bridge's listener.
    EXPECT_EQ(g_events.crossModuleFlags, std::vector<int>{0});
    oxsdk::ModuleRegistry().RemoveListener(LocalListener);

    EXPECT_EQ(oxsdk::DeviceEntry(m_device, kDeviceUnload, nullptr, nullptr), 0);
    EXPECT_EQ(g_events.crossModuleListener, nullptr);
    EXPECT_EQ(g_events.pipeRemoves, 1);
    // Event 11 is sent just as 9 was, so the unchanged list shows that unloading cut the way out
    // to the engine too.
    oxsdk::ModuleRegistry().Broadcast(NotificationEvent{11, nullptr, nullptr}, true);
    EXPECT_EQ(g_events.broadcast, std::vector<uint64_t>{9}) << "the bridge is gone";
}

TEST_F(GlueTest, ServerApplicationDeclinesAfterTheBridge)
{
    OxSDK_PipeSuite pipe = PipeWithCommands();
    g_offered[L"Modules"] = &kModules.header;
    g_offered[L"Pipe"] = &pipe.header;
    m_device.commands = kCommands;
    // The application's flags are judged after the bridge is registered but before commands are
    // added, which gives a listener together with zero pipeAdds.
    Load(kApplicationServer);
    EXPECT_EQ(m_result, kDeviceDecline);
    EXPECT_NE(g_events.crossModuleListener, nullptr) << "the bridge stays registered";
    EXPECT_EQ(g_events.pipeAdds, 0);
    // This device flag lifts the refusal for server applications. The second load runs on top of
    // the first without a reset and adds the command once.
    m_device.everyApplication = true;
    Load(kApplicationServer);
    EXPECT_EQ(m_result, kDeviceKeep);
    EXPECT_EQ(g_events.pipeAdds, 1);
    oxsdk::DeviceEntry(m_device, kDeviceUnload, nullptr, nullptr);
}

TEST_F(GlueTest, MissingPipeSuiteStillLoadsAndInfoIsFilled)
{
    m_device.commands = kCommands;
    Load();
    EXPECT_EQ(m_result, kDeviceKeep) << "a missing suite is not reported by the entry point";
    for (int reason : {2, 3, 4}) {
        // A fresh record in each round, so strings filled in for one reason cannot satisfy the
        // checks for the next.
        DeviceInfo info{};
        EXPECT_EQ(oxsdk::DeviceEntry(m_device, reason, &info, nullptr), 0);
        EXPECT_STREQ(info.version, L"2.0");
        EXPECT_STREQ(info.description, L"glue test");
        EXPECT_STREQ(info.copyright, L"none");
    }
    // Reasons outside the known range answer 0 and must not touch the payload, which is null here.
    EXPECT_EQ(oxsdk::DeviceEntry(m_device, 9, nullptr, nullptr), 0);
    EXPECT_EQ(oxsdk::DeviceEntry(m_device, -1, nullptr, nullptr), 0);
    EXPECT_EQ(oxsdk::DeviceEntry(m_device, kDeviceUnload, nullptr, nullptr), 0);
}

int FailedRemoval() { return 29; }

TEST_F(GlueTest, UnloadAnswersTheDevicesOwnRemovalResult)
{
    Load();
    // Set after loading: the definition is read again at unload, and its result is passed on
    // unchanged.
    m_device.unloadResult = FailedRemoval;
    EXPECT_EQ(oxsdk::DeviceEntry(m_device, kDeviceUnload, nullptr, nullptr), 29);
}

// A std::string is not derived from std::exception, so a handler for that type alone would let it
// escape from the entry point.
void Throwing() { throw std::string("not ours"); }

TEST_F(GlueTest, EntryPointAnswers48ForAnUnknownException)
{
    m_device.loadAlways = Throwing;
    Load();
    EXPECT_EQ(m_result, static_cast<int>(kErrUnknownException));
}

} // namespace
