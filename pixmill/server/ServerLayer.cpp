#include "pixmill/server/ServerLayer.h"

#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/script/ScriptRequestServices.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerCommands.h"
#include "pixmill/server/TagFile.h"
#include "pixmill/server/VRL.h"

namespace {

const ResultCacheFunctions kResultCache{GetCachedTagPath, GetCachedMediaPath, ReadCacheTag};

const ScriptRequestServices kScriptServices{GetCachedTagPath, GetCachedMediaPath, CacheKeyOf};

} // namespace

void InitServerLayer()
{
    SetResultCacheFunctions(&kResultCache);
    SetScriptRequestServices(&kScriptServices);
    RegisterServerCommands(); // the worker pool adds "MediaHandler" and "MediaHandlerStatus"
}

void StopServerLayer()
{
    ClearCommands();
    SetScriptRequestServices(nullptr);
    SetResultCacheFunctions(nullptr);
}
