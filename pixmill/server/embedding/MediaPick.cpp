/*
 * Selects a part of a pipe object and finds the raster in it. The results point into the given
 * tree and are not copies, so they must not outlive it.
 */
#include "pixmill/server/embedding/MediaPick.h"

#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"

PipeObj* PickLayerOrFrame(PipeObj* root, int32_t layer, int32_t frame)
{
    if (!root)
        return nullptr;
    // Layer -1 selects by frame, counted from 1: in a three-frame track, frame 3 reads entry 2 and
    // frame 4 gives null. An object that is not a track acts as its own frame 1.
    if (layer == -1) {
        if (root->type != kPipeObjTrack)
            return frame == 1 ? root : nullptr;
        auto* track = static_cast<Track*>(root);
        if (frame < 1 || frame > track->frameCount())
            return nullptr;
        const TrackFrame* entry = track->frameAt(frame - 1);
        return entry ? entry->object.get() : nullptr;
    }
    if (root->type != kPipeObjMedia)
        return layer == 0 ? root : nullptr;
    auto* media = static_cast<Media*>(root);
    // Layers count from 0, so a Media with two layers accepts 0 and 1.
    return layer >= 0 && layer < media->layerCount() ? media->layer(layer) : nullptr;
}

Raster* RasterOfPick(PipeObj* pick)
{
    if (!pick)
        return nullptr;
    PipeObj* found = pick->type == kPipeObjRaster ? pick : PipeObjFindByType(pick, kPipeObjRaster);
    return found && found->type == kPipeObjRaster ? static_cast<Raster*>(found) : nullptr;
}

RasterReadMark::~RasterReadMark()
{
    // Clears this one bit and leaves the raster's other flags as they are.
    if (raster_)
        raster_->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
}
