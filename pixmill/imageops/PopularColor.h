// The getPopularColor command: the most frequent colour of the selected rasters, counted
// in RGB-16 cells and, with Precise, refined to the most frequent exact colour of the
// winning cell.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <span>

class Raster;

// *colour = 0xRRGGBB: the winning cell's colour as the RGB-16 converter gives it, or with
// precise the most frequent exact colour inside that cell. No pixels at all: cell 0.
ErrorCode PopularColorOf(std::span<Raster* const> rasters, bool precise, uint32_t* colour);

int DeclareGetPopularColorParams(uint16_t subIndex, PipeContext* context);
int ExecuteGetPopularColor(uint16_t subIndex, PipeContext* context);
