// Records of the row codecs that format plug-ins share with the engine: the exchange
// record of the external-layout row converter and the PackBits packer's work area.
// Offsets are fixed: plug-ins read and write these records by position.
#pragma once

#include "sdk/OxSDK_Base.h"

// The packer's work area, supplied by the caller so that packing never allocates.
typedef struct PackbitsState {
    int32_t count;            // bytes written by the latest call
    uint8_t pending[2 * 129]; // room for one pending literal run of 16-bit units
} PackbitsState;

// What FXF slots 1 and 2 copy out of and back into a converter. The size field is
// neither tested nor written.
typedef struct FXFInfo {
    uint32_t size;
    uint32_t reserved;
    void* raster; // Raster*
    uint8_t* extra;
    uint8_t* row;
    int32_t x0, y0;
    int32_t x1, y1; // not written back
    int32_t regionWidth;
    int32_t direction;
    int32_t rowBytes;
    int32_t gap;
    uint8_t stateFlags;
    uint8_t littleEndian;
    uint8_t planarMode;
    uint8_t padding[5];
} FXFInfo;

static_assert(offsetof(FXFInfo, raster) == 8, "plug-ins read this record by offset");
static_assert(offsetof(FXFInfo, x0) == 32, "plug-ins read this record by offset");
static_assert(offsetof(FXFInfo, regionWidth) == 48, "plug-ins read this record by offset");
static_assert(offsetof(FXFInfo, gap) == 60, "plug-ins read this record by offset");
static_assert(offsetof(FXFInfo, stateFlags) == 64, "plug-ins read this record by offset");
static_assert(offsetof(FXFInfo, planarMode) == 66, "plug-ins read this record by offset");
