// The raster exchange record through which plug-ins create and inspect rasters.
// Offsets are fixed: plug-ins read and write the record by position.
#pragma once

#include "sdk/OxSDK_RasterTypes.h"

struct ImagePal;

typedef struct RasterInfo {
    uint32_t size; // callers put at least 104; the engine writes 104
    RasterType rasterType;
    int32_t left, top;
    int32_t right, bottom; // exclusive: left + width, top + height
    float xDpi, yDpi;
    uint64_t backColor;
    uint64_t foreColor;
    struct ImagePal* palette;
    const wchar_t* handleX;
    const wchar_t* handleY;
    const wchar_t* blend;
    uint8_t opacity;
    uint8_t padding[7];
    const RasterTypeInfo* typeInfo; // filled on output only
    int32_t rowBytes;               // filled on output only
    int32_t padding2;
} RasterInfo;

static_assert(sizeof(RasterInfo) == 104, "plug-ins read this record by offset");
static_assert(offsetof(RasterInfo, backColor) == 32, "plug-ins read this record by offset");
static_assert(offsetof(RasterInfo, palette) == 48, "plug-ins read this record by offset");
static_assert(offsetof(RasterInfo, opacity) == 80, "plug-ins read this record by offset");
static_assert(offsetof(RasterInfo, typeInfo) == 88, "plug-ins read this record by offset");
static_assert(offsetof(RasterInfo, rowBytes) == 96, "plug-ins read this record by offset");
