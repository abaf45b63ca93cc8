/*
 * Resizes a rectangle of the context's target and, where a canvas is called for, centres the
 * result on padding. ScaleExecute enters Scale, where ReadGeometry turns the parameters into one
 * ScaleGeometry shared by the rasters that RunRasterCommand hands over. A raster is clipped to the
 * rectangle, resampled into a new raster by the chosen method, then either given an offset or
 * copied onto a canvas. The public Scale functions run single methods on a destination the caller
 * has made, whose size sets the scale. Failures travel inside as thrown ErrorCode values and
 * become return values again at the guarded entry points.
 */
#include "pixmill/imageops/Scale.h"

#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Resample.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterLimits.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// The Alg names in kScaleAlg map to these values and ResampleWith switches on them. A value with
// no case of its own there is handled as Best.
enum ScaleAlg : int { kFast = 0, kSmooth = 1, kOutline = 2, kBest = 3, kOs = 4, kOsHq = 5 };

// The list ends at the null name, not at the value 0, because 0 is also the value of Fast.
constexpr ParamEnumItem kScaleAlg[] = {{kFast, L"Fast"}, {kSmooth, L"Smooth"}, {kOutline, L"Outline"},
                                       {kBest, L"Best"}, {kOs, L"OS"},         {kOsHq, L"OSHQ"},
                                       {0, nullptr}};

// clang-format off
const ParamTableEntry kScaleParams[] = {
    {kParamTypeEnum,  L"Alg",                      0,  0, 0,        kScaleAlg, nullptr, 0},
    {kParamTypeBool,  L"Constrain",                0,  0, 0,        nullptr,   nullptr, 0},
    {kParamTypeInt,   L"Xs",                       0,  1, 100000,   nullptr,   nullptr, kParamFlagPercentAllowed},
    {kParamTypeInt,   L"Ys",                       0,  1, 100000,   nullptr,   nullptr, kParamFlagPercentAllowed},
    {kParamTypeInt,   L"X1",                       0,  0, 0,        nullptr,   nullptr, 0},
    {kParamTypeInt,   L"Y1",                       0,  0, 0,        nullptr,   nullptr, 0},
    {kParamTypeInt,   L"X2",                       0,  0, 0,        nullptr,   nullptr, 0},
    {kParamTypeInt,   L"Y2",                       0,  0, 0,        nullptr,   nullptr, 0},
    {kParamTypeColor, L"PadColor",                 -1, 0, 0,        nullptr,   nullptr, 0},
    {kParamTypeInt,   L"Transparency",             0,  0, 255,      nullptr,   nullptr, 0},
    {kParamTypeInt,   L"PadIndex",                 -1, 0, 16777215, nullptr,   nullptr, 0},
    {kParamTypeBool,  L"PreserveBackground",       0,  0, 0,        nullptr,   nullptr, 0},
    {kParamTypeInt,   L"PreserveBackgroundCutoff", 67, 0, 100,      nullptr,   nullptr, 0},
    {kParamTypeInt,   L"TransparentCutoff",        -1, -1, 255,     nullptr,   nullptr, 0},
    {kParamTypeEnd,   nullptr,                     0,  0, 0,        nullptr,   nullptr, 0},
};
// clang-format on

// Above this many destination pixels the OS methods hand over to Best.
constexpr int64_t kMostOsPixels = int64_t{1} << 29;

// Halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. Offsets can be
// negative, so adding 0.5 and truncating would not give the same result.
int64_t RoundAway(double v) { return static_cast<int64_t>(std::round(v)); }

// A canvas side from a computed value, truncated: at least 1, and a value no raster can
// have (a huge percentage, a thin rectangle's aspect) stays past the 32-bit range, so
// making the raster fails instead of the conversion wrapping.
int64_t CanvasSide(double v)
{
    // One more than INT32_MAX, so RasterOf rejects it before narrowing the side to 32 bits.
    constexpr double kPastRange = 2147483648.0;
    // Written as a negated "less than" so that NaN, which fails every comparison, also takes this
    // branch. Converting NaN or an oversized double to an integer would be undefined.
    if (!(v < kPastRange))
        return static_cast<int64_t>(kPastRange);
    // The test comes before the cast, so 0.3, 0 and negative values all give 1, while 7.9 gives 7.
    // Callers that want rounding add 0.5 or round first.
    return v < 1 ? 1 : static_cast<int64_t>(v);
}

// Bridges calls that return codes and code that throws them. Unwinding releases the unique_ptr
// rasters and the buffers on the way out, so callers need no cleanup path of their own.
void ThrowIfFailed(ErrorCode code)
{
    if (code != kErrNone)
        throw code;
}

// --- pixel forms ---

// Bytes per pixel of the types whose raw bytes resample as they are (their working form
// adds nothing a resampled colour byte depends on); 0 for the types that go through it.
// RGB-24 pixels take four bytes, the last one unused.
int DirectChannels(RasterType type)
{
    // The result serves both as a channel count and as a yes or no: Separable takes the raw path
    // on any nonzero value. A type added here must store its colour channels as plain bytes that
    // can be averaged one by one. Palette indexes cannot, since the mean of entries 2 and 10 is
    // not a colour between them.
    switch (type) {
    case kRasterTypeGray8:
    case kRasterTypeAlpha8:
        return 1;
    case kRasterTypeRGB24:
    case kRasterTypeRGBA32:
    case kRasterTypeCMYK32:
        return 4;
    case kRasterTypeCMYKA40:
        return 5;
    default:
        return 0;
    }
}

// Index of the last byte of a working pixel, which PaddingWorking fills with the transparency.
// Adding one gives the number of working channels, four or five.
int WorkingAlpha(const Raster& raster) { return raster.typeInfo().workingType == kRasterTypeCMYKA40 ? 4 : 3; }

// The back colour in working form (up to five bytes).
void BackWorking(const Raster& raster, uint8_t* working)
{
    // The colour is unpacked lowest byte first by shifting, so the order does not depend on the
    // machine's endianness.
    uint8_t raw[8];
    for (int i = 0; i < 8; ++i)
        raw[i] = static_cast<uint8_t>(raster.backColor >> (8 * i));
    // Clears eight bytes, so the buffer passed in must have room for eight although at most five
    // carry the colour.
    std::memset(working, 0, 8);
    const PixelConverterPair* pair = FindPixelConverter(raster.rasterType, 0);
    // Without a converter, or with one that changes nothing, the raw bytes already are the working
    // form and are copied as they stand.
    if (pair && pair->toWorking && !IsIdentityConverter(pair->toWorking))
        pair->toWorking(working, raw, nullptr, raster.palette);
    else
        std::memcpy(working, raw, 5);
}

// The destination's key: its back colour, raw for the one-byte types.
ResampleKey KeyFor(const Raster& destination, int cutoff)
{
    ResampleKey key;
    key.cutoff = cutoff;
    // A cutoff of zero or less leaves the key's colour at its default, which spares the
    // conversion. Scale passes 0 when PreserveBackground is off.
    if (cutoff <= 0)
        return key;
    // The key has to be in the same form as the bytes being resampled. One-byte types are
    // resampled raw, so their key is the low byte of the back colour and not its converted form.
    if (DirectChannels(destination.rasterType) == 1)
        key.colour[0] = static_cast<uint8_t>(destination.backColor);
    else
        BackWorking(destination, key.colour);
    return key;
}

// --- working buffers for the types that resample through their working form ---

struct WorkingImage {
    // Being declared before the bytes, the share is also destroyed after them, so it outlasts the
    // memory it stands for.
    RasterMemoryShare share; // taken before the bytes, like a raster's
    std::vector<uint8_t> bytes;
    PixelPlane plane{};
    int channels = 4;

    // The plane points into this object's own vector. A copied image would carry a plane that
    // still points at the first one's bytes, so images are passed by reference.
    WorkingImage(int32_t width, int32_t height, int channelCount) : channels(channelCount)
    {
        // The factors are widened before multiplying: 50,000 × 50,000 × 4 is 10,000,000,000 bytes,
        // which 32 bits cannot hold.
        share = RasterWorkBufferShare(width, height, uint64_t(width) * uint64_t(height) * uint64_t(channels));
        bytes.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
        plane = {bytes.data(), int64_t{width} * channels, width, height};
    }
};

// Fills the whole image from the region whose top-left corner is (x, y), one row per load. The
// corner counts from the raster's first pixel, not from its left and top offsets. The image's size
// decides how much is read.
void LoadWorking(Raster& raster, int32_t x, int32_t y, WorkingImage& image)
{
    ScopedRasterSeg seg;
    ThrowIfFailed(RasterSegInit(&raster, kSegRead, raster.typeInfo().workingType, &seg.segment));
    const PixelPlane& plane = image.plane;
    for (int32_t j = 0; j < plane.height; ++j) {
        uint8_t* loaded = nullptr;
        ThrowIfFailed(seg->load(x, y + j, x + plane.width - 1, y + j, &loaded));
        uint8_t* to = plane.data + j * plane.stride;
        // Pixels are copied one at a time because the segment's pixel step may differ from the
        // image's packed channel count. A single copy of the row would be right only when the two
        // are equal.
        for (int32_t i = 0; i < plane.width; ++i)
            std::memcpy(to + int64_t{i} * image.channels, loaded + int64_t{i} * seg->pixelStep,
                        static_cast<size_t>(image.channels));
    }
}

// The reverse of LoadWorking, starting at the raster's pixel (0, 0). The raster must be at least
// as large as the image.
void StoreWorking(Raster& raster, const WorkingImage& image)
{
    ScopedRasterSeg seg;
    ThrowIfFailed(RasterSegInit(&raster, kSegWrite, raster.typeInfo().workingType, &seg.segment));
    const PixelPlane& plane = image.plane;
    for (int32_t j = 0; j < plane.height; ++j) {
        uint8_t* row = nullptr;
        ThrowIfFailed(seg->load(0, j, plane.width - 1, j, &row));
        const uint8_t* from = plane.data + j * plane.stride;
        for (int32_t i = 0; i < plane.width; ++i)
            std::memcpy(row + int64_t{i} * seg->pixelStep, from + int64_t{i} * image.channels,
                        static_cast<size_t>(image.channels));
        // Each row is written back before the next load, which may reuse the same row memory.
        ThrowIfFailed(seg->writeBack());
    }
}

std::unique_ptr<Raster> RasterOf(const Raster& like, int64_t width, int64_t height)
{
    // Checked in 64 bits before the casts below. A side of 4,294,967,297 would otherwise narrow to
    // 1 and quietly make a tiny raster; here it fails, as does CanvasSide's out-of-range value.
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
        throw kErrParameterBad;
    Raster* made = nullptr;
    ThrowIfFailed(
        RasterNewFrom(&made, &like, static_cast<int32_t>(width), static_cast<int32_t>(height), like.rasterType));
    return std::unique_ptr<Raster>(made);
}

// --- separable methods ---

struct Kernels {
    ResampleKernel horizontal, vertical;
};

// Copies row by row because the two strides may differ, and a region's stride spans the full
// source row. Only the pixels are written, not any bytes beyond the width.
void CopyPlane(const PixelPlane& destination, const PixelPlane& source, int channels)
{
    for (int32_t j = 0; j < destination.height; ++j)
        std::memcpy(destination.data + j * destination.stride, source.data + j * source.stride,
                    static_cast<size_t>(destination.width) * static_cast<size_t>(channels));
}

// The direct types keep the intermediate in their own bytes: nothing runs between the
// passes, which can then work band by band.
struct NothingBetween {
    void operator()(WorkingImage&) const {}
};

// The passes over planes: horizontal into between (destination width × source height)
// when both sizes change, then vertical; a side whose size stays has no pass.
// betweenPasses runs on the intermediate plane before the vertical pass.
template <class Between>
void SeparablePlanes(const PixelPlane& destination, const PixelPlane& source, int channels, Kernels kernels,
                     const ResampleKey& key, Between betweenPasses)
{
    // Equal sizes mean that no kernel runs at all, so such a side keeps its values exactly,
    // whatever kernel or key was chosen.
    const bool sameWidth = source.width == destination.width, sameHeight = source.height == destination.height;
    if (sameWidth && sameHeight) {
        CopyPlane(destination, source, channels);
        return;
    }
    if (sameWidth) {
        ResampleColumns(destination, source, channels,
                        MakeResampleTable(kernels.vertical, source.height, destination.height), key);
        return;
    }
    // Named after the pass that uses it: this table maps source columns to destination columns
    // within a row, and the table called columns maps source rows to destination rows.
    ResampleTable rows = MakeResampleTable(kernels.horizontal, source.width, destination.width);
    if (sameHeight) {
        ResampleRows(destination, source, channels, rows, key);
        return;
    }
    ResampleTable columns = MakeResampleTable(kernels.vertical, source.height, destination.height);
    // Decided at compile time. With nothing to run between the passes, ResampleBoth takes both
    // tables and no full intermediate plane is allocated here.
    if constexpr (std::is_same_v<Between, NothingBetween>) {
        ResampleBoth(destination, source, channels, rows, columns, key);
    } else {
        // Scaling 100 × 80 to 50 × 40 makes this plane 50 × 80: the width is already final and the
        // height is still the source's. The vertical pass reads it after betweenPasses may have
        // changed it.
        WorkingImage between(destination.width, source.height, channels);
        ResampleRows(between.plane, source, channels, rows, key);
        betweenPasses(between);
        ResampleColumns(destination, between.plane, channels, columns, key);
    }
}

// The unused byte of RGB-24 pixels is 0, as the type's converter writes it, whatever the
// source held there.
void ClearUnusedBytes(Raster& raster)
{
    if (raster.rasterType != kRasterTypeRGB24)
        return;
    for (int32_t y = 0; y < raster.height; ++y) {
        uint8_t* row = raster.pixelAddress(0, y);
        for (int32_t x = 0; x < raster.width; ++x)
            row[int64_t{x} * 4 + 3] = 0;
    }
}

void SeparableDirect(Raster& destination, const Raster& source, int32_t x, int32_t y, int32_t width, int32_t height,
                     Kernels kernels, const ResampleKey& key)
{
    // The plane starts at the region's corner but keeps the raster's full row stride, so stepping
    // down one row lands on the same column of the region.
    PixelPlane from{source.pixelAddress(x, y), source.rowBytes, width, height};
    PixelPlane to{destination.pixels, destination.rowBytes, destination.width, destination.height};
    SeparablePlanes(to, from, DirectChannels(destination.rasterType), kernels, key, NothingBetween{});
    // Must follow the passes: they treat the fourth byte of RGB-24 as one more channel and write
    // resampled values there.
    ClearUnusedBytes(destination);
}

void Separable(Raster& destination, Raster& source, int32_t x, int32_t y, int32_t width, int32_t height,
               Kernels kernels, const ResampleKey& key)
{
    // Raw bytes may be used only when both rasters share the type. Everything else is loaded into
    // working form, resampled there and stored back at the end.
    if (DirectChannels(destination.rasterType) && source.rasterType == destination.rasterType)
        return SeparableDirect(destination, source, x, y, width, height, kernels, key);
    // The intermediate is held in the destination's own type, as a raster of that type
    // would hold it (a palette maps it to its colours), before the vertical pass.
    const int channels = WorkingAlpha(destination) + 1;
    WorkingImage from(width, height, channels), to(destination.width, destination.height, channels);
    LoadWorking(source, x, y, from);
    // This step runs only when both sizes change, since SeparablePlanes has no intermediate plane
    // otherwise. The plane is overwritten in place with what the held raster gives back.
    SeparablePlanes(to.plane, from.plane, channels, kernels, key, [&](WorkingImage& between) {
        std::unique_ptr<Raster> held = RasterOf(destination, between.plane.width, between.plane.height);
        StoreWorking(*held, between);
        LoadWorking(*held, 0, 0, between);
    });
    StoreWorking(destination, to);
}

// --- nearest and outline ---

// Source index of every destination index: floor((i × n + floor(n / 2)) / m).
std::vector<int32_t> NearestIndexes(int32_t n, int32_t m)
{
    // Adding n / 2 aims at the middle of each source step. Reducing 4 to 2 gives indexes 1 and 3;
    // enlarging 2 to 4 gives 0, 0, 1, 1. The last index stays below n because n / 2 is less than
    // n, and the products are formed in 64 bits.
    std::vector<int32_t> indexes(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i)
        indexes[static_cast<size_t>(i)] = static_cast<int32_t>((i * n + n / 2) / m);
    return indexes;
}

// Writes destination rows r0 up to but not including r1. A nonzero Bpp makes the pixel size a
// compile-time constant, so the small copy can be inlined; 0 reads the size from the destination.
template <int Bpp>
void NearestRows(Raster& destination, const Raster& source, int32_t x, int32_t y, const std::vector<int32_t>& columns,
                 const std::vector<int32_t>& rows, int64_t r0, int64_t r1)
{
    const int bpp = Bpp ? Bpp : destination.bytesPerPixel;
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* from = source.pixelAddress(x, y + rows[static_cast<size_t>(r)]);
        uint8_t* to = destination.pixelAddress(0, static_cast<int32_t>(r));
        for (size_t j = 0; j < columns.size(); ++j)
            std::memcpy(to + j * bpp, from + int64_t{columns[j]} * bpp, static_cast<size_t>(bpp));
    }
}

void Nearest(Raster& destination, const Raster& source, int32_t x, int32_t y, int32_t width, int32_t height)
{
    // Both index lists are built once and then only read. The bands write separate destination
    // rows, so they need no locking between them.
    std::vector<int32_t> columns = NearestIndexes(width, destination.width);
    std::vector<int32_t> rows = NearestIndexes(height, destination.height);
    auto band = [&](int64_t r0, int64_t r1) {
        switch (destination.bytesPerPixel) {
        case 1:
            return NearestRows<1>(destination, source, x, y, columns, rows, r0, r1);
        case 3:
            return NearestRows<3>(destination, source, x, y, columns, rows, r0, r1);
        case 4:
            return NearestRows<4>(destination, source, x, y, columns, rows, r0, r1);
        default:
            return NearestRows<0>(destination, source, x, y, columns, rows, r0, r1);
        }
    };
    // The row count amounts to about 65,536 destination pixels: 65 rows at a width of 1000. The
    // maximum keeps it at one row when the width exceeds 65,536 and the division gives 0.
    RunBands(destination.height, std::max<int64_t>(1, (int64_t{1} << 16) / destination.width), band);
}

// The source range [begin, end) each destination index covers: from the end of the
// previous range up to floor((i + 1) × n / m); an empty one takes its last index.
std::vector<std::pair<int32_t, int32_t>> OutlineRanges(int32_t n, int32_t m)
{
    std::vector<std::pair<int32_t, int32_t>> ranges(static_cast<size_t>(m));
    int64_t begin = 0;
    for (int64_t i = 0; i < m; ++i) {
        int64_t end = (i + 1) * n / m;
        // When enlarging, several destination indexes share a source index. With n = 2 and m = 4
        // the ends are 0, 1, 1, 2 and the ranges become [0,1), [0,1), [0,1), [1,2). When reducing
        // 5 to 2 they are [0,2) and [2,5), with no gap or overlap.
        if (end <= begin)
            begin = std::max<int64_t>(end - 1, 0);
        ranges[static_cast<size_t>(i)] = {static_cast<int32_t>(begin), static_cast<int32_t>(std::max(end, begin + 1))};
        begin = end;
    }
    return ranges;
}

// Each destination pixel takes the first pixel that differs from the background in its source box,
// scanned row by row from the left. Thin lines therefore survive a reduction that averaging would
// fade. Pixels are addressed as single bytes, so only one-byte types may come here.
void Outline(Raster& destination, const Raster& source, int32_t x, int32_t y, int32_t width, int32_t height)
{
    // Grey images are taken as dark on white, so 255 is background. For the other accepted type,
    // the palette one, it is index 0.
    const uint8_t background = source.rasterType == kRasterTypeGray8 ? 255 : 0;
    auto columns = OutlineRanges(width, destination.width);
    auto rows = OutlineRanges(height, destination.height);
    for (int32_t r = 0; r < destination.height; ++r) {
        uint8_t* to = destination.pixelAddress(0, r);
        std::memset(to, background, static_cast<size_t>(destination.width));
        for (int32_t sr = rows[static_cast<size_t>(r)].first; sr < rows[static_cast<size_t>(r)].second; ++sr) {
            if (y + sr < 0 || y + sr >= source.height)
                continue;
            const uint8_t* from = source.pixelAddress(0, y + sr);
            for (int32_t c = 0; c < destination.width; ++c) {
                // A pixel already set by an earlier source row is left alone, which makes the
                // topmost hit win.
                if (to[c] != background)
                    continue;
                auto [begin, end] = columns[static_cast<size_t>(c)];
                for (int32_t sc = std::max(x + begin, 0); sc < std::min(x + end, source.width); ++sc) {
                    if (from[sc] != background) {
                        to[c] = from[sc];
                        break;
                    }
                }
            }
        }
    }
}

// A region inside the source and a destination of its type, or 13.
void CheckRegion(const Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height)
{
    // The pointers are tested first because the later terms read through them. The sums are formed
    // in 64 bits so that a large x plus width cannot wrap and pass. The destination's size is
    // free, since it defines the scale.
    if (!destination || !source || width < 1 || height < 1 || x < 0 || y < 0 || int64_t{x} + width > source->width ||
        int64_t{y} + height > source->height || destination->rasterType != source->rasterType)
        throw kErrParameterBad;
}

// --- the command ---

struct ScaleGeometry {
    // Both corners are inclusive, so a rectangle from 0 to 99 is 100 pixels wide.
    int64_t x1, y1, x2, y2;   // the rectangle, in the rasters' common coordinates
    int64_t targetW, targetH; // the canvas
    // A point d pixels into the rectangle lands at d × fx + ox on the canvas, and likewise
    // vertically.
    double fx, fy, ox, oy;    // scale factors and centring offsets
};

// Reports bad parameters through the context with a message, instead of throwing like the helpers
// around it. On an error g may be only partly filled, so the caller must stop.
ErrorCode ReadGeometry(PipeContext* context, ScaleGeometry& g)
{
    ParamSet& params = *context->params;
    PipeObj* object = context->target;
    const int64_t W = object->getWidth(), H = object->getHeight();
    bool given[6] = {};
    g.x1 = params.getIntRelative(L"X1", 0, &given[0]);
    g.y1 = params.getIntRelative(L"Y1", 0, &given[1]);
    // The default corner is W - 1 because the corner is inclusive; with no corners given the
    // rectangle is the whole object.
    g.x2 = params.getIntRelative(L"X2", static_cast<int>(W - 1), &given[2]);
    g.y2 = params.getIntRelative(L"Y2", static_cast<int>(H - 1), &given[3]);
    if (g.x2 < g.x1 || g.y2 < g.y1)
        return PipeContextSetError(context, kErrParameterBad, L"Scale rectangle has negative width or height.");
    // At least 1 after the test above, so the divisions by rw and rh have a nonzero divisor. They
    // also serve as the base for relative Xs and Ys: 50% of a 200-pixel rectangle asks for 100.
    const double rw = static_cast<double>(g.x2 - g.x1 + 1), rh = static_cast<double>(g.y2 - g.y1 + 1);
    // A size that rounds to nothing still makes a canvas of one pixel.
    g.targetW = CanvasSide(params.getFloatRelative(L"Xs", rw, &given[4]) + 0.5);
    g.targetH = CanvasSide(params.getFloatRelative(L"Ys", rh, &given[5]) + 0.5);
    // Can be tested only after all six reads, since each read sets its own flag.
    if (std::none_of(std::begin(given), std::end(given), [](bool b) { return b; }))
        return PipeContextSetError(context, kErrParameterBad,
                                   L"At least one of X1, X2, Y1, Y2, Xs or Ys must be specified");
    // The origin is added last: corners are given relative to the object, and the sizes above do
    // not depend on where it sits. Rasters are later compared in these shifted coordinates.
    g.x1 += object->getOriginX();
    g.x2 += object->getOriginX();
    g.y1 += object->getOriginY();
    g.y2 += object->getOriginY();
    const double aspect = rw / rh;
    int64_t fw = g.targetW, fh = g.targetH;
    // With both sizes given, the tighter side decides and the other is fitted. A 200 × 100
    // rectangle in a 100 × 100 box has ratios 2 and 1, so fw stays 100 and fh becomes 50; fx and
    // fy are both 0.5 and oy is 25. The canvas keeps the full box.
    if (params.getBool(L"Constrain")) {
        const bool xs = given[4], ys = given[5];
        if (xs && ys) {
            // A fitted side never shrinks to nothing, however thin the box.
            if (rw / static_cast<double>(g.targetW) >= rh / static_cast<double>(g.targetH))
                fh = CanvasSide(static_cast<double>(g.targetW) / aspect + 0.5);
            else
                fw = CanvasSide(static_cast<double>(g.targetH) * aspect + 0.5);
        } else if (xs) {
            // With one size given, the canvas itself follows the aspect, so nothing is left to
            // pad: Xs = 50 on a 200 × 100 rectangle makes a 50 × 25 canvas.
            fh = g.targetH = CanvasSide(std::round(static_cast<double>(g.targetW) / aspect));
        } else if (ys) {
            fw = g.targetW = CanvasSide(std::round(static_cast<double>(g.targetH) * aspect));
        }
    }
    // Taken from the fitted size, not the canvas, so the picture keeps its proportions and the
    // spare room goes equally to both sides.
    g.fx = static_cast<double>(fw) / rw;
    g.fy = static_cast<double>(fh) / rh;
    g.ox = static_cast<double>(g.targetW - fw) * 0.5;
    g.oy = static_cast<double>(g.targetH - fh) * 0.5;
    return kErrNone;
}

// The padding colour in working form, for a canvas of raster's type and palette.
void PaddingWorking(const Raster& raster, ParamSet& params, uint8_t* working)
{
    bool colourGiven = false, indexGiven = false;
    const int64_t colour = params.getColor(L"PadColor", &colourGiven);
    const int64_t index = params.getInt64(L"PadIndex", &indexGiven);
    std::memset(working, 0, 8);
    // PadColor comes first, then PadIndex, then the raster's back colour. A PadIndex on a raster
    // without palette entries is an error and not ignored.
    if (colourGiven) {
        for (int i = 0; i < 8; ++i)
            working[i] = static_cast<uint8_t>(static_cast<uint64_t>(colour) >> (8 * i));
    } else if (indexGiven) {
        if (!raster.palette || raster.palette->count <= 0)
            throw kErrWrongRasterType;
        // An index past the end uses the last entry: 20 in a palette of 16 gives entry 15. Entries
        // take three bytes each, and their order is reversed for the working form.
        const uint8_t* entry = raster.palette->entries + 3 * std::clamp<int64_t>(index, 0, raster.palette->count - 1);
        working[0] = entry[2];
        working[1] = entry[1];
        working[2] = entry[0];
    } else {
        BackWorking(raster, working);
    }
    // Written last in all three cases, so the Transparency parameter replaces whatever the chosen
    // colour held in that byte.
    working[WorkingAlpha(raster)] = static_cast<uint8_t>(params.getInt(L"Transparency"));
}

// The canvas has the type of like and its padding is worked out against like's palette. The
// offsets are zeroed because the canvas itself is the final frame.
std::unique_ptr<Raster> PaddedCanvas(const Raster& like, ParamSet& params, int64_t width, int64_t height)
{
    std::unique_ptr<Raster> canvas = RasterOf(like, width, height);
    uint8_t padding[8];
    PaddingWorking(like, params, padding);
    ThrowIfFailed(canvas->fill(padding));
    canvas->left = canvas->top = 0;
    return canvas;
}

// Copies the raster onto the canvas (same type) with its top-left corner at (x, y).
void CopyOnto(Raster& canvas, const Raster& raster, int64_t x, int64_t y)
{
    // Clips the raster to the canvas. Ten columns placed at x = -3 on a canvas five wide give i0 =
    // 3 and i1 = 8, so columns 3 to 7 land on 0 to 4.
    const int64_t i0 = std::max<int64_t>(0, -x), i1 = std::min<int64_t>(raster.width, canvas.width - x);
    const int64_t j0 = std::max<int64_t>(0, -y), j1 = std::min<int64_t>(raster.height, canvas.height - y);
    // Needed before the copy: a negative column count converted to size_t would become an enormous
    // length. The row loop needs no such test, as it simply does not run.
    if (i0 >= i1)
        return;
    const int bpp = raster.bytesPerPixel;
    for (int64_t j = j0; j < j1; ++j)
        std::memcpy(canvas.pixelAddress(static_cast<int32_t>(x + i0), static_cast<int32_t>(y + j)),
                    raster.pixelAddress(static_cast<int32_t>(i0), static_cast<int32_t>(j)),
                    static_cast<size_t>((i1 - i0) * bpp));
}

void ResampleWith(int alg, Raster& made, Raster& source, int32_t x, int32_t y, int32_t w, int32_t h, int cutoff)
{
    switch (alg) {
    case kFast:
        return ThrowIfFailed(ScaleNearest(&made, &source, x, y, w, h));
    case kSmooth:
        return ThrowIfFailed(ScaleSmooth(&made, &source, x, y, w, h, cutoff));
    case kOutline:
        return ThrowIfFailed(ScaleOutline(&made, &source, x, y, w, h));
    case kOs:
    case kOsHq:
        // The OS methods cover two types and a limited size. If either test fails, or ScaleOs
        // returns an error, the error is dropped and Best does the work with the cutoff, which
        // ScaleOs does not take.
        if ((source.rasterType == kRasterTypeRGB24 || source.rasterType == kRasterTypeRGBA32) &&
            int64_t{made.width} * made.height <= kMostOsPixels &&
            ScaleOs(&made, &source, x, y, w, h, alg == kOsHq) == kErrNone)
            return;
        [[fallthrough]];
    default:
        return ThrowIfFailed(ScaleBest(&made, &source, x, y, w, h, cutoff));
    }
}

ErrorCode Scale(PipeContext* context)
{
    ScaleGeometry g{};
    if (ErrorCode code = ReadGeometry(context, g); code != kErrNone)
        return code;
    ParamSet& params = *context->params;
    const int alg = params.getInt(L"Alg");
    const int cutoff = params.getBool(L"PreserveBackground") ? params.getInt(L"PreserveBackgroundCutoff") : 0;
    bool cutoffGiven = false;
    const int transparentCutoff = params.getInt(L"TransparentCutoff", &cutoffGiven);
    PipeObj* object = context->target;
    const bool isMedia = object->type == kPipeObjMedia, isTrack = object->type == kPipeObjTrack;
    // Tells whether the next raster is padded to the full canvas. It starts true except for media
    // with the flatten flag.
    bool canvas = !(isMedia && (object->flags & kPipeObjFlattenAlpha));
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    ErrorCode result = RunRasterCommand(
        context,
        [&](Raster& source, PipeObj*) -> std::unique_ptr<Raster> {
            // The lambda keeps state between calls, so their order matters. The first raster uses
            // the starting value; later ones are padded only for a track, and otherwise carry just
            // their offsets.
            const bool padHere = canvas;
            canvas = isTrack;
            // Intersects the rectangle with this raster in the common coordinates, both ends
            // inclusive. The raster may cover only part of the rectangle, or none of it.
            const int64_t ix1 = std::max<int64_t>(g.x1, source.left), iy1 = std::max<int64_t>(g.y1, source.top);
            const int64_t ix2 = std::min<int64_t>(g.x2, int64_t{source.left} + source.width - 1);
            const int64_t iy2 = std::min<int64_t>(g.y2, int64_t{source.top} + source.height - 1);
            if (ix1 > ix2 || iy1 > iy2) {
                // With no overlap a canvas is still produced, holding padding alone. Without
                // padding, a zeroed raster of the source's size stands in, marked hidden.
                if (padHere)
                    return PaddedCanvas(source, params, g.targetW, g.targetH);
                std::unique_ptr<Raster> blank = RasterOf(source, source.width, source.height);
                std::memset(blank->pixels, 0, blank->bufferBytes());
                blank->flags |= kPipeObjHidden;
                return blank;
            }
            const int64_t w = ix2 - ix1 + 1, h = iy2 - iy1 + 1, dx = ix1 - g.x1, dy = iy1 - g.y1;
            if (alg == kOutline && source.rasterType != kRasterTypePal8 && source.rasterType != kRasterTypeGray8)
                throw kErrWrongRasterType;
            // Set on the source's palette before the new raster is made from that source.
            if (source.palette && cutoffGiven && transparentCutoff >= 0)
                source.palette->transparentIndex = transparentCutoff;
            // The covered part is scaled by the shared factors and not stretched to the target.
            // With a rectangle from 0 to 99 halved and a raster covering 20 to 69, w is 50, dx is
            // 20, the part becomes 25 wide and left is 10.
            int64_t dw = RoundAway(static_cast<double>(w) * g.fx), dh = RoundAway(static_cast<double>(h) * g.fy);
            // A part that shrinks below a pixel still gives one, so that the canvas has the
            // size asked for rather than the source's.
            std::unique_ptr<Raster> made = RasterOf(source, std::max<int64_t>(dw, 1), std::max<int64_t>(dh, 1));
            // Subtracting the raster's own offsets turns common coordinates into pixel positions
            // inside it, which CheckRegion requires to be within bounds.
            ResampleWith(alg, *made, source, static_cast<int32_t>(ix1 - source.left),
                         static_cast<int32_t>(iy1 - source.top), static_cast<int32_t>(w), static_cast<int32_t>(h),
                         cutoff);
            const int64_t left = RoundAway(static_cast<double>(dx) * g.fx + g.ox);
            const int64_t top = RoundAway(static_cast<double>(dy) * g.fy + g.oy);
            // Position is kept as an offset here. The clamp comes before narrowing so that an
            // extreme offset stops at the 32-bit limit instead of wrapping to the other side.
            if (!padHere) {
                made->left = static_cast<int32_t>(std::clamp<int64_t>(left, INT32_MIN, INT32_MAX));
                made->top = static_cast<int32_t>(std::clamp<int64_t>(top, INT32_MIN, INT32_MAX));
                return made;
            }
            // The result already fills the canvas, so a second raster and a copy are spared.
            if (made->width >= g.targetW && made->height >= g.targetH) {
                made->left = made->top = 0;
                return made;
            }
            std::unique_ptr<Raster> padded = PaddedCanvas(*made, params, g.targetW, g.targetH);
            CopyOnto(*padded, *made, left, top);
            return padded;
        },
        options);
    if ((isMedia || isTrack) && context->target) {
        // CanvasSide can return 2,147,483,648, one above INT32_MAX, so the size is capped before
        // the cast.
        context->target->width = static_cast<int32_t>(std::min<int64_t>(g.targetW, INT32_MAX));
        context->target->height = static_cast<int32_t>(std::min<int64_t>(g.targetH, INT32_MAX));
    }
    return result;
}

// Adapts work that reports failure only by throwing to functions that return an ErrorCode;
// finishing normally means kErrNone.
template <class Work>
ErrorCode Guarded(Work work)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&] {
        work();
        return kErrNone;
    });
}

struct SourceRegion {
    int32_t x, y, width, height;
};

ErrorCode SeparableGuarded(Raster* destination, Raster* source, SourceRegion r, ResampleKernel kernel, int cutoff)
{
    return Guarded([&] {
        // Must come before KeyFor, which reads through the destination pointer. Both run inside
        // the guard, so a bad region reaches the caller as a return value.
        CheckRegion(destination, source, r.x, r.y, r.width, r.height);
        Separable(*destination, *source, r.x, r.y, r.width, r.height, {kernel, kernel}, KeyFor(*destination, cutoff));
    });
}

} // namespace

ErrorCode ScaleNearest(Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height)
{
    return Guarded([&] {
        CheckRegion(destination, source, x, y, width, height);
        Nearest(*destination, *source, x, y, width, height);
    });
}

ErrorCode ScaleSmooth(Raster* destination, Raster* source, int32_t x, int32_t y, int32_t width, int32_t height,
                      int cutoff)
{
    return SeparableGuarded(destination, source, {x, y, width, height}, ResampleKernel::Linear, cutoff);
}

ErrorCode ScaleBest(Raster* destination, Raster* source, int32_t x, int32_t y, int32_t width, int32_t height,
                    int cutoff)
{
    return SeparableGuarded(destination, source, {x, y, width, height}, ResampleKernel::Cubic, cutoff);
}

ErrorCode ScaleOutline(Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height)
{
    return Guarded([&] {
        CheckRegion(destination, source, x, y, width, height);
        if (source->rasterType != kRasterTypePal8 && source->rasterType != kRasterTypeGray8)
            throw kErrWrongRasterType;
        Outline(*destination, *source, x, y, width, height);
    });
}

ErrorCode ScaleOs(Raster* destination, const Raster* source, int32_t x, int32_t y, int32_t width, int32_t height,
                  bool highQuality)
{
    return Guarded([&] {
        CheckRegion(destination, source, x, y, width, height);
        // Both accepted types have four direct bytes, so SeparableDirect can be called without
        // asking whether a working form is needed.
        if (source->rasterType != kRasterTypeRGB24 && source->rasterType != kRasterTypeRGBA32)
            throw kErrWrongRasterType;
        ResampleKernel kernel = highQuality ? ResampleKernel::CatmullRom : ResampleKernel::Bilinear;
        // An empty key is passed, so no background colour takes part in this method.
        SeparableDirect(*destination, *source, x, y, width, height, {kernel, kernel}, ResampleKey{});
    });
}

int DeclareScaleParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kScaleParams); }

int ScaleExecute(uint16_t, PipeContext* context)
{
    // A missing context or parameter set is reported before a missing target, and both before the
    // guard, because Scale reads through these pointers without testing them.
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Scale(context); });
}
