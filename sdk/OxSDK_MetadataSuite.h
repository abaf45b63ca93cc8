// The "metadata" suite: an optional device that rewrites a file's metadata blocks. The
// engine looks it up by name and calls slot 0 (JPEG), 1 (TIFF) or 2 (layered document)
// of the record (OXSDK_SUITE_SLOT); the record's version is not tested.
#pragma once

#include "OxSDK_Base.h"
#include "OxSDK_MetadataLoader.h"
#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// One metadata kind handed to a rewrite slot; three of them, in the order Exif, IPTC,
// XMP. A kind not supplied has a null block and length 0.
typedef struct MetadataSaveEntry {
    void* data;         // byte 0: the block made by the kind's loader, or null
    int32_t length;     // byte 8: its length in bytes
    uint8_t keep;       // byte 12: 1 in every entry the engine builds
    uint8_t padding[3]; // byte 13
} MetadataSaveEntry;

static_assert(sizeof(MetadataSaveEntry) == 16, "three 16-byte entries, 48 bytes in all");

// Writes destination as a copy of source carrying the entries' blocks; 0 or an error
// code. *outErrorText may receive a host-heap text, which the engine frees.
typedef int (*OxSDK_MetadataRewriteProc)(PiffHandle* source, PiffHandle* destination, MetadataSaveEntry* entries,
                                         wchar_t** outErrorText);

// The suite record the metadata device registers: version 1, the name "metadata", the
// three rewrite slots in that order. A slot may be null (a format it does not rewrite).
typedef struct OxSDK_MetadataSuite {
    SuiteHeader header;
    OxSDK_MetadataRewriteProc RewriteJpeg;    // slot 0
    OxSDK_MetadataRewriteProc RewriteTiff;    // slot 1
    OxSDK_MetadataRewriteProc RewriteLayered; // slot 2
} OxSDK_MetadataSuite;

static_assert(sizeof(OxSDK_MetadataSuite) == 16 + 3 * 8, "the metadata suite has three slots");

#define OXSDK_METADATA_SUITE_NAME L"metadata"

OXSDK_CONSTANT(int32_t, kMetadataSlotJpeg, 0);
OXSDK_CONSTANT(int32_t, kMetadataSlotTiff, 1);
OXSDK_CONSTANT(int32_t, kMetadataSlotLayered, 2);
OXSDK_CONSTANT(int32_t, kMetadataEntryCount, 3);

#ifdef __cplusplus
}
#endif
