/*
 * Applies small convolution filters to rasters, either as a two-dimensional kernel or as one pass
 * of a separable one. ExecuteConvolve first tries ConvolveInPlace and falls back on ConvolveRaster
 * with a new raster when the pixels are not in a form the filter can work on directly. KernelOf
 * supplies the weights for both. ConvolveSeparablePass is the route for line kernels: it runs
 * ConvolveLine over each row or column, and a full filter takes one call per direction.
 */
#include "pixmill/imageops/Convolve.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/filters/FilterEngines.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <iterator>

namespace {

// The numbers are cast straight to ConvolveFilter, so they must agree with that enum. The null row
// closes the list and is discounted in ExecuteConvolve's range test.
constexpr ParamEnumItem kFilterNames[] = {{0, L"Blur"},    {1, L"Smooth"}, {2, L"Sharpen"}, {3, L"Emboss1"},
                                          {4, L"Emboss2"}, {5, L"Edges"},  {0, nullptr}};
const ParamTableEntry kConvolveParams[] = {
    {kParamTypeEnum, L"Filter", 0, 0, 0, kFilterNames, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Blur, Smooth and Sharpen divide by the sum of their weights (9, 13 and 17 - 8 = 9), so a flat
// area keeps its value. The emboss and edge weights add up to 0, so a flat area leaves only the
// bias: 128 for the embosses, 0 for Edges.
DenseKernel KernelOf(ConvolveFilter filter)
{
    DenseKernel kernel;
    kernel.convolveAlpha = true;
    switch (filter) {
    case ConvolveFilter::Blur:
        kernel.divisor = 9;
        kernel.weights = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        break;
    case ConvolveFilter::Smooth:
        kernel.divisor = 13;
        kernel.weights = {1, 1, 1, 1, 5, 1, 1, 1, 1};
        break;
    case ConvolveFilter::Sharpen:
        kernel.divisor = 9;
        kernel.weights = {-1, -1, -1, -1, 17, -1, -1, -1, -1};
        break;
    case ConvolveFilter::Emboss1:
        kernel.bias = 128;
        kernel.weights = {-1, -1, 0, -1, 0, 1, 0, 1, 1};
        break;
    case ConvolveFilter::Emboss2:
        // A radius of 2 each way makes a 5 by 5 kernel, so the 25 weights must be kept in step
        // with it.
        kernel.rx = kernel.ry = 2;
        kernel.bias = 128;
        kernel.weights = {0, -1, -2, -1, 0, -1, -2, -3, 0, 1, -2, -3, 0, 3, 2, -1, 0, 3, 2, 1, 0, 1, 2, 1, 0};
        break;
    case ConvolveFilter::Edges:
        // The weights of Emboss1 without its bias: taking the absolute value makes rising and
        // falling edges show alike.
        kernel.absolute = true;
        kernel.weights = {-1, -1, 0, -1, 0, 1, 0, 1, 1};
        break;
    }
    return kernel;
}

// The kernel over the raster's own pixels where they are the working form, with no
// second picture; false, with nothing done, where they are not.
bool ConvolveInPlace(Raster& raster, Raster* mask, ConvolveFilter filter)
{
    // Viewed before the mask is loaded, so a raster that cannot be worked on in place costs
    // nothing more.
    WorkImage picture = ViewWork(raster, FilterWorkType(raster));
    if (picture.empty())
        return false;
    const WorkImage selection = LoadMask(mask, raster);
    DenseKernel kernel = KernelOf(filter);
    // RGB-24 keeps no sample in its spare byte: past a mask or a bias the kernel would
    // leave one there, so the byte stays as it is (0).
    if (raster.rasterType == kRasterTypeRGB24 && (HasMask(selection) || kernel.bias != 0))
        kernel.convolveAlpha = false;
    ConvolveDenseInPlace(picture, selection, kernel);
    return true;
}

} // namespace

// Leaves the source as it is and writes to a destination of the same size. With a mask, differing
// types or pixels that cannot be viewed, it works on copies and stores the result at the end.
ErrorCode ConvolveRaster(Raster* destination, Raster* source, Raster* mask, ConvolveFilter filter)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (!destination || !source || static_cast<int>(filter) < 0 || static_cast<int>(filter) > 5)
            return kErrParameterBad;
        if (destination->width != source->width || destination->height != source->height)
            return kErrDifferentDimensions;
        const WorkImage selection = LoadMask(mask, *source);
        const RasterType type = FilterWorkType(*source);
        const DenseKernel kernel = KernelOf(filter);
        // Without a mask the rasters' own pixels serve, unless the spare byte of RGB-24
        // would leave the kernel other than 0.
        if (!HasMask(selection) && destination->rasterType == source->rasterType &&
            (source->rasterType != kRasterTypeRGB24 || kernel.bias == 0)) {
            // Both views must succeed. Spare bytes of 0 stay 0 under a kernel without bias, but
            // Emboss1 would turn them into 128, which is why that case goes through the copy.
            WorkImage from = ViewWork(*source, type), to = ViewWork(*destination, type);
            if (!from.empty() && !to.empty()) {
                ConvolveDense(to, from, selection, kernel);
                return kErrNone;
            }
        }
        const WorkImage in = LoadWork(*source, type);
        WorkImage out = NewWorkImage(in.width, in.height, type, false);
        ConvolveDense(out, in, selection, kernel);
        StoreWork(*destination, out);
        return kErrNone;
    });
}

// Filters one channel along a line; the steps are byte distances between samples, so rows and
// columns share this code. Input and output must not overlap, since a sample is still read after
// its own place was written. The kernel length has to be odd to have a centre, which
// ConvolveSeparablePass checks.
void ConvolveLine(uint8_t* out, int64_t outStep, const uint8_t* in, int64_t inStep, int32_t count,
                  const LineKernel& kernel)
{
    const auto n = static_cast<int32_t>(kernel.weights.size());
    const int32_t half = (n - 1) / 2;
    for (int32_t i = 0; i < count; ++i) {
        int64_t sum = 0, used = 0;
        for (int32_t k = 0; k < n; ++k) {
            const int64_t at = int64_t{i} + k - half;
            // Neighbours beyond the ends are left out, not replaced by the edge sample.
            if (at < 0 || at >= count)
                continue;
            sum += int64_t{kernel.weights[static_cast<size_t>(k)]} * in[at * inStep];
            used += kernel.weights[static_cast<size_t>(k)];
        }
        // A divisor of 0 means dividing by the weights that were really used, which keeps the ends
        // from darkening. For weights 1, 2, 1 and samples 10, 20, 30 the first result is (20 + 20)
        // / 3 = 13; a fixed divisor of 4 would give 10.
        const int64_t divisor = kernel.divisor != 0 ? kernel.divisor : used;
        // Weights that cancel inside the line leave nothing to divide by: the sample stays.
        const int64_t v = divisor != 0 ? sum / divisor : in[int64_t{i} * inStep];
        out[int64_t{i} * outStep] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
    }
}

ErrorCode ConvolveSeparablePass(Raster* destination, Raster* source, const LineKernel& kernel, bool vertical)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (!destination || !source || kernel.weights.empty() || kernel.weights.size() % 2 == 0)
            return kErrParameterBad;
        if (destination->width != source->width || destination->height != source->height)
            return kErrDifferentDimensions;
        const RasterType own = source->rasterType;
        // Other types are filtered as RGB-24, so alpha survives only for RGBA-32 and Alpha-8
        // sources.
        const RasterType type =
            own == kRasterTypeRGBA32 || own == kRasterTypeGray8 || own == kRasterTypeAlpha8 ? own : kRasterTypeRGB24;
        // Counts the channels to filter, not the bytes per pixel: the spare byte of RGB-24 is
        // passed over, while step still covers it.
        const int channels = type == kRasterTypeRGBA32 ? 4 : type == kRasterTypeRGB24 ? 3 : 1;
        const WorkImage in = LoadWork(*source, type);
        WorkImage out = NewWorkImage(in.width, in.height, type);
        const int64_t step = in.channels;
        if (!vertical) {
            RunRowBands(in.height, in.rowBytes(), [&](int32_t y0, int32_t y1) {
                for (int32_t y = y0; y < y1; ++y)
                    for (int c = 0; c < channels; ++c)
                        ConvolveLine(out.row(y) + c, step, in.row(y) + c, step, in.width, kernel);
            });
        } else {
            const auto stride = static_cast<int64_t>(in.stride);
            // Here the bands are ranges of columns, so no two bands write the same byte. The
            // second argument is the bytes in one column: an RGBA picture 100 wide and 50 high
            // gives 400 / 100 * 50 = 200. The max avoids a division by zero for an empty picture.
            RunRowBands(in.width, in.rowBytes() / std::max(in.width, 1) * static_cast<size_t>(in.height),
                        [&](int32_t x0, int32_t x1) {
                            for (int32_t x = x0; x < x1; ++x)
                                for (int c = 0; c < channels; ++c)
                                    ConvolveLine(out.data + x * step + c, stride, in.data + x * step + c, stride,
                                                 in.height, kernel);
                        });
        }
        StoreWork(*destination, out);
        return kErrNone;
    });
}

int DeclareConvolveParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kConvolveParams);
}

int ExecuteConvolve(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const int filter = context->params->getInt(L"Filter");
    // Seven rows less the closing one leave 0 to 5 as valid filters.
    if (filter < 0 || filter >= static_cast<int>(std::size(kFilterNames)) - 1)
        return kErrParameterBad;
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    options.notRaster = kErrBadCast;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj* mask) -> std::unique_ptr<Raster> {
            // A mask object that is no raster is ignored, and the filter then covers the whole
            // raster.
            Raster* selection = mask && mask->type == kPipeObjRaster ? static_cast<Raster*>(mask) : nullptr;
            // Null tells the runner that there is no replacement: the raster already holds the
            // result.
            if (ConvolveInPlace(raster, selection, static_cast<ConvolveFilter>(filter)))
                return nullptr;
            std::unique_ptr<Raster> made = RasterLike(raster);
            ErrorCode result = ConvolveRaster(made.get(), &raster, selection, static_cast<ConvolveFilter>(filter));
            if (result != kErrNone)
                throw result;
            return made;
        },
        options);
}
