#include "pixmill/media/MediaStart.h"

#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/media/commands/FilterRegistry.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"

void InitMediaModel()
{
    // The globals in their creation order; each lives until the process ends.
    BuiltinSuites();
    InitDeviceHostGlobals();
    FindPipeCommand(L"");
    MetadataLoaderKinds();

    AddBuiltinSuite(&PiffSuite().header);
    AddBuiltinSuite(&UtilSuite().header);
    AddBuiltinSuite(&LogSuite().header);
    AddBuiltinSuite(&PropertiesSuite().header);
    AddBuiltinSuite(&PipeCmdSuite().header);
    AddBuiltinSuite(&PipeSuite().header);
    AddBuiltinSuite(&PipeContextSuite().header);
    AddBuiltinSuite(&FileSysSuite().header);
    AddBuiltinSuite(&ModulesSuite().header);
    AddBuiltinSuite(&CacheSuite().header);
    AddBuiltinSuite(&PipeObjSuite().header);
    AddBuiltinSuite(&MediaSuite().header);
    AddBuiltinSuite(&TrackSuite().header);
    AddBuiltinSuite(&RasterSuite().header);
    AddBuiltinSuite(&PipeIterSuite().header);
    AddBuiltinSuite(&ImagePalSuite().header);
    AddBuiltinSuite(&FXFSuite().header);
    AddBuiltinSuite(&PackbitsSuite().header);
    AddBuiltinSuite(&MetadataLoaderSuite().header);
    AddBuiltinSuite(&XMLMetadataDocSuite().header);
    AddBuiltinSuite(&PixmillSuite().header);

    Util::SetLoadDevicesHook(LoadDevices);
    Util::SetFindSuiteHook(OxSDK_MainGetSuite);
}

void StopMediaModel()
{
    UnloadDevices();
    FreeFilterRegistry();
}
