#include "pixmill/imageops/Glow.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/DropShadow.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const ParamTableEntry kGlowParams[] = {
    {kParamTypeInt, L"Blur", 0, 0, 30, nullptr, nullptr, 0},
    {kParamTypeInt, L"Size", 0, 1, 30, nullptr, nullptr, 0},
    {kParamTypeInt, L"Halo", 0, 0, 30, nullptr, nullptr, 0},
    {kParamTypeInt, L"Opacity", 255, 0, 255, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Index", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"ResizeCanvas", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Enlarge", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

constexpr int kMaxReach = 30;

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// 127 minus the truncated distance from the centre, 0 past the reach.
std::vector<uint8_t> DistanceDisc(int reach)
{
    const int side = 2 * reach + 1;
    std::vector<uint8_t> disc(static_cast<size_t>(side) * static_cast<size_t>(side));
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            const int d = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
            disc[static_cast<size_t>((dy + reach) * side + dx + reach)] = d > reach ? 0 : static_cast<uint8_t>(127 - d);
        }
    return disc;
}

bool Inside(uint8_t v) { return v >= 128; }

bool IsEdge(const Raster& mask, int32_t x, int32_t y)
{
    if (!Inside(*mask.pixelAddress(x, y)))
        return false;
    return (x > 0 && !Inside(*mask.pixelAddress(x - 1, y))) ||
           (x + 1 < mask.width && !Inside(*mask.pixelAddress(x + 1, y))) ||
           (y > 0 && !Inside(*mask.pixelAddress(x, y - 1))) ||
           (y + 1 < mask.height && !Inside(*mask.pixelAddress(x, y + 1)));
}

void Stamp(Raster& mask, int32_t cx, int32_t cy, const std::vector<uint8_t>& disc, int reach)
{
    const int side = 2 * reach + 1;
    const int32_t y0 = std::max(0, cy - reach), y1 = std::min(mask.height - 1, cy + reach);
    const int32_t x0 = std::max(0, cx - reach), x1 = std::min(mask.width - 1, cx + reach);
    for (int32_t y = y0; y <= y1; ++y) {
        uint8_t* row = mask.pixelAddress(0, y);
        const uint8_t* d = disc.data() + static_cast<size_t>((y - cy + reach) * side - cx + reach);
        for (int32_t x = x0; x <= x1; ++x)
            if (d[x] != 0 && d[x] > row[x])
                row[x] = d[x];
    }
}

void Threshold(Raster& mask, int size, int halo)
{
    const int lowest = 127 - size, highest = halo >= 1 ? 127 - halo : 255;
    for (int32_t y = 0; y < mask.height; ++y) {
        uint8_t* row = mask.pixelAddress(0, y);
        for (int32_t x = 0; x < mask.width; ++x)
            row[x] = row[x] >= lowest && row[x] <= highest ? 255 : 0;
    }
}

std::unique_ptr<Raster> GlowOf(Raster& raster, const ParamSet& params, bool grow, PipeContext& context, bool first)
{
    const int size = std::clamp(params.getInt(L"Size"), 0, kMaxReach);
    const int blur = params.getInt(L"Blur");
    const int halo = params.getInt(L"Halo");
    const int64_t g = grow ? int64_t{size} + blur : 0;
    const int64_t width = raster.width + 2 * g, height = raster.height + 2 * g;
    if (width > INT32_MAX || height > INT32_MAX)
        throw kErrParameterBad;
    PipeObj* target = context.target;
    if (first && target && (target->type == kPipeObjMedia || target->type == kPipeObjTrack)) {
        target->width = static_cast<int32_t>(width);
        target->height = static_cast<int32_t>(height);
    }
    bool colourGiven = false, indexGiven = false;
    const int64_t colour = params.getColor(L"Color", &colourGiven);
    const int64_t index = params.getInt64(L"Index", &indexGiven);
    const uint64_t glow = ShadowColor(raster, colourGiven, colour, indexGiven, index);

    Raster *madeA = nullptr, *madeC = nullptr;
    Check(RasterNewFrom(&madeA, &raster, static_cast<int32_t>(width), static_cast<int32_t>(height),
                        raster.typeInfo().workingType, kRasterAllocOverwritten));
    std::unique_ptr<Raster> a(madeA);
    Check(RasterNewFrom(&madeC, &raster, static_cast<int32_t>(width), static_cast<int32_t>(height), kRasterTypeAlpha8,
                        kRasterAllocOverwritten));
    std::unique_ptr<Raster> c(madeC);
    // The margin is the back colour made transparent, or the glow beneath would not show.
    const int alphaByte = a->colorModel() == kColorModelCMYK ? 4 : 3;
    uint8_t padding[8] = {};
    std::memcpy(padding, &a->backColor, sizeof padding);
    padding[alphaByte] = 0;
    Check(CopyRegionPadded(a.get(), &raster, -g, -g, padding));
    const uint8_t none[8] = {};
    Check(CopyRegionPadded(c.get(), &raster, -g, -g, none));
    Check(DilateShapeMask(c.get(), size));
    Threshold(*c, size, halo);
    Check(CastShadow(a.get(), c.get(), glow, params.getInt(L"Opacity"), blur));
    return a;
}

} // namespace

ErrorCode DilateShapeMask(Raster* mask, int reach)
{
    if (!mask || reach < 0 || reach > kMaxReach)
        return kErrParameterBad;
    if (mask->rasterType != kRasterTypeAlpha8)
        return kErrWrongRasterType;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const std::vector<uint8_t> disc = DistanceDisc(reach);
        // Stamps only raise outside pixels to at most 127, so which pixels are edge
        // pixels never changes during the walk.
        for (int32_t y = 0; y < mask->height; ++y)
            for (int32_t x = 0; x < mask->width; ++x)
                if (IsEdge(*mask, x, y))
                    Stamp(*mask, x, y, disc, reach);
        return kErrNone;
    });
}

int DeclareGlowParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kGlowParams);
}

int ExecuteGlow(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    if (params.has(L"Color") && params.has(L"Index"))
        return kErrParametersClash;
    const bool grow = params.has(L"ResizeCanvas") ? params.getBool(L"ResizeCanvas") : params.getBool(L"Enlarge");
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    bool first = true;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) {
            std::unique_ptr<Raster> glowing = GlowOf(raster, params, grow, *context, first);
            first = false;
            return glowing;
        },
        walk);
}
