/*
 * Connects the image operations to the rest of the program: a table ties each command name to its
 * flags and its execute and declare functions, and InitImageOps hands out the hooks through which
 * they are reached. Nothing from the table is registered during InitImageOps itself; it only
 * passes on RegisterImageOpsCommands, which submits the whole table when it is called. The
 * built-in filters, by contrast, are switched on directly there and off in StopImageOps.
 */
#include "pixmill/imageops/ImageOps.h"

#include "pixmill/imageops/Blur.h"
#include "pixmill/imageops/Channels.h"
#include "pixmill/imageops/Collapse.h"
#include "pixmill/imageops/ColorReduce.h"
#include "pixmill/imageops/Colorize.h"
#include "pixmill/imageops/Convert.h"
#include "pixmill/imageops/Convolve.h"
#include "pixmill/imageops/DropShadow.h"
#include "pixmill/imageops/Equalize.h"
#include "pixmill/imageops/FixAlpha.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/imageops/Glow.h"
#include "pixmill/imageops/Levels.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/imageops/PopularColor.h"
#include "pixmill/imageops/QuadWarp.h"
#include "pixmill/imageops/Rotate3d.h"
#include "pixmill/imageops/Scale.h"
#include "pixmill/imageops/SelectionMask.h"
#include "pixmill/imageops/SetColor.h"
#include "pixmill/imageops/ToneCurves.h"
#include "pixmill/imageops/Zoom.h"
#include "pixmill/imageops/filters/BuiltinFilters.h"
#include "pixmill/media/commands/BuiltinCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"

namespace {

// In the order of the built-in table; flags as that table gives them.
constexpr BuiltinCommandRow kCommands[] = {
    {L"adjustHsb", kPipeCmdRefusesCmyk, ExecuteAdjustHsb, DeclareAdjustHsbParams},
    {L"adjustRgb", kPipeCmdRefusesCmyk, ExecuteAdjustRgb, DeclareAdjustRgbParams},
    {L"blur", 0, BlurExecute, DeclareBlurParams},
    {L"collapse", 0, ExecuteCollapse, DeclareCollapseParams},
    {L"colorize", kPipeCmdRefusesCmyk, ExecuteColorize, DeclareColorizeParams},
    {L"composite", kPipeCmdIdentityB, ExecuteComposite, DeclareCompositeParams},
    {L"convert", 0, ConvertExecute, DeclareConvertParams},
    {L"contour", kPipeCmdUndocumented | kPipeCmdRefusesCmyk, ExecuteContour, DeclareContourParams},
    {L"convolve", kPipeCmdRefusesCmyk, ExecuteConvolve, DeclareConvolveParams},
    {L"crop", kPipeCmdIdentityB, CropExecute, DeclareCropParams},
    {L"dropShadow", 0, ExecuteDropShadow, DeclareDropShadowParams},
    {L"dropShadowEff", kPipeCmdUndocumented, ExecuteDropShadowEffect, DeclareDropShadowEffectParams},
    {L"equalize", kPipeCmdRefusesCmyk, EqualizeExecute, DeclareEqualizeParams},
    {L"exportChannel", 0, ExportChannelExecute, DeclareExportChannelParams},
    {L"exportGun", kPipeCmdUndocumented, ExportChannelExecute, DeclareExportChannelParams},
    {L"fixAlpha", kPipeCmdUndocumented | kPipeCmdRefusesCmyk, FixAlphaExecute, DeclareFixAlphaParams},
    {L"flip", 0, ExecuteFlip, DeclareFlipParams},
    {L"frameAdd", 0, FrameAddExecute, DeclareFrameAddParams},
    {L"getPopularColor", kPipeCmdRefusesCmyk, ExecuteGetPopularColor, DeclareGetPopularColorParams},
    {L"glow", 0, ExecuteGlow, DeclareGlowParams},
    {L"importChannel", 0, ImportChannelExecute, DeclareImportChannelParams},
    {L"importGun", kPipeCmdUndocumented, ImportChannelExecute, DeclareImportChannelParams},
    {L"levels", kPipeCmdUndocumented, ExecuteLevels, DeclareLevelsParams},
    {L"makeCanvas", 0, MakeCanvasExecute, DeclareMakeCanvasParams},
    {L"quadWarp", 0, ExecuteQuadWarp, DeclareQuadWarpParams},
    {L"reduce", kPipeCmdRefusesCmyk, ExecuteReduce, DeclareReduceParams},
    {L"rotate", 0, ExecuteRotate, DeclareRotateParams},
    {L"rotate3d", 0, ExecuteRotate3d, DeclareRotate3dParams},
    {L"scale", kPipeCmdIdentityA, ScaleExecute, DeclareScaleParams},
    {L"selection", 0, ExecuteSelection, DeclareSelectionParams},
    {L"setColor", 0, ExecuteSetColor, DeclareSetColorParams},
    {L"setTimebase", 0, SetTimebaseExecute, DeclareSetTimebaseParams},
    {L"setTrack", kPipeCmdUndocumented, SetTrackExecute, DeclareSetTrackParams},
    {L"zoom", kPipeCmdIdentityB, ZoomExecute, DeclareZoomParams},
};

// In each row the execute function stands before the declare function. Both take a sub-index and a
// PipeContext and return int, so a swapped pair would compile and only go wrong when the command
// runs. Some rows share functions under two names, such as exportChannel and exportGun, so a
// change to ExportChannelExecute affects both.
void RegisterImageOpsCommands() { RegisterBuiltinCommandRows(kCommands); }

} // namespace

void InitImageOps()
{
    AddBuiltinCommandRegistrar(RegisterImageOpsCommands);
    // The declarer and the placer belong together: the first declares the placement parameters,
    // the second is called with a parameter set that carries them. Replace one only with a
    // matching other.
    SetPlacementDeclarer(DeclarePlacementParams);
    SetRasterPlacer(PlaceRaster);
    RegisterBuiltinFilters(true);
}

// Undoes only the filter registration; the registrar, the placement declarer and the raster placer
// handed over by InitImageOps are not withdrawn here.
void StopImageOps() { RegisterBuiltinFilters(false); }
