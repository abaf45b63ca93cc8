// Laying one raster (or a plain colour) onto another: the shared placement and blend
// parameters, where the source lands (position, handles, tiling, clipping), and the
// composite command built on it.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class ParamSet;
class Raster;

// Merges the placement and blend table into the set: 0, or 47.
int DeclarePlacementParams(ParamSet* params);

// Places source (or the colour that "Color" or "Index" gives, when source is null) onto
// target in place, read through the placement parameters of params. A mask, when given,
// must have the target's size.
ErrorCode PlaceRaster(Raster* target, Raster* source, Raster* mask, ParamSet* params);

int DeclareCompositeParams(uint16_t subIndex, PipeContext* context);
int ExecuteComposite(uint16_t subIndex, PipeContext* context);
