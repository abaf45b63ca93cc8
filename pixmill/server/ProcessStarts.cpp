// The start and teardown exports of the server and the command-line runner: each runs
// the layers' inits in order, the request server's last.
#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/Batch.h"
#include "pixmill/server/ServerLayer.h"

int InitializeRenderhost(const wchar_t* propertiesPath, const RenderhostOptions* options)
{
    return Util::GuardValue<int>(kEngineStartFailed, [&]() -> int {
        try {
            InitEngine(propertiesPath, options, false, nullptr);
            InitServerLayer();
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
            InitServerLayer();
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
        StopServerLayer();
        DisposeEngine();
        return 0;
    });
}

void DisposeScriv() { DisposeRenderhost(); }
