/*
 * Turns two colours or a built-in preset into a 256-entry ramp and puts it on the selected
 * rasters. GradientExecute reads the parameters and builds the ramp once; then, per raster, it
 * either recolours by grey level (GradientMap, when Adjust is set) or lays the ramp out by
 * position (GradientDraw, which asks Geometry for a position t at each pixel). Both write a
 * separate RGBA-32 image, which PlaceRaster combines with the raster under an edited copy of the
 * parameters. Inside the per-raster callback, failures travel as ErrorCode values thrown by Check.
 */
#include "pixmill/imageops/Gradient.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr ParamEnumItem kStyles[] = {{kGradientLinear, L"Linear"},   {kGradientRadial, L"Radial"},
                                     {kGradientAngle, L"Angle"},     {kGradientReflected, L"Reflected"},
                                     {kGradientDiamond, L"Diamond"}, {0, nullptr}};

// Each number is a row index into kPresetStops, so a new name needs its row at the same position
// and a larger kGradientPresetCount.
constexpr ParamEnumItem kPresets[] = {{0, L"RedGreen"},
                                      {1, L"VioletOrange"},
                                      {2, L"BlueRedYellow"},
                                      {3, L"BlueYellowBlue"},
                                      {4, L"OrangeYellowOrange"},
                                      {5, L"VioletGreenOrange"},
                                      {6, L"YellowVioletOrangeBlue"},
                                      {7, L"Copper"},
                                      {8, L"Chrome"},
                                      {9, L"Spectrum"},
                                      {0, nullptr}};

// For the integers the three numbers are default, minimum and maximum. A zero colour is also plain
// black, so GradientExecute goes by the "has" flags, not the value, to learn whether Color1 or
// Color2 was given.
const ParamTableEntry kGradientParams[] = {
    {kParamTypeEnum, L"Style", 0, 0, 0, kStyles, nullptr, 0},
    {kParamTypeInt, L"Angle", 0, 0, 360, nullptr, nullptr, 0},
    {kParamTypeInt, L"Scale", 100, 10, 150, nullptr, nullptr, 0},
    {kParamTypeBool, L"Reverse", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color1", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color2", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnum, L"Gradient", 0, 0, 0, kPresets, nullptr, 0},
    {kParamTypeBool, L"Adjust", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Each preset's colours (0xRRGGBB) at entries 0, 32, 64, ..., 224 and 255.
constexpr int kStopEntries[9] = {0, 32, 64, 96, 128, 160, 192, 224, 255};
// A row left out would still compile and read as black, since missing array elements are zero.
constexpr uint32_t kPresetStops[kGradientPresetCount][9] = {
    {0xE10019, 0xCE0819, 0xB31419, 0x93211A, 0x71301A, 0x4E3F1A, 0x2E4D1B, 0x13581B, 0x00601B},
    {0x290A59, 0x3B1452, 0x542147, 0x73313A, 0x94432D, 0xB5551F, 0xD46512, 0xED7207, 0xFF7C00},
    {0x0A00B2, 0x3C008E, 0x850059, 0xCD0024, 0xFF0000, 0xFF3300, 0xFF7E00, 0xFFC900, 0xFFFB00},
    {0x0B01B8, 0x140BB1, 0x696272, 0xCDC928, 0xFDFA03, 0xCDC923, 0x696368, 0x140CA4, 0x0B02AA},
    {0xFF6E02, 0xFF8F02, 0xFFC001, 0xFFEC00, 0xFFFF00, 0xFFE900, 0xFFB900, 0xFF8C00, 0xFF6E00},
    {0x6F156C, 0x53245C, 0x283945, 0x054F2D, 0x00601B, 0x2C6B10, 0x787308, 0xC77804, 0xFC7C00},
    {0xF9E600, 0xDAB918, 0x8D4B54, 0x72156A, 0xBD4136, 0xFD7902, 0xBD6B1A, 0x373B5A, 0x002874},
    {0x97461A, 0xC68867, 0xF7D0BB, 0xF1CDBB, 0xCBA08C, 0x9B6550, 0x753820, 0x79402A, 0xEDD8CA},
    {0x2989CC, 0x57A4DC, 0x9BCDF5, 0xDBF2FF, 0xFFFFFF, 0xD09500, 0xE8BC43, 0xF6E3AF, 0xFFFEFE},
    {0xFF0000, 0xFF00E0, 0x6E00FF, 0x003CFF, 0x00FFF7, 0x00FF34, 0x76FF00, 0xFFD400, 0xFF0300},
};

// Byte 0 is the lowest, so 0xRRGGBB yields blue, green, red for 0, 1, 2, the byte order of a ramp
// entry; byte 3 is alpha.
uint8_t Channel(uint32_t rgb, int byte) { return static_cast<uint8_t>(rgb >> (8 * byte)); }

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// The position function of a drawn gradient, t in 0..1 at (dx, dy) from the centre.
struct Geometry {
    int style;
    // (ex, ey) is the gradient direction scaled to length l, and l2 is l squared, so a dot product
    // with (ex, ey) divided by l2 gives the distance along the direction as a fraction of l.
    double ex = 0, ey = 0, l2 = 1, k = 1, angle = 0;

    Geometry(int style, int angle, int scale, int width, int height) : style(style), angle(angle)
    {
        // Scale 50 gives k = 2: t grows twice as fast and the ramp is used up in half the
        // distance.
        k = 100.0 / scale;
        // The negative divisor makes positive angles turn towards smaller y: 90 gives s = -1 and,
        // for a height of 100, ey = -50.
        const double theta = angle * 2 * 3.141592655 / -360;
        const double g = std::cos(theta), s = std::sin(theta);
        double l = 0;
        // The axis with the larger projected side is pinned to half that side and the other
        // follows from the direction. This also keeps the divisor away from zero: at angle 0 the
        // division is by g = 1, at 90 by s = -1.
        if (std::fabs(width * g) > std::fabs(height * s)) {
            ex = g < 0 ? -width * 0.5 : width * 0.5;
            ey = ex / g * s;
            l = ex / g;
        } else {
            ey = s < 0 ? -height * 0.5 : height * 0.5;
            ex = ey / s * g;
            l = ey / s;
        }
        l2 = l * l;
        // Written as a negation so that a NaN from 0 / 0, possible with an empty raster, also
        // falls back to 1.
        if (!(l2 > 0))
            l2 = 1; // a raster of one row or column: every position is the middle
    }

    double at(int64_t dx, int64_t dy) const
    {
        const double x = static_cast<double>(dx), y = static_cast<double>(dy);
        double t = 0;
        switch (style) {
        case kGradientLinear:
            // Runs from 0 at distance -l through 0.5 at the centre to 1 at +l when k is 1. The
            // scale is applied after the shift, so the start stays put: with k = 2 the ramp
            // already ends at the centre.
            t = ((y * ey + x * ex) / l2 + 1) * 0.5 * k;
            break;
        case kGradientRadial:
            // Uses the squared distance, so colours change slowly near the centre: halfway out t
            // is 0.25, not 0.5.
            t = static_cast<double>(dx * dx + dy * dy) / l2 * k;
            break;
        case kGradientReflected:
            // The absolute value mirrors the ramp about the line through the centre, where t is 0.
            t = std::fabs(y * ey + x * ex) / l2 * k;
            break;
        case kGradientDiamond:
            // Adds the distances across and along the direction; points with an equal sum form a
            // diamond.
            t = (std::fabs(ey * x - y * ex) / l2 + std::fabs(ey * y + ex * x) / l2) * k;
            break;
        default: {
            if (dx == 0 && dy == 0)
                return 0;
            // One full turn maps to 0..1 and k plays no part, so Scale has no effect here. With
            // angle 0, a pixel at dx = 1, dy = 0 gets 0.25.
            t = std::atan2(y, x) / 6.28318531 - angle / 360 + 0.25;
            // One step may not be enough: a turn of nearly -0.5 with angle 360 gives about -1.25,
            // which needs two.
            while (t < 0)
                t += 1;
            while (t > 1)
                t -= 1;
            return t;
        }
        }
        return std::clamp(t, 0.0, 1.0);
    }
};

} // namespace

GradientRamp GradientPreset(int preset, bool reverse)
{
    // An out-of-range preset number is clamped to the first or last row instead of reading past
    // the table.
    const uint32_t* stops = kPresetStops[std::clamp(preset, 0, kGradientPresetCount - 1)];
    GradientRamp forward{};
    for (int k = 0; k < 8; ++k) {
        const int from = kStopEntries[k], to = kStopEntries[k + 1];
        // Both ends are included, so inner stops are written twice, each time with the exact stop
        // colour. Example: preset 0 has red 225 at entry 0 and 206 at entry 32, so entry 16 gets
        // (225 * 16 + 206 * 16 + 16) / 32 = 216.
        for (int i = from; i <= to; ++i) {
            // Between two given entries each channel runs linearly, rounded to the nearest.
            for (int byte = 0; byte < 3; ++byte) {
                const int a = Channel(stops[k], byte), b = Channel(stops[k + 1], byte);
                const int span = to - from;
                forward[i][byte] = static_cast<uint8_t>((a * (to - i) + b * (i - from) + span / 2) / span);
            }
            forward[i][3] = 255;
        }
    }
    if (!reverse)
        return forward;
    GradientRamp backward{};
    for (int i = 0; i < 256; ++i)
        backward[i] = forward[255 - i];
    return backward;
}

GradientRamp GradientBetween(uint32_t colour1, bool has1, uint32_t colour2, bool has2, bool reverse)
{
    // A missing colour borrows the other's red, green and blue with alpha 0, so only the opacity
    // changes along the ramp and no foreign tint appears. With Color2 missing, entry 128 has alpha
    // 255 * 127 / 255 = 127. A given colour is forced to alpha 255.
    uint32_t c1 = has1 ? (colour1 | 0xFF000000u) : (colour2 & 0xFFFFFFu);
    uint32_t c2 = has2 ? (colour2 | 0xFF000000u) : (c1 & 0xFFFFFFu);
    GradientRamp ramp{};
    for (int i = 0; i < 256; ++i) {
        const int o = reverse ? 255 - i : i;
        for (int byte = 0; byte < 4; ++byte)
            ramp[i][byte] = static_cast<uint8_t>((Channel(c1, byte) * (255 - o) + Channel(c2, byte) * o) / 255);
    }
    return ramp;
}

ErrorCode GradientMap(Raster* destination, Raster* source, const GradientRamp& ramp)
{
    // The rows are written straight through pixelAddress at four bytes a pixel, so the type and
    // size must match exactly.
    if (!destination || !source || destination->rasterType != kRasterTypeRGBA32 ||
        destination->width != source->width || destination->height != source->height)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        ScopedRasterSeg in;
        // The segment delivers rows as Gray-8 whatever the source type; a byte cannot exceed 255,
        // so it indexes the ramp without a range check.
        Check(RasterSegInit(source, kSegRead, kRasterTypeGray8, &in.segment));
        for (int32_t y = 0; y < source->height && source->width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, source->width - 1, y, &row));
            uint8_t* out = destination->pixelAddress(0, y);
            for (int32_t x = 0; x < source->width; ++x, out += 4)
                std::copy_n(ramp[row[x]].data(), 4, out);
        }
        return kErrNone;
    });
}

ErrorCode GradientDraw(Raster* destination, const GradientRamp& ramp, int style, int angle, int scale)
{
    // Geometry divides by scale, so zero must be turned away before it is constructed.
    if (!destination || destination->rasterType != kRasterTypeRGBA32 || scale <= 0)
        return kErrParameterBad;
    const int32_t width = destination->width, height = destination->height;
    const Geometry geometry(style, angle, scale, width, height);
    const int32_t cx = width / 2, cy = height / 2;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = destination->pixelAddress(0, y);
        for (int32_t x = 0; x < width; ++x, out += 4) {
            // Offsets are 64-bit so that the squares in the radial case do not overflow. Example:
            // 100 x 100, linear, angle 0, scale 100: column 0 has t = 0 and entry 0, column 50 has
            // 0.5 and entry 127, column 99 has 0.99 and entry 252.
            const double t = geometry.at(int64_t{x} - cx, int64_t{y} - cy);
            std::copy_n(ramp[static_cast<size_t>(std::clamp(static_cast<int>(t * 255), 0, 255))].data(), 4, out);
        }
    }
    return kErrNone;
}

int DeclareGradientParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    int result = DeclareSelectionParams(context->params);
    if (result == kErrNone)
        result = DeclarePlacementParams(context->params);
    return result != kErrNone ? result : DeclareParameters(context->params, kGradientParams);
}

int GradientExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    bool has1 = false, has2 = false, hasPreset = false;
    const auto colour1 = static_cast<uint32_t>(params.getColor(L"Color1", &has1));
    const auto colour2 = static_cast<uint32_t>(params.getColor(L"Color2", &has2));
    const int preset = params.getInt(L"Gradient", &hasPreset);
    // A preset and explicit colours are two sources for the same ramp, so giving both is an error
    // rather than a silent choice.
    if ((has1 || has2) && hasPreset)
        return kErrParametersClash;
    const int angle = params.getInt(L"Angle"), scale = params.getInt(L"Scale"), style = params.getInt(L"Style");
    const bool reverse = params.getBool(L"Reverse"), adjust = params.getBool(L"Adjust");
    if (scale <= 0)
        return kErrParameterBad;
    const GradientRamp ramp =
        has1 || has2 ? GradientBetween(colour1, has1, colour2, has2, reverse) : GradientPreset(preset, reverse);
    ParamSet* rawCopy = nullptr;
    if (int result = ParamSetCopy(&rawCopy, context->params); result != kErrNone)
        return result;
    // Takes ownership at once, so the copy is released on every later exit. The names removed next
    // are the gradient's own; the caller's parameter set stays unchanged.
    ParamSetPtr placement(rawCopy);
    for (const wchar_t* name : {L"Angle", L"Scale", L"Reverse", L"Style", L"Gradient", L"Color1", L"Color2"})
        placement->remove(name);
    // Alpha is preserved by default, but an explicit PreserveAlpha from the caller wins.
    if (!placement->has(L"PreserveAlpha"))
        placement->setBool(L"PreserveAlpha", true);
    std::unique_ptr<Raster> drawn; // kept for following rasters of the same size
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj* mask) -> std::unique_ptr<Raster> {
            // A mask object that is not a raster counts as no selection.
            Raster* selection = mask && mask->type == kPipeObjRaster ? static_cast<Raster*>(mask) : nullptr;
            std::unique_ptr<Raster> image;
            Raster* rampImage = nullptr;
            if (adjust) {
                Raster* raw = nullptr;
                Check(RasterNewFrom(&raw, &raster, raster.width, raster.height, kRasterTypeRGBA32));
                image.reset(raw);
                Check(GradientMap(image.get(), &raster, ramp));
                rampImage = image.get();
            } else {
                // Ramp, style, angle and scale are fixed for the whole command, so a drawn
                // gradient depends only on the size and can be reused. The old image is dropped
                // before the new one is allocated, so the two are not held together.
                if (!drawn || drawn->width != raster.width || drawn->height != raster.height) {
                    drawn.reset();
                    Raster* raw = nullptr;
                    Check(RasterNewFrom(&raw, &raster, raster.width, raster.height, kRasterTypeRGBA32));
                    drawn.reset(raw);
                    Check(GradientDraw(drawn.get(), ramp, style, angle, scale));
                }
                // Needed on reuse too: the cached image would otherwise keep the placement of the
                // raster before it.
                drawn->copyPlacement(raster);
                rampImage = drawn.get();
            }
            Check(PlaceRaster(&raster, rampImage, selection, placement.get()));
            // No new raster is handed back; a drawn image stays owned here for the next raster.
            return nullptr;
        },
        options);
}
