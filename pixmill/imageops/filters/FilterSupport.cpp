/*
 * Frames a filter call: the pipe context is unpacked into a FilterCall, parameters are read from
 * it, and pixels are handed to a fill function. RunFilter runs the work inside an error guard, so
 * the helpers report failure by throwing. FilterInPlace may decline by returning false, which
 * leaves the rasters unchanged for FilterThroughWork. BlendStored reads the destination back, so
 * it has to follow the step that fills it.
 */
#include "pixmill/imageops/filters/FilterSupport.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <cmath>
#include <memory>

namespace {

// Equal limits mean no range: a row with 0 and 0 accepts every value, not just 0.
bool HasRange(const ParamTableEntry& row) { return row.minimum != row.maximum; }

} // namespace

void FilterCall::setDestination(Raster* made)
{
    destination = made;
    // RunFilter reads this slot back as a PipeObj pointer, so the cast to that base must come
    // before the integer cast.
    context->reserved1 = reinterpret_cast<uint64_t>(static_cast<PipeObj*>(made));
}

int RunFilter(PipeContext* context, const std::function<void(FilterCall&)>& work)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> int {
        // A missing or non-raster target counts as success, and work is not called.
        if (!context || !context->target || context->target->type != kPipeObjRaster)
            return kErrNone;
        auto* held = reinterpret_cast<PipeObj*>(context->reserved1);
        Raster* destination = held && held->type == kPipeObjRaster ? static_cast<Raster*>(held) : nullptr;
        FilterCall call{context, *static_cast<Raster*>(context->target), destination,
                        reinterpret_cast<PipeObj*>(context->reserved2), context->params};
        work(call);
        return kErrNone;
    });
}

int IntParam(const FilterCall& call, const ParamTableEntry& row)
{
    bool present = false;
    const wchar_t* name = ParamDeclaredName(&row);
    int value = call.params ? call.params->getInt(name, &present) : 0;
    if (!present)
        value = static_cast<int>(row.defaultValue);
    // Limits are inclusive, and a value outside them is rejected rather than clamped. The default,
    // truncated to int, passes the same test.
    if (HasRange(row) && (value < row.minimum || value > row.maximum))
        ThrowCode(kErrParameterBad);
    return value;
}

double FloatParam(const FilterCall& call, const ParamTableEntry& row)
{
    bool present = false;
    const wchar_t* name = ParamDeclaredName(&row);
    double value = call.params ? call.params->getFloat(name, &present) : 0;
    if (!present)
        value = row.defaultValue;
    // NaN compares false against both limits, so the range test alone would let it through.
    if (!std::isfinite(value) || (HasRange(row) && (value < row.minimum || value > row.maximum)))
        ThrowCode(kErrParameterBad);
    return value;
}

bool BoolParam(const FilterCall& call, const ParamTableEntry& row)
{
    bool present = false;
    bool value = call.params ? call.params->getBool(ParamDeclaredName(&row), &present) : false;
    return present ? value : row.defaultValue != 0;
}

void FilterThroughWork(FilterCall& call, RasterType workType,
                       const std::function<void(WorkImage& out, const WorkImage& in, const WorkImage& mask)>& fill)
{
    if (!call.destination)
        ThrowCode(kErrParameterBad);
    if (call.destination->width != call.source.width || call.destination->height != call.source.height)
        ThrowCode(kErrDifferentDimensions);
    const WorkImage mask = LoadMask(call.mask, call.source);
    // Without a mask the filters work on the rasters' own pixels where those already are
    // the working form: every fill copies the fourth byte or leaves it as it found it.
    if (!HasMask(mask) && call.destination->rasterType == call.source.rasterType) {
        // Equal raster types matter here: RGB-24 and RGBA-32 can both be viewed as RGBA-32, and
        // copying a fourth byte of 0 would make the result transparent.
        WorkImage from = ViewWork(call.source, workType), to = ViewWork(*call.destination, workType);
        if (!from.empty() && !to.empty()) {
            fill(to, from, mask);
            return;
        }
    }
    const WorkImage in = LoadWork(call.source, workType);
    // The buffer starts uninitialised, so fill must write every byte, alpha included.
    WorkImage out = NewWorkImage(in.width, in.height, workType, false);
    fill(out, in, mask);
    StoreWork(*call.destination, out);
}

bool FilterInPlace(FilterCall& call, RasterType workType,
                   const std::function<void(WorkImage& picture, const WorkImage& mask)>& fill)
{
    if (!call.destination)
        ThrowCode(kErrParameterBad);
    if (call.destination->width != call.source.width || call.destination->height != call.source.height)
        ThrowCode(kErrDifferentDimensions);
    if (call.destination->rasterType != call.source.rasterType)
        return false;
    WorkImage picture = ViewWork(call.source, workType);
    if (picture.empty())
        return false;
    const WorkImage mask = LoadMask(call.mask, call.source);
    // This overwrites the source, so fill must apply the mask itself; no unfiltered copy remains
    // for BlendStored.
    fill(picture, mask);
    // A prepared destination was never written: the source stays where it is.
    if (call.destination != &call.source) {
        // Ownership is taken here and the raster is deleted at the end of the block, after
        // setDestination has replaced the context's pointer to it.
        std::unique_ptr<Raster> unused(call.destination);
        unused->markPixelsUnwritten();
        call.setDestination(&call.source);
    }
    return true;
}

void BlendStored(FilterCall& call, const WorkImage& mask)
{
    if (!HasMask(mask) || !call.destination)
        return;
    const RasterType type = FilterWorkType(call.source);
    const WorkImage in = LoadWork(call.source, type);
    WorkImage out = LoadWork(*call.destination, type);
    // With m = 51, unfiltered 100 and filtered 200 give (100 × 204 + 200 × 51) / 255 = 120.
    MaskedBlend(out, in, mask);
    StoreWork(*call.destination, out);
}
