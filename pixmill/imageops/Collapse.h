// Flattening a layered media into one raster, and the frame and track commands that
// build animations from rasters, tracks and flattened media.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class PipeObj;
class Track;

// The context's second object, when set, is the output raster: collapse draws into it
// and leaves the media in place; a deferred layer command that replaces that raster
// leaves its own result there instead. Otherwise the result replaces the media.
int DeclareCollapseParams(uint16_t subIndex, PipeContext* context);
int ExecuteCollapse(uint16_t subIndex, PipeContext* context);

// Appends a raster, each frame of a track, or a flattened media: 34 for other objects.
ErrorCode TrackAddObject(Track* track, PipeObj* object, int duration);

int DeclareFrameAddParams(uint16_t subIndex, PipeContext* context);
int FrameAddExecute(uint16_t subIndex, PipeContext* context);
int DeclareSetTimebaseParams(uint16_t subIndex, PipeContext* context);
int SetTimebaseExecute(uint16_t subIndex, PipeContext* context);
int DeclareSetTrackParams(uint16_t subIndex, PipeContext* context);
int SetTrackExecute(uint16_t subIndex, PipeContext* context);
