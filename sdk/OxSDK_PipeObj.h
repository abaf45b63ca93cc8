// Pipe-object constants and attachment callbacks shared with plug-ins.
#pragma once

#include "sdk/OxSDK_Base.h"

// Kinds of pipe object; 0 stands for "any kind" wherever a kind is asked for.
OXSDK_CONSTANT(uint16_t, kPipeObjAny, 0);
OXSDK_CONSTANT(uint16_t, kPipeObjMedia, 1);
OXSDK_CONSTANT(uint16_t, kPipeObjRaster, 2);
OXSDK_CONSTANT(uint16_t, kPipeObjTrack, 4);

// Bits of a pipe object's flag word; bits not named here are free for commands.
// Saved to a format without alpha, the object's alpha is flattened; on a Media it also
// keeps crop and scale from making a canvas and, without LikePS, collapse from making its
// result opaque.
OXSDK_CONSTANT(uint16_t, kPipeObjFlattenAlpha, 0x0001);
OXSDK_CONSTANT(uint16_t, kPipeObjKeepAlpha, 0x0002);       // on a Media: the collapsed result keeps the layers' alpha
OXSDK_CONSTANT(uint16_t, kPipeObjTransparentBack, 0x0008); // the back colour marks transparency (rasters)
// A layer not shown: loaders mark hidden layers, crop and scale the blank raster they
// leave for a layer wholly outside; flattening, the save and getLayerEnabled read it.
OXSDK_CONSTANT(uint16_t, kPipeObjHidden, 0x4000);
OXSDK_CONSTANT(uint16_t, kPipeObjIterationMark, 0x8000); // the object a running iteration handed out

// An attachment's item callbacks: copy gives a new item (or null), free releases one.
typedef void* (*AttachmentCopyFunction)(void* item);
typedef void (*AttachmentFreeFunction)(void* item);
