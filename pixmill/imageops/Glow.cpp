/*
 * Puts a coloured glow around the shape in a raster's alpha. GlowOf copies the raster into a work
 * raster, with a margin if asked, and its alpha into a mask of the same size. DilateShapeMask then
 * writes distance codes around the shape, Threshold turns the chosen band of codes into a 0 or 255
 * mask, and CastShadow colours that mask into the work raster. The order matters, since Threshold
 * reads the codes DilateShapeMask leaves. ExecuteGlow passes GlowOf to RunShadowCommand as the
 * step that makes a result raster.
 */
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

// GlowOf looks these values up by name, so a renamed entry must change there too. The upper limit
// of Size equals kMaxReach.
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

// Keeps stamps between 127 - 30 = 97 and 127, below the 128 at which a pixel counts as inside, so
// a stamp can't turn an outside pixel into shape.
constexpr int kMaxReach = 30;

// Lets GlowOf leave at the first failing call; rasters already held by a unique_ptr are freed on
// the way out.
void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

bool Inside(uint8_t v) { return v >= 128; }

// An inside pixel with an outside neighbour left, right, above or below. The raster's border is no
// neighbour, so a shape filling the whole mask has no edge and gets no stamps.
bool IsEdge(const Raster& mask, int32_t x, int32_t y)
{
    if (!Inside(*mask.pixelAddress(x, y)))
        return false;
    return (x > 0 && !Inside(*mask.pixelAddress(x - 1, y))) ||
           (x + 1 < mask.width && !Inside(*mask.pixelAddress(x + 1, y))) ||
           (y > 0 && !Inside(*mask.pixelAddress(x, y - 1))) ||
           (y + 1 < mask.height && !Inside(*mask.pixelAddress(x, y + 1)));
}

// Squared distances along one line, the lower envelope of parabolas (Felzenszwalb and
// Huttenlocher): out[i] = min over j of (i - j)^2 + f[j].
void LowerEnvelope(const std::vector<int64_t>& f, std::vector<int64_t>& out, std::vector<int32_t>& v,
                   std::vector<double>& z)
{
    const auto n = static_cast<int32_t>(f.size());
    v.assign(static_cast<size_t>(n), 0);
    z.assign(static_cast<size_t>(n) + 1, 0);
    // Where the parabolas of q and p cross; q is the lower one to the right of it. With f 0 at
    // both 0 and 4, this gives 16 / 8 = 2, the midpoint.
    auto meet = [&](int32_t q, int32_t p) {
        return (static_cast<double>(f[static_cast<size_t>(q)] + int64_t{q} * q) -
                static_cast<double>(f[static_cast<size_t>(p)] + int64_t{p} * p)) /
               (2.0 * (q - p));
    };
    int32_t k = 0;
    // The infinite-like left bound stops the popping loop below at k = 0, as no crossing is that
    // small.
    z[0] = -1e300;
    z[1] = 1e300;
    for (int32_t q = 1; q < n; ++q) {
        double s = meet(q, v[static_cast<size_t>(k)]);
        // The top parabola is hidden if the new one overtakes it before its own stretch begins, so
        // it is dropped.
        while (s <= z[static_cast<size_t>(k)]) {
            --k;
            s = meet(q, v[static_cast<size_t>(k)]);
        }
        ++k;
        v[static_cast<size_t>(k)] = q;
        z[static_cast<size_t>(k)] = s;
        z[static_cast<size_t>(k) + 1] = 1e300;
    }
    out.resize(static_cast<size_t>(n));
    k = 0;
    for (int32_t q = 0; q < n; ++q) {
        // Stretches run left to right, so k only moves forward and the pass stays linear.
        while (z[static_cast<size_t>(k) + 1] < q)
            ++k;
        const int64_t d = q - v[static_cast<size_t>(k)];
        out[static_cast<size_t>(q)] = d * d + f[static_cast<size_t>(v[static_cast<size_t>(k)])];
    }
}

// Each pixel's distance up or down its column to the nearest edge pixel, capped at
// reach + 1 (anything farther is out of reach whatever the horizontal part), in an
// Alpha-8 raster of the mask's size.
std::unique_ptr<Raster> ColumnDistances(const Raster& mask, int reach)
{
    const int cap = reach + 1;
    auto distances = std::make_unique<Raster>(mask.width, mask.height, kRasterTypeAlpha8);
    for (int32_t x = 0; x < mask.width; ++x) {
        int since = cap;
        for (int32_t y = 0; y < mask.height; ++y) {
            since = IsEdge(mask, x, y) ? 0 : std::min(since + 1, cap);
            *distances->pixelAddress(x, y) = static_cast<uint8_t>(since);
        }
        since = cap;
        // The upward pass adds edges below; the smaller of the two distances stays. Edge cells are
        // already 0 and restart the count.
        for (int32_t y = mask.height - 1; y >= 0; --y) {
            uint8_t& cell = *distances->pixelAddress(x, y);
            since = cell == 0 ? 0 : std::min(since + 1, cap);
            cell = static_cast<uint8_t>(std::min<int>(cell, since));
        }
    }
    return distances;
}

// Size 10 and halo 5 keep codes 117 to 122, a ring 5 to 10 pixels out that leaves the shape out.
// With halo below 1 the shape is kept as well; with halo above size nothing passes.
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
    // DilateShapeMask rejects a reach outside 0 to 30, so the size is clamped first.
    const int size = std::clamp(params.getInt(L"Size"), 0, kMaxReach);
    const int blur = params.getInt(L"Blur");
    const int halo = params.getInt(L"Halo");
    // Room for the band and its blur on each side: a width of 100 with size 10 and blur 5 becomes
    // 130. The sums are 64-bit so that the limit check sees the true size.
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
    // The negative offset puts source pixel (0, 0) at (g, g), the same in both copies, so mask and
    // picture stay aligned.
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
        // Stamping a disc of 127 minus the truncated distance on every edge pixel leaves
        // each outside pixel the largest stamp, which is the stamp of the nearest edge
        // pixel: found by a distance transform in time linear in the pixels, whatever
        // the number of edge pixels.
        const std::unique_ptr<Raster> columns = ColumnDistances(*mask, reach);
        // A column with no edge in reach holds reach + 1, whose square is this limit, so it can't
        // produce a stamp.
        const int64_t reach2 = int64_t{reach + 1} * (reach + 1); // truncated distance at most reach
        std::vector<int64_t> f(static_cast<size_t>(mask->width)), d2;
        std::vector<int32_t> v;
        std::vector<double> z;
        for (int32_t y = 0; y < mask->height; ++y) {
            const uint8_t* g = columns->pixelAddress(0, y);
            for (int32_t x = 0; x < mask->width; ++x)
                f[static_cast<size_t>(x)] = int64_t{g[x]} * g[x];
            LowerEnvelope(f, d2, v, z);
            uint8_t* row = mask->pixelAddress(0, y);
            for (int32_t x = 0; x < mask->width; ++x) {
                const int64_t d = d2[static_cast<size_t>(x)];
                if (d >= reach2)
                    continue;
                // An edge 3 across and 2 down gives d = 13, root 3.6, stamp 124. Taking the
                // maximum keeps shape pixels at their own alpha.
                const auto stamp = static_cast<uint8_t>(127 - static_cast<int>(std::sqrt(static_cast<double>(d))));
                row[x] = std::max(row[x], stamp);
            }
        }
        return kErrNone;
    });
}

int DeclareGlowParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kGlowParams);
}

int ExecuteGlow(uint16_t, PipeContext* context) { return RunShadowCommand(context, GlowOf); }
