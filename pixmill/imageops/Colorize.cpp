/*
 * Recolours a raster through three 256-entry tables, one per HLS channel. ExecuteColorize converts
 * the target colour once; for each raster, DominantColorHls then finds the colour of greatest
 * weight and BuildColorizeTables shapes the tables around it. HLS values pass between these steps
 * packed in one uint32_t. A mask weights the search for the dominant colour and is handed on to
 * ApplyLutsToRaster, which gets a new raster as its destination.
 */
#include "pixmill/imageops/Colorize.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/LookupTables.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const ParamTableEntry kColorizeParams[] = {
    {kParamTypeColor, L"!Color", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// The fields follow the byte order of an HLS-24 pixel, lightness first, and the brace initialisers
// depend on that order.
struct Hls {
    int l, s, h;
};

// A colour 0xRRGGBB in HLS-24 through the engine's converter.
Hls ColorToHls(uint32_t colour)
{
    // The converter's working form is B, G, R, alpha, so the low byte goes first.
    const uint8_t working[4] = {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                                static_cast<uint8_t>(colour >> 16), 255};
    uint8_t hls[4] = {};
    FindPixelConverter(kRasterTypeHLS24, 0)->fromWorking(hls, working, nullptr, nullptr);
    return {hls[0], hls[1], hls[2]};
}

uint32_t HlsToColor(const Hls& hls)
{
    const uint8_t form[4] = {static_cast<uint8_t>(hls.l), static_cast<uint8_t>(hls.s), static_cast<uint8_t>(hls.h),
                             255};
    uint8_t working[4] = {};
    FindPixelConverter(kRasterTypeHLS24, 0)->toWorking(working, form, nullptr, nullptr);
    return uint32_t{working[2]} << 16 | uint32_t{working[1]} << 8 | working[0];
}

// Green and blue are each compared with red only, so they may lie twice the tolerance apart: 100,
// 105, 95 passes with 5.
bool LooksGrey(uint32_t colour, int tolerance)
{
    const int r = colour >> 16 & 0xFF, g = colour >> 8 & 0xFF, b = colour & 0xFF;
    return std::abs(r - g) <= tolerance && std::abs(r - b) <= tolerance;
}

Hls Unpack(uint32_t v)
{
    return {static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v >> 16 & 0xFF)};
}
// The inverse of Unpack. Nothing is masked, so each field must already be within 0 to 255.
uint32_t Pack(const Hls& h)
{
    return static_cast<uint32_t>(h.h) << 16 | static_cast<uint32_t>(h.s) << 8 | static_cast<uint32_t>(h.l);
}

// Two straight lines through 0 to 0, sd to st and 255 to 255. With sd 100 and st 50, 40 becomes 20
// and 200 becomes 255 - 205 * 55 / 155 = 183.
std::array<uint8_t, 256> SaturationTable(int st, int sd, bool greyTarget, bool greyDominant)
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        int v;
        // The order of the cases keeps both divisions valid: i == sd is taken first, so i < sd
        // implies sd > 0 and the last case implies sd < 255. A grey dominant colour offers no
        // saturation to scale from, so every input gets st.
        if (greyTarget)
            v = 0;
        else if (greyDominant || i == sd)
            v = st;
        else if (i < sd)
            v = i * st / sd;
        else
            v = 255 - (255 - st) * (255 - i) / (255 - sd);
        table[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    return table;
}

} // namespace

ErrorCode DominantColorHls(Raster* raster, Raster* mask, uint32_t* hls)
{
    if (!raster || !hls)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        // One sum for each of the 2^18 RGB-18 values. They are 64 bits wide because 32 would
        // overflow after about 16.8 million pixels of full weight.
        std::vector<uint64_t> sums;
        try {
            sums.assign(262144, 0);
        } catch (const std::bad_alloc&) {
            return kErrInsufficientMemory;
        }
        ScopedRasterSeg in, selection;
        Check(RasterSegInit(raster, kSegRead, kRasterTypeRGB18, &in.segment));
        if (mask)
            Check(RasterSegInit(mask, kSegRead, kRasterTypeGray8, &selection.segment));
        for (int32_t y = 0; y < raster->height && raster->width > 0; ++y) {
            uint8_t *row = nullptr, *m = nullptr;
            Check(in->load(0, y, raster->width - 1, y, &row));
            if (mask)
                Check(selection->load(0, y, raster->width - 1, y, &m));
            for (int32_t x = 0; x < raster->width; ++x) {
                uint32_t v;
                std::memcpy(&v, row + 4 * static_cast<size_t>(x), 4);
                // The mask value is the weight, so a pixel masked with 0 adds nothing; without a
                // mask each pixel weighs 255.
                sums[v & 0x3FFFF] += m ? m[x] : 255;
            }
        }
        // The lowest value wins among equal sums.
        const auto winner = static_cast<uint32_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
        // When nothing was counted, as in an empty raster or under an all-zero mask, the winner is
        // value 0 and the call still succeeds.
        uint8_t working[4] = {};
        FindPixelConverter(kRasterTypeRGB18, 0)->toWorking(working, &winner, nullptr, nullptr);
        *hls = Pack(ColorToHls(uint32_t{working[2]} << 16 | uint32_t{working[1]} << 8 | working[0]));
        return kErrNone;
    });
}

ErrorCode BuildColorizeTables(Raster* destination, Raster* source, Raster* mask, uint32_t targetHls, bool greyTarget)
{
    uint32_t dominant = 0;
    if (ErrorCode result = DominantColorHls(source, mask, &dominant); result != kErrNone)
        return result;
    const Hls t = Unpack(targetHls), d = Unpack(dominant);
    // A grey target forces saturation to 0 anyway, so the dominant colour is tested only when the
    // target is not grey.
    const bool greyDominant = !greyTarget && LooksGrey(HlsToColor(d), 5);
    std::array<uint8_t, 256> hue{}, lightness{};
    hue.fill(static_cast<uint8_t>(t.h));
    // Shifts lightness so that the dominant colour lands on the target: with target 180 and
    // dominant 120, 100 becomes 160 and 200 is held at 255.
    for (int i = 0; i < 256; ++i)
        lightness[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(t.l + i - d.l, 0, 255));
    // The tables are then passed as hue, saturation, lightness, the reverse of the field order in
    // Hls.
    const std::array<uint8_t, 256> saturation = SaturationTable(t.s, d.s, greyTarget, greyDominant);
    return ApplyLutsToRaster(destination, source, mask, {hue.data(), saturation.data(), lightness.data()},
                             kRasterTypeHLS24);
}

int DeclareColorizeParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kColorizeParams);
}

int ExecuteColorize(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const auto colour = static_cast<uint32_t>(context->params->getColor(L"Color") & 0xFFFFFF);
    // Judged on the RGB value itself, with a narrower tolerance than the 5 used for the dominant
    // colour.
    const bool greyTarget = LooksGrey(colour, 2);
    const uint32_t target = Pack(ColorToHls(colour));
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    // A mask object that is not a raster counts as no mask.
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj* maskObject) {
            Raster* mask =
                maskObject && maskObject->type == kPipeObjRaster ? static_cast<Raster*>(maskObject) : nullptr;
            std::unique_ptr<Raster> made = RasterLike(raster);
            Check(BuildColorizeTables(made.get(), &raster, mask, target, greyTarget));
            return made;
        },
        walk);
}
