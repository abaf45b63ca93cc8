// The equalize command: the HSV saturation and brightness of each selected raster,
// counted within its selection mask, are equalised or stretched through look-up tables.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <array>
#include <cstdint>

class Raster;

using LevelCounts = std::array<uint32_t, 256>;

// Adds every pixel under a non-zero mask value (every pixel without a mask) to the counts
// of its HSV-24 hue, saturation and brightness bytes.
ErrorCode HsvHistograms(Raster* raster, Raster* mask, LevelCounts& hue, LevelCounts& saturation,
                        LevelCounts& brightness);

// x < 0: histogram equalisation; x >= 0: a stretch that clips x percent at each end.
void BuildEqualizeTable(const LevelCounts& counts, std::array<uint8_t, 256>& table, double x);

int DeclareEqualizeParams(uint16_t subIndex, PipeContext* context);
int EqualizeExecute(uint16_t subIndex, PipeContext* context);
