// The "huekeeper" suite: the colour management device's record. The engine looks it up
// by name when it needs a colour conversion and calls slot 14 (OXSDK_SUITE_SLOT), only
// from version 3 on; without the suite CMYK colour matching answers 54.
#pragma once

#include "OxSDK_Base.h"
#include "OxSDK_MediaSuites.h"
#include "OxSDK_PipeContext.h"
#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// Converts the source raster's colours through the colour management engine (CMYK to RGB
// for the engine's callers) into a new raster in *out, which the caller owns and deletes.
// params may be null; the engine passes flag 1. 0 or an error code.
typedef int (*OxSDK_HuekeeperConvertRasterProc)(ParamSet* params, Raster* source, Raster** out, int flag);

OXSDK_CONSTANT(int32_t, kHuekeeperSuiteVersion, 3);
OXSDK_CONSTANT(int32_t, kHuekeeperSlotConvertRaster, 14);

#define OXSDK_HUEKEEPER_SUITE_NAME L"huekeeper"

#ifdef __cplusplus
}
#endif
