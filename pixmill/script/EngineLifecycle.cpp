#include "pixmill/script/EngineLifecycle.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/LogSetup.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/DefaultPaths.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/InitProperties.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/script/DuctusSuite.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/Batch.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

struct EngineState {
    Util::PlainMutex lock;
    std::string workerPrefix GUARDED_BY(lock);
    std::string threadPriorities GUARDED_BY(lock);
    CountedPtr<Log::Logger> scriptErrors GUARDED_BY(lock);
};

EngineState& State()
{
    static EngineState* state = new EngineState; // lives for the process, past static teardown
    return *state;
}

// "../../RenderhostStartup.log" beside the engine library, made absolute.
std::wstring ServerStartupLogPath()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&InitEngine), &info) || !info.dli_fname)
        return L"RenderhostStartup.log";
    std::wstring library = CuUtf8ToWideString(info.dli_fname);
    const size_t slash = library.find_last_of(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : library.substr(0, slash + 1);
    return CuMakePath(folder + L"../../RenderhostStartup.log", true, L'/');
}

void ApplyOptions(const RenderhostOptions* options)
{
    if (!options)
        return;
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    state.workerPrefix = options->workerCommandPrefix ? options->workerCommandPrefix : "";
    state.threadPriorities = options->executionThreadPriorities ? options->executionThreadPriorities : "";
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

void MakeScriptErrorsLog()
{
    const wchar_t* path = Props::GetString(nullptr, L"paths.ScriptErrorsLogPath");
    const int32_t rollover = Log::RolloverKindFromName(Props::GetString(nullptr, L"local.LogRolloverFrequency"));
    auto log = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(MakeCounted<Log::LogFile>(path, rollover)));
    log->SetHeader(false);
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    state.scriptErrors = log;
}

void Broadcast(uint64_t code)
{
    NotificationRegistry::Engine().Broadcast(NotificationEvent{code, nullptr, nullptr}, true);
}

} // namespace

void ForcePropertyValue(const wchar_t* key, const wchar_t* value)
{
    Props::PropertyTable* root = Props::GlobalRoot();
    if (!root)
        throw Util::BaseException(L"No properties dictionary for ForcePropertyValue");
    Props::SetValue(root, key, value, true, true);
}

void InitEngine(const wchar_t* propertiesPath, const RenderhostOptions* options, bool runner,
                Props::PropsInitCallback* callback)
{
    ApplyOptions(options);
    const std::wstring startupLog = runner ? std::wstring(L"stdout") : ServerStartupLogPath();
    Props::InitProperties(propertiesPath, startupLog.c_str(), runner ? L"Scriv" : L"Renderhost", callback);

    SetDevicesFolder();
    const std::string priorities = ExecutionThreadPriorityText();
    if (!priorities.empty())
        ForcePropertyValue(L"local.ExecutionThreadPriorities", CuUtf8ToWideString(priorities).c_str());

    // The runner's console shows only warnings while the devices load.
    std::wstring configuredLevel;
    if (runner) {
        configuredLevel = Props::GetString(nullptr, L"local.LogLevel");
        if (auto logger = Log::GetGlobalLogger())
            logger->SetMask(Log::LevelWarning);
        ForcePropertyValue(L"local.LogLevel", L"warning");
    }

    InitMediaModel(); // the device host the devices folder is loaded through
    InitScriptSuites();
    Props::InitExternalDevicePath();
    Log::ConfigureFromProperties(!runner);
    VirtualFileSystem::mountPathProperties();

    Broadcast(kEventEngineInitialised);

    if (runner) {
        ForcePropertyValue(L"local.LogLevel", configuredLevel.c_str());
        if (auto logger = Log::GetGlobalLogger())
            logger->SetMask(Log::LevelFromName(configuredLevel.c_str(), 127));
    }
    MakeScriptErrorsLog();
}

void DisposeEngine()
{
    Broadcast(kEventEngineTeardown);
    // Drawing commands and built-in filters leave here once they exist; the devices go
    // last loaded first, then the filter slots.
    StopMediaModel();
    Props::ReleaseGlobalDictionary();
    NotificationRegistry::Engine().Clear();
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    state.scriptErrors = CountedPtr<Log::Logger>();
}

const std::string& WorkerCommandPrefix() { return State().workerPrefix; }
const std::string& ExecutionThreadPriorityText() { return State().threadPriorities; }

CountedPtr<Log::Logger> ScriptErrorsLog()
{
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    return state.scriptErrors;
}

// The exports.

int InitializeRenderhost(const wchar_t* propertiesPath, const RenderhostOptions* options)
{
    return Util::GuardValue<int>(kEngineStartFailed, [&]() -> int {
        try {
            InitEngine(propertiesPath, options, false, nullptr);
            return 0;
        } catch (const Util::BaseException& e) {
            Log::Severe(L"InitializeRenderhost failed with error %ls", e.GetMessageText());
            return kEngineStartFailed;
        }
    });
}

int InitializeScriv(const wchar_t* propertiesPath, void* propsCallback)
{
    return Util::GuardValue<int>(kEngineStartFailed, [&]() -> int {
        try {
            InitEngine(propertiesPath, nullptr, true, static_cast<Props::PropsInitCallback*>(propsCallback));
            const int pipe = StartEngine() & 0xffff;
            if (pipe != 0)
                throw Util::BaseException(L"PipeInit Failed (%d)", pipe);
            RegisterBuiltinScriptLibraries();
            // The runner has a batch context of its own, after the whole list.
            AddScriptLibrary(BatchScriptLibrary());
            return pipe;
        } catch (const Util::BaseException& e) {
            Log::Severe(L"InitializeScriv failed with error %ls", e.GetMessageText());
            return kEngineStartFailed;
        }
    });
}

void DisposeRenderhost()
{
    Util::GuardValue<int>(0, [] {
        DisposeEngine();
        return 0;
    });
}

void DisposeScriv() { DisposeRenderhost(); }

void PrintPropertiesList()
{
    Util::GuardValue<int>(0, [] {
        Props::PrintPropertiesList();
        return 0;
    });
}

void PrintVFSList()
{
    Util::GuardValue<int>(0, [] {
        std::wstring mounts;
        VirtualFileSystem::describeMounts(mounts);
        const std::string bytes = CuWideToUtf8String(mounts);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
        return 0;
    });
}
