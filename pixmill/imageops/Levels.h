// The levels command: one table from input levels, output levels and a gamma, applied
// alike to the red, green and blue channels of the selected rasters.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <array>
#include <cstdint>

struct LevelsSettings {
    int inFloor = 0, inCeiling = 255, outFloor = 0, outCeiling = 255, gamma = 100;
};

// 0 with the table, or 13 when a floor is not below its ceiling.
ErrorCode BuildLevelsTable(const LevelsSettings& settings, std::array<uint8_t, 256>& table);

int DeclareLevelsParams(uint16_t subIndex, PipeContext* context);
int ExecuteLevels(uint16_t subIndex, PipeContext* context);
