/*
 * Tilts a raster away from the viewer about a horizontal or vertical direction and renders the
 * perspective as a new raster of the same type. ExecuteRotate3d reads the parameters and goes
 * through PerspectiveRows or PerspectiveColumns to Foreshorten, which works line by line, a line
 * being a row or a column. For a destination line, Perspective names the source line and how wide
 * a span of it to squeeze into the unchanged line length; the span is then either stepped through
 * by whole pixels or gathered and resampled channel by channel. Inner functions report failure by
 * throwing an ErrorCode, which the guarded entry points turn into a returned one.
 */
#include "pixmill/imageops/Rotate3d.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/WarpSupport.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// --- line resamplers ---

// The area walk shared by both reducing resamplers (n >= m): every source sample is m
// units wide, every destination sample covers n units. partial gives the weight of a
// sample only partly covered (by units of it).
template <class Partial>
void ReduceBytes(uint8_t* dst, int64_t dstStep, int64_t m, const uint8_t* src, int64_t srcStep, int64_t n,
                 Partial partial)
{
    // c counts units: above 0 it is what the current destination sample still has to cover, below
    // 0 it is minus the part of source sample index left over from the previous destination
    // sample. With n = 5, m = 3 and unchanged partial weights the three samples take 3+2, 1+3+1
    // and 2+3 units.
    int64_t c = 0, index = 0;
    // index reaches n once the last source sample is used up, so the clamp keeps a read there
    // inside the line.
    auto at = [&](int64_t i) { return int64_t{src[std::min(i, n - 1) * srcStep]}; };
    for (int64_t j = 0; j < m; ++j) {
        int64_t sum = 0, weight = 0;
        auto add = [&](int64_t w) {
            sum += w * at(index);
            weight += w;
        };
        if (c < 0) {
            add(partial(-c));
            ++index;
        }
        c += n;
        while (c >= m) {
            add(m);
            ++index;
            c -= m;
        }
        // The source sample straddles the border between two destination samples. index stays on
        // it, and c becomes minus the units not yet used, which the next round adds first.
        if (c > 0) {
            add(partial(c));
            c -= m;
        }
        // Squared edge weights can all round to 0; the covering sample then stands alone.
        dst[j * dstStep] = static_cast<uint8_t>(weight > 0 ? sum / weight : at(index));
    }
}

// --- geometry ---

// What the smoothing algorithms read and write, and how many of its bytes they resample.
struct WorkingLayout {
    RasterType type;
    int channels;
};

// Picks a byte-per-channel layout, because the smoothing resamplers work on single bytes. RGBA-16
// is therefore widened to RGBA-32, and types not listed are worked on as RGB-24.
WorkingLayout LayoutFor(RasterType type)
{
    switch (type) {
    case kRasterTypeCMYK32:
        return {kRasterTypeCMYK32, 4};
    case kRasterTypeCMYKA40:
        return {kRasterTypeCMYKA40, 5};
    case kRasterTypeRGBA32:
    case kRasterTypeRGBA16:
        return {kRasterTypeRGBA32, 4};
    case kRasterTypeGray8:
    case kRasterTypeAlpha8:
        return {type, 1};
    default:
        return {kRasterTypeRGB24, 3};
    }
}

// The foreshortening of one direction: along lines of `length` pixels, `count` lines
// deep, become last + 1 lines.
struct Perspective {
    // length is the side that keeps its size and count the side that shrinks; s is the absolute
    // sine, so the sign of the angle survives only in negative.
    int64_t length, count, distance;
    double c, s;
    bool negative;
    int64_t last;

    Perspective(int64_t length, int64_t count, int64_t distance, double angle)
        : length(length), count(count), distance(distance), c(std::cos(angle)), s(std::abs(std::sin(angle))),
          negative(angle < 0), last(0)
    {
        // count x distance fits 64 bits for every size a raster can have.
        last = ParamDoubleToInt64(static_cast<double>(count * distance) * c / (count * s + distance));
    }

    // Destination line index: the source line it reads, how many source pixels it squeezes
    // and where that span starts (negative: it reaches past the source's edge).
    struct Line {
        int64_t source, span, first;
    };
    // Inverts the projection yy = r × d × c / (d + r × s). The span equals length × (1 + r × s /
    // d), so lines farther from the near edge squeeze in more pixels. While c is above 0, the
    // divisor stays positive for yy up to last.
    Line line(int64_t index) const
    {
        // A negative angle puts the near edge at the other end: destination lines are counted back
        // from last, and the source line found is mirrored to match.
        int64_t yy = negative ? last - index : index;
        double d = static_cast<double>(distance);
        int64_t r = ParamDoubleToInt64(static_cast<double>(yy * distance) / (d * c - yy * s));
        int64_t n = ParamDoubleToInt64(length / (1 - yy * s / (d * c)));
        // A span is never shorter than the line, so rounding cannot turn squeezing into enlarging.
        // The surplus is split over both ends: span 125 for length 100 starts at -12 and runs 13
        // pixels past the far end.
        n = std::max(n, length);
        return {negative ? count - r - 1 : r, n, -((n - length) / 2)};
    }
};

// A whole raster as the work sees it: lines along the turning direction, so rows and
// columns share one loop.
struct Lines {
    // Stays null for a raster without pixels, so readers and writers test it before using line().
    uint8_t* base = nullptr;
    int64_t along = 0, across = 0; // byte steps between pixels of a line, between lines
    int64_t length = 0, count = 0;

    uint8_t* line(int64_t i) const { return base + i * across; }
};

// Opens the whole raster as one window in the given type and throws on failure. For columns the
// two byte steps and the two sizes swap roles. base comes from seg's load, so the caller keeps seg
// alive while using the lines.
Lines Window(ScopedRasterSeg& seg, Raster& raster, int flags, RasterType type, bool columns)
{
    ErrorCode result = RasterSegInit(&raster, flags, type, &seg.segment);
    Lines lines;
    if (result == kErrNone && raster.width > 0 && raster.height > 0)
        result = seg->load(0, 0, raster.width - 1, raster.height - 1, &lines.base);
    if (result != kErrNone)
        throw result;
    lines.along = columns ? seg->rowStep : seg->pixelStep;
    lines.across = columns ? seg->pixelStep : seg->rowStep;
    lines.length = columns ? raster.height : raster.width;
    lines.count = columns ? raster.width : raster.height;
    return lines;
}

// Copies one source span of n pixels starting at `first` on line r into a packed buffer,
// the back colour wherever it leaves the source.
void GatherSpan(std::vector<uint8_t>& buffer, const Lines& source, int64_t r, int64_t first, int64_t n, int bpp,
                const uint8_t* back)
{
    buffer.resize(static_cast<size_t>(n * bpp));
    uint8_t* out = buffer.data();
    // The line itself can lie outside the source: at angle 0, last equals count, and that
    // destination line maps to r = count.
    bool rowInside = source.base && r >= 0 && r < source.count;
    // in0 to in1 is the part of the span inside the source. With length 100, first -12 and n 125
    // they are 12 and 112: 12 back pixels, 100 copied, 13 back pixels. For a line outside, both
    // are n and the first loop fills the whole buffer.
    int64_t in0 = rowInside ? std::clamp<int64_t>(-first, 0, n) : n;
    int64_t in1 = rowInside ? std::clamp<int64_t>(source.length - first, in0, n) : n;
    for (int64_t i = 0; i < in0; ++i)
        std::memcpy(out + i * bpp, back, static_cast<size_t>(bpp));
    if (in1 > in0) {
        const uint8_t* from = source.line(r) + (first + in0) * source.along;
        // Pixels of a row lie next to each other and go in one copy; pixels of a column are a row
        // step apart and are collected singly.
        if (source.along == bpp) {
            std::memcpy(out + in0 * bpp, from, static_cast<size_t>((in1 - in0) * bpp));
        } else {
            for (int64_t i = in0; i < in1; ++i, from += source.along)
                std::memcpy(out + i * bpp, from, static_cast<size_t>(bpp));
        }
    }
    for (int64_t i = in1; i < n; ++i)
        std::memcpy(out + i * bpp, back, static_cast<size_t>(bpp));
}

// Fast: whole pixels, the span walked with an error term.
template <int Bpp>
void SqueezeLine(uint8_t* to, int64_t toStep, int64_t width, const Lines& source, int64_t r, int64_t first, int64_t n,
                 const uint8_t* back, int bpp)
{
    // A non-zero Bpp makes the copy size a compile-time constant; 0 falls back to the bpp passed
    // at run time.
    const int size = Bpp ? Bpp : bpp;
    const bool rowInside = source.base && r >= 0 && r < source.count;
    const uint8_t* line = rowInside ? source.line(r) : nullptr;
    // Starting at n / 2 samples near the middle of each step: position is (n / 2 + j × n) / width,
    // rounded down, and stays below n. For n = 5 and width = 3 it takes pixels 0, 2 and 4 of the
    // span.
    int64_t e = n / 2 - width, position = 0;
    for (int64_t j = 0; j < width; ++j, to += toStep) {
        while (e >= 0) {
            ++position;
            e -= width;
        }
        e += n;
        int64_t x = first + position;
        const uint8_t* from = line && x >= 0 && x < source.length ? line + x * source.along : back;
        std::memcpy(to, from, static_cast<size_t>(size));
    }
}

// Called before a span is gathered, since steep angles with a short distance make spans far longer
// than the line. At 4 bytes per pixel the limit is 536870911 pixels.
void CheckSpan(int64_t n, int bpp)
{
    // The same bound the row access puts on one window.
    if (n > INT32_MAX / bpp)
        throw kErrSegmentOutOfBounds;
}

std::unique_ptr<Raster> Foreshorten(Raster& source, double angle, int64_t distance, int alg, bool columns)
{
    // Up to twice the largest raster side, so that every product below fits 64 bits.
    if (distance < 1 || distance > (int64_t{1} << 32) || !std::isfinite(angle))
        throw kErrParameterBad;
    // Any other alg value takes the whole-pixel path, which works in the raster's own type and
    // does not use the channel count.
    const bool smooth = alg == kPerspectiveSmooth || alg == kPerspectiveBest;
    const WorkingLayout layout = smooth ? LayoutFor(source.rasterType) : WorkingLayout{source.rasterType, 0};
    const int64_t length = columns ? source.height : source.width;
    const int64_t count = columns ? source.width : source.height;
    const Perspective view(length, count, distance, angle);
    const int64_t newCount = view.last + 1;
    const int64_t width = columns ? newCount : source.width, height = columns ? source.height : newCount;
    if (newCount < 1 || width > INT32_MAX || height > INT32_MAX)
        throw kErrParameterBad;
    Raster* raw = nullptr;
    // The new raster keeps the source's type even when smoothing works in another; only the two
    // windows are opened in the working type.
    ErrorCode result =
        RasterNewFrom(&raw, &source, static_cast<int32_t>(width), static_cast<int32_t>(height), source.rasterType);
    if (result != kErrNone)
        throw result;
    // Owned from here on, so a throw from the steps below frees the half-made raster.
    std::unique_ptr<Raster> made(raw);

    ScopedRasterSeg from, to;
    const Lines in = Window(from, source, kSegRead, layout.type, columns);
    const Lines out = Window(to, *made, kSegWrite, layout.type, columns);
    const int bpp = from->bytesPerPixel;
    // RGB-24's fourth byte is never resampled: written back as 0, not as what the window held.
    if (smooth && layout.channels < bpp && out.base)
        std::memset(out.base, 0, static_cast<size_t>(to->rowStep) * static_cast<size_t>(made->height));
    uint8_t back[8] = {};
    // The back colour is fetched in the working type because it is copied byte for byte among the
    // window's pixels.
    BackColourIn(source, layout.type, back);

    std::vector<uint8_t> span;
    for (int64_t i = 0; out.base && i < out.count; ++i) {
        const Perspective::Line line = view.line(i);
        CheckSpan(line.span, bpp);
        uint8_t* target = out.line(i);
        if (!smooth) {
            if (bpp == 4)
                SqueezeLine<4>(target, out.along, length, in, line.source, line.first, line.span, back, bpp);
            else if (bpp == 3)
                SqueezeLine<3>(target, out.along, length, in, line.source, line.first, line.span, back, bpp);
            else if (bpp == 1)
                SqueezeLine<1>(target, out.along, length, in, line.source, line.first, line.span, back, bpp);
            else
                SqueezeLine<0>(target, out.along, length, in, line.source, line.first, line.span, back, bpp);
            continue;
        }
        GatherSpan(span, in, line.source, line.first, line.span, bpp, back);
        // Channels are interleaved, so each is resampled on its own by stepping bpp bytes through
        // the span. As line.span is at least length, both resamplers take their reducing branch
        // here.
        for (int k = 0; k < layout.channels; ++k) {
            if (alg == kPerspectiveBest)
                PerspectiveBytesCubic(target + k, out.along, length, span.data() + k, bpp, line.span);
            else
                PerspectiveBytesLinear(target + k, out.along, length, span.data() + k, bpp, line.span);
        }
    }
    if ((result = to->writeBack()) != kErrNone)
        throw result;
    return made;
}

// Shared edge of both directions: *out is cleared first, so it is null after a failure inside the
// guard, and on success the caller owns the raster.
ErrorCode PerspectiveEdge(Raster** out, Raster* source, double angle, int64_t distance, int alg, bool columns)
{
    if (!out || !source)
        return kErrParameterBad;
    *out = nullptr;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] {
        *out = Foreshorten(*source, angle, distance, alg, columns).release();
        return kErrNone;
    });
}

// --- the command ---

constexpr ParamEnumItem kAlg[] = {{0, L"Fast"}, {1, L"Smooth"}, {2, L"Best"}, {0, nullptr}};

// The limit of 89 degrees keeps the cosine above 0, which Perspective::line divides by.
const ParamTableEntry kRotate3dParams[] = {
    {kParamTypeEnum, L"Alg", 0, 0, 0, kAlg, nullptr, 0},
    {kParamTypeInt, L"AngleX", 0, -89, 89, nullptr, nullptr, 0},
    {kParamTypeInt, L"AngleY", 0, -89, 89, nullptr, nullptr, 0},
    {kParamTypeInt, L"Distance", 0, 1, 2147483647, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

ErrorCode Rotate3d(PipeContext* context)
{
    ParamSet& params = *context->params;
    int alg = params.getInt(L"Alg");
    bool hasX = false, hasY = false, hasDistance = false;
    int angleX = params.getInt(L"AngleX", &hasX);
    int angleY = params.getInt(L"AngleY", &hasY);
    int64_t distance = params.getInt(L"Distance", &hasDistance);
    // Presence decides, not value: an AngleX of 0 given together with an AngleY still clashes.
    if (hasX && hasY)
        return kErrParametersClash;
    if (!hasX && !hasY)
        return kErrParameterMissing;
    int degrees = hasX ? angleX : angleY;
    // The declared range, also for callers that hand values over unchecked.
    if (degrees < -89 || degrees > 89)
        return kErrParameterBad;
    // The default viewing distance is twice the longer side, so a 640 × 480 target is seen from
    // 1280.
    if (!hasDistance)
        distance = 2 * std::max<int64_t>(context->target->getWidth(), context->target->getHeight());
    // Degrees to radians. The digits of pi feed into the converted line and span numbers, so
    // changing them can move pixels.
    const double angle = degrees * 2 * 3.14159265 / 360;
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) {
            Raster* made = nullptr;
            // AngleX squeezes rows and changes the height; AngleY squeezes columns and changes the
            // width.
            ErrorCode code = hasX ? PerspectiveRows(&made, &raster, angle, distance, alg)
                                  : PerspectiveColumns(&made, &raster, angle, distance, alg);
            std::unique_ptr<Raster> owned(made);
            if (code != kErrNone)
                throw code;
            return owned;
        },
        options);
}

} // namespace

void PerspectiveBytesLinear(uint8_t* dst, int64_t dstStep, int64_t m, const uint8_t* src, int64_t srcStep, int64_t n)
{
    if (m <= 0 || n <= 0)
        return;
    if (n >= m) {
        // With plain weights the units of one destination sample add up to n, which gives the
        // exact area average.
        ReduceBytes(dst, dstStep, m, src, srcStep, n, [](int64_t units) { return units; });
        return;
    }
    for (int64_t j = 0; j < m; ++j) {
        // The position j × n / m is split into sample k and remainder r out of m. Samples 10, 20
        // enlarged to four give 10, 15, 20, 20: from the last source sample on there is no right
        // neighbour, and its value is repeated.
        int64_t k = j * n / m, r = j * n - k * m;
        int64_t value = src[k * srcStep];
        if (k < n - 1)
            value = (value * (m - r) + int64_t{src[(k + 1) * srcStep]} * r) / m;
        dst[j * dstStep] = static_cast<uint8_t>(value);
    }
}

void PerspectiveBytesCubic(uint8_t* dst, int64_t dstStep, int64_t m, const uint8_t* src, int64_t srcStep, int64_t n)
{
    if (m <= 0 || n <= 0)
        return;
    if (n >= m) {
        // Squaring makes partly covered samples count less: 2 units of m = 4 weigh 1 instead of 2.
        // The weights then no longer add up to n, which is why ReduceBytes divides by the weight
        // it collected.
        ReduceBytes(dst, dstStep, m, src, srcStep, n, [m](int64_t units) { return units * units / m; });
        return;
    }
    // Cubic convolution with parameter -1; taps past either end repeat the edge sample.
    auto at = [&](int64_t i) { return int64_t{src[std::clamp<int64_t>(i, 0, n - 1) * srcStep]}; };
    // Error term for pixel centres: position (j + 1/2) × n / m - 1/2 is held as sample i plus (m +
    // d) / m. As n is below m here, i advances at most once per destination sample.
    int64_t d = n / 2 - m / 2 - m, i = 0;
    for (int64_t j = 0; j < m; ++j) {
        while (d >= 0) {
            ++i;
            d -= m;
        }
        const int64_t u = m + d, v = -d;
        // The four weights add up to u + v = m however these divisions round, so flat areas keep
        // their value. For m = 8 and u = v = 4, h is 2, l and q are 1, and the weights are -1, 5,
        // 5, -1.
        const int64_t h = u * v / m, l = u * h / m, q = h * v / m;
        int64_t sum = -q * at(i - 1) + (q + v) * at(i) + (u + l) * at(i + 1) - l * at(i + 2);
        // Negative outer weights can overshoot: 0, 255, 255, 0 under the weights -1, 5, 5, -1 of 8
        // gives 318, which must be cut to 255 before narrowing.
        dst[j * dstStep] = static_cast<uint8_t>(std::clamp<int64_t>(sum / m, 0, 255));
        d += n;
    }
}

ErrorCode PerspectiveRows(Raster** out, Raster* source, double angle, int64_t distance, int alg)
{
    return PerspectiveEdge(out, source, angle, distance, alg, false);
}

ErrorCode PerspectiveColumns(Raster** out, Raster* source, double angle, int64_t distance, int alg)
{
    return PerspectiveEdge(out, source, angle, distance, alg, true);
}

int DeclareRotate3dParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kRotate3dParams); }

int ExecuteRotate3d(uint16_t, PipeContext* context)
{
    // Checked before the guarded call because Rotate3d dereferences params and target without
    // testing them.
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Rotate3d(context); });
}
