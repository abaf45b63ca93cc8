#include "pixmill/server/ProcessStart.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/LogSetup.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/InitProperties.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTransfer.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/model/RasterLimits.h"
#include "pixmill/script/DuctusSuite.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/script/Runner.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/Batch.h"
#include "pixmill/server/ServerLayer.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/TempLeftovers.h"
#include "pixmill/server/hotfolders/ClientHotFolders.h"
#include "pixmill/server/hotfolders/ConfiguredHotFolders.h"
#include "pixmill/server/workers/ChildGroups.h"
#include "pixmill/server/workers/WorkerPool.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

namespace {

// The steps that are not a layer's init, in the order the lists use them.

struct ServerOptions {
    std::mutex lock;
    std::string workerPrefix;
    std::string threadPriorities;
};

ServerOptions& Options()
{
    static ServerOptions* options = new ServerOptions; // lives for the process, past static teardown
    return *options;
}

void StoreOptions(const RenderhostOptions* options)
{
    if (!options)
        return;
    ServerOptions& state = Options();
    std::lock_guard hold(state.lock);
    state.workerPrefix = options->workerCommandPrefix ? options->workerCommandPrefix : "";
    state.threadPriorities = options->executionThreadPriorities ? options->executionThreadPriorities : "";
}

// "../../RenderhostStartup.log" beside the engine library, made absolute.
std::wstring ServerStartupLogPath()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&StartServer), &info) || !info.dli_fname)
        return L"RenderhostStartup.log";
    std::wstring library = CuUtf8ToWideString(info.dli_fname);
    const size_t slash = library.find_last_of(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : library.substr(0, slash + 1);
    return CuMakePath(folder + L"../../RenderhostStartup.log", true, L'/');
}

// An installation named by local.ProgramPath keeps its devices in Bin/Pixmill below it.
// Without one the configured folder stays (the shipped configuration names the
// installation's Devices): a fixed "./Devices" would load plug-ins from whatever folder
// the program was started in.
void SetDevicesFolder()
{
    const wchar_t* program = Props::GetString(nullptr, L"local.ProgramPath");
    if (program && *program) {
        std::wstring folder = CuMakePath(program, true, L'/');
        if (folder.back() != L'/')
            folder += L'/';
        ForcePropertyValue(L"local.ExternalDevicePath", (folder + L"Bin/Pixmill").c_str());
    }
}

// A worker's programs may take the worker's share of the raster memory (at least the
// programs' minimum), not half of the machine each: unless local.ProgramMemoryBudget is
// configured, the worker sets its share there in its own properties, where the
// child-process class reads the budget. A runner keeps the class's own default.
void GiveProgramsTheWorkersShare()
{
    // The child-process class's own least budget (ChildProcess::kMinimumMemoryBudget), which
    // the engine cannot include: the glue's streams are not the engine's.
    constexpr uint64_t kMinimumBudget = uint64_t{2} << 30;
    const wchar_t* configured = Props::GetString(nullptr, L"local.ProgramMemoryBudget");
    if (configured && *configured)
        return;
    const uint64_t share = std::max(RasterMemoryLimit(), kMinimumBudget);
    ForcePropertyValue(L"local.ProgramMemoryBudget", std::to_wstring(share).c_str());
}

void ForceExecutionThreadPriorities()
{
    const std::string& priorities = ExecutionThreadPriorityText();
    if (!priorities.empty())
        ForcePropertyValue(L"local.ExecutionThreadPriorities", CuUtf8ToWideString(priorities).c_str());
}

// The runner's console shows only warnings while the devices load; answers the
// configured level for RestoreLogging.
std::wstring QuietLoggingWhileDevicesLoad()
{
    std::wstring configured = Props::GetString(nullptr, L"local.LogLevel");
    if (auto logger = Log::GetGlobalLogger())
        logger->SetMask(Log::LevelWarning);
    ForcePropertyValue(L"local.LogLevel", L"warning");
    return configured;
}

void RestoreLogging(const std::wstring& configured)
{
    ForcePropertyValue(L"local.LogLevel", configured.c_str());
    if (auto logger = Log::GetGlobalLogger())
        logger->SetMask(Log::LevelFromName(configured.c_str(), 127));
}

void Broadcast(uint64_t code)
{
    NotificationRegistry::Engine().Broadcast(NotificationEvent{code, nullptr, nullptr}, true);
}

void StartPipeline()
{
    const int pipe = InitPipe() & 0xffff;
    if (pipe != 0)
        throw Util::BaseException(L"PipeInit Failed (%d)", pipe);
}

} // namespace

// Each process kind names itself to the devices (OxSDK_SetApplicationName) before its
// start. The layer inits come after the properties and before the first device loads:
// devices find the suites and the hooks in place.

void StartRunner(const wchar_t* propertiesPath, Props::PropsInitCallback* callback)
{
    KillChildGroupsOnStopSignals();                                       // Ctrl-C leaves no program the run started
    Props::InitProperties(propertiesPath, L"stdout", L"Scriv", callback); // with the callback's phases
    SetDevicesFolder();
    const std::wstring configuredLevel = QuietLoggingWhileDevicesLoad();
    InitMediaModel(); // suites; hooks: load devices, find suite, load by name; "Devices" info
    // The share a worker of this installation gets: a script refused by a worker is
    // refused here too, and one the runner loads loads in a worker.
    SetRasterMemorySharers(GetWorkerProcessCount());
    InitImageOps();                  // hands media the command registrar, placement declarer, raster placer
    InitScriptSuites();              // hands media the Ductus suite
    SetLazyDeviceLoading(true);      // a device the manifest names loads at its first use
    Props::InitExternalDevicePath(); // the devices folder on PATH, then the devices load
    Log::ConfigureFromProperties(false);
    VirtualFileSystem::mountPathProperties();
    PublishHotFolderPlaces();                       // for the outside programs' write grants
    HoldTempOwnership(NativeTempFolder());          // before this run makes any name there
    RemoveTempOfEndedProcesses(NativeTempFolder()); // what killed runners left in the shared temp:
    Broadcast(kEventEngineInitialised);             // "icmp"
    RestoreLogging(configuredLevel);
    MakeScriptErrorsLog();
    StartPipeline(); // InitPipe: media's commands, then the registrars handed over
    RegisterBuiltinScriptLibraries();
    AddScriptLibrary(BatchScriptLibrary()); // the runner's own batch context, after the list
    InitServerLayer();                      // cached results for the Cache suite and the scripts
}

void StartServer(const wchar_t* propertiesPath, const RenderhostOptions* options)
{
    BecomeChildSubreaper(); // the programs of a worker that dies come to the monitor
    StoreOptions(options);
    SetWorkerCommandPrefixSource(WorkerCommandPrefix); // worker launches start with the prefix option
    Props::InitProperties(propertiesPath, ServerStartupLogPath().c_str(), L"Renderhost", nullptr);
    SetDevicesFolder();
    ForceExecutionThreadPriorities();
    InitMediaModel();
    InitImageOps();
    InitScriptSuites();
    Props::InitExternalDevicePath();
    Log::ConfigureFromProperties(true);
    // A request run here (-u) gets a worker's share. Counting the workers reads their
    // priorities, whose warnings belong in the configured log.
    SetRasterMemorySharers(GetWorkerProcessCount());
    VirtualFileSystem::mountPathProperties();
    PublishHotFolderPlaces(); // for the outside programs' write grants
    Broadcast(kEventEngineInitialised);
    MakeScriptErrorsLog();
    InitServerLayer();
    // The server's own start (session, temporary folders, batches, its threads, InitPipe,
    // hot folders, listener, workers, accept loop) follows here once it is built.
}

void StartWorker(Util::MemStream* serverProperties, bool emailLogs)
{
    // Before this: the log module name, the connection to the server and the handshake.
    if (serverProperties)
        Props::LoadFromStream(serverProperties); // a refused blob is logged; the start goes on
    InitMediaModel();
    SetRasterMemorySharers(GetWorkerProcessCount()); // this worker's share of the raster memory
    GiveProgramsTheWorkersShare();
    InitImageOps();
    InitScriptSuites();
    Props::InitExternalDevicePath();
    Log::ConfigureFromProperties(emailLogs);
    VirtualFileSystem::mountPathProperties();
    PublishHotFolderPlaces();              // for the outside programs' write grants
    HoldTempOwnership(NativeTempFolder()); // the runners' sweeps leave its names alone
    Broadcast(kEventEngineInitialised);
    MakeScriptErrorsLog();
    StartPipeline();
    InitConfiguredHotFolders(true); // their scripts reach the folders through the mounts
    RegisterBuiltinScriptLibraries();
    AddScriptLibrary(BatchScriptLibrary()); // the request's batch context, after the list
    InitServerLayer();
    SetPrintRouting(L"PR: ");
    // Then the parent-health thread, the status listener and the request loop (RunWorker).
}

void StartEmbedding(const wchar_t* propertiesPath)
{
    // The server's engine start without options ...
    Props::InitProperties(propertiesPath, ServerStartupLogPath().c_str(), L"Renderhost", nullptr);
    SetDevicesFolder();
    InitMediaModel();
    SetRasterMemorySharers(GetWorkerProcessCount()); // as the runner: a worker's share
    InitImageOps();
    InitScriptSuites();
    Props::InitExternalDevicePath();
    Log::ConfigureFromProperties(true);
    VirtualFileSystem::mountPathProperties();
    PublishHotFolderPlaces();              // for the outside programs' write grants
    HoldTempOwnership(NativeTempFolder()); // the runners' sweeps leave its names alone
    Broadcast(kEventEngineInitialised);
    MakeScriptErrorsLog();
    // ... and, since the host runs its scripts in this process without a server, the
    // pipeline and the script libraries as a worker has them.
    StartPipeline();
    RegisterBuiltinScriptLibraries();
    InitServerLayer();
}

void StartInProcessRequests()
{
    static std::once_flag started;
    std::call_once(started, [] {
        StartPipeline(); // a pipeline started before stays: its commands register once
        RegisterBuiltinScriptLibraries();
        AddScriptLibrary(BatchScriptLibrary());
    });
}

void StopEngine()
{
    StopServerLayer();               // nothing below calls into the server layer from here on
    Broadcast(kEventEngineTeardown); // "sdst"
    StopImageOps();                  // the drawing commands and the built-in filters
    QuietLoggingWhileDevicesLoad();  // devices go as quietly as they came: a runner logs to stdout
    StopMediaModel();                // devices unloaded last loaded first, then the filter slots
    Props::ReleaseGlobalDictionary();
    NotificationRegistry::Engine().Clear();
    DropScriptErrorsLog();
}

const std::string& WorkerCommandPrefix() { return Options().workerPrefix; }
const std::string& ExecutionThreadPriorityText() { return Options().threadPriorities; }
