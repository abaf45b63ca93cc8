/*
 * Starts and stops the media layer. InitMediaModel creates the registries, adds the built-in
 * suites and then sets the hooks; InitPipe later fills the command table, and StopMediaModel takes
 * down devices and filters. The only state kept here is a count of the starts.
 */
#include "pixmill/media/MediaStart.h"

#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/media/commands/BuiltinCommands.h"
#include "pixmill/media/commands/FilterRegistry.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/devicehost/HuekeeperSuite.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatConfig.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/media/model/PipeObj.h"

#include <atomic>

namespace {

// Relaxed ordering is enough, since the number is only a count and no other data is published
// through it.
std::atomic<unsigned> g_mediaModelStarts{0};

} // namespace

void InitMediaModel()
{
    g_mediaModelStarts.fetch_add(1, std::memory_order_relaxed);

    // The globals in their creation order; each lives until the process ends.
    BuiltinSuites();
    // The device host has to exist before the suites and hooks below are set up.
    InitDeviceHost();
    // The lookup's result is dropped; the call is made so that the command registry exists from
    // this point.
    FindPipeCommand(L"");
    MetadataLoaderKinds();

    // The order of these calls is the order in which the registry receives the suites, so a new
    // one needs a deliberate place.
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
    AddBuiltinSuite(&PixelFillSuite().header);
    AddBuiltinSuite(&PipeIterSuite().header);
    AddBuiltinSuite(&ImagePalSuite().header);
    AddBuiltinSuite(&FXFSuite().header);
    AddBuiltinSuite(&PackbitsSuite().header);
    AddBuiltinSuite(&MetadataLoaderSuite().header);
    AddBuiltinSuite(&XMLMetadataDocSuite().header);
    AddBuiltinSuite(&PixmillSuite().header);

    // Through these hooks the foundation reaches device loading and suite lookup without depending
    // on the media layer.
    Util::SetLoadDevicesHook(LoadDevices);
    Util::SetFindSuiteHook(OxSDK_MainGetSuite);
    // CMYK colour matching converts through the colour management device when one is loaded.
    RasterSetColorEngineLookup(FindHuekeeperConversion);
    // Loading by name answers 17 until the pipeline start registers "load".
    PipeObjSetLoadFunction(LoadThroughRegistry);
}

unsigned MediaModelStarts() { return g_mediaModelStarts.load(std::memory_order_relaxed); }

int InitPipe()
{
    // Commands are registered before the file format configuration is applied.
    RegisterBuiltinCommands();
    ApplyConfiguredFileFormats();
    return kErrNone;
}

void StopMediaModel()
{
    // Devices are unloaded while the filter registry still exists; it is freed only afterwards.
    UnloadDevices();
    FreeFilterRegistry();
}
