/*
 * Connects the request server to the lower layers and disconnects it again. InitServerLayer hands
 * out the function tables, registers the commands and brings up the worker pool last;
 * StopServerLayer undoes these steps in exactly the reverse order, so the pool stops while the
 * commands and tables it may use are still in place.
 */
#include "pixmill/server/ServerLayer.h"

#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptRequestServices.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerCommands.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/TagFile.h"
#include "pixmill/server/requests/VRL.h"
#include "pixmill/server/workers/ThreadRequestContext.h"
#include "pixmill/server/workers/WorkerPool.h"
#include "pixmill/server/workers/WorkerProcess.h"

namespace {

// Handed over by address, so this table and the next need static storage.
const ResultCacheFunctions kResultCache{GetCachedTagPath, GetCachedMediaPath, ReadCacheTag};

const ScriptRequestServices kScriptServices{GetCachedTagPath, GetCachedMediaPath,    CacheKeyOf,
                                            GetWorkcellCount, GetWorkerProcessCount, SendTimeToLive};

} // namespace

void InitServerLayer()
{
    SetResultCacheFunctions(&kResultCache);
    SetScriptRequestServices(&kScriptServices);
    RegisterServerCommands();
    ScriptTimer::SetStatusWriter(SendScriptTimer); // sends only in a worker
    InitWorkerPool();                              // "MediaHandler", "MediaHandlerStatus" and the pool's hooks
}

void StopServerLayer()
{
    StopWorkerPool();
    ScriptTimer::SetStatusWriter(nullptr);
    ClearCommands();
    SetScriptRequestServices(nullptr);
    SetResultCacheFunctions(nullptr);
}
