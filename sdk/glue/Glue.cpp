/*
 * Ties a device to its host. DeviceEntry takes the host's calls: loading stores the host, bridges
 * events and registers the device's commands, formats and error tables, and unloading takes these
 * back. Suites are looked up by name through the stored host and cached, so the host must be
 * stored before any suite is used. Extensions have no load call here and use AdoptScriptHost and
 * ListenToHost instead. Host, application and cached records are atomics, while the error classes
 * are guarded by a lock.
 */
#include "sdk/glue/OxSDK_Glue.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>

namespace oxsdk {

namespace {

std::atomic<const SuiteHeader*> g_host{nullptr};
// Null until Load stores it, and Load may itself be given a null one.
std::atomic<const ApplicationInfo*> g_application{nullptr};

// One cache entry per suite name the glue knows; other names are asked every time.
struct CachedSuite {
    const wchar_t* name;
    // Null means not found yet, so the host is asked again.
    std::atomic<const SuiteHeader*> record{nullptr};
};

// clang-format off
CachedSuite g_cache[] = {
    {L"Piff"}, {L"ImagePal"}, {L"FXF"}, {L"Util"}, {L"Log"}, {L"Properties"}, {L"PipeCmd"},
    {L"Pipe"}, {L"PipeObj"}, {L"PipeContext"}, {L"Raster"}, {L"Media"}, {L"Packbits"},
    {L"Track"}, {L"PipeIter"}, {L"FileSys"}, {L"Modules"}, {L"Cache"}, {L"Ductus"},
    {L"MetadataLoader"}, {L"XMLMetadataDoc"}, {L"Pixmill"}, {L"PixelFill"},
};

// The slots added in version 3 (the engine's, and the colour device's raster conversion): [first, last] per suite; -1 as last means
// every slot from first on.
struct Version3Slots {
    const wchar_t* suite;
    int first;
    int last;
};

// Both ends are inclusive: in PipeCmd slot 27 is version 2, slots 28 to 34 are version 3, and slot
// 35 is version 2 again. A suite may have several ranges, as Util does.
constexpr Version3Slots kVersion3[] = {
    {L"Piff", 29, 31}, {L"Util", 10, 16}, {L"Util", 21, 21}, {L"Properties", 10, 10},
    {L"FileSys", 11, 11}, {L"Pixmill", 6, 8}, {L"MetadataLoader", 0, -1},
    {L"XMLMetadataDoc", 0, -1}, {L"Ductus", 0, -1}, {L"PipeCmd", 28, 34},
    {L"PipeContext", 9, 10}, {L"Raster", 37, 44}, {L"huekeeper", 14, 14},
};
// clang-format on

// The classes the engine gave this device's error tables (written at load and unload only).
std::mutex g_classLock;
std::map<const ErrorTableEntry*, ErrorCode> g_classes;

// Returns an entry of the static table, valid for as long as the module is; null means the name is
// not cached.
CachedSuite* CacheFor(const wchar_t* name)
{
    for (CachedSuite& entry : g_cache) {
        if (std::wcscmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

// Answers null with no host stored, with a host older than version 2, or with an empty slot, so
// callers must be ready for a missing suite.
const SuiteHeader* AskHost(const wchar_t* name)
{
    const SuiteHeader* host = g_host.load();
    if (!host || host->version < 2)
        return nullptr;
    // The host object is the record "Main", whose one slot finds suites by name.
    OxSDK_MainGetSuiteProc getSuite = reinterpret_cast<const OxSDK_MainSuite*>(host)->GetSuite;
    return getSuite ? getSuite(name) : nullptr;
}

// Keeps exceptions from crossing into the host: thrown codes become the return value, and anything
// else becomes kErrUnknownException.
template <class Body>
int Guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (ErrorCode code) {
        return static_cast<int>(code);
    } catch (int code) {
        return code;
    } catch (...) {
        return static_cast<int>(kErrUnknownException);
    }
}

// Set once an extension has bridged the events. The bridge is not taken down when the
// extension's statics go: the engine never unloads an extension, so that happens only at
// process exit, when the engine's own registries may already be gone.
std::atomic<bool> g_extensionListening{false};

// Hooks up both directions: this module's events go to the host, and the host's cross-module
// events come into this module's registry. Unload undoes both.
void BridgeEvents()
{
    ModuleRegistry().AddListener(ForwardEventToHost, 0, nullptr, true);
    CallVoid(&OxSDK_ModulesSuite::AddCrossModuleListener, ForwardEventFromHost, nullptr);
}

int Load(const DeviceDefinition& device, const SuiteHeader* host, const ApplicationInfo* app)
{
    // Comes first because every suite lookup goes through g_host.
    g_host.store(host);
    g_application.store(app);
    BridgeEvents();
    if (device.loadAlways)
        device.loadAlways();
    // A device not meant for every application stays only where the script-runner flag is set; a
    // null app counts as not set. The bridge and loadAlways have run by then, but nothing has been
    // registered.
    if (!device.everyApplication && !(app && (app->flags & kApplicationScriptRunner)))
        return kDeviceDecline;
    // The lists end with a null entry, and a null list counts as empty.
    for (auto command = device.commands; command && *command; ++command)
        CallForCode(&OxSDK_PipeSuite::AddCommand, *command);
    for (auto format = device.formats; format && *format; ++format)
        CallForCode(&OxSDK_PipeSuite::AddFileFormat, *format);
    for (auto table = device.errorTables; table && *table; ++table) {
        auto add = SuiteFunction(&OxSDK_PipeSuite::AddErrorTable);
        if (!add)
            continue;
        ErrorCode base = add(*table);
        // Locked only after the engine has answered, so g_classLock is not held during a call into
        // the host.
        std::lock_guard guard(g_classLock);
        g_classes[*table] = base;
    }
    // Runs last, when the device's commands, formats and error classes are already registered.
    if (device.loadActive)
        device.loadActive();
    return kDeviceKeep;
}

// Events are cut off before the device's own unload runs, so none is forwarded into a device that
// is shutting down.
int Unload(const DeviceDefinition& device)
{
    CallVoid(&OxSDK_ModulesSuite::RemoveListener, ForwardEventFromHost);
    ModuleRegistry().RemoveListener(ForwardEventToHost);
    if (device.unload)
        device.unload();
    // Asked for after unload but before the registrations go. The removals below happen whatever
    // it says.
    const int result = device.unloadResult ? device.unloadResult() : static_cast<int>(kErrNone);
    for (auto command = device.commands; command && *command; ++command)
        CallForCode(&OxSDK_PipeSuite::RemoveCommand, *command);
    for (auto format = device.formats; format && *format; ++format)
        CallForCode(&OxSDK_PipeSuite::RemoveFileFormat, *format);
    for (auto table = device.errorTables; table && *table; ++table) {
        CallForCode(&OxSDK_PipeSuite::RemoveErrorTable, *table);
        std::lock_guard guard(g_classLock);
        g_classes.erase(*table);
    }
    return result;
}

} // namespace

const SuiteHeader* Host() { return g_host.load(); }
const ApplicationInfo* Application() { return g_application.load(); }
NotificationRegistry& ModuleRegistry() { return NotificationRegistry::Engine(); }

// The record is published with release and read with acquire, so a thread that sees the pointer
// also sees what it points at. Two threads may both ask on first use; each then stores the answer
// it got.
const SuiteHeader* GetHostSuite(const wchar_t* name)
{
    if (!name)
        return nullptr;
    CachedSuite* cache = CacheFor(name);
    if (!cache)
        return AskHost(name);
    const SuiteHeader* record = cache->record.load(std::memory_order_acquire);
    if (!record) {
        // A null answer is not remembered: the next use asks again.
        record = AskHost(name);
        cache->record.store(record, std::memory_order_release);
    }
    return record;
}

// Suites and slots that no range names count as version 2.
int SlotVersion(const wchar_t* suite, int slot)
{
    for (const Version3Slots& range : kVersion3) {
        if (std::wcscmp(range.suite, suite) == 0 && slot >= range.first && (range.last < 0 || slot <= range.last))
            return 3;
    }
    return 2;
}

// The highest version among the first slotCount slots. For PipeCmd, 28 slots (0 to 27) give 2 and
// 29 slots give 3; a count of 0 gives 2.
int RecordVersion(const wchar_t* suite, int slotCount)
{
    int version = 2;
    for (int slot = 0; slot < slotCount; ++slot)
        version = std::max(version, SlotVersion(suite, slot));
    return version;
}

// 0 stands for a table that was not registered, or was removed again at unload.
ErrorCode ErrorClassBase(const ErrorTableEntry* table)
{
    std::lock_guard guard(g_classLock);
    auto found = g_classes.find(table);
    return found == g_classes.end() ? 0 : found->second;
}

// What hostOrInfo points at depends on the reason: the host record at load, a DeviceInfo to fill
// for the information reasons. At unload it is not read.
int DeviceEntry(const DeviceDefinition& device, int reason, void* hostOrInfo, const ApplicationInfo* app) noexcept
{
    return Guarded([&] {
        switch (reason) {
        case kDeviceLoad:
            return Load(device, static_cast<const SuiteHeader*>(hostOrInfo), app);
        case kDeviceUnload:
            return Unload(device);
        case 2:
        case 3:
        case kDeviceInfoLast:
            // A null pointer is accepted and simply leaves nothing to fill.
            if (auto* info = static_cast<DeviceInfo*>(hostOrInfo))
                *info = DeviceInfo{device.version, device.description, device.copyright};
            return static_cast<int>(kErrNone);
        default:
            return static_cast<int>(kErrNone);
        }
    });
}

void ForwardEventToHost(uint64_t code, void*, void* data1, void* data2)
{
    CallVoid(&OxSDK_ModulesSuite::Broadcast, code, data1, data2, 0);
}

void ForwardEventFromHost(uint64_t code, void*, void* data1, void* data2)
{
    ModuleRegistry().Broadcast(NotificationEvent{code, data1, data2}, false);
}

// Stores only the host; events are not bridged until ListenToHost is called.
void AdoptScriptHost(const SuiteHeader* host) { g_host.store(host); }

void ListenToHost()
{
    // exchange lets exactly one caller through even when several arrive together, so the listeners
    // are not added twice.
    if (!g_extensionListening.exchange(true))
        BridgeEvents();
}

// Forgets the stored state but removes no listeners. The host is cleared before the cache, so a
// lookup that starts in between finds no host to refill an entry from.
void ResetModuleState()
{
    g_host.store(nullptr);
    g_extensionListening.store(false);
    g_application.store(nullptr);
    for (CachedSuite& entry : g_cache)
        entry.record.store(nullptr);
    std::lock_guard guard(g_classLock);
    g_classes.clear();
}

} // namespace oxsdk
