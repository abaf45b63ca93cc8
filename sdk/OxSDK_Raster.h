// The raster exchange record through which plug-ins create and inspect rasters.
// Offsets are fixed: plug-ins read and write the record by position.
#pragma once

#include "sdk/OxSDK_RasterTypes.h"

#include <stddef.h>
#include <stdint.h>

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

// Pixels a raster's maker fills only when something first reads or writes them (a file's
// picture decoded on first use, not at its load). fill writes every row of the buffer,
// rowStep bytes apart, and answers 0, or a code when the picture cannot be had after all
// (the buffer is then zero); release is told once, whether fill ran or not. Both may be
// called on any thread; fill never runs twice or at the same time as itself.
typedef struct RasterPixelFill {
    void* user;
    int (*fill)(void* user, uint8_t* firstRow, ptrdiff_t rowStep);
    void (*release)(void* user);
} RasterPixelFill;
