// Error diffusion shared by colour reduction and the 16-bit conversions: the errors still
// owed to the pixels of the current and the next row, in sixteenths of a colour unit.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <cstdint>
#include <memory>
#include <vector>

struct DitherState {
    int channels = 3; // 1 for grey, else B, G, R
    int32_t width = 0;
    int32_t upper = 768; // the error total still diffused, in whole units
    int32_t lower = 0;
    // (width + 2) slots of channels each: column x uses slot x + 1, a guard at each end.
    std::vector<int16_t> current, next;

    int16_t* slot(std::vector<int16_t>& row, int32_t x) { return row.data() + static_cast<size_t>(x + 1) * channels; }
};

// upper = (768 << ditherTop) / 1024 and lower = (upper << (10 - dither)) / 1024, both
// settings clamped to 0..10. 0, or 1 when the rows cannot be had.
ErrorCode DitherStateCreate(std::unique_ptr<DitherState>& out, bool colour, int32_t width, int dither, int ditherTop);

// Adds the error owed to column x to the pixel's channels (bytes B, G, R) when its total,
// in whole units, lies between the thresholds; otherwise the pixel stays as it is.
void DitherStateApply(DitherState& state, int32_t x, uint8_t* pixel);

// Hands a pixel's error (whole units per channel) on: 7/16 to the next pixel of the row,
// 3/16, 5/16 and 1/16 to the next row ahead, below and behind; step is +1 or -1, the
// direction of the row.
void DitherStateSpread(DitherState& state, int32_t x, int step, const int* error);

// The next row's errors become the current ones.
void DitherStateNextRow(DitherState& state);
