// The fixAlpha command: every selected raster becomes an RGBA-32 raster whose colour
// bytes are premultiplied by its alpha.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// destination (RGBA-32, the source's size) = the source read as RGBA-32 with B, G, R
// each times A / 255 (truncated), A kept.
ErrorCode PremultiplyAlpha(Raster& destination, Raster& source);

int DeclareFixAlphaParams(uint16_t subIndex, PipeContext* context);
int FixAlphaExecute(uint16_t subIndex, PipeContext* context);
