#include "pixmill/imageops/Blur.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <vector>

namespace {

const ParamTableEntry kBlurParams[] = {
    {kParamTypeInt, L"Radius", 0, 0, 250, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// The window average is separable: a running sum down each column of bytes, then a
// running sum along the row of column sums. Both are exact integer sums, so every byte is
// the window's total divided by its pixel count, as if summed pixel by pixel. A sum stays
// below 501 × 501 × 255, well inside 32 bits.

// Pixels (or rows) first .. last of an axis of length size that the window around at covers.
uint32_t WindowCount(int64_t at, int radius, int64_t size)
{
    return static_cast<uint32_t>(std::min<int64_t>(at + radius, size - 1) - std::max<int64_t>(at - radius, 0) + 1);
}

// n / d for every window total n (below 2^26) as a multiply and a shift, for the pixels whose
// window lies wholly inside: with s = 26 + ceil(log2 d) and m = ceil(2^s / d), the error
// n (m d - 2^s) / 2^s of n m / 2^s against n / d stays below 1 / d, too little to reach the
// next whole number, and n m stays below 2^54.
class ExactDivider {
public:
    explicit ExactDivider(uint32_t d)
    {
        int bits = 0;
        while ((uint64_t{1} << bits) < d)
            ++bits;
        m_shift = 26 + bits;
        m_multiplier = ((uint64_t{1} << m_shift) + d - 1) / d;
    }
    uint32_t operator()(uint32_t n) const { return static_cast<uint32_t>((n * m_multiplier) >> m_shift); }

private:
    uint64_t m_multiplier;
    int m_shift;
};

// One output row from the column sums; original and maskRow are null without a mask.
template <int Step>
void AverageRow(uint8_t* out, const uint32_t* columns, int32_t width, int radius, uint32_t rows,
                const uint8_t* original, const uint8_t* maskRow)
{
    uint32_t window[Step] = {};
    const ExactDivider inside(rows * static_cast<uint32_t>(2 * radius + 1));
    for (int32_t x = 0; x < std::min(radius, width); ++x)
        for (int c = 0; c < Step; ++c)
            window[c] += columns[static_cast<size_t>(x) * Step + c];
    for (int32_t x = 0; x < width; ++x) {
        if (int64_t in = int64_t{x} + radius; in < width)
            for (int c = 0; c < Step; ++c)
                window[c] += columns[static_cast<size_t>(in) * Step + c];
        if (int64_t gone = int64_t{x} - radius - 1; gone >= 0)
            for (int c = 0; c < Step; ++c)
                window[c] -= columns[static_cast<size_t>(gone) * Step + c];
        uint32_t average[Step];
        if (x >= radius && int64_t{x} + radius < width) {
            for (int c = 0; c < Step; ++c)
                average[c] = inside(window[c]);
        } else {
            const uint32_t count = rows * WindowCount(x, radius, width);
            for (int c = 0; c < Step; ++c)
                average[c] = window[c] / count;
        }
        uint8_t* pixel = out + static_cast<size_t>(x) * Step;
        if (!maskRow) {
            for (int c = 0; c < Step; ++c)
                pixel[c] = static_cast<uint8_t>(average[c]);
            continue;
        }
        const uint32_t m = maskRow[x];
        const uint8_t* kept = original + static_cast<size_t>(x) * Step;
        for (int c = 0; c < Step; ++c)
            pixel[c] = static_cast<uint8_t>((kept[c] * (255 - m) + average[c] * m) / 255);
    }
}

// Step: bytes of the working pixel (4 for RGBA-32, 5 for CMYKA-40).
template <int Step>
void BlurAs(RasterSeg& from, RasterSeg& to, RasterSeg* selection, int32_t width, int32_t height, int radius)
{
    const size_t rowValues = static_cast<size_t>(width) * Step;
    std::vector<uint32_t> columns(rowValues, 0);
    std::vector<uint8_t> kept(selection ? rowValues : 0);
    auto addRow = [&](int32_t y, bool add) {
        uint8_t* row = nullptr;
        Check(from.load(0, y, width - 1, y, &row));
        if (add) {
            for (size_t i = 0; i < rowValues; ++i)
                columns[i] += row[i];
        } else {
            for (size_t i = 0; i < rowValues; ++i)
                columns[i] -= row[i];
        }
    };
    for (int32_t y = 0; y < std::min(radius, height); ++y)
        addRow(y, true);
    for (int32_t y = 0; y < height; ++y) {
        // The column sums cover rows max(y - r, 0) .. min(y + r, height - 1).
        if (int64_t in = int64_t{y} + radius; in < height)
            addRow(static_cast<int32_t>(in), true);
        if (int64_t out = int64_t{y} - radius - 1; out >= 0)
            addRow(static_cast<int32_t>(out), false);
        const uint8_t* maskRow = nullptr;
        if (selection) {
            uint8_t* m = nullptr;
            Check(selection->load(0, y, width - 1, y, &m));
            maskRow = m;
            uint8_t* original = nullptr;
            Check(from.load(0, y, width - 1, y, &original));
            std::copy(original, original + rowValues, kept.begin());
        }
        uint8_t* out = nullptr;
        Check(to.load(0, y, width - 1, y, &out));
        AverageRow<Step>(out, columns.data(), width, radius, WindowCount(y, radius, height),
                         selection ? kept.data() : nullptr, maskRow);
        Check(to.writeBack());
    }
}

void Blur(Raster& destination, Raster& source, Raster* mask, int radius)
{
    const int32_t width = source.width, height = source.height;
    if (width <= 0 || height <= 0)
        return;
    ScopedRasterSeg from, to, selection;
    Check(RasterSegInit(&source, kSegRead, -1, &from.segment));
    Check(RasterSegInit(&destination, kSegWrite, -1, &to.segment));
    if (mask)
        Check(RasterSegInit(mask, kSegRead, kRasterTypeGray8, &selection.segment));
    RasterSeg* masked = mask ? &selection.segment : nullptr;
    // A converting window learns its steps only at its first load; its pixel size is known.
    if (from->bytesPerPixel == 5)
        BlurAs<5>(from.segment, to.segment, masked, width, height, radius);
    else
        BlurAs<4>(from.segment, to.segment, masked, width, height, radius);
}

} // namespace

ErrorCode BoxBlur(Raster* destination, Raster* source, Raster* mask, int radius)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (!destination || !source || radius < 0)
            return kErrParameterBad;
        if (destination->width != source->width || destination->height != source->height ||
            destination->rasterType != source->rasterType)
            return kErrDifferentDimensions;
        if (mask && (mask->width != source->width || mask->height != source->height))
            return kErrSelectionMismatch;
        Blur(*destination, *source, mask, radius);
        return kErrNone;
    });
}

int DeclareBlurParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareParameters(context->params, kBlurParams);
}

int BlurExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    const int radius = context->params->getInt(L"Radius");
    return RunRasterCommand(context, [&](Raster& raster, PipeObj* mask) {
        std::unique_ptr<Raster> made = RasterLike(raster);
        Raster* selection = mask && mask->type == kPipeObjRaster ? static_cast<Raster*>(mask) : nullptr;
        ErrorCode result = BoxBlur(made.get(), &raster, selection, radius);
        if (result != kErrNone)
            throw result;
        return made;
    });
}
