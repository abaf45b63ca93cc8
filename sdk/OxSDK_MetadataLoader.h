// Metadata loaders: a device registers one record per (metadata kind, file format) pair,
// such as Exif in JPEG or XMP in PDF. The engine reads a file's metadata through the
// record into an XML document and turns an edited document back into the block that the
// format embeds.
#pragma once

#include "sdk/OxSDK_Base.h"

#ifdef __cplusplus
extern "C" {
#endif

// An open virtual file (the engine's own record).
typedef struct PiffHandle PiffHandle;
// The engine's XML document, reached through the XMLMetadataDoc suite.
OXSDK_OPAQUE(XmlDocument);
// Image facts for the Exif encoder, given by the format that saves; the engine always
// passes null. Every field is 32 bits.
typedef struct ExifImageInfo {
    uint32_t size; // 36
    uint32_t pixelWidth;
    uint32_t pixelHeight;
    float xResolution;
    float yResolution;
    uint32_t compressedBitsPerPixel;
    uint32_t componentsConfiguration;
    uint32_t colorSpace;
    uint32_t littleEndian;
} ExifImageInfo;

// Result rules shared by read, readByPath and encode: 0 on success (a read that finds no
// such metadata answers 0 and leaves *outDoc null); an error code with no text; or -1
// with a message in *outErrorText, allocated from the host heap and freed by the caller.
// A document made before a failure is destroyed by the loader and *outDoc set to null.
typedef int (*MetadataReadFn)(PiffHandle* handle, XmlDocument** outDoc, wchar_t** outErrorText);
typedef int (*MetadataReadByPathFn)(const wchar_t* nativePath, XmlDocument** outDoc, wchar_t** outErrorText);
// Turns a document's XML text into the block the format stores. On 0 *outBlock is a block
// of *outSize bytes that the caller hands back through the same record's freeBlock.
typedef int (*MetadataEncodeFn)(const wchar_t* documentText, const ExifImageInfo* imageInfo, void** outBlock,
                                int* outSize, wchar_t** outErrorText);
// Releases a block made by encode; answers 0.
typedef int (*MetadataFreeBlockFn)(void* block);

// Owned by the device that registers it; the registry keeps the pointer, so the record
// stays valid while registered. Size first: fields past a smaller size are absent.
typedef struct MetadataLoaderRecord {
    uint32_t size;                   // byte 0: sizeof(MetadataLoaderRecord), 56
    uint32_t version;                // byte 4: a higher version replaces a lower one
    const wchar_t* formatName;       // byte 8: a file format's name ("JPEG", "TIFF" ...)
    const wchar_t* kind;             // byte 16: "XMP", "Exif", "IPTC" ...
    MetadataReadFn read;             // byte 24: on an open file at its start; may be null
    MetadataReadByPathFn readByPath; // byte 32: used only when read is null; may be null
    MetadataEncodeFn encode;         // byte 40
    MetadataFreeBlockFn freeBlock;   // byte 48
} MetadataLoaderRecord;

static_assert(sizeof(MetadataLoaderRecord) == 56, "devices hand over static records of this layout");

#ifdef __cplusplus
} // extern "C"
#endif
