// How the media exports pick one object of a handle: layer -1 picks by frame (1 to a
// track's frame count; any other object has frame 1 only), else by layer (0 to a media's
// layer count - 1; any other object has layer 0 only).
#pragma once

#include <cstdint>

class PipeObj;
class Raster;

PipeObj* PickLayerOrFrame(PipeObj* root, int32_t layer, int32_t frame);
// The pick itself when it is a raster, else the first raster below it; null for none.
Raster* RasterOfPick(PipeObj* pick);

// Clears the raster's iteration mark when the read is over, found or not.
class RasterReadMark {
public:
    explicit RasterReadMark(Raster* raster) : raster_(raster) {}
    ~RasterReadMark();
    RasterReadMark(const RasterReadMark&) = delete;
    RasterReadMark& operator=(const RasterReadMark&) = delete;

private:
    Raster* raster_;
};
