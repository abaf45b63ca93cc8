/*
 * Keeps the process-wide script-errors log and offers small engine-level calls: forcing a
 * property, and printing the property and mount listings. The log sits in one shared state behind
 * a lock. MakeScriptErrorsLog fills it, ScriptErrorsLog hands out counted references and
 * DropScriptErrorsLog empties it, so a caller gets null before the first and after the last.
 */
#include "pixmill/script/EngineLifecycle.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"

#include <cstdio>

namespace {

struct EngineState {
    Util::PlainMutex lock;
    CountedPtr<Log::Logger> scriptErrors GUARDED_BY(lock);
};

EngineState& State()
{
    static EngineState* state = new EngineState; // lives for the process, past static teardown
    return *state;
}

} // namespace

void ForcePropertyValue(const wchar_t* key, const wchar_t* value)
{
    Props::PropertyTable* root = Props::GlobalRoot();
    // Without a store there is nowhere to put the value, so this raises instead of dropping it
    // silently.
    if (!root)
        throw Util::BaseException(L"No properties dictionary for ForcePropertyValue");
    Props::SetValue(root, key, value, true, true);
}

void MakeScriptErrorsLog()
{
    const wchar_t* path = Props::GetString(nullptr, L"paths.ScriptErrorsLogPath");
    const int32_t rollover = Log::RolloverKindFromName(Props::GetString(nullptr, L"local.LogRolloverFrequency"));
    auto log = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(MakeCounted<Log::LogFile>(path, rollover)));
    log->SetHeader(false);
    // The log is fully built before the lock is taken, so other threads wait only for the pointer
    // assignment.
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    state.scriptErrors = log;
}

void DropScriptErrorsLog()
{
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    state.scriptErrors = CountedPtr<Log::Logger>();
}

CountedPtr<Log::Logger> ScriptErrorsLog()
{
    EngineState& state = State();
    Util::PlainLock hold(state.lock);
    // The counted copy is made under the lock, so the caller's log stays alive even if it is
    // dropped right afterwards.
    return state.scriptErrors;
}

// The listing exports.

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
        // Written by byte count, as UTF-8.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
        return 0;
    });
}
