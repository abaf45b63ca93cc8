/*
 * Warps a raster onto four corners by walking the destination and asking, for each pixel, where in
 * the source it came from. Both rasters are loaded whole in one pixel type, and the inverse
 * mapping is set up once from the corners. Each position it returns is sampled either at the
 * nearest pixel or as a blend of four neighbours, with the destination's back colour wherever the
 * source has nothing. The command reads the corners anew for each raster, since missing ones
 * default to that raster's own outline, and warps into a new raster.
 */
#include "pixmill/imageops/QuadWarp.h"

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
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// How often a position is nudged sideways when the top and bottom edges leave no
// horizontal extent to divide by; past that the pixel has no source.
constexpr int kMaxNudges = 16;

// The bilinear mapping P = TL + s a + t b + s t c, and its inverse per destination pixel.
struct QuadInverse {
    double tlx, tly, ax, ay, bx, by, cx, cy, j;
    double sourceWidth, sourceHeight;

    // Corners come in the order top-left, bottom-left, bottom-right, top-right. a is the top edge,
    // b the left edge, and c what the bottom-right corner departs from a parallelogram; for a
    // parallelogram c and j are 0 and the mapping is affine.
    QuadInverse(const double* corners, int64_t width, int64_t height)
    {
        const double blx = corners[2], bly = corners[3], brx = corners[4], bry = corners[5];
        const double trx = corners[6], try_ = corners[7];
        tlx = corners[0];
        tly = corners[1];
        ax = trx - tlx;
        ay = try_ - tly;
        bx = blx - tlx;
        by = bly - tly;
        cx = tlx + brx - trx - blx;
        cy = tly + bry - try_ - bly;
        j = cx * by - cy * bx;
        sourceWidth = static_cast<double>(width);
        sourceHeight = static_cast<double>(height);
    }

    // The source position of destination pixel (x, y); false when it has none.
    bool map(double x, double y, double* sx, double* sy) const
    {
        double k = x - tlx;
        const double d = y - tly;
        for (int nudge = 0; nudge <= kMaxNudges; ++nudge, k += 0.01) {
            // Eliminating s from the x and y equations leaves j t² + m t + e = 0. Only k changes
            // with a nudge, and it moves at most 0.16 of a pixel.
            const double m = k * cy + ax * by - ay * bx - d * cx;
            const double e = k * ay - d * ax;
            double t;
            // With j near 0 the quadratic would divide by almost nothing, so the linear equation
            // is solved. If m is 0 too, t is infinite or NaN and the finite test at the end
            // rejects it.
            if (std::abs(j) < 1e-10) {
                t = -e / m;
            } else {
                const double discriminant = m * m - 4 * j * e;
                if (discriminant < 0)
                    return false;
                // For corners (0,0), (0,10), (10,10), (20,0) and pixel (5,5), j = -100, m = 250
                // and e = -100. The root of the discriminant is 150, so t = 0.5; the other root,
                // 2, lies outside the quadrilateral.
                t = (-m + std::sqrt(discriminant)) / (2 * j);
            }
            // q is the horizontal extent between the left and right edges at height t. In the
            // example above it is 20 - 5 = 15, so s = 5 / 15, a third of the way across.
            const double q = t * cx + ax;
            if (std::abs(q) < 1e-10)
                continue;
            const double s = (k - t * bx) / q;
            *sx = s * (sourceWidth - 1);
            *sy = t * (sourceHeight - 1);
            // s and t are not limited to 0 .. 1, so true does not mean the position is inside the
            // source; the sampling code has to check that.
            return std::isfinite(*sx) && std::isfinite(*sy);
        }
        return false;
    }
};

const uint8_t* PixelAt(const WarpPixels& source, int64_t x, int64_t y, const uint8_t* fill)
{
    if (x < 0 || y < 0 || x >= source.width || y >= source.height)
        return fill;
    return source.base + y * source.rowStep + x * source.pixelStep;
}

// A whole raster in the requested type, for reading or writing; null when it is empty.
uint8_t* Load(ScopedRasterSeg& seg, Raster& raster, int flags, RasterType type)
{
    ErrorCode result = RasterSegInit(&raster, flags, type, &seg.segment);
    uint8_t* base = nullptr;
    if (result == kErrNone && raster.width > 0 && raster.height > 0)
        result = seg->load(0, 0, raster.width - 1, raster.height - 1, &base);
    if (result != kErrNone)
        throw result;
    return base;
}

// A source one pixel wide or high has no area to invert: its own outline keeps it as it is.
bool IsDegenerateOutline(const double* corners, int64_t width, int64_t height)
{
    // Scaling by width - 1 or height - 1 collapses such a source onto a line, and its own outline
    // makes map divide by zero. Without this case an unchanged one-pixel-wide raster would come
    // out as back colour. The comparison is exact, which the defaults of ReadCorners meet.
    if (width != 1 && height != 1)
        return false;
    const double w = static_cast<double>(width - 1), h = static_cast<double>(height - 1);
    const double outline[kQuadCornerValues] = {0, 0, 0, h, w, h, w, 0};
    return std::equal(corners, corners + kQuadCornerValues, outline);
}

void Warp(Raster& destination, Raster& source, const double* corners, bool smooth)
{
    // The fill must be in the same type as the loaded pixels, so the two branches below build it
    // differently.
    const RasterType type = smooth ? -1 : 0;
    ScopedRasterSeg from, to;
    // Braces evaluate their items left to right, so Load has set up the segment before its steps
    // are read. An empty source leaves base null, but the bounds tests then choose the fill before
    // base is used.
    const WarpPixels in{Load(from, source, kSegRead, type), from->pixelStep, from->rowStep, source.width,
                        source.height};
    uint8_t* out = Load(to, destination, kSegWrite, type);
    const int bpp = from->bytesPerPixel;
    // Pixels and fill are copied as raw bytes, so both sides must agree on the size of a pixel.
    if (to->bytesPerPixel != bpp)
        throw kErrDifferentTypes;
    uint8_t fill[8] = {};
    if (smooth) {
        BackColourIn(destination, -1, fill);
    } else {
        // Unpacks the stored value lowest byte first: 0x112233 gives 33, 22, 11, then zeros. Only
        // the first bpp bytes are used.
        for (int i = 0; i < 8; ++i)
            fill[i] = static_cast<uint8_t>(destination.backColor >> (8 * i));
    }
    const bool copy = IsDegenerateOutline(corners, in.width, in.height);
    const QuadInverse inverse(corners, in.width, in.height);
    for (int64_t y = 0; out && y < destination.height; ++y) {
        uint8_t* row = out + y * to->rowStep;
        for (int64_t x = 0; x < destination.width; ++x, row += to->pixelStep) {
            // With copy set, map is skipped and these starting values, the destination position
            // itself, serve as the source position.
            double sx = static_cast<double>(x), sy = static_cast<double>(y);
            if (!copy && !inverse.map(sx, sy, &sx, &sy)) {
                std::memcpy(row, fill, static_cast<size_t>(bpp));
            } else if (smooth) {
                SampleBilinearWeighted(row, in, sx, sy, bpp, fill);
            } else {
                // Checked as doubles first: far positions must not reach the integers.
                bool inside = sx + 0.5 >= 0 && sx + 0.5 < in.width && sy + 0.5 >= 0 && sy + 0.5 < in.height;
                // Rounds to the nearest pixel centre, halves upwards: 2.4 gives 2 and 2.5 gives 3.
                // In a source 10 wide, positions from -0.5 up to but not including 9.5 are inside.
                const uint8_t* pixel = inside ? PixelAt(in, static_cast<int64_t>(std::floor(sx + 0.5)),
                                                        static_cast<int64_t>(std::floor(sy + 0.5)), fill)
                                              : fill;
                std::memcpy(row, pixel, static_cast<size_t>(bpp));
            }
        }
    }
    if (ErrorCode result = to->writeBack(); result != kErrNone)
        throw result;
}

// --- the command ---

const ParamTableEntry kQuadWarpParams[] = {
    {kParamTypeFloat, L"TopLeftX", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"TLX", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"TopLeftY", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"TLY", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"BotLeftX", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"BLX", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"BotLeftY", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"BLY", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"BotRightX", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"BRX", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"BotRightY", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"BRY", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"TopRightX", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"TRX", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeFloat, L"TopRightY", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"TRY", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// The corners in record order, each by its long name, else its short one, else the
// raster's own outline.
void ReadCorners(const ParamSet& params, const Raster& raster, double* corners)
{
    // clang-format off
    struct Corner { const wchar_t* name; const wchar_t* shortName; bool right, bottom; };
    // The order must be that of kQuadCornerValues, and both names must match kQuadWarpParams. The
    // flags matter only for the default value.
    static constexpr Corner kCorners[kQuadCornerValues] = {
        {L"TopLeftX", L"TLX", false, false},  {L"TopLeftY", L"TLY", false, false},
        {L"BotLeftX", L"BLX", false, false},  {L"BotLeftY", L"BLY", false, true},
        {L"BotRightX", L"BRX", true, false},  {L"BotRightY", L"BRY", false, true},
        {L"TopRightX", L"TRX", true, false},  {L"TopRightY", L"TRY", false, false},
    };
    // clang-format on
    for (int i = 0; i < kQuadCornerValues; ++i) {
        const Corner& corner = kCorners[i];
        bool present = false;
        // Presence decides, not the value, so a corner given as 0 is kept.
        double value = params.getFloat(corner.name, &present);
        if (!present)
            value = params.getFloat(corner.shortName, &present);
        // A 640 × 480 raster with no corners given yields 0, 0, 0, 479, 639, 479, 639, 0, which
        // maps it onto itself.
        if (!present)
            value = corner.right ? raster.width - 1.0 : corner.bottom ? raster.height - 1.0 : 0.0;
        corners[i] = value;
    }
}

} // namespace

void SampleBilinearWeighted(uint8_t* out, const WarpPixels& source, double x, double y, int bytes, const uint8_t* fill)
{
    // No neighbour inside: the fill as it is (and no far position reaches the integers).
    if (!(x > -1 && x < source.width && y > -1 && y < source.height)) {
        // The test is written as a negation so that NaN, which fails every comparison, also ends
        // here.
        std::memcpy(out, fill, static_cast<size_t>(bytes));
        return;
    }
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    const double fx = x - fx0, fy = y - fy0;
    const auto x0 = static_cast<int64_t>(fx0), y0 = static_cast<int64_t>(fy0);
    // At the border some neighbours are fill: x = -0.25 gives x0 = -1 and fx = 0.75, so a quarter
    // fill and three quarters of column 0.
    const uint8_t* p[4] = {PixelAt(source, x0, y0, fill), PixelAt(source, x0 + 1, y0, fill),
                           PixelAt(source, x0, y0 + 1, fill), PixelAt(source, x0 + 1, y0 + 1, fill)};
    // The shares add up to 1 apart from rounding, which dividing by total evens out. For fx = 0.25
    // and fy = 0.5 they are 0.375, 0.125, 0.375 and 0.125.
    const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    const double total = w[0] + w[1] + w[2] + w[3];
    for (int b = 0; b < bytes; ++b) {
        double sum = w[0] * p[0][b] + w[1] * p[1][b] + w[2] * p[2][b] + w[3] * p[3][b];
        // A quotient that is whole in exact arithmetic may come out a hair below it.
        out[b] = static_cast<uint8_t>(std::trunc(sum / total + 1e-9));
    }
}

ErrorCode WarpQuadrilateral(Raster* destination, Raster* source, const double* corners, bool smooth)
{
    if (!destination || !source || !corners)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] {
        Warp(*destination, *source, corners, smooth);
        return kErrNone;
    });
}

int DeclareQuadWarpParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kQuadWarpParams); }

int ExecuteQuadWarp(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    const bool smooth = params.getBool(L"Smooth");
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) {
            // A separate raster is needed because a destination pixel may read any source pixel,
            // including ones an in-place warp would have overwritten.
            std::unique_ptr<Raster> made = RasterLike(raster);
            double corners[kQuadCornerValues];
            ReadCorners(params, raster, corners);
            // The callback returns a raster, so an error code can leave it only as an exception.
            if (ErrorCode code = WarpQuadrilateral(made.get(), &raster, corners, smooth); code != kErrNone)
                throw code;
            return made;
        },
        options);
}
