#include "pixmill/imageops/ImageOps.h"

#include "pixmill/imageops/Blur.h"
#include "pixmill/imageops/Collapse.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/imageops/QuadWarp.h"
#include "pixmill/imageops/Rotate3d.h"
#include "pixmill/imageops/Scale.h"
#include "pixmill/imageops/Zoom.h"
#include "pixmill/media/commands/BuiltinCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"

namespace {

// In the order of the built-in table; flags as that table gives them.
constexpr BuiltinCommandRow kCommands[] = {
    {L"blur", 0, BlurExecute, DeclareBlurParams},
    {L"collapse", 0, ExecuteCollapse, DeclareCollapseParams},
    {L"composite", kPipeCmdIdentityB, ExecuteComposite, DeclareCompositeParams},
    {L"crop", kPipeCmdIdentityB, CropExecute, DeclareCropParams},
    {L"flip", 0, ExecuteFlip, DeclareFlipParams},
    {L"frameAdd", 0, FrameAddExecute, DeclareFrameAddParams},
    {L"makeCanvas", 0, MakeCanvasExecute, DeclareMakeCanvasParams},
    {L"quadWarp", 0, ExecuteQuadWarp, DeclareQuadWarpParams},
    {L"rotate", 0, ExecuteRotate, DeclareRotateParams},
    {L"rotate3d", 0, ExecuteRotate3d, DeclareRotate3dParams},
    {L"scale", kPipeCmdIdentityA, ScaleExecute, DeclareScaleParams},
    {L"setTimebase", 0, SetTimebaseExecute, DeclareSetTimebaseParams},
    {L"setTrack", kPipeCmdUndocumented, SetTrackExecute, DeclareSetTrackParams},
    {L"zoom", kPipeCmdIdentityB, ZoomExecute, DeclareZoomParams},
};

void RegisterImageOpsCommands() { RegisterBuiltinCommandRows(kCommands); }

} // namespace

void InitImageOps()
{
    AddBuiltinCommandRegistrar(RegisterImageOpsCommands);
    SetPlacementDeclarer(DeclarePlacementParams);
    SetRasterPlacer(PlaceRaster);
}

int StartEngine()
{
    InitImageOps();
    return InitPipe();
}
