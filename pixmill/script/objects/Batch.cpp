/*
 * Gives scripts a Batch object filled from process-wide job values. The request loop calls
 * SetCurrentBatchJob first; a run's InitContext then builds the object, copies the values into its
 * record and stores it in the script's global variable. The getters read that copy, so a later job
 * does not change what a running script sees. SetJobStatus measures time by the replaceable clock
 * and broadcasts a text when JobStatusDue allows it, keeping the time of the last one in the
 * object's record.
 */
#include "pixmill/script/objects/Batch.h"

#include "pixmill/script/objects/ObjectData.h"

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/script/ScriptFunctions.h"

#include <atomic>
#include <ctime>
#include <memory>

namespace {

constexpr uint64_t kStatusIntervalSeconds = 5;

// The record behind a Batch object; a Batch made by its constructor alone is empty.
struct BatchObjectData {
    std::wstring tempFolder;
    int32_t batchId = 0;
    int32_t jobId = 0;
    // Clock seconds of the last text sent through this object; 0 means none yet or a forced one.
    uint64_t lastStatusSeconds = 0;
};

struct CurrentJob {
    Util::PlainMutex lock; // set by the request loop, read by runs on other threads
    std::wstring tempFolder GUARDED_BY(lock);
    int32_t batchId GUARDED_BY(lock) = 0;
    int32_t jobId GUARDED_BY(lock) = 0;
};

CurrentJob& currentJob()
{
    // Not destroyed at exit, so a thread still running then can go on using the lock and the
    // values.
    static auto* instance = new CurrentJob; // lives until the process ends
    return *instance;
}

uint64_t BootTimeMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::atomic<JobStatusClock> gClock{nullptr};

// Null when `this` carries no Batch record; the methods then return no value.
BatchObjectData* DataOf(jseContext cx) { return ObjectData::OfThis<BatchObjectData>(cx); }

void FinaliseBatch(jseContext cx, jseVariable object) { ObjectData::Release<BatchObjectData>(cx, object); }

const jseObjectCallbacks kBatchCallbacks = {nullptr, nullptr, nullptr, nullptr, FinaliseBatch, nullptr, {}};

jseVariable Construct(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        jseVariable self = jseGetCurrentThisVariable(cx);
        auto data = std::make_unique<BatchObjectData>();
        ObjectData::Attach(cx, self, std::move(data), &kBatchCallbacks);
        return nullptr;
    });
}

jseVariable InitContext(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        jseVariable object = nullptr;
        // Built through the script's own constructor, so the object has its record and finaliser
        // like one a script makes itself.
        if (!CallGlobalFunction(cx, L"Batch", nullptr, &object))
            return nullptr;
        if (auto* data = ObjectData::Get<BatchObjectData>(cx, object)) {
            CurrentJob& job = currentJob();
            // Held over all three copies, so folder, batch and job come from the same
            // SetCurrentBatchJob call.
            Util::PlainLock guard(job.lock);
            data->tempFolder = job.tempFolder;
            data->batchId = job.batchId;
            data->jobId = job.jobId;
        }
        jseVariable global = jseGlobalObjectEx(cx);
        jseVariable member = jseMemberInternal(cx, global, L"batch", jseTypeUndefined, 0);
        if (member) {
            jseAssign(cx, member, object);
            jseDestroyVariable(cx, member);
        }
        jseDestroyVariable(cx, object);
        return nullptr;
    });
}

jseVariable TempDir(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const BatchObjectData* data = DataOf(cx);
        if (!data)
            return nullptr;
        jseVariable result = jseCreateVariable(cx, jseTypeString);
        jsePutStringLength(cx, result, data->tempFolder.data(), data->tempFolder.size());
        return result;
    });
}

jseVariable BatchId(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const BatchObjectData* data = DataOf(cx);
        return data ? jseCreateLongVariable(cx, data->batchId) : nullptr;
    });
}

jseVariable JobId(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const BatchObjectData* data = DataOf(cx);
        return data ? jseCreateLongVariable(cx, data->jobId) : nullptr;
    });
}

// Texts between two notifications are dropped, not queued: a script may report as often
// as it likes.
jseVariable SetJobStatus(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        BatchObjectData* data = DataOf(cx);
        if (!data)
            return nullptr;
        // argc is not tested here, so the table row must go on asking for at least one argument.
        std::wstring status = ScriptText(cx, argv[0]);
        // A true second argument forgets the last time, so the text is due as soon as the clock
        // has passed five seconds. It also restarts the interval, since the time is stored again
        // below.
        if (argc > 1 && jseGetBooleanDatum(cx, argv[1], nullptr))
            data->lastStatusSeconds = 0;
        uint64_t seconds = JobStatusMilliseconds() / 1000u;
        if (!JobStatusDue(seconds, data->lastStatusSeconds))
            return nullptr;
        // The event points into the local string, so a listener that wants the text after
        // Broadcast returns must copy it.
        NotificationEvent event{kJobStatusEvent, status.data(), nullptr};
        NotificationRegistry::Engine().Broadcast(event, true);
        data->lastStatusSeconds = seconds;
        return nullptr;
    });
}

// clang-format off
const jseFunctionDescription kBatchTable[] = {
    ScriptClassRow(L"Batch", Construct, 0, 0),
    ScriptFunctionRow(L"_VL_InitContext", InitContext, 0, 0),
    ScriptMethodRow(L"getTempDir", TempDir, 0, 0),
    ScriptMethodRow(L"getBatchId", BatchId, 0, 0),
    ScriptMethodRow(L"getJobId", JobId, 0, 0),
    ScriptMethodRow(L"setJobStatus", SetJobStatus, 1, 2),
    kScriptTableEnd,
};
// clang-format on

const ScriptLibraryDescriptor kBatchLibrary = {sizeof(ScriptLibraryDescriptor), 1, 0, L"Batch", AddBatchLibrary};

} // namespace

const ScriptLibraryDescriptor* BatchScriptLibrary() { return &kBatchLibrary; }

int AddBatchLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kBatchTable, context);
}

void SetCurrentBatchJob(const std::wstring& tempFolder, int32_t batchId, int32_t jobId)
{
    CurrentJob& job = currentJob();
    Util::PlainLock guard(job.lock);
    job.tempFolder = tempFolder;
    job.batchId = batchId;
    job.jobId = jobId;
}

void SetJobStatusClock(JobStatusClock clock) { gClock.store(clock); }

uint64_t JobStatusMilliseconds()
{
    // Loaded once, so a clock reset to null by another thread cannot slip in between the test and
    // the call.
    JobStatusClock clock = gClock.load();
    return clock ? clock() : BootTimeMilliseconds();
}

bool JobStatusDue(uint64_t nowSeconds, uint64_t lastSeconds)
{
    // Whole seconds are compared, strictly: after a text at second 100, one at 105 is dropped and
    // one at 106 is sent.
    return nowSeconds > lastSeconds + kStatusIntervalSeconds;
}
