/*
 * Carries colour error from each pixel to its neighbours through two rows of accumulators held in
 * the state. For each pixel in turn a caller applies the owed error and then spreads the new one,
 * since the apply reads what the previous pixel spread. DitherStateNextRow must follow each
 * finished row.
 */
#include "pixmill/imageops/DitherState.h"

#include <algorithm>
#include <cstdlib>
#include <new>

ErrorCode DitherStateCreate(std::unique_ptr<DitherState>& out, bool colour, int32_t width, int dither, int ditherTop)
{
    if (width < 0)
        return kErrParameterBad;
    try {
        auto state = std::make_unique<DitherState>();
        state->channels = colour ? 3 : 1;
        state->width = width;
        // With ditherTop 9 and dither 4, upper is 384 and lower 24.
        state->upper = (768 << std::clamp(ditherTop, 0, 10)) / 1024;
        state->lower = (state->upper << (10 - std::clamp(dither, 0, 10))) / 1024;
        const size_t slots = (static_cast<size_t>(width) + 2) * static_cast<size_t>(state->channels);
        state->current.assign(slots, 0);
        state->next.assign(slots, 0);
        out = std::move(state);
        return kErrNone;
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
}

void DitherStateApply(DitherState& state, int32_t x, uint8_t* pixel)
{
    const int16_t* owed = state.slot(state.current, x);
    int total = 0;
    for (int c = 0; c < state.channels; ++c)
        total += std::abs(owed[c]);
    // The total adds magnitudes, so opposite errors in two channels do not cancel; the shift turns
    // sixteenths into whole units.
    total >>= 4;
    if (total < state.lower || total > state.upper)
        return;
    for (int c = 0; c < state.channels; ++c)
        pixel[c] = static_cast<uint8_t>(std::clamp(pixel[c] + (owed[c] >> 4), 0, 255));
}

void DitherStateSpread(DitherState& state, int32_t x, int step, const int* error)
{
    // A slot gathers at most 16/16 of one error of at most 255 units: int16 holds it.
    int16_t* ahead = state.slot(state.current, x + step);
    int16_t* belowAhead = state.slot(state.next, x + step);
    int16_t* below = state.slot(state.next, x);
    int16_t* belowBehind = state.slot(state.next, x - step);
    // The weights add up to 16: an error of 10 is handed on as 70 + 30 + 50 + 10 = 160 sixteenths.
    for (int c = 0; c < state.channels; ++c) {
        ahead[c] = static_cast<int16_t>(ahead[c] + 7 * error[c]);
        belowAhead[c] = static_cast<int16_t>(belowAhead[c] + 3 * error[c]);
        below[c] = static_cast<int16_t>(below[c] + 5 * error[c]);
        belowBehind[c] = static_cast<int16_t>(belowBehind[c] + error[c]);
    }
}

void DitherStateNextRow(DitherState& state)
{
    state.current.swap(state.next);
    // After the swap this row still holds spent errors, which would otherwise be owed a second
    // time.
    std::fill(state.next.begin(), state.next.end(), int16_t{0});
}
