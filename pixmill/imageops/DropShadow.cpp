/*
 * Paints shadows in two ways. ExecuteDropShadow makes a new raster per layer: DropShadowOf pads
 * the layer onto a canvas that may be larger and takes a shifted Alpha-8 copy of it, which
 * CastShadow blurs and places in the shadow colour with the Under blend. ExecuteDropShadowEffect
 * instead builds one mask from a separately fetched caster through ShadowMask and places it on the
 * selected rasters. Check and CheckedSize report failure by throwing, so the code that calls them
 * runs inside GuardErrorCode or RunRasterCommand.
 */
#include "pixmill/imageops/DropShadow.h"

#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Convolve.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/imageops/LookupTables.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/imageops/RasterColors.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

const ParamTableEntry kDropShadowParams[] = {
    {kParamTypeInt, L"Opacity", 255, 0, 255, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Index", 0, 0, 16777215, nullptr, nullptr, 0},
    {kParamTypeInt, L"Blur", 0, 0, 30, nullptr, nullptr, 0},
    {kParamTypeInt, L"Dx", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Dy", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Enlarge", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"ResizeCanvas", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kDropShadowEffectParams[] = {
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeInt, L"Angle", 120, -360, 360, nullptr, nullptr, 0},
    {kParamTypeInt, L"Distance", 5, 0, 30000, nullptr, nullptr, 0},
    {kParamTypeInt, L"Size", 5, 0, 250, nullptr, nullptr, 0},
    {kParamTypeInt, L"Spread", 0, 0, 100, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

constexpr int kMaxShadowBlur = 30;
// This command turns degrees into radians with its own value of pi.
constexpr double kShadowPi = 3.141592654;

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// Sizes are worked out in 64 bits and narrowed here, so an overflow becomes kErrParameterBad
// instead of a wrapped length.
int32_t CheckedSize(int64_t size)
{
    if (size < 1 || size > INT32_MAX)
        throw kErrParameterBad;
    return static_cast<int32_t>(size);
}

// One axis of the grown canvas: where the layer lands and the new length.
struct Span {
    int64_t offset, length;
};

// The canvas must hold both the layer and its shifted shadow, which reaches blur further on both
// sides. Length 100, blur 5 and shift 8 give offset 0 and length 113, with the blurred shadow over
// 3 to 113. Shift -8 gives offset 13 and length 113: the shadow covers 0 to 110 and the layer 13
// to 113.
Span GrownSpan(int64_t length, int64_t blur, int64_t shift)
{
    if (shift <= 0)
        return {blur - shift, -shift < blur ? length + 2 * blur : length + blur - shift};
    const int64_t offset = std::max<int64_t>(blur - shift, 0);
    return {offset, length + offset + shift + blur};
}

// The colour channels of the working form: an RGBA-32 colour keeps B, G, R; a CMYKA-40
// one K, Y, M, C.
uint64_t ColourMask(const Raster& target)
{
    return target.colorModel() == kColorModelCMYK ? 0xFFFFFFFFull : 0xFFFFFFull;
}

// A raw value cut to the pixel's width (five-byte pixels keep it).
uint64_t RawOfWidth(const Raster& raster, int64_t value)
{
    // An index of -1 becomes 0xFF on a one-byte raster and 0xFFFF on a two-byte one.
    const auto raw = static_cast<uint64_t>(value);
    switch (raster.bytesPerPixel) {
    case 1:
        return raw & 0xFF;
    case 2:
        return raw & 0xFFFF;
    case 4:
        return raw & 0xFFFFFFFF;
    default:
        return raw;
    }
}

// Brings a value in the raster's own pixel format to the form CastShadow takes. An RGBA-32 value
// keeps its alpha byte here; CastShadow masks it off.
uint64_t RawToColour(const Raster& raster, uint64_t raw)
{
    if (raster.rasterType == kRasterTypeRGBA32 || raster.rasterType == kRasterTypeCMYKA40)
        return raw;
    if (raster.colorModel() == kColorModelCMYK) {
        uint64_t working = 0;
        FindPixelConverter(raster.rasterType, 0)->toWorking(&working, &raw, nullptr, raster.palette);
        return working;
    }
    return RasterValueToRgb(raster, raw);
}

// Running sums along one line of count samples with a step; out may be the line itself
// only through scratch, which receives a copy first.
void BoxLine(uint8_t* line, int64_t step, int32_t count, int radius, std::vector<uint8_t>& scratch)
{
    // Results overwrite the line while older samples still have to leave the sum, so the sums must
    // read a copy.
    scratch.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        scratch[static_cast<size_t>(i)] = line[i * step];
    uint32_t sum = 0;
    int32_t lo = 0, hi = -1; // the window held in sum
    for (int32_t i = 0; i < count; ++i) {
        // Near the ends the window shrinks and the divisor with it, so edges are not darkened: 90,
        // 0, 0 with radius 1 becomes 45, 30, 0. Each sample enters the sum once and leaves it at
        // most once, whatever the radius.
        const int32_t wantLo = std::max(0, i - radius), wantHi = std::min(count - 1, i + radius);
        while (hi < wantHi)
            sum += scratch[static_cast<size_t>(++hi)];
        while (lo < wantLo)
            sum -= scratch[static_cast<size_t>(lo++)];
        line[i * step] = static_cast<uint8_t>(sum / static_cast<uint32_t>(hi - lo + 1));
    }
}

std::unique_ptr<Raster> NewRasterLike(const Raster& like, int32_t width, int32_t height, RasterType type,
                                      int allocFlags = 0)
{
    Raster* made = nullptr;
    Check(RasterNewFrom(&made, &like, width, height, type, allocFlags));
    return std::unique_ptr<Raster>(made);
}

std::unique_ptr<Raster> DropShadowOf(Raster& a, const ParamSet& params, bool grow, PipeContext& context, bool first)
{
    const int blur = params.getInt(L"Blur");
    const int64_t dx = params.getInt(L"Dx"), dy = params.getInt(L"Dy");
    Span x{0, a.width}, y{0, a.height};
    if (grow) {
        x = GrownSpan(a.width, blur, dx);
        y = GrownSpan(a.height, blur, dy);
    }
    const int32_t width = CheckedSize(x.length), height = CheckedSize(y.length);
    PipeObj* target = context.target;
    // Only the first raster sets the size of a media or track target; later ones, which may differ
    // in size, leave it alone.
    if (first && target && (target->type == kPipeObjMedia || target->type == kPipeObjTrack)) {
        target->width = width;
        target->height = height;
    }
    bool colourGiven = false, indexGiven = false;
    const int64_t colour = params.getColor(L"Color", &colourGiven);
    const int64_t index = params.getInt64(L"Index", &indexGiven);
    // Resolved against a, not g: an index is a raw value in the layer's own type, which g may not
    // share.
    const uint64_t shadow = ShadowColor(a, colourGiven, colour, indexGiven, index);

    const RasterType working = a.typeInfo().workingType;
    std::unique_ptr<Raster> g = NewRasterLike(a, width, height, working, kRasterAllocOverwritten);
    std::unique_ptr<Raster> f = NewRasterLike(a, width, height, kRasterTypeAlpha8, kRasterAllocOverwritten);
    // The margin takes the back colour without its alpha: transparent.
    const uint64_t clear = g->backColor & ColourMask(*g);
    uint8_t padding[8] = {};
    std::memcpy(padding, &clear, sizeof clear);
    Check(CopyRegionPadded(g.get(), &a, -x.offset, -y.offset, padding));
    const uint8_t none[8] = {};
    // The mask is copied with the extra shift of dx and dy. With width 100, blur 5, dx -8 and a
    // grown canvas, the layer starts at column 13 and the shadow at column 5. Without growth,
    // whatever falls outside is cut off.
    Check(CopyRegionPadded(f.get(), &a, -(x.offset + dx), -(y.offset + dy), none));
    Check(CastShadow(g.get(), f.get(), shadow, params.getInt(L"Opacity"), blur));
    return g;
}

// Steepens the ramp so that coverage is full from about 100 - spread percent upwards. Spread 50
// gives n 2048: 64 maps to 127 and 128 to 255. At spread 100 n is 0; the comparison then fails for
// k from 1 on, so nothing is divided by zero, and 0 stays 0.
std::array<uint8_t, 256> SpreadTable(int spread)
{
    std::array<uint8_t, 256> table{};
    const int64_t n = 4096 - 4096 * int64_t{spread} / 100;
    for (int64_t k = 1; k < 256; ++k)
        table[static_cast<size_t>(k)] = 16 * k < n ? static_cast<uint8_t>(255 * 16 * k / n) : 255;
    return table;
}

ErrorCode DropShadowEffect(PipeContext* context)
{
    ParamSet& params = *context->params;
    const int angle = params.getInt(L"Angle");
    const int distance = params.getInt(L"Distance");
    const int size = std::clamp(params.getInt(L"Size"), 0, 250);
    const int spread = std::clamp(params.getInt(L"Spread"), 0, 100);
    // The shadow falls opposite the angle, hence the half turn. Angle 120 with distance 5 gives
    // 300 degrees, dx 2 and dy -4.
    const int degrees = ((angle < 0 ? angle + 360 : angle) + 180) % 360;
    const double theta = degrees * kShadowPi / 180;
    const auto dx = static_cast<int64_t>(std::trunc(std::cos(theta) * distance));
    const auto dy = static_cast<int64_t>(std::trunc(std::sin(theta) * distance));

    std::unique_ptr<Raster> mask;
    {
        // The caster is needed only while the mask is made. It is freed on leaving this block if
        // it was loaded for this call, and left alone otherwise.
        PipeObj* caster = nullptr;
        bool loaded = false;
        const ErrorCode fetched = ObjectFromSourceOrName(&caster, &params, &loaded);
        OwnedPipeObj owned(loaded ? caster : nullptr);
        if (fetched != kErrNone)
            return fetched;
        auto* raster = static_cast<Raster*>(PipeObjFindByType(caster, kPipeObjRaster));
        if (!raster)
            return kErrNoMedia;
        Check(ShadowMask(mask, raster, size, spread));
    }

    // The copy loses the effect's own parameters, so what remains can go to PlaceRaster as
    // placement settings while the caller's set stays unchanged.
    ParamSet* copied = nullptr;
    Check(ParamSetCopy(&copied, &params));
    ParamSetPtr placement(copied);
    for (const wchar_t* name : {L"Name", L"Angle", L"Distance", L"Size", L"Spread"})
        placement->remove(name);
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) -> std::unique_ptr<Raster> {
            placement->setInt64(L"X", dx + mask->left);
            // dy is subtracted because angles count upwards while rows count downwards: a dy of -4
            // moves the shadow four rows down.
            placement->setInt64(L"Y", mask->top - dy);
            placement->setText(L"HandleX", L"Left");
            placement->setText(L"HandleY", L"Top");
            Check(PlaceRaster(&raster, mask.get(), nullptr, placement.get()));
            return nullptr;
        },
        walk);
}

} // namespace

// A given colour wins over an index, and an index over the foreground colour. RunShadowCommand
// refuses to run when both are present.
uint64_t ShadowColor(const Raster& raster, bool colourGiven, int64_t colour, bool indexGiven, int64_t index)
{
    if (colourGiven)
        return static_cast<uint64_t>(colour);
    if (indexGiven)
        return RawToColour(raster, RawOfWidth(raster, index));
    return RawToColour(raster, raster.foreColor);
}

ErrorCode BoxBlurAlpha(Raster* mask, int radius)
{
    if (!mask)
        return kErrParameterBad;
    // A wrong type is refused even when the radius is 0, which otherwise leaves the mask
    // untouched.
    if (mask->rasterType != kRasterTypeAlpha8)
        return kErrWrongRasterType;
    if (radius <= 0 || mask->width < 1 || mask->height < 1)
        return kErrNone;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const int32_t width = mask->width, height = mask->height;
        RunBands(height, 64, [&](int64_t y0, int64_t y1) {
            std::vector<uint8_t> scratch;
            for (auto y = static_cast<int32_t>(y0); y < y1; ++y)
                BoxLine(mask->pixelAddress(0, y), 1, width, radius, scratch);
        });
        // Needs the finished row results: together the two passes average a square of up to 2 *
        // radius + 1 samples a side. Each band has its own scratch and writes only its own lines.
        RunBands(width, 64, [&](int64_t x0, int64_t x1) {
            std::vector<uint8_t> scratch;
            for (auto x = static_cast<int32_t>(x0); x < x1; ++x)
                BoxLine(mask->pixelAddress(x, 0), mask->rowBytes, height, radius, scratch);
        });
        return kErrNone;
    });
}

// Blurs mask in place, so a caller that needs the sharp mask afterwards must keep a copy.
ErrorCode CastShadow(Raster* target, Raster* mask, uint64_t colour, int opacity, int blur)
{
    if (!target || !mask)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (blur > 0)
            Check(BoxBlurAlpha(mask, std::min(blur, kMaxShadowBlur)));
        // A fresh set, so only the values stored below reach PlaceRaster and none of the command's
        // own parameters do.
        ParamSet* made = nullptr;
        Check(ParamSetNew(&made));
        ParamSetPtr params(made);
        params->setColor(L"Color", colour & ColourMask(*target));
        params->setText(L"Blend", L"Under");
        if (opacity != 255)
            params->setInt(L"Opacity", opacity);
        params->setText(L"HandleX", L"Left");
        params->setText(L"HandleY", L"Top");
        params->setInt(L"X", 0);
        params->setInt(L"Y", 0);
        return PlaceRaster(target, mask, nullptr, params.get());
    });
}

// out is assigned only on success. With size 0 it receives the plain copy, and spread has no
// effect.
ErrorCode ShadowMask(std::unique_ptr<Raster>& out, const Raster* source, int size, int spread)
{
    if (!source || size < 0)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const int32_t width = CheckedSize(int64_t{source->width} + 2 * int64_t{size});
        const int32_t height = CheckedSize(int64_t{source->height} + 2 * int64_t{size});
        std::unique_ptr<Raster> q = NewRasterLike(*source, width, height, kRasterTypeAlpha8, kRasterAllocOverwritten);
        const uint8_t none[8] = {};
        Check(CopyRegionPadded(q.get(), source, 0, 0, none));
        if (size == 0) {
            out = std::move(q);
            return kErrNone;
        }
        // The weights fall linearly from 256 at the centre: size 2 gives 85, 170, 256, 170, 85.
        // Their count, 2 * size + 1, is odd as LineKernel requires, and the divisor stays 0 so
        // that taps beyond the border do not darken the edge.
        LineKernel tent;
        for (int i = -size; i <= size; ++i)
            tent.weights.push_back((size + 1 - std::abs(i)) * 256 / (size + 1));
        std::unique_ptr<Raster> across = NewRasterLike(*q, width, height, kRasterTypeAlpha8);
        Check(ConvolveSeparablePass(across.get(), q.get(), tent, false));
        std::unique_ptr<Raster> blurred = NewRasterLike(*q, width, height, kRasterTypeAlpha8);
        Check(ConvolveSeparablePass(blurred.get(), across.get(), tent, true));
        // The table is skipped for spread 0 because it is no identity then: it would turn 255 into
        // 254.
        if (spread <= 0) {
            out = std::move(blurred);
            return kErrNone;
        }
        const std::array<uint8_t, 256> table = SpreadTable(spread);
        std::unique_ptr<Raster> spreadOut = NewRasterLike(*q, width, height, kRasterTypeAlpha8);
        Check(ApplyLutsToRaster(spreadOut.get(), blurred.get(), nullptr, {table.data(), table.data(), table.data()},
                                kRasterTypeAlpha8));
        out = std::move(spreadOut);
        return kErrNone;
    });
}

int DeclareDropShadowParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kDropShadowParams);
}

int RunShadowCommand(PipeContext* context, ShadowPainter paint)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    if (params.has(L"Color") && params.has(L"Index"))
        return kErrParametersClash;
    // ResizeCanvas, when present, decides even if it is false; Enlarge counts only without it.
    const bool grow = params.has(L"ResizeCanvas") ? params.getBool(L"ResizeCanvas") : params.getBool(L"Enlarge");
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    // Lives outside the lambda so that one walk has one first raster. It is cleared after paint
    // returns, so a paint that throws leaves it set.
    bool first = true;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) {
            std::unique_ptr<Raster> painted = paint(raster, params, grow, *context, first);
            first = false;
            return painted;
        },
        walk);
}

int ExecuteDropShadow(uint16_t, PipeContext* context) { return RunShadowCommand(context, DropShadowOf); }

int DeclareDropShadowEffectParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kDropShadowEffectParams);
}

int ExecuteDropShadowEffect(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    // Tested before the caster is fetched and blurred for nothing. The guard below is needed
    // because the effect calls Check before RunRasterCommand starts.
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return DropShadowEffect(context); });
}
