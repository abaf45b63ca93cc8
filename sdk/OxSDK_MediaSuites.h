// The media-model suites: "PipeObj" (any pipe object), "Media" (layered images), "Track"
// (frame sequences), "Raster" (rasters and their pixel accessor), "PipeIter" (the objects
// a command selects), "ImagePal" (palettes), "FXF" (row converters between file layouts
// and rasters) and "Packbits" (the run-length codec), with the exchange records their
// slots fill. Each record is the suite's slot table in slot order; callers test the
// version before a slot (the comment names the slots that need version 3).
#pragma once

#include "OxSDK_Errors.h"
#include "OxSDK_FXF.h"
#include "OxSDK_PipeContext.h"
#include "OxSDK_PipeIter.h"
#include "OxSDK_PipeObj.h"
#include "OxSDK_Raster.h"
#include "OxSDK_Suite.h"

OXSDK_OPAQUE(Media);
OXSDK_OPAQUE(Track);
OXSDK_OPAQUE(Raster);

// Engine records that plug-ins hold by pointer only.
#ifdef __cplusplus
struct ImagePal;
struct RasterSeg;
struct FXF;
#else
typedef struct ImagePal ImagePal;
typedef struct RasterSeg RasterSeg;
typedef struct FXF FXF;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A record handed to a slot carries its size first; a smaller size answers 49 and
// nothing is written. On success the slot zero-fills the record and writes its own size.
typedef struct MediaInfo {
    uint32_t size; // 16
    int32_t width;
    int32_t height;
    int32_t layerCount;
} MediaInfo;

static_assert(sizeof(MediaInfo) == 16, "plug-ins read this record by offset");

// The part of a segment's window the caller asked for, relative to the requested
// rectangle's first pixel.
typedef struct RasterSegInfo {
    uint32_t size; // 64
    uint32_t reserved0;
    Raster* raster;
    uint32_t flags;
    int32_t left, top;     // window left and top minus the column and row offsets
    int32_t right, bottom; // window right + 1 and bottom + 1 minus the offsets
    uint32_t reserved1;
    const RasterTypeInfo* typeInfo; // of the requested type
    int32_t rowStep;
    uint32_t reserved2;
    uint8_t* pixel; // the requested rectangle's first pixel
} RasterSegInfo;

static_assert(sizeof(RasterSegInfo) == 64, "plug-ins read this record by offset");
static_assert(offsetof(RasterSegInfo, raster) == 8, "plug-ins read this record by offset");
static_assert(offsetof(RasterSegInfo, flags) == 16, "plug-ins read this record by offset");
static_assert(offsetof(RasterSegInfo, right) == 28, "plug-ins read this record by offset");
static_assert(offsetof(RasterSegInfo, typeInfo) == 40, "plug-ins read this record by offset");
static_assert(offsetof(RasterSegInfo, rowStep) == 48, "plug-ins read this record by offset");
static_assert(offsetof(RasterSegInfo, pixel) == 56, "plug-ins read this record by offset");

// A rectangle in the coordinates of the raster's media; x1 and y1 exclusive.
typedef struct RasterRect {
    int32_t x0, y0, x1, y1;
} RasterRect;

static_assert(sizeof(RasterRect) == 16, "plug-ins fill this record by offset");

typedef struct ImagePalInfo {
    uint32_t size; // 24
    uint16_t flags;
    uint16_t reserved0;
    int32_t count;
    uint32_t reserved1;
    uint8_t* entries; // count x {red, green, blue}
} ImagePalInfo;

static_assert(sizeof(ImagePalInfo) == 24, "plug-ins read this record by offset");
static_assert(offsetof(ImagePalInfo, count) == 8, "plug-ins read this record by offset");
static_assert(offsetof(ImagePalInfo, entries) == 16, "plug-ins read this record by offset");

// ---- "PipeObj", version 2, 18 slots ---------------------------------------------------
typedef struct OxSDK_PipeObjSuite {
    SuiteHeader header;
    int (*Dispose)(PipeObj* object);
    int (*DisposeAndClear)(PipeObj** holder);
    void (*SetFlags)(PipeObj* object, uint16_t bits); // ORed in
    uint16_t (*GetFlags)(const PipeObj* object);
    int (*ClearSelected)(PipeObj* object); // clears 0x8000
    PipeObj* (*FindByType)(PipeObj* root, int type);
    wchar_t* (*GetName)(PipeObj* object);
    void* (*SetName)(PipeObj* object, const wchar_t* name); // at most 127 characters; null
    void* (*GetAttachment)(const PipeObj* object, const wchar_t* name);
    ErrorCode (*SetAttachment)(PipeObj* object, const wchar_t* name, void* item, AttachmentCopyFunction copy,
                               AttachmentFreeFunction free);
    int (*GetWidth)(PipeObj* object);
    int (*GetHeight)(PipeObj* object);
    int (*SetWidth)(PipeObj* object, int width);
    int (*SetHeight)(PipeObj* object, int height);
    ErrorCode (*Copy)(PipeObj** destination, const PipeObj* source);
    uint16_t (*GetType)(const PipeObj* object);
    PipeObj* (*Clone)(const PipeObj* object);
    void (*Dispose2)(PipeObj* object);
} OxSDK_PipeObjSuite;

static_assert(sizeof(OxSDK_PipeObjSuite) == 16 + 18 * 8, "PipeObj has 18 slots");

// ---- "Media", version 3, 6 slots ------------------------------------------------------
typedef struct OxSDK_MediaSuite {
    SuiteHeader header;
    ErrorCode (*New)(Media** out, int width, int height);
    int (*Dispose)(PipeObj* media);
    ErrorCode (*AddLayer)(PipeObj** media, Raster* layer);
    int (*GetLayerCount)(const PipeObj* object);
    ErrorCode (*GetInfo)(const Media* media, MediaInfo* info);
    int (*GetLayer)(PipeObj* object, int index, PipeObj** out);
} OxSDK_MediaSuite;

static_assert(sizeof(OxSDK_MediaSuite) == 16 + 6 * 8, "Media has 6 slots");

// ---- "Track", version 2, 8 slots ------------------------------------------------------
typedef struct OxSDK_TrackSuite {
    SuiteHeader header;
    ErrorCode (*New)(Track** out, int elementType, const wchar_t* name);
    ErrorCode (*AddFrame)(Track* track, PipeObj* frame, int start, int duration); // start -1 appends
    void (*SetTimebase)(Track* track, int ticksPerSecond);
    int (*GetFrameDuration)(const Track* track, int index);
    int (*GetTimebase)(const Track* track);
    Track* (*Find)(PipeObj* object, int* index);
    int (*GetFrameCount)(const Track* track);
    PipeObj* (*GetFrame)(PipeObj* object, int index);
} OxSDK_TrackSuite;

static_assert(sizeof(OxSDK_TrackSuite) == 16 + 8 * 8, "Track has 8 slots");

// ---- "Raster", version 3, 45 slots; slots 37 to 44 need version 3 ----------------------
typedef struct OxSDK_RasterSuite {
    SuiteHeader header;
    ErrorCode (*NewFromInfo)(const RasterInfo* info, Raster** out);
    int (*Dispose)(Raster* raster);
    ErrorCode (*Clone)(const Raster* source, Raster** out);
    ErrorCode (*Copy)(const PipeObj* source, PipeObj** destination);
    ErrorCode (*GetInfo)(const Raster* raster, RasterInfo* info);
    int (*GetTypeInfo)(const Raster* raster, const RasterTypeInfo** out);
    uint8_t (*IsGray)(const Raster* raster);
    ImagePal* (*GetPalette)(const Raster* raster);
    void (*SetResolution)(Raster* raster, float xDpi, float yDpi);
    void (*GetResolution)(const Raster* raster, float* xDpi, float* yDpi);
    ErrorCode (*SegNew)(Raster* raster, int flags, int rasterType, RasterSeg** out);
    ErrorCode (*SegDispose)(RasterSeg* segment);
    ErrorCode (*SegGetRect)(RasterSeg* segment, const RasterRect* rect, RasterSegInfo* info, uint8_t** pixel);
    int (*SegNextScanline)(RasterSeg* segment, RasterSegInfo* info, uint8_t** row); // 1 while a row came
    ErrorCode (*SegGetInfo)(RasterSeg* segment, RasterSegInfo* info);
    ErrorCode (*New)(int width, int height, int rasterType, Raster** out);
    int (*GetSize)(const PipeObj* object, int* width, int* height);
    void (*SetBackIndex)(Raster* raster, uint8_t index, int transparent);
    void (*SetForeIndex)(Raster* raster, uint8_t index);
    void (*SetPalette)(Raster* raster, ImagePal* palette); // takes the palette
    ErrorCode (*GetRTypeParam)(ParamSet* params, int* rasterType, const int* allowed);
    uint8_t (*GetBackIndex)(const Raster* raster, int* transparent);
    int (*GetType)(const Raster* raster);
    int (*GetWidth)(const PipeObj* object);
    int (*GetHeight)(const PipeObj* object);
    void (*MakePixel)(const Raster* raster, const uint64_t* colour, int index, const void* raw, void* out);
    void (*PixelToColor)(const Raster* raster, const void* pixel, void* colour);
    ErrorCode (*Composite)(Raster* target, Raster* source, Raster* third, ParamSet* params);
    ErrorCode (*SetAlpha)(Raster* raster, int value);
    ErrorCode (*SetHandle)(Raster* raster, const wchar_t* handleX, const wchar_t* handleY);
    int (*SetOpacity)(Raster* raster, uint8_t opacity);
    ErrorCode (*SetBlend)(Raster* raster, const wchar_t* blendName);
    uint8_t (*GetOpacity)(const Raster* raster);
    const wchar_t* (*GetBlend)(const Raster* raster);
    void (*SetOrigin)(Raster* raster, int left, int top);
    ErrorCode (*Fill)(Raster* raster, const void* colour);
    ErrorCode (*CopyChannel)(Raster* target, const Raster* source, int targetByte, int sourceByte);
    ErrorCode (*NewLike)(const Raster* source, int rasterType, Raster** out);
    int (*GetColorModel)(const Raster* raster);
    int (*GetAlphaOffset)(const Raster* raster);
    int (*GetWorkingType)(int rasterType);
    void (*SetForeColor)(Raster* raster, uint64_t colour);
    void (*SetBackColor)(Raster* raster, uint64_t colour);
    // 0 when bytes more of raster pixels fit under local.MaxRasterMemory now, else 71.
    ErrorCode (*CheckMemory)(uint64_t bytes);
    // The pixels relabelled as rasterType, untouched, for a caller that rewrites them in
    // place: both types of the same bytes per pixel and without a palette, else 15; the
    // pixel limit's code as a new raster would get it. Unchanged on a refusal.
    ErrorCode (*Retype)(Raster* raster, int rasterType);
} OxSDK_RasterSuite;

static_assert(sizeof(OxSDK_RasterSuite) == 16 + 45 * 8, "Raster has 45 slots");

// ---- "PixelFill", version 3, 2 slots ---------------------------------------------------
// Rasters whose pixels are filled when first wanted (RasterPixelFill, OxSDK_Raster.h).
typedef struct OxSDK_PixelFillSuite {
    SuiteHeader header;
    // Leaves the pixels of a raster the caller has just made, none read or written yet, to
    // fill (the raster takes it, also when it refuses: no buffer, or a fill pending already).
    ErrorCode (*Defer)(Raster* raster, const RasterPixelFill* fill);
    // The user of the raster's fill while its pixels are still pending, else null.
    void* (*Pending)(const Raster* raster);
} OxSDK_PixelFillSuite;

static_assert(sizeof(OxSDK_PixelFillSuite) == 16 + 2 * 8, "PixelFill has 2 slots");

// ---- "PipeIter", version 2, 9 slots ---------------------------------------------------
typedef struct OxSDK_PipeIterSuite {
    SuiteHeader header;
    ErrorCode (*New)(PipeIter** out, PipeContext* context, int flags, int type);
    ErrorCode (*Next)(PipeIter* iter, void** reserved, PipeObj** next);
    ErrorCode (*NextEx)(PipeIter* iter, void** reserved, PipeObj** next, PipeObj** mask);
    int (*Dispose)(PipeIter* iter, int result); // answers result
    ErrorCode (*Reset)(PipeIter* iter, ...);
    ErrorCode (*NewSub)(PipeIter** out, const PipeIter* outer, int flags, int type);
    int (*GetFrameCount)(PipeIter* iter, ...);
    ErrorCode (*Restart)(PipeIter* iter, int flags, int type);
    ErrorCode (*Replace)(PipeIter* iter, PipeObj** replacement); // always takes *replacement
} OxSDK_PipeIterSuite;

static_assert(sizeof(OxSDK_PipeIterSuite) == 16 + 9 * 8, "PipeIter has 9 slots");

// ---- "ImagePal", version 2, 9 slots ---------------------------------------------------
typedef struct OxSDK_ImagePalSuite {
    SuiteHeader header;
    ErrorCode (*GetInfo)(const ImagePal* palette, ImagePalInfo* info);
    ErrorCode (*SetLookup)(ImagePal* palette, int kind); // 0, 0x1000 or 0x2000
    ErrorCode (*New)(int count, ImagePal** out);
    ErrorCode (*NewGray)(int count, ImagePal** out);
    void (*Dispose)(ImagePal* palette);
    ErrorCode (*Copy)(const ImagePal* source, ImagePal** out);
    int (*GetCount)(const ImagePal* palette);
    uint8_t* (*GetEntries)(const ImagePal* palette);
    int (*FindNearest)(const ImagePal* palette, const uint8_t* pixel); // pixel: blue, green, red
} OxSDK_ImagePalSuite;

static_assert(sizeof(OxSDK_ImagePalSuite) == 16 + 9 * 8, "ImagePal has 9 slots");

// ---- "FXF", version 3, 18 slots -------------------------------------------------------
typedef struct OxSDK_FXFSuite {
    SuiteHeader header;
    void (*Close)(FXF* fxf, int deleteRaster);
    int (*GetInfo)(const FXF* fxf, FXFInfo* info);
    int (*SetInfo)(FXF* fxf, const FXFInfo* info);
    ErrorCode (*New)(const wchar_t* layout, int width, int height, int extra, int flags, FXF** out);
    ErrorCode (*NewForRaster)(const wchar_t* layout, Raster* raster, int extra, int flags, FXF** out);
    int (*NextWriteRow)(FXF* fxf, uint8_t** row); // 1, 255 at a new plane, 0 at the end
    int (*BitsForColors)(int colours, int allowedDepths);
    uint8_t* (*GetRow)(const FXF* fxf);
    int (*GetRowIndex)(const FXF* fxf);
    int (*NextReadRow)(FXF* fxf); // 1, 255 at a new plane, 0 at the end
    Raster* (*TakeRaster)(FXF* fxf);
    void (*FreeAndNull)(void** block); // frees the FXF block after Close
    ErrorCode (*GetLayoutType)(const wchar_t* layout, int* rasterType);
    int (*GetRowBytes)(const FXF* fxf);
    void (*SetRowBytes)(FXF* fxf, int rowBytes);
    int (*SetRegion)(FXF* fxf, int x0, int y0, int x1, int y1); // inclusive
    int (*Restart)(FXF* fxf, int flags);
    int (*RewindRegion)(FXF* fxf);
} OxSDK_FXFSuite;

static_assert(sizeof(OxSDK_FXFSuite) == 16 + 18 * 8, "FXF has 18 slots");

// ---- "Packbits", version 2, 5 slots ---------------------------------------------------
typedef struct OxSDK_PackbitsSuite {
    SuiteHeader header;
    int (*MaxSize)(int n);
    int (*Pack)(PackbitsState* work, const uint8_t** source, uint8_t** target, int n);
    int (*Pack16)(PackbitsState* work, const uint16_t** source, uint8_t** target, int n);
    ErrorCode (*Unpack)(const uint8_t** source, uint8_t** target, int n); // 6 when runs pass n
    ErrorCode (*Unpack16)(const uint8_t* source, uint8_t* target, int n);
} OxSDK_PackbitsSuite;

static_assert(sizeof(OxSDK_PackbitsSuite) == 16 + 5 * 8, "Packbits has 5 slots");

#ifdef __cplusplus
}
#endif
