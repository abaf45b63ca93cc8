// The blend modes: how one source pixel (or one colour) is mixed into a target pixel,
// and BlendRect, which runs a mode over a rectangle of a target raster in place.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_Params.h"

#include <cstdint>

class Raster;

// Mode flags of BlendRect.
enum : int {
    kBlendPreserveAlpha = 0x2,     // the target keeps its alpha byte
    kBlendIgnoreSourceAlpha = 0x4, // the source's own alpha does not weaken it
    kBlendCopyMode = 0x8,          // set for Copy: the strength is not scaled by the source
};

// Values of the blend modes that the placement reads specially.
enum : int {
    kBlendNormal = 0,
    kBlendDissolve = 9,
    kBlendColorize = 17,
    kBlendCopy = 19,
};

// The "Blend" enumeration: the 30 names with their values, ended by a null name.
const ParamEnumItem* BlendModeNames();

// Where a BlendRect run reads and writes. The rectangle (x0, y0)-(x1, y1) is inclusive
// and inside the target; source pixel (sourceX + x - x0, sourceY + y - y0) meets target
// pixel (x, y), coordinates wrapping around the source. colour, when given, is one pixel
// of the target's working type; a source given with it is read as coverage.
struct BlendJob {
    Raster* target = nullptr;
    Raster* source = nullptr;
    Raster* mask = nullptr;
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    int32_t sourceX = 0, sourceY = 0;
    int opacity = 255;
    const uint8_t* colour = nullptr;
    int64_t unlock = -1;
    int mode = kBlendNormal;
    int flags = 0;
    uint32_t argument = 0; // Dissolve: generator state (updated); Colorize: weight
};

// 0, 53 for a mode without a form for the target's working type, a segment's code, or
// 48 for another exception. Pixels blended before a failure stay blended.
ErrorCode BlendRect(BlendJob& job);
