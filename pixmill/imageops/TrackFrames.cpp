#include "pixmill/imageops/TrackFrames.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/Track.h"

#include <algorithm>
#include <cstring>

namespace {

bool SamePalette(const ImagePal* a, const ImagePal* b)
{
    if (!a || !b)
        return a == b;
    return a->count == b->count &&
           (a->count <= 0 || std::memcmp(a->entries, b->entries, static_cast<size_t>(a->count) * 3) == 0);
}

// Drops the palette's lookup cache when the copy is done, however it ends.
class ScopedPalCache {
public:
    explicit ScopedPalCache(ImagePal* palette) : palette_(palette) {}
    ~ScopedPalCache() { ImagePalSetLookup(palette_, 0); }
    ScopedPalCache(const ScopedPalCache&) = delete;
    ScopedPalCache& operator=(const ScopedPalCache&) = delete;

private:
    ImagePal* palette_;
};

// The indexed form of CopyRegionPadded: source pixels at (x + i, y + j) are read as RGBA
// and mapped to the nearest entry of the destination's palette, so a source with another
// palette (or none) keeps its colours; the rest takes the padding index.
ErrorCode CopyRegionMapped(Raster* destination, const Raster* source, int64_t x, int64_t y, uint8_t padding)
{
    ImagePal* palette = destination->palette;
    // Every pixel asks for its nearest entry: the RGB-18 cache answers each colour once.
    ErrorCode result = ImagePalSetLookup(palette, kImagePalCache18);
    if (result != kErrNone)
        return result;
    ScopedPalCache dropCache(palette);
    ScopedRasterSeg seg;
    result = RasterSegInit(const_cast<Raster*>(source), kSegRead, kRasterTypeRGBA32, &seg.segment);
    if (result != kErrNone)
        return result;
    const int64_t w = destination->width, sw = source->width, sh = source->height;
    const int64_t in0 = std::clamp<int64_t>(-x, 0, w), in1 = std::clamp<int64_t>(sw - x, 0, w);
    for (int32_t j = 0; j < destination->height; ++j) {
        uint8_t* row = destination->pixelAddress(0, j);
        std::memset(row, padding, static_cast<size_t>(w));
        const int64_t sy = y + j;
        if (sy < 0 || sy >= sh || in1 <= in0)
            continue;
        uint8_t* loaded = nullptr;
        result = seg->load(static_cast<int32_t>(x + in0), static_cast<int32_t>(sy), static_cast<int32_t>(x + in1 - 1),
                           static_cast<int32_t>(sy), &loaded);
        if (result != kErrNone)
            return result;
        ImagePalMapRow(row + in0, 1, loaded, seg->pixelStep, static_cast<int>(in1 - in0), palette);
    }
    destination->left = source->left;
    destination->top = source->top;
    return kErrNone;
}

// A new raster with the first frame's attributes, size and type, holding the raster
// centred on it: cropped where larger, padded with the new raster's back colour.
ErrorCode FitToFirstFrame(Raster* first, const Raster& raster, OwnedPipeObj& out)
{
    // The mark tells anyone walking the track that the first frame is in use.
    first->flags |= kPipeObjIterationMark;
    Raster* made = nullptr;
    ErrorCode result = RasterNewFrom(&made, first, first->width, first->height, first->rasterType);
    first->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
    if (result != kErrNone)
        return kErrInsufficientMemory;
    out.reset(made);
    const int64_t x = (int64_t{raster.width} - first->width) / 2;
    const int64_t y = (int64_t{raster.height} - first->height) / 2;
    uint8_t padding[8] = {};
    for (int i = 0; i < 8; ++i)
        padding[i] = static_cast<uint8_t>(made->backColor >> (8 * i));
    // Indices copied as they are would show another palette's colours.
    if (made->rasterType == kRasterTypePal8 && made->palette &&
        (raster.rasterType != kRasterTypePal8 || !SamePalette(made->palette, raster.palette)))
        result = CopyRegionMapped(made, &raster, x, y, padding[0]);
    else
        result = CopyRegionPadded(made, &raster, x, y, padding);
    made->left = first->left;
    made->top = first->top;
    return result;
}

// Puts stored in place of old, which is deleted.
ErrorCode ReplaceFrame(Track* track, PipeObj* old, OwnedPipeObj& stored)
{
    if (ErrorCode result = track->replaceChild(old, stored.get()); result != kErrNone)
        return result;
    stored.release();
    DeletePipeObj(old);
    return kErrNone;
}

ErrorCode SetFrame(Track* track, int index, Raster* raster, int duration, OwnedPipeObj& given, bool copy)
{
    const int count = track->frameCount();
    if (index > count + 1)
        return kErrParameterBad;
    OwnedPipeObj stored;
    const TrackFrame* first = track->frameAt(0);
    auto* firstRaster = first && first->object && first->object->type == kPipeObjRaster
                            ? static_cast<Raster*>(first->object.get())
                            : nullptr;
    if (firstRaster && (firstRaster->width != raster->width || firstRaster->height != raster->height ||
                        firstRaster->rasterType != raster->rasterType)) {
        if (ErrorCode result = FitToFirstFrame(firstRaster, *raster, stored); result != kErrNone)
            return result;
        given.reset();
    } else if (copy) {
        stored.reset(raster->clone(0));
    } else {
        stored = std::move(given);
    }
    if (index <= 0 || index == count + 1) {
        if (ErrorCode result = track->addFrame(stored.get(), -1, duration); result != kErrNone)
            return result;
        stored.release();
        return kErrNone;
    }
    return ReplaceFrame(track, track->frameAt(index - 1)->object.get(), stored);
}

} // namespace

ErrorCode TrackSetFrame(Track* track, int index, Raster* raster, int duration, bool copy)
{
    if (!track || !raster)
        return kErrParameterBad;
    // A raster held elsewhere cannot be taken over: deleting it would pull it from under
    // its owner.
    if (!copy && raster->parent)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        OwnedPipeObj given(copy ? nullptr : raster);
        return SetFrame(track, index, raster, duration, given, copy);
    });
}

ErrorCode SetFrameRaster(PipeObj* object, int index, PipeObj* frame)
{
    if (!object || !frame)
        return kErrParameterBad;
    auto* track = object->type == kPipeObjTrack ? static_cast<Track*>(object) : nullptr;
    const int count = track ? track->frameCount() : 1;
    const int elementType = track ? track->elementType : object->type;
    if (index < 1 || index > count || frame->type != elementType)
        return kErrParameterBad;
    if (track && elementType == kPipeObjRaster)
        return TrackSetFrame(track, index, static_cast<Raster*>(frame), 0, true);
    PipeObj* old = track ? track->frameAt(index - 1)->object.get() : object;
    PipeObj* parent = old->parent;
    if (!parent)
        return kErrObjectNotFound;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        OwnedPipeObj copy(frame->clone(0));
        if (!copy)
            return kErrInsufficientMemory;
        if (ErrorCode result = parent->replaceChild(old, copy.get()); result != kErrNone)
            return result;
        copy.release();
        DeletePipeObj(old);
        return kErrNone;
    });
}
