// Tone curves through channel look-up tables: contour (eleven fixed curves), adjustRgb
// (offsets, contrast and negative of red, green and blue) and adjustHsb (hue,
// saturation and brightness shifts in the HSV or HLS form).
#pragma once

#include "pixmill/imageops/LookupTables.h"

#include <array>
#include <cstdint>

class Raster;

enum class ContourCurve : int {
    Linear = 0,
    Cone,
    ConeInverted,
    CoveDeep,
    CoveShallow,
    Gaussian,
    HalfRound,
    Ring,
    RingDouble,
    RollingSlope,
    RoundedSteps,
    Sawtooth,
};

// The effective 256-entry table of a curve; null for a number outside the list.
const uint8_t* ContourTable(int curve);

// Fills destination (the source's size, type and attributes) with the source mapped
// through the curve in every colour channel (palette entries for Pal-8).
ErrorCode ApplyContourCurve(Raster* destination, Raster* source, int curve);

struct AdjustRgbSettings {
    int contrast = 0, brightness = 0, red = 0, green = 0, blue = 0;
    bool noClip = false, invert = false;
};
// One channel's table for the extra offset of that channel.
std::array<uint8_t, 256> AdjustRgbTable(const AdjustRgbSettings& settings, int channelOffset);

int DeclareContourParams(uint16_t subIndex, PipeContext* context);
int ExecuteContour(uint16_t subIndex, PipeContext* context);
int DeclareAdjustRgbParams(uint16_t subIndex, PipeContext* context);
int ExecuteAdjustRgb(uint16_t subIndex, PipeContext* context);
int DeclareAdjustHsbParams(uint16_t subIndex, PipeContext* context);
int ExecuteAdjustHsb(uint16_t subIndex, PipeContext* context);
