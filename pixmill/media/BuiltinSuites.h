// The suites the media layer builds into the engine. Each record is constant data defined
// once, in ServiceSuites.cpp or PipelineSuites.cpp; the media start hands them to the suite
// registry in the registry's order.
#pragma once

#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/OxSDK_ServiceSuites.h"

const OxSDK_UtilSuite& UtilSuite();
const OxSDK_LogSuite& LogSuite();
const OxSDK_PropertiesSuite& PropertiesSuite();
const OxSDK_ModulesSuite& ModulesSuite();
const OxSDK_PipeCmdSuite& PipeCmdSuite();
const OxSDK_PipeSuite& PipeSuite();
const OxSDK_PipeContextSuite& PipeContextSuite();
const OxSDK_PipeObjSuite& PipeObjSuite();
const OxSDK_MediaSuite& MediaSuite();
const OxSDK_TrackSuite& TrackSuite();
const OxSDK_RasterSuite& RasterSuite();
const OxSDK_PipeIterSuite& PipeIterSuite();
const OxSDK_ImagePalSuite& ImagePalSuite();
const OxSDK_FXFSuite& FXFSuite();
const OxSDK_PackbitsSuite& PackbitsSuite();

// A slot's pointer argument that must be there: a null one is 13 at the edge.
template <class T>
T& Require(T* pointer)
{
    if (!pointer)
        throw kErrParameterBad;
    return *pointer;
}

// The placement table of PipeCmd slot 27 lives with the image operations, above the media
// layer; that layer hands its declarer over at its init. Until then the slot answers 29.
using PlacementDeclarer = int (*)(ParamSet* set);
void SetPlacementDeclarer(PlacementDeclarer declarer);

// Raster slot 27 places rasters with the image operations' placement, above the media
// layer; that layer hands it over at its init. Until then the slot answers 29.
using RasterPlacer = ErrorCode (*)(Raster* target, Raster* source, Raster* mask, ParamSet* params);
void SetRasterPlacer(RasterPlacer placer);
