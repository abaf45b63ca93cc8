// The suites the media layer builds into the engine. Each record is constant data defined
// once, in ServiceSuites.cpp or PipelineSuites.cpp; the media start hands them to the suite
// registry in the registry's order.
#pragma once

#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/OxSDK_ServiceSuites.h"

const OxSDK_UtilSuite& UtilSuite();
const OxSDK_LogSuite& LogSuite();
const OxSDK_PropertiesSuite& PropertiesSuite();
const OxSDK_ModulesSuite& ModulesSuite();
const OxSDK_PipeCmdSuite& PipeCmdSuite();
const OxSDK_PipeSuite& PipeSuite();
const OxSDK_PipeContextSuite& PipeContextSuite();

// The placement table of PipeCmd slot 27 lives with the image operations, above the media
// layer; that layer hands its declarer over at its init. Until then the slot answers 29.
using PlacementDeclarer = int (*)(ParamSet* set);
void SetPlacementDeclarer(PlacementDeclarer declarer);
