// The codecs of the device behind a small C interface: bytes come from a source and go to
// a sink, decoded frames go into memory a target hands out, and every failure is a code
// with the library's own message. The JPEG and PNG codecs are C because their libraries
// report errors by longjmp, which must never cross a C++ frame; nothing here knows the
// engine, so the fuzz targets run the codecs alone.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The file being read. read answers the bytes it got (0 at the end or on a failure).
typedef struct RlSource {
    void* user;
    size_t (*read)(void* user, void* bytes, size_t count);
    int (*seek)(void* user, int64_t offset); // from the start; 0 on success
    int64_t (*tell)(void* user);
    int64_t (*size)(void* user);
} RlSource;

// The file being written. write answers the bytes it took.
typedef struct RlSink {
    void* user;
    size_t (*write)(void* user, const void* bytes, size_t count);
} RlSink;

// Pixel layouts the codecs read and write, each the memory form of a raster type.
typedef enum RlPixels {
    RlPixelsGray8 = 1, // one byte
    RlPixelsBgrx = 2,  // blue, green, red, spare byte
    RlPixelsBgra = 3,  // blue, green, red, alpha (not premultiplied)
    RlPixelsKymc = 4,  // black, yellow, magenta, cyan inks (255 is full ink)
    RlPixelsPal8 = 5,  // an index into the palette
} RlPixels;

// What a decoder found in a frame's header.
typedef struct RlFrameFacts {
    int32_t width, height;
    RlPixels pixels;
    float xDpi, yDpi;     // 0 when the file says nothing
    int32_t paletteCount; // Pal8: entries of red, green, blue
    uint8_t palette[256 * 3];
    const uint8_t* icc; // the embedded colour profile, valid during begin; null when none
    uint32_t iccSize;
    // Whole-picture arrays the library keeps beside the frame while it decodes (a
    // progressive JPEG's coefficients, two bytes a sample): one a component, its sides in
    // samples. The target counts them as rasters of that size would be counted.
    int32_t workArrays;
    int32_t workSides[4][2];
} RlFrameFacts;

// Where decoded frames go. begin is asked once a frame's header is read and before any
// pixel is decoded: it answers 0 and the memory of the frame's first row (rows rowStep
// bytes apart), or the code that refuses the frame (a raster limit), which ends the decode.
// end is told when the frame's pixels are complete. rows, when not null, is told of each run
// of rows the JPEG decoder has just written, while they are still in the cache.
typedef struct RlTarget {
    void* user;
    int (*begin)(void* user, const RlFrameFacts* facts, uint8_t** firstRow, ptrdiff_t* rowStep);
    int (*end)(void* user);
    void (*rows)(void* user, const uint8_t* firstRow, ptrdiff_t rowStep, int32_t count);
} RlTarget;

// Caps on the memory a library may take for its own work (not the frame itself), and the
// run's time limit for loops that make no frame (a TIFF directory chain): pastTimeLimit
// answers 0 while the run may go on, else the code that ends it; null for no limit.
typedef struct RlLimits {
    size_t libraryMemory;
    uint32_t maxSide; // larger declared sides are refused before anything is allocated
    int (*pastTimeLimit)(void);
} RlLimits;

// A failure: its code and the library's message (UTF-8, ends in a NUL).
typedef struct RlError {
    int code;
    char message[256];
} RlError;

// A frame to write.
typedef struct RlImage {
    int32_t width, height;
    RlPixels pixels;
    const uint8_t* firstRow;
    ptrdiff_t rowStep;
    int32_t paletteCount; // Pal8: entries of red, green, blue
    const uint8_t* palette;
    int32_t transparentIndex; // Pal8: the entry that is transparent, -1 when none
    float xDpi, yDpi;         // 0: none written
    const uint8_t* icc;       // null: none written
    uint32_t iccSize;
} RlImage;

// The JPEG colour spaces a save may ask for, in the order of the "ColorSpace" choices.
typedef enum RlJpegColorSpace {
    RlJpegStd = 0, // grey stays grey, colour becomes YCbCr, CMYK stays CMYK
    RlJpegGray = 1,
    RlJpegRgb = 2,
    RlJpegYuv = 3,
    RlJpegCmyk = 4,
    RlJpegYcck = 5,
} RlJpegColorSpace;

// A marker segment a JPEG save writes behind its JFIF header: its payload (identifier and
// data) holds at most 65,533 bytes. Segments below APP2 go before the colour profile, the
// others after it, so the APP segments come in marker order.
typedef struct RlSegment {
    int marker;
    const uint8_t* data;
    uint32_t size;
} RlSegment;

typedef struct RlJpegOptions {
    int quality; // 0 to 100
    int progressive;
    int baseline;
    int optimize;   // Huffman tables made for the picture
    int highDetail; // no chroma subsampling
    int embedIcc;
    RlJpegColorSpace colorSpace;
    const RlSegment* segments;
    int32_t segmentCount;
} RlJpegOptions;

typedef struct RlPngOptions {
    int interlaced;
    int compressionLevel; // -1: zlib's default
    const uint8_t* exif;  // an Exif block (TIFF header first) for eXIf; null when none
    uint32_t exifSize;
    const char* xmp; // an XMP packet in UTF-8 for the iTXt "XML:com.adobe.xmp"; null when none
    int plainRows;   // every row filtered and compressed by libpng alone, on the caller's
                     // thread (the file is the same: tests compare the two)
} RlPngOptions;

// What a TIFF load takes: the pages to load (numbered from 1, in this order; null for
// every page) and the resolution given to pages that carry none (0: none).
typedef struct RlTiffOptions {
    const int32_t* pages;
    int32_t pageCount;
    float fallbackDpi;
    // Asked, when set and more than one page is picked, before any page is decoded: 0 when
    // rasters of that many bytes in all can be had, else the code that refuses the load.
    int (*checkMemory)(void* user, uint64_t bytes);
    // When set, only the first picked page is decoded. Each later one is checked as far as it
    // can be without decoding it (a file cut short is refused), leave is told its directory
    // and facts (for RlTiffDecodePage) and answers 0 or a code that ends the load, and then
    // its frame is made by the target's begin and ended at once, with no pixel written.
    int (*leave)(void* user, uint64_t directory, const RlFrameFacts* facts);
    // Told, when set, of what a picked page is loaded without: values of tags the pixels do
    // without (colorimetry, a colour profile) that lie past the end of the file.
    void (*note)(void* user, const char* message);
    void* user;
} RlTiffOptions;

// Each answers 0 or the failure's code, with the message in error. The probes answer 1
// when the first bytes are the format's signature.
int RlJpegDecode(const RlSource* source, const RlTarget* target, const RlLimits* limits, RlError* error);
// Decodes at the smallest of the sizes 1/1, 1/2, 1/4 and 1/8 (scaled in the DCT, far cheaper
// than a full decode) whose sides are still at least atLeastWidth x atLeastHeight; 0 asks for
// no reduction on that side. The caller brings the frame to its exact size.
int RlJpegDecodeReduced(const RlSource* source, const RlTarget* target, const RlLimits* limits, int32_t atLeastWidth,
                        int32_t atLeastHeight, RlError* error);
// Reads a whole JPEG as RlJpegDecode does, the frame made by the target's begin and closed
// by its end, but makes no pixels: every entropy-coded segment is read through, so a file
// the decode would refuse is refused the same way, at a fraction of its cost. The target's
// frame is left for the caller to fill (by RlJpegDecode, later). Files the check cannot
// stand for (several scans, progressive, very large) answer kRlNotChecked before the
// frame is made.
enum { kRlNotChecked = -1001 };
int RlJpegCheck(const RlSource* source, const RlTarget* target, const RlLimits* limits, RlError* error);
// Holds a JPEG to the bounds a decode checks before it makes the frame, decoding nothing: its
// sides, a progressive file's coefficients against the library's memory, and bytes enough for
// the blocks and the scans it declares. 0, or the code and message a decode would refuse it
// with. The source may be a JPEG inside another file (a TIFF's strip behind its tables).
int RlJpegCheckBounds(const RlSource* source, const RlLimits* limits, RlError* error);
// A single-scan JPEG's decode made ready to write its rows later: the header read and every
// buffer the rows take allocated, so what lack of memory refuses is refused now, with the
// decode's code and message. The source must stay readable until the decode is discarded.
// Answers 0 with the picture's size, or a code (nothing is then held).
typedef struct RlJpegPrepared RlJpegPrepared;
int RlJpegPrepare(const RlSource* source, const RlLimits* limits, RlJpegPrepared** out, int32_t* width, int32_t* height,
                  RlError* error);
// Decodes the prepared file's rows into firstRow (rowStep bytes apart) as RlJpegDecode does;
// the target's rows, when not null, is told of them (begin and end are not called). Once.
int RlJpegFinish(RlJpegPrepared* prepared, const RlTarget* target, uint8_t* firstRow, ptrdiff_t rowStep,
                 RlError* error);
void RlJpegDiscard(RlJpegPrepared* prepared);
int RlJpegEncode(const RlSink* sink, const RlImage* image, const RlJpegOptions* options, RlError* error);
int RlJpegProbe(const uint8_t* head, size_t size);

int RlPngDecode(const RlSource* source, const RlTarget* target, const RlLimits* limits, RlError* error);
int RlPngEncode(const RlSink* sink, const RlImage* image, const RlPngOptions* options, RlError* error);
int RlPngProbe(const uint8_t* head, size_t size);

int RlTiffDecode(const RlSource* source, const RlTarget* target, const RlTiffOptions* options, const RlLimits* limits,
                 RlError* error);
// Decodes the one page whose directory a load left (RlTiffOptions::leave) as that load would
// have: the same file, the target's begin told the same facts.
int RlTiffDecodePage(const RlSource* source, uint64_t directory, const RlTarget* target, const RlTiffOptions* options,
                     const RlLimits* limits, RlError* error);
// The number of pages, or -1 with the error when the file cannot be read (a damaged
// directory chain too).
int RlTiffPageCount(const RlSource* source, const RlLimits* limits, RlError* error);
int RlTiffProbe(const uint8_t* head, size_t size);

// Sets the error (a printf format) and answers its code.
int RlFail(RlError* error, int code, const char* format, ...);

#ifdef __cplusplus
}
#endif
