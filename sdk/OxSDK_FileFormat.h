// How a file format joins the engine: one descriptor per reader/writer, owned and kept
// alive by the module that registers it. The engine keeps only the pointer. Plug-ins fill
// the record by offset, so its layout is fixed; wide texts are null-terminated.
#pragma once

#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_Lists.h"
#include "sdk/OxSDK_PipeContext.h"

// Format flags (the descriptor's flags word). The engine rewrites NoRead and NoWrite when
// the format configuration is applied, so descriptors must live in writable memory.
OXSDK_CONSTANT(uint16_t, FileFormatNoRead, 0x0001);   // not used for loading, detection or readable listings
OXSDK_CONSTANT(uint16_t, FileFormatNoWrite, 0x0002);  // not used for saving
OXSDK_CONSTANT(uint16_t, FileFormatCmykSave, 0x0010); // can save CMYK images
OXSDK_CONSTANT(uint16_t, FileFormatExifSave, 0x0100); // saves Exif metadata (reported only)
OXSDK_CONSTANT(uint16_t, FileFormatIptcSave, 0x0200); // saves IPTC metadata (reported only)
OXSDK_CONSTANT(uint16_t, FileFormatXmpSave, 0x0400);  // saves XMP metadata (reported only)
OXSDK_CONSTANT(uint16_t, FileFormatKeepsAlpha,
               0x0800); // stores alpha: the save neither flattens nor collapses as opaque
OXSDK_CONSTANT(uint16_t, FileFormatAllFrames,
               0x1000); // writes every frame of a track (animation, pages); else the first only

// Probe scores: a probe that answers 0 stores one of these.
OXSDK_CONSTANT(int, FileFormatScoreWeak, 0);
OXSDK_CONSTANT(int, FileFormatScoreLikely, 1);
OXSDK_CONSTANT(int, FileFormatScoreCertain, 2);

// Stream functions get a handle the engine opened ("rb" for read, probe and info, "wb+"
// for write) and closes after the call. Path functions get a native path the virtual
// file system hands out for the duration of the call; they are used only when the
// matching stream function is null.
typedef int (*FileFormatReadFn)(PipeContext* context, PiffHandle* file);
typedef int (*FileFormatWriteFn)(PipeContext* context, PiffHandle* file);
// Answers 0 when the stream may be this format (the score is then valid), any other code
// when it is not. Leaves the stream position where it found it.
typedef int (*FileFormatProbeFn)(PipeContext* context, PiffHandle* file, int* score);
// Declares the format's own parameters into the context's parameter set.
typedef int (*FileFormatDeclareFn)(PipeContext* context, bool reading);
typedef int (*FileFormatReadPathFn)(PipeContext* context, const wchar_t* nativePath);
typedef int (*FileFormatWritePathFn)(PipeContext* context, const wchar_t* nativePath);
typedef int (*FileFormatProbePathFn)(PipeContext* context, const wchar_t* nativePath, int* score);
// Fills facts about the file (Width, Height ...) without loading it.
typedef int (*FileFormatInfoFn)(PipeContext* context, PiffHandle* file, StringDict* out);
typedef int (*FileFormatInfoPathFn)(PipeContext* context, const wchar_t* nativePath, StringDict* out);

// Size first: the engine reads mimeType only from records longer than
// FILE_FORMAT_DESCRIPTOR_MIME_MIN and the two info functions only from records longer than
// FILE_FORMAT_DESCRIPTOR_INFO_MIN; every field up to probePath is always read.
typedef struct FileFormatDescriptor {
    uint32_t size;                   // 0: FILE_FORMAT_DESCRIPTOR_SIZE for the full record
    uint16_t version;                // 4: a registered id is replaced only by a higher version
    uint16_t flags;                  // 6: FileFormat... bits
    const wchar_t* name;             // 8: what "Type" selects; several descriptors may share it
    const wchar_t* id;               // 16: the registry's unique key (compared without case)
    const wchar_t* extensions;       // 24: ".pct,.pict"; the first is the default extension
    FileFormatReadFn read;           // 32: replaces the context's target object
    FileFormatWriteFn write;         // 40: writes the context's target object
    FileFormatProbeFn probe;         // 48
    FileFormatDeclareFn declare;     // 56: may be null
    FileFormatReadPathFn readPath;   // 64: used when read is null
    FileFormatWritePathFn writePath; // 72: used when write is null
    FileFormatProbePathFn probePath; // 80: used when probe is null
    const wchar_t* mimeType;         // 88
    FileFormatInfoFn info;           // 96
    FileFormatInfoPathFn infoPath;   // 104: used when info is null
} FileFormatDescriptor;

#define FILE_FORMAT_DESCRIPTOR_SIZE 112u
#define FILE_FORMAT_DESCRIPTOR_MIN_SIZE 88u
#define FILE_FORMAT_DESCRIPTOR_MIME_MIN 88u
#define FILE_FORMAT_DESCRIPTOR_INFO_MIN 104u

static_assert(sizeof(FileFormatDescriptor) == 112, "plug-ins fill this record by offset");
static_assert(offsetof(FileFormatDescriptor, name) == 8 && offsetof(FileFormatDescriptor, read) == 32 &&
                  offsetof(FileFormatDescriptor, probePath) == 80 && offsetof(FileFormatDescriptor, mimeType) == 88 &&
                  offsetof(FileFormatDescriptor, infoPath) == 104,
              "plug-ins fill this record by offset");

#ifdef __cplusplus
extern "C" {
#endif
// Adds a descriptor, or replaces the registered one with the same id when this one's
// version is higher. 0, or -1 when the table is full.
int OxSDK_PipeAddFileFormat(FileFormatDescriptor* descriptor);
// Removes this very descriptor (by address). 0, or -1 when it is not registered.
int OxSDK_PipeRemoveFileFormat(FileFormatDescriptor* descriptor);
#ifdef __cplusplus
}
#endif
