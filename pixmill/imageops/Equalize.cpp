/*
 * Counts the brightness and saturation levels of a raster read as HSV-24, turns the counts into
 * 256-entry look-up tables and paints a new raster through them. EqualizeExecute drives this for
 * each raster that RunRasterCommand hands it: HsvHistograms fills the counts, BuildEqualizeTable
 * picks Equalise or Stretch by the sign of the parameter, and ApplyLutsToRaster writes the result.
 * Counts and tables are local to one raster, so layers do not influence each other. Inside the
 * callbacks errors travel as thrown ErrorCode values, raised by Check.
 */
#include "pixmill/imageops/Equalize.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/LookupTables.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// A negative value asks for equalisation; zero or more is the percentage to clip in a stretch.
const ParamTableEntry kEqualizeParams[] = {
    {kParamTypeFloat, L"Saturation", 0, -1, 20, nullptr, nullptr, 0},
    {kParamTypeFloat, L"Brightness", 0, -1, 20, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// Walks the output levels j upwards and gives j to input levels until their running count reaches
// (j + 1) / 256 of the total. With 100 pixels at level 10 and 100 at 200, levels 0 to 10 become 1
// and levels 11 to 200 become 129. At j = 255 the target equals the total, so no counted level is
// left out.
void Equalise(const LevelCounts& counts, std::array<uint8_t, 256>& table, uint64_t total)
{
    uint64_t sum = 0;
    int i = 0;
    for (int j = 0; j < 256; ++j) {
        const uint64_t target = total * static_cast<uint64_t>(j + 1) / 256;
        while (sum < target && i < 256) {
            table[static_cast<size_t>(i)] = static_cast<uint8_t>(j);
            sum += counts[static_cast<size_t>(i)];
            ++i;
        }
    }
    // Levels past the last counted one (only pixels outside the mask can hold them) take
    // the last level assigned; with nothing counted the table stays the identity.
    for (int k = i; k < 256; ++k)
        table[static_cast<size_t>(k)] = i > 0 ? table[static_cast<size_t>(i - 1)] : static_cast<uint8_t>(k);
}

void Stretch(const LevelCounts& counts, std::array<uint8_t, 256>& table, uint64_t total, double x)
{
    // With 1000 pixels and x = 5, clip is 50: lo ends as the highest level with at most 50 pixels
    // below it, hi as the highest with at most 950 below it.
    const auto clip = static_cast<uint64_t>(std::trunc(static_cast<double>(total) * x / 100));
    int lo = 0, hi = 0;
    uint64_t before = 0; // the counts of the levels below i
    for (int i = 0; i < 256; ++i) {
        if (before <= clip)
            lo = i;
        // The min keeps the unsigned subtraction from wrapping when x exceeds 100.
        if (before <= total - std::min(clip, total))
            hi = i;
        before += counts[static_cast<size_t>(i)];
    }
    // A span under 20 levels is not stretched. This also keeps the divisor below from being zero
    // or negative, and with nothing counted it yields the identity table.
    if (hi - lo < 20) {
        lo = 0;
        hi = 255;
    }
    // With lo = 50 and hi = 150, level 100 becomes 50 * 256 / 100 = 128, level 150 reaches 256 and
    // is clamped to 255, and levels below 50 clamp to 0.
    for (int j = 0; j < 256; ++j)
        table[static_cast<size_t>(j)] = static_cast<uint8_t>(std::clamp((j - lo) * 256 / (hi - lo), 0, 255));
}

} // namespace

ErrorCode HsvHistograms(Raster* raster, Raster* mask, LevelCounts& hue, LevelCounts& saturation,
                        LevelCounts& brightness)
{
    if (!raster)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        ScopedRasterSeg in, selection;
        Check(RasterSegInit(raster, kSegRead, kRasterTypeHSV24, &in.segment));
        if (mask)
            Check(RasterSegInit(mask, kSegRead, kRasterTypeGray8, &selection.segment));
        // Without the width test an empty raster would ask load for a right edge of -1.
        for (int32_t y = 0; y < raster->height && raster->width > 0; ++y) {
            uint8_t *row = nullptr, *m = nullptr;
            Check(in->load(0, y, raster->width - 1, y, &row));
            if (mask)
                Check(selection->load(0, y, raster->width - 1, y, &m));
            // The mask shares the raster's coordinates and holds one byte per pixel, hence the
            // index x; the image row advances by its segment's own step.
            for (int32_t x = 0; x < raster->width; ++x, row += in->pixelStep) {
                if (m && m[x] == 0)
                    continue;
                ++brightness[row[0]];
                ++saturation[row[1]];
                ++hue[row[2]];
            }
        }
        return kErrNone;
    });
}

void BuildEqualizeTable(const LevelCounts& counts, std::array<uint8_t, 256>& table, double x)
{
    uint64_t total = 0;
    for (uint32_t c : counts)
        total += c;
    if (x < 0)
        Equalise(counts, table, total);
    else
        Stretch(counts, table, total, x);
}

int DeclareEqualizeParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kEqualizeParams);
}

int EqualizeExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    bool saturationGiven = false, brightnessGiven = false;
    const double saturation = context->params->getFloat(L"Saturation", &saturationGiven);
    const double brightness = context->params->getFloat(L"Brightness", &brightnessGiven);
    if (!saturationGiven && !brightnessGiven)
        return kErrParameterMissing;
    // A range comparison lets NaN through.
    if ((saturationGiven && !std::isfinite(saturation)) || (brightnessGiven && !std::isfinite(brightness)))
        return kErrParameterBad;
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj* maskObject) {
            // A selection object that is not a raster counts as no mask.
            Raster* mask =
                maskObject && maskObject->type == kPipeObjRaster ? static_cast<Raster*>(maskObject) : nullptr;
            LevelCounts hue{}, sat{}, value{};
            Check(HsvHistograms(&raster, mask, hue, sat, value));
            // Declared outside the branches because luts keeps pointers into these tables until
            // ApplyLutsToRaster has run.
            std::array<uint8_t, 256> satTable{}, valueTable{};
            ChannelLuts luts;
            if (saturationGiven) {
                BuildEqualizeTable(sat, satTable, saturation);
                luts.second = satTable.data();
            }
            if (brightnessGiven) {
                BuildEqualizeTable(value, valueTable, brightness);
                luts.third = valueTable.data();
            }
            std::unique_ptr<Raster> made = RasterLike(raster);
            Check(ApplyLutsToRaster(made.get(), &raster, mask, luts, kRasterTypeHSV24));
            return made;
        },
        walk);
}
