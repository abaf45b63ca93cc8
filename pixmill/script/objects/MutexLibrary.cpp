/*
 * Gives scripts named locks by mapping each name to one Util::Mutex in a process-wide table and
 * counting, per object, the acquires still open. The constructor attaches a record that points
 * into the table. Acquire and release change its depth under gTableLock and touch the named mutex
 * only when the depth leaves 0 or comes back to it, after the table lock has been dropped. The
 * finaliser gives the mutex up in the same way for an object collected with a depth above 0.
 */
#include "pixmill/script/objects/MutexLibrary.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/objects/ObjectData.h"

#include <map>
#include <memory>

namespace {

// Guards the map and every record's depth; never held while waiting for a named mutex,
// so a script blocked in acquire does not block the others.
Util::Mutex gTableLock;
// Entries are never erased and a std::map does not move its nodes, so the handle and name pointers
// in the records stay valid while other names are added.
std::map<std::wstring, std::unique_ptr<Util::Mutex>> gMutexTable GUARDED_BY(gTableLock);

// A script's hold on a named mutex spans its acquire and release calls, which the
// analysis cannot follow from one function to the other.
void BeginHold(Util::Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.Lock(); }
void EndHold(Util::Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS { (void)mutex.Unlock(); }

} // namespace

MutexHandleData MakeMutexHandleData(const std::wstring& name)
{
    Util::MutexLock lock(gTableLock);
    auto entry = gMutexTable.find(name);
    if (entry == gMutexTable.end())
        entry = gMutexTable.emplace(name, std::make_unique<Util::Mutex>()).first;
    MutexHandleData data;
    data.handle = entry->second.get();
    data.name = &entry->first;
    return data;
}

// Depth is counted per object: two objects made with the same name count apart, and the first
// acquire on each goes to the mutex itself.
void AcquireMutexHandle(MutexHandleData& data)
{
    int32_t before = 0;
    {
        Util::MutexLock lock(gTableLock);
        // The old value decides: the first acquire reads 0 and goes on to wait, a nested one reads
        // 1 or more and returns.
        before = data.depth++;
    }
    if (before != 0)
        return;
    // A failed wait takes its count back.
    struct Uncount {
        MutexHandleData* data;
        ~Uncount()
        {
            if (data) {
                Util::MutexLock lock(gTableLock);
                --data->depth;
            }
        }
    } uncount{&data};
    BeginHold(*data.handle);
    // The mutex is held now, so the destructor must leave the count as it is.
    uncount.data = nullptr;
}

void ReleaseMutexHandle(MutexHandleData& data)
{
    bool giveUp = false;
    {
        Util::MutexLock lock(gTableLock);
        if (data.depth < 1) {
            Log::Warning(L"Extra release for mutex %ls", data.name->c_str());
            return;
        }
        // From depth 2, the first release leaves 1 and keeps the mutex; the second reaches 0 and
        // gives it up.
        giveUp = --data.depth == 0;
    }
    // Only the owning thread can give the mutex up; a refusal changes nothing.
    if (giveUp)
        EndHold(*data.handle);
}

void FinalizeMutexHandle(MutexHandleData& data)
{
    bool holding = false;
    {
        Util::MutexLock lock(gTableLock);
        holding = data.depth >= 1;
        if (holding)
            Log::Warning(L"Extra release for mutex %ls", data.name->c_str());
        // Cleared in one go whatever its value, because nested acquires locked the mutex only once
        // and one unlock matches them.
        data.depth = 0;
    }
    if (holding)
        EndHold(*data.handle);
}

namespace {

MutexHandleData* DataOf(jseContext cx) { return ObjectData::Get<MutexHandleData>(cx, jseGetCurrentThisVariable(cx)); }

void FinalizeMutexObject(jseContext cx, jseVariable object)
{
    // The record is owned here from now on, so it is freed on return even if giving up the mutex
    // fails.
    std::unique_ptr<MutexHandleData> data = ObjectData::Release<MutexHandleData>(cx, object);
    if (!data)
        return;
    Util::GuardErrorCode([&] {
        FinalizeMutexHandle(*data);
        return kErrNone;
    });
}

const jseObjectCallbacks kMutexCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeMutexObject, nullptr, {}};

jseVariable MutexHandleConstruct(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        size_t length = 0;
        const wchar_t* name = jseGetStringDatum(cx, argv[0], nullptr, &length);
        jseVariable self = jseGetCurrentThisVariable(cx);
        auto data = std::make_unique<MutexHandleData>(MakeMutexHandleData(std::wstring(name, length)));
        ObjectData::Attach(cx, self, std::move(data), &kMutexCallbacks);
        return nullptr;
    });
}

jseVariable MutexHandleAcquire(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (MutexHandleData* data = DataOf(cx))
            AcquireMutexHandle(*data);
        return nullptr;
    });
}

jseVariable MutexHandleRelease(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (MutexHandleData* data = DataOf(cx))
            ReleaseMutexHandle(*data);
        return nullptr;
    });
}

// clang-format off
const jseFunctionDescription kMutexTable[] = {
    ScriptClassRow(L"MutexHandle", MutexHandleConstruct, 1, -1),
    ScriptMethodRow(L"acquire",    MutexHandleAcquire,   0, -1),
    ScriptMethodRow(L"release",    MutexHandleRelease,   0, -1),
    kScriptTableEnd,
};
// clang-format on

int AddMutexLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kMutexTable, context);
}

} // namespace

const ScriptLibraryDescriptor kMutexLibrary = {24, 1, 0, L"Mutex", AddMutexLibrary};
