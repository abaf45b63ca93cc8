// The gradient command: a 256-entry colour ramp (two colours, or a built-in preset)
// mapped onto the grey levels of each selected raster, or drawn over it as a linear,
// radial, angular, reflected or diamond gradient, then placed with the placement and
// blend parameters.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <array>
#include <cstdint>

class Raster;

// Entries as RGBA-32 pixels: bytes B, G, R, A.
using GradientRamp = std::array<std::array<uint8_t, 4>, 256>;

enum GradientStyle : int { kGradientLinear, kGradientRadial, kGradientAngle, kGradientReflected, kGradientDiamond };

inline constexpr int kGradientPresetCount = 10;
// A preset's ramp, read forwards (entry 255 first when reverse is set).
GradientRamp GradientPreset(int preset, bool reverse);
// The two-colour ramp; either colour may be missing (it then fades to transparent).
GradientRamp GradientBetween(uint32_t colour1, bool has1, uint32_t colour2, bool has2, bool reverse);

// destination (RGBA-32, the source's size) = ramp entry at each source pixel's grey level.
ErrorCode GradientMap(Raster* destination, Raster* source, const GradientRamp& ramp);
// Lays the ramp out over an RGBA-32 raster; angle in degrees, scale in percent.
ErrorCode GradientDraw(Raster* destination, const GradientRamp& ramp, int style, int angle, int scale);

int DeclareGradientParams(uint16_t subIndex, PipeContext* context);
int GradientExecute(uint16_t subIndex, PipeContext* context);
