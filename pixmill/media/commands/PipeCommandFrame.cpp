/*
 * Walks the rasters that a pipe iterator selects from a context's target and swaps each for the
 * raster the caller's work function hands back. Everything below the entry point signals failure
 * by throwing a code. The guard around the walk turns that into the returned result, so the first
 * failure ends the walk.
 */
#include "pixmill/media/commands/PipeCommandFrame.h"

#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeIter.h"

namespace {

// The type tag is tested before the cast, and both must agree. The flag picks the code, because a
// wrong first object can mean something else to a command than a wrong later one.
Raster& AsRaster(PipeObj* object, bool first, const RasterCommandOptions& options)
{
    Raster* raster = object->type == kPipeObjRaster ? dynamic_cast<Raster*>(object) : nullptr;
    if (!raster)
        throw first ? options.notRasterFirst : options.notRaster;
    return *raster;
}

// A mask keeps its size when its raster is resized, so the message says which sizes
// disagree and how to get on.
void CheckMask(PipeContext* context, const Raster& raster, const PipeObj* mask)
{
    // No mask means nothing to compare. With a 100×100 mask on a raster scaled to 50×50, the
    // message is stored first and then the code is thrown, so the work never sees that pair.
    if (!mask || (mask->width == raster.width && mask->height == raster.height))
        return;
    PipeContextSetError(context, kErrSelectionMismatch,
                        L"Selection doesn't match object: mask %d\u00D7%d, layer %d\u00D7%d; remove it with "
                        L"selection(Remove: true) or make a new one after scale/rotate/crop",
                        static_cast<int>(mask->width), static_cast<int>(mask->height), static_cast<int>(raster.width),
                        static_cast<int>(raster.height));
    throw kErrSelectionMismatch;
}

void PutInPlace(PipeIter& iter, std::unique_ptr<Raster> destination)
{
    // Null is the work's way of saying that the raster stays where it is.
    if (!destination)
        return;
    // Ownership is given up before the call, so the smart pointer cannot delete a raster that now
    // sits in the picture.
    PipeObj* handed = destination.release();
    ErrorCode result = iter.replace(&handed);
    if (result != kErrNone)
        throw result;
}

ErrorCode WalkRasters(PipeContext* context, const RasterWork& work, const RasterCommandOptions& options)
{
    PipeIter* raw = nullptr;
    ErrorCode result = PipeIterCreate(&raw, context->target, context->params, options.iterFlags, options.wantedType);
    // Ending the iteration also clears the taken flag of the raster it holds.
    PipeIterPtr iter(raw);
    if (result != kErrNone)
        return result;
    // A replaced root must reach the context, or the caller would read a deleted object.
    iter->owner = &context->target;
    for (bool first = true;; first = false) {
        PipeObj* object = nullptr;
        PipeObj* mask = nullptr;
        iter->next(&object, &mask, nullptr);
        if (!object)
            return kErrNone;
        Raster& raster = AsRaster(object, first, options);
        // Dropping the mask here switches off the size check and also hides the mask from the
        // work.
        if (!options.useMask)
            mask = nullptr;
        CheckMask(context, raster, mask);
        PutInPlace(*iter, work(raster, mask));
    }
}

} // namespace

ErrorCode RunRasterCommand(PipeContext* context, const RasterWork& work, const RasterCommandOptions& options)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return WalkRasters(context, work, options); });
}

std::unique_ptr<Raster> RasterLike(const Raster& source)
{
    Raster* made = nullptr;
    ErrorCode result = RasterNewFrom(&made, &source, source.width, source.height, source.rasterType);
    if (result != kErrNone)
        throw result;
    return std::unique_ptr<Raster>(made);
}

std::unique_ptr<Raster> RasterCopyOf(const Raster& source)
{
    return std::unique_ptr<Raster>(static_cast<Raster*>(source.clone(0)));
}
