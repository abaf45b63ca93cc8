// The pixel accessor: a window onto a raster in any requested raster type, either the
// raster's own memory (same type) or a converting buffer that is filled on load and
// written back on demand.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

class Raster;
struct RasterSeg;

struct RasterSegRect {
    int32_t x0, y0, x1, y1; // inclusive
};

// Access events; only the low byte counts.
enum : int {
    kSegEventLoad = 0x01,
    kSegEventWriteBack = 0x80,
    kSegEventRelease = 0x84,
};

// Segment flags (the low byte of what the caller gives).
enum : uint16_t {
    kSegRead = 0x01,  // a load fills the window with pixels
    kSegWrite = 0x02, // the window is written back before it moves and at close
    kSegWrap = 0x10,  // rows and columns outside the raster wrap around
    kSegFlagBits = 0xFF,
};

typedef int (*RasterSegAccess)(RasterSeg* segment, int event, const RasterSegRect* rect, uint8_t** out);

struct RasterSeg {
    Raster* raster;
    uint16_t flags;
    RasterType requestedType;
    int32_t x0, y0, x1, y1;
    int32_t pixelStep, rowStep;
    int32_t bytesPerPixel;
    uint8_t* pixels;
    uint64_t bufferSize;
    RasterSegAccess access;
    int32_t scratch;
    ColorModel colorModel;
    int32_t currentRow, columnOffset;

    // Loads the rectangle and gives the address of its pixel (x0, y0).
    int load(int32_t left, int32_t top, int32_t right, int32_t bottom, uint8_t** out);
    int writeBack();
    // Writes back (write segments), releases the buffer and zeroes the record.
    void close();
};

static_assert(sizeof(RasterSeg) == 88, "plug-ins receive this record");

// Requested type 0: the raster's own; -1: its working type.
ErrorCode RasterSegInit(Raster* raster, int flags, int requestedType, RasterSeg* out);

// Closes its segment when it goes out of scope.
class ScopedRasterSeg {
public:
    ScopedRasterSeg() : segment{} {}
    ~ScopedRasterSeg() { segment.close(); }
    ScopedRasterSeg(const ScopedRasterSeg&) = delete;
    ScopedRasterSeg& operator=(const ScopedRasterSeg&) = delete;
    RasterSeg* operator->() { return &segment; }
    RasterSeg segment;
};
