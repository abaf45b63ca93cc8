// Drop shadows: dropShadow gives each selected layer a soft shadow of its own alpha,
// offset and box-blurred, painted beneath it (optionally on a grown canvas);
// dropShadowEff casts another image's tent-blurred shadow onto each selected layer.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <memory>

class ParamSet;
class Raster;

// Box-blurs an Alpha-8 raster in place: each row, then each column, every sample the
// truncated mean of the window of radius r clipped to the line.
ErrorCode BoxBlurAlpha(Raster* mask, int radius);

// Paints colour (a working-form value; only G's colour channels count) through the
// Alpha-8 mask F, box-blurred by blur (at most 30), beneath G's pixels.
ErrorCode CastShadow(Raster* target, Raster* mask, uint64_t colour, int opacity, int blur);

// The Alpha-8 shadow of source: its alpha on a margin of size right of and below it,
// tent-blurred by size and boosted by spread percent; the source's origin.
ErrorCode ShadowMask(std::unique_ptr<Raster>& out, const Raster* source, int size, int spread);

// The colour a shadow or glow takes, as a working-form value of the raster's kind:
// Color when given, else Index as a raw pixel of the raster's type, else its fore colour.
uint64_t ShadowColor(const Raster& raster, bool colourGiven, int64_t colour, bool indexGiven, int64_t index);

// What dropShadow and glow share around their own painting: Color and Index together
// clash, ResizeCanvas (else Enlarge) grows the canvas, and each selected raster is
// replaced by what paint makes of it (first: the first raster of the command).
using ShadowPainter = std::unique_ptr<Raster> (*)(Raster& raster, const ParamSet& params, bool grow,
                                                  PipeContext& context, bool first);
int RunShadowCommand(PipeContext* context, ShadowPainter paint);

int DeclareDropShadowParams(uint16_t subIndex, PipeContext* context);
int ExecuteDropShadow(uint16_t subIndex, PipeContext* context);
int DeclareDropShadowEffectParams(uint16_t subIndex, PipeContext* context);
int ExecuteDropShadowEffect(uint16_t subIndex, PipeContext* context);
