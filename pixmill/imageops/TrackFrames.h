// Putting rasters into the frame slots of a track: appending or replacing a frame fitted
// to the track's first frame, and replacing frame n of any object.
#pragma once

#include "sdk/OxSDK_Errors.h"

class PipeObj;
class Raster;
class Track;

// Puts a raster into frame slot index (from 1; 0 or less, or count + 1, appends; more:
// 13) fitted to the first frame's size and type, centred and cropped or padded with the
// back colour. With copy the caller keeps the raster; without it the track takes it over
// (also on failure, when it is deleted).
ErrorCode TrackSetFrame(Track* track, int index, Raster* raster, int duration, bool copy);

// Replaces frame index (from 1) of a track, or the object itself for index 1 of another
// object, with a copy of frame; the replaced object is deleted. 13 for an index outside
// the frames or a frame not of the element type; 16 for a lone non-track, which has no
// parent to take the copy. The caller keeps frame.
ErrorCode SetFrameRaster(PipeObj* object, int index, PipeObj* frame);
