/* The records and callbacks of the embedding interface (Exports.h): what a debugger host
 * reads of images, stack frames and variables. C, so that hosts in any language that reads
 * C layouts (C, Python's ctypes, JNI glue) use them as they are. Texts are zero-terminated
 * wchar_t (4 bytes); every text and record the engine hands out is the caller's, freed with
 * GlobalFree (a MediaHandle with Free, a media list with FreeMediaList). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An image the host holds: owned (freed with it) or borrowed from a paused script. */
typedef struct MediaHandle MediaHandle;

typedef struct IdeRasterInfo {
    int32_t rasterType; /* 1 RGB-24 ... 13 HSV-24 */
    int32_t width;
    int32_t height;
    int32_t rowBytes; /* of the raster's own rows, a multiple of 4 */
    int32_t paletteEntries;
    int32_t bitsPerPixel;
    double xResolution;
    double yResolution;
    int32_t frameCount; /* of the pick when it is a track, else 1 */
    int32_t layerCount; /* of the handle's object when it is a media, else 1 */
} IdeRasterInfo;

typedef struct IdeLayerInfo {
    int32_t layer;
    wchar_t* name;
    wchar_t* blendMode;
    int32_t opacity; /* 0 to 255 */
    uint8_t visible;
} IdeLayerInfo;

typedef struct IdeFrameInfo {
    int32_t frame;
    int32_t duration; /* in time-base ticks; -1 outside the track or without one */
    int32_t timeBase; /* -1 without a track */
} IdeFrameInfo;

typedef struct MediaFileEntry {
    wchar_t* name;
    wchar_t* path; /* native path of the written file; empty without one */
    MediaHandle* media;
    uint8_t updated; /* written since the flags were last cleared */
    struct MediaFileEntry* next;
} MediaFileEntry;

typedef struct StackFrameInfo {
    wchar_t* function;  /* "global" for the global code */
    wchar_t* arguments; /* null when not asked for */
    wchar_t* source;
    int32_t line;
    int32_t depth; /* 0 innermost */
} StackFrameInfo;

typedef struct VariableInfo {
    uint64_t handle; /* the engine variable, valid until the host callback returns */
    wchar_t* name;   /* null for an evaluated expression */
    wchar_t* kind;
    wchar_t* value; /* a string in double quotes */
    uint8_t editable;
} VariableInfo;

/* Called before each statement of a run: answer nonzero to go on, 0 to stop the run. The
 * engine context and the source name are valid during the call only. */
typedef int32_t (*HostDebugFunction)(void* engineContext, const wchar_t* sourceName, uint32_t line, void* data);
/* Keeps a variable of GetVariables when it answers nonzero. */
typedef int (*VariableFilter)(const wchar_t* name, void* data);

#ifdef __cplusplus
#define EMBEDDING_RECORD_SIZE(record, bytes) static_assert(sizeof(record) == (bytes), #record)
#else
#define EMBEDDING_RECORD_SIZE(record, bytes) _Static_assert(sizeof(record) == (bytes), #record)
#endif
EMBEDDING_RECORD_SIZE(IdeRasterInfo, 48);
EMBEDDING_RECORD_SIZE(IdeLayerInfo, 32);
EMBEDDING_RECORD_SIZE(IdeFrameInfo, 12);
EMBEDDING_RECORD_SIZE(MediaFileEntry, 40);
EMBEDDING_RECORD_SIZE(StackFrameInfo, 32);
EMBEDDING_RECORD_SIZE(VariableInfo, 40);
#undef EMBEDDING_RECORD_SIZE

#ifdef __cplusplus
}
#endif
