// Pipe-object constants and attachment callbacks shared with plug-ins.
#pragma once

#include <cstdint>

// Kinds of pipe object; 0 stands for "any kind" wherever a kind is asked for.
enum : uint16_t {
    kPipeObjAny = 0,
    kPipeObjMedia = 1,
    kPipeObjRaster = 2,
    kPipeObjTrack = 4,
};

// Bits of a pipe object's flag word; bits not named here are free for commands.
enum : uint16_t {
    kPipeObjFlattenAlpha = 0x0001,      // flatten alpha when saved to a format without alpha
    kPipeObjTransparentBack = 0x0008,   // the back colour marks transparency (rasters)
    kPipeObjResized = 0x4000,           // set by crop and scale, read by the save
    kPipeObjIterationMark = 0x8000,     // the object a running iteration handed out
};

// An attachment's item callbacks: copy gives a new item (or null), free releases one.
typedef void* (*AttachmentCopyFunction)(void* item);
typedef void (*AttachmentFreeFunction)(void* item);
