// The frame every built-in raster command runs in: walk the rasters the parameters
// select, check each one's selection mask, let the command make a destination and put
// it in the source's place, and turn whatever goes wrong into one error code.
#pragma once

#include "pixmill/media/model/Raster.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <functional>
#include <memory>

struct RasterCommandOptions {
    uint16_t wantedType = kPipeObjRaster; // what the iteration hands out
    int iterFlags = 0;
    ErrorCode notRasterFirst = kErrNoMedia; // the first object handed out is no raster
    ErrorCode notRaster = kErrBadCast;      // a later one is no raster
    bool useMask = true;                    // false: masks are neither checked nor handed on
};

// One selected raster's work. mask is its selection mask (null when none), already
// known to match the raster's size. The answer takes the raster's place (null: the
// raster stays, changed in place or not at all). Failures are thrown as codes.
using RasterWork = std::function<std::unique_ptr<Raster>(Raster& source, PipeObj* mask)>;

// Runs work on every selected raster of the context's target, in iteration order.
// Answers 0 (also when nothing is selected), 14 without parameters, 21 without a
// target, 27 for a mask of another size than its raster, the thrown code, or 48 for any
// other exception. Rasters replaced before a failure stay replaced; the context's
// target follows a replaced root.
ErrorCode RunRasterCommand(PipeContext* context, const RasterWork& work, const RasterCommandOptions& options = {});

// Destinations: a raster of the source's size, type and attributes whose pixels are
// left to the caller, or a full copy. Both throw the code when they fail.
std::unique_ptr<Raster> RasterLike(const Raster& source);
std::unique_ptr<Raster> RasterCopyOf(const Raster& source);
