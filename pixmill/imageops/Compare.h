// Image comparison: equal tells whether the selected layers of two images match (exactly
// or within a colour distance), optionally with statistics; diff replaces a raster by a
// picture of its per-pixel colour distance to a second raster.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

struct RegressionStats {
    double slope = 0, intercept = 0, correlation = 0, standardError = 0;
};

// The statistics CompareRasters fills on request (a null member is not wanted).
struct CompareOutputs {
    int64_t* count = nullptr; // pixels farther apart than the threshold
    double* minimum = nullptr;
    double* maximum = nullptr;
    uint8_t* pairAtMaximum = nullptr; // 8 bytes: A's first four bytes, then B's
    RegressionStats* regression = nullptr;
    double* average = nullptr;
};

// 0 to 1: the weighted colour distance of two pixels in the working layout.
double PixelDistance(const uint8_t* a, const uint8_t* b, bool cmyk, bool withAlpha);

// 0, 22 (types), 23 (sizes), 24 (palettes), 25 (contents) or a row-access code.
ErrorCode CompareRasters(Raster* a, Raster* b, Raster* distance, bool ignoreAlpha, double threshold, bool checkPalettes,
                         const CompareOutputs& outputs, bool stretch, int xInc, int yInc);

int DeclareEqualParams(uint16_t subIndex, PipeContext* context);
int ExecuteEqual(uint16_t subIndex, PipeContext* context);
int DeclareDiffParams(uint16_t subIndex, PipeContext* context);
int ExecuteDiff(uint16_t subIndex, PipeContext* context);
