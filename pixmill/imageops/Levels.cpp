/*
 * Builds one 256-entry table from the level settings and applies it to red, green and blue alike.
 * ExecuteLevels reads the parameters, BuildLevelsTable checks them and fills the table, and
 * ApplyChannelLuts runs it over the selected rasters; alpha is copied unchanged.
 */
#include "pixmill/imageops/Levels.h"

#include "pixmill/imageops/LookupTables.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"

#include <algorithm>
#include <cmath>

namespace {

const ParamTableEntry kLevelsParams[] = {
    {kParamTypeInt, L"InFloor", 0, 0, 253, nullptr, nullptr, 0},
    {kParamTypeInt, L"InCeiling", 255, 2, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"OutFloor", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"OutCeiling", 255, 0, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Gamma", 100, 10, 999, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

} // namespace

ErrorCode BuildLevelsTable(const LevelsSettings& s, std::array<uint8_t, 256>& table)
{
    // The declared ranges overlap (InFloor up to 253, InCeiling from 2), so the order must be
    // checked here; it also keeps the divisor below above zero.
    if (s.inFloor >= s.inCeiling || s.outFloor >= s.outCeiling || s.gamma <= 0)
        return kErrParameterBad;
    for (int j = 0; j < 256; ++j)
        table[static_cast<size_t>(j)] = static_cast<uint8_t>(j);
    if (s.inFloor != 0 || s.inCeiling != 255) {
        for (int j = 0; j < 256; ++j) {
            // Stretches the input range to 0..255, rounding to nearest: floor 50 and ceiling 150
            // send 100 to 0.5 * 255 + 0.5 = 128.
            double v = j < s.inFloor      ? 0
                       : j >= s.inCeiling ? 255
                                          : std::trunc(static_cast<double>(j - s.inFloor) /
                                                           static_cast<double>(s.inCeiling - s.inFloor) * 255 +
                                                       0.5);
            table[static_cast<size_t>(j)] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    // Output levels clamp the values of the identity: the input levels then do nothing.
    if (s.outFloor != 0 || s.outCeiling != 255) {
        for (int j = 0; j < 256; ++j)
            table[static_cast<size_t>(j)] = static_cast<uint8_t>(std::clamp(j, s.outFloor, s.outCeiling));
    }
    // Gamma comes last, on whatever the table holds by then. Gamma 200 gives exponent 0.5, which
    // lifts 64 to 128; 100 leaves the table as it is.
    const double g = 1 / (s.gamma / 100.0);
    if (g != 1) {
        for (uint8_t& v : table)
            v = static_cast<uint8_t>(std::trunc(std::min(std::max(std::pow(v / 255.0, g) * 255 + 0.5, 0.0), 255.0)));
    }
    return kErrNone;
}

int DeclareLevelsParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareParameters(context->params, kLevelsParams);
}

int ExecuteLevels(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    LevelsSettings settings;
    settings.inFloor = params.getInt(L"InFloor");
    settings.inCeiling = params.getInt(L"InCeiling");
    settings.outFloor = params.getInt(L"OutFloor");
    settings.outCeiling = params.getInt(L"OutCeiling");
    settings.gamma = params.getInt(L"Gamma");
    std::array<uint8_t, 256> table{};
    if (ErrorCode result = BuildLevelsTable(settings, table); result != kErrNone)
        return result;
    // ChannelLuts holds only pointers, so the table must outlive this call.
    return ApplyChannelLuts(context, kRasterTypeRGBA32, {table.data(), table.data(), table.data()});
}
