/*
 * Turns tone settings into 256-entry byte tables and maps raster channels through them. Each
 * command comes as a pair: the Declare function puts its parameters into the context's set, and
 * the Execute function reads them back by name, so a name must match in the parameter table and in
 * the reader. The two adjust commands build one table per channel on each call and hand all three
 * to ApplyChannelLuts. The contour command takes one ready table, built once and shared, and
 * applies it to all three channels of every raster that RunRasterCommand passes in.
 */
#include "pixmill/imageops/ToneCurves.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The numbers index CurveTables directly, so they must keep step with the rows of kCurvePoints;
// the entry with a null name ends the list.
constexpr ParamEnumItem kCurveNames[] = {
    {0, L"Linear"},        {1, L"Cone"},      {2, L"ConeInverted"}, {3, L"CoveDeep"},   {4, L"CoveShallow"},
    {5, L"Gaussian"},      {6, L"HalfRound"}, {7, L"Ring"},         {8, L"RingDouble"}, {9, L"RollingSlope"},
    {10, L"RoundedSteps"}, {11, L"Sawtooth"}, {0, nullptr}};

const ParamTableEntry kContourParams[] = {
    {kParamTypeEnum, L"!Type", 0, 0, 0, kCurveNames, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kAdjustRgbParams[] = {
    {kParamTypeInt, L"Contrast", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Brightness", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Red", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Green", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Blue", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"NoClip", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Invert", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kAdjustHsbParams[] = {
    {kParamTypeInt, L"Hue", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Saturation", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Brightness", 0, -255, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"UseHLS", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Each curve is known by its values at nine inputs; between them it runs straight.
constexpr int kCurveInputs[9] = {0, 32, 64, 96, 128, 160, 192, 224, 255};
// Row i holds curve i + 1, because Linear has no row and takes the identity table instead.
constexpr uint8_t kCurvePoints[11][9] = {
    {0, 93, 175, 233, 255, 232, 174, 91, 0},     // Cone
    {0, 160, 78, 21, 0, 23, 81, 164, 255},       // ConeInverted
    {0, 68, 71, 74, 93, 127, 255, 255, 255},     // CoveDeep
    {0, 139, 162, 200, 253, 255, 255, 255, 255}, // CoveShallow
    {0, 7, 38, 101, 166, 210, 235, 248, 255},    // Gaussian
    {0, 77, 136, 177, 206, 226, 239, 248, 255},  // HalfRound
    {0, 110, 237, 238, 137, 28, 7, 103, 255},    // Ring
    {0, 74, 219, 186, 0, 183, 195, 2, 255},      // RingDouble
    {0, 147, 90, 106, 139, 159, 138, 74, 0},     // RollingSlope
    {0, 58, 64, 119, 128, 186, 190, 224, 195},   // RoundedSteps
    {0, 62, 124, 64, 2, 65, 123, 60, 0},         // Sawtooth
};

using Table = std::array<uint8_t, 256>;

// Linear between the nine points, rounded half away from zero; exact at the points.
Table InterpolatedCurve(const uint8_t (&points)[9])
{
    Table table{};
    for (int segment = 0; segment < 8; ++segment) {
        const int x0 = kCurveInputs[segment], x1 = kCurveInputs[segment + 1];
        const int y0 = points[segment], y1 = points[segment + 1];
        // Both ends are included, so a point shared by two segments is written twice with the same
        // value, and input 255 is reached. The last segment is only 31 wide, which is why the
        // width is taken from the inputs.
        for (int k = x0; k <= x1; ++k) {
            const int num = 2 * (y1 - y0) * (k - x0), den = 2 * (x1 - x0);
            // Adding half the divisor rounds a positive step; a falling one is negated first
            // because integer division cuts toward zero. Cone at 129 lies between 255 and 232: num
            // is -46 and den 64, so the step is -(78 / 64) = -1 and the entry 254. Without the
            // negation it would stay 255.
            const int step = num >= 0 ? (num + (x1 - x0)) / den : -((-num + (x1 - x0)) / den);
            table[static_cast<size_t>(k)] = static_cast<uint8_t>(y0 + step);
        }
    }
    return table;
}

const std::array<Table, 12>& CurveTables()
{
    // Built on the first call and kept until the program ends, so the pointers ContourTable gives
    // out stay valid.
    static const std::array<Table, 12> tables = [] {
        std::array<Table, 12> all{};
        std::copy(IdentityLut(), IdentityLut() + 256, all[0].begin());
        for (size_t i = 0; i < 11; ++i)
            all[i + 1] = InterpolatedCurve(kCurvePoints[i]);
        return all;
    }();
    return tables;
}

void Check(int code)
{
    // Lets a callback that must return a raster report a failure code, by throwing it as an
    // ErrorCode.
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

uint8_t ClampByte(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// Rasters of two-byte pixels have no row form the tables map; they go through RGBA-32.
RasterType CurveWorkingType(const Raster& raster)
{
    return raster.bytesPerPixel == 1 || raster.bytesPerPixel == 4 ? raster.rasterType : kRasterTypeRGBA32;
}

} // namespace

const uint8_t* ContourTable(int curve)
{
    // Tested while still signed: a negative number cast to size_t would index far past the tables.
    if (curve < 0 || curve > 11)
        return nullptr;
    return CurveTables()[static_cast<size_t>(curve)].data();
}

ErrorCode ApplyContourCurve(Raster* destination, Raster* source, int curve)
{
    const uint8_t* table = ContourTable(curve);
    if (!destination || !source || !table)
        return kErrParameterBad;
    const ChannelLuts luts{table, table, table};
    return ApplyLutsToRaster(destination, source, nullptr, luts, CurveWorkingType(*source));
}

Table AdjustRgbTable(const AdjustRgbSettings& settings, int channelOffset)
{
    // lo and hi are the outputs for inputs 0 and 255, and the table is the straight line between
    // them. They may lie outside 0 to 255 until the final clamp.
    const int64_t offset = int64_t{settings.brightness} + channelOffset;
    int64_t lo = offset, hi = offset + 255;
    // Pulling the ends into range squeezes the tones instead of cutting them off. With offset 50
    // the line runs from 50 to 255 rather than 305, so input 128 gives 152 instead of 178 and the
    // bright inputs stay distinct.
    if (settings.noClip) {
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, 255);
    }
    const int c = settings.contrast;
    if (c != 0) {
        // The factor runs from 0 at -255 through 1 to 256 at 255. Contrast must stay below 256 or
        // the divisor reaches zero; ExecuteAdjustRgb clamps it for that reason.
        const double f = c < 0 ? (c + 255) / 255.0 : 256.0 / (256 - c);
        // Scaling about the middle of the shifted line keeps the brightness offset in place.
        // Contrast 128 doubles the slope: 0 and 255 become -127 and 382. Contrast -255 brings both
        // ends to 127, a flat table.
        const double mid = static_cast<double>(lo + hi) * 0.5;
        lo = static_cast<int64_t>(std::trunc((static_cast<double>(lo) - mid) * f + mid));
        hi = static_cast<int64_t>(std::trunc((static_cast<double>(hi) - mid) * f + mid));
    }
    Table table{};
    for (int64_t k = 0; k < 256; ++k) {
        // Multiplying before dividing makes input 255 land exactly on hi. The clamp comes before
        // the inversion, so 255 - v cannot wrap.
        uint8_t v = ClampByte(lo + k * (hi - lo) / 255);
        table[static_cast<size_t>(k)] = settings.invert ? static_cast<uint8_t>(255 - v) : v;
    }
    return table;
}

int DeclareContourParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kContourParams);
}

int ExecuteContour(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const int curve = context->params->getInt(L"Type");
    // Refuses an unknown curve before any raster is visited.
    if (!ContourTable(curve))
        return kErrParameterBad;
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) {
            // The result goes into a new raster, which the unique_ptr frees if Check throws.
            std::unique_ptr<Raster> made = RasterLike(raster);
            Check(ApplyContourCurve(made.get(), &raster, curve));
            return made;
        },
        walk);
}

int DeclareAdjustRgbParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareParameters(context->params, kAdjustRgbParams);
}

int ExecuteAdjustRgb(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    const ParamSet& params = *context->params;
    AdjustRgbSettings settings;
    // Clamped again here, so the table arithmetic keeps its limits whatever the set holds.
    settings.contrast = std::clamp(params.getInt(L"Contrast"), -255, 255);
    settings.brightness = std::clamp(params.getInt(L"Brightness"), -255, 255);
    settings.red = std::clamp(params.getInt(L"Red"), -255, 255);
    settings.green = std::clamp(params.getInt(L"Green"), -255, 255);
    settings.blue = std::clamp(params.getInt(L"Blue"), -255, 255);
    settings.noClip = params.getBool(L"NoClip");
    settings.invert = params.getBool(L"Invert");
    const Table red = AdjustRgbTable(settings, settings.red);
    const Table green = AdjustRgbTable(settings, settings.green);
    const Table blue = AdjustRgbTable(settings, settings.blue);
    return ApplyChannelLuts(context, kRasterTypeRGBA32, {red.data(), green.data(), blue.data()});
}

int DeclareAdjustHsbParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareParameters(context->params, kAdjustHsbParams);
}

int ExecuteAdjustHsb(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    const ParamSet& params = *context->params;
    const int hue = std::clamp(params.getInt(L"Hue"), -255, 255);
    const int saturation = std::clamp(params.getInt(L"Saturation"), -255, 255);
    const int brightness = std::clamp(params.getInt(L"Brightness"), -255, 255);
    Table h{}, s{}, b{};
    // Adding 512 keeps the sum positive even at hue -255, since % would give a negative remainder
    // otherwise. Entry 250 with hue 10 becomes 772 % 256 = 4, while saturation 10 would stop at
    // 255.
    for (int k = 0; k < 256; ++k) {
        // Hue is an angle and wraps; the others stop at the ends.
        h[static_cast<size_t>(k)] = static_cast<uint8_t>((k + hue + 512) % 256);
        s[static_cast<size_t>(k)] = ClampByte(k + saturation);
        b[static_cast<size_t>(k)] = ClampByte(k + brightness);
    }
    // The same three tables serve either form; UseHLS changes only the colour form they are
    // applied in.
    const RasterType form = params.getBool(L"UseHLS") ? kRasterTypeHLS24 : kRasterTypeHSV24;
    return ApplyChannelLuts(context, form, {h.data(), s.data(), b.data()});
}
