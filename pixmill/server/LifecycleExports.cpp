// The exports that start and stop the engine: each calls its process kind's list
// (ProcessStart.cpp), logs a failure and answers kEngineStartFailed for it.
#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/script/Runner.h"
#include "pixmill/server/ProcessStart.h"
#include "pixmill/server/Server.h"
#include "pixmill/server/TempLeftovers.h"
#include "pixmill/server/workers/ChildGroups.h"
#include "pixmill/server/workers/WorkerProcess.h"

#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

int InitializeRenderhost(const wchar_t* propertiesPath, const RenderhostOptions* options)
{
    return Util::GuardValue<int>(kEngineStartFailed, [&]() -> int {
        try {
            StartServer(propertiesPath, options);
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
            StartRunner(propertiesPath, static_cast<Props::PropsInitCallback*>(propsCallback));
            return 0;
        } catch (const Util::BaseException& e) {
            Log::Severe(L"InitializeScriv failed with error %ls", e.GetMessageText());
            return kEngineStartFailed;
        }
    });
}

int WriteDeviceManifest(const wchar_t* devicesFolder)
{
    return Util::GuardValue<int>(1, [&]() -> int {
        if (!devicesFolder || !*devicesFolder)
            return 1;
        SetRecordingDeviceHost(true);
        if (InitializeScriv(L"default", nullptr) != 0)
            return 1;
        const int result = WriteDeviceManifestFor(devicesFolder);
        DisposeScriv();
        return result;
    });
}

void DisposeRenderhost()
{
    Util::GuardValue<int>(0, [] {
        StopEngine();
        return 0;
    });
}

void DisposeScriv() { DisposeRenderhost(); }

namespace {

// The runner's stop: what the run left in temp: under this process's id goes too, at any
// end (the engine's stop removes the office profile; a device cut off in the middle of its
// work, by a signal or a failed program, leaves its copies). Only names carrying this id
// are the run's: the folder is this user's, shared by every run, so what a script wrote
// there stays.
void StopRunnerEngine()
{
    const std::string temp = NativeTempFolder();
    DisposeScriv();
    if (!temp.empty())
        RemoveTempOf(temp, static_cast<uint32_t>(::getpid()));
}

// What the devices ask before they start, wait on or start again an outside program: a
// stop signal ended the run's programs and no other may take their place.
int RunnerStopping() { return TakenStopSignal() != 0 ? 1 : 0; }
RunStopHook g_runStopHook{{L"RunStop", L"RunStop", 1, 0}, RunnerStopping};

} // namespace

void SubProcessExecute(const char* logFile, int logLevel, const char* host, unsigned int port, int askProperties,
                       int priority, int noRestart)
{
    Util::GuardValue<int>(0, [&] {
        WorkerOptions options;
        options.logFile = logFile ? logFile : "";
        options.logLevel = logLevel;
        options.host = host ? host : "";
        options.port = static_cast<uint16_t>(port);
        options.askProperties = askProperties != 0;
        options.priority = priority;
        options.noRestart = noRestart != 0;
        options.startEngine = StartWorker;
        RunWorker(options);
        return 0;
    });
}

int RenderhostScrivMain(int argc, char** argv)
{
    return Util::GuardValue<int>(kRunnerFailed, [&] {
        std::vector<std::wstring> wide;
        wide.reserve(argc > 0 ? argc : 0);
        for (int i = 0; i < argc; ++i)
            wide.push_back(CuUtf8ToWideString(argv[i] ? argv[i] : ""));
        std::vector<wchar_t*> pointers;
        for (std::wstring& arg : wide)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        // The program's runner: a stop signal ends the script, and the run cleans up as
        // at its end before the signal ends the process.
        KillChildGroupsOnStopSignals(StopScrivRun);
        PixmillSuite().RegisterHook(&g_runStopHook.hook);
        const int result = ScrivMain(argc, pointers.data(), RunnerEngine{InitializeScriv, StopRunnerEngine, true});
        EndByTakenStopSignal(); // a stopped run ends by its signal, as before
        return result;
    });
}

namespace {

struct LaunchFailure {
    std::mutex lock;
    std::wstring text;
};

LaunchFailure& LastLaunchFailure()
{
    static auto* failure = new LaunchFailure;
    return *failure;
}

template <class Body>
int LaunchGuarded(const wchar_t* name, Body body)
{
    return Util::GuardValue<int>(kEngineStartFailed, [&]() -> int {
        try {
            return body();
        } catch (const Util::BaseException& e) {
            Log::Severe(L"%ls failed with error %ls", name, e.GetMessageText());
            LaunchFailure& failure = LastLaunchFailure();
            std::lock_guard hold(failure.lock);
            failure.text = e.GetMessageText();
            return kEngineStartFailed;
        }
    });
}

} // namespace

int LaunchServer()
{
    return LaunchGuarded(L"LaunchServer", [] { return RunServer(); });
}

int LaunchSlave(const wchar_t* host)
{
    return LaunchGuarded(L"LaunchSlave", [&] { return RunSlave(host ? host : L""); });
}

void StopServer()
{
    Util::GuardValue<int>(0, [] {
        try {
            RunStopServer();
        } catch (const Util::BaseException& e) {
            Log::Severe(L"StopServer failed with error %ls", e.GetMessageText());
        }
        return 0;
    });
}

int ServerLaunchError(wchar_t* buffer, int length)
{
    LaunchFailure& failure = LastLaunchFailure();
    std::lock_guard hold(failure.lock);
    if (buffer && length > 0) {
        const size_t copied = std::min(failure.text.size(), static_cast<size_t>(length - 1));
        std::wmemcpy(buffer, failure.text.c_str(), copied);
        buffer[copied] = L'\0';
    }
    return static_cast<int>(failure.text.size());
}
