// A palette of up to 256 colours with an optional inverse colour map that makes
// mapping many pixels to their nearest entry cheap.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <cstdint>

enum : uint16_t {
    kImagePalPlainDistance = 0x0001, // nearest colour by plain squared distance
    kImagePalCache15 = 0x1000,       // cache keyed by RGB-15 values
    kImagePalCache18 = 0x2000,       // cache keyed by RGB-18 values
    kImagePalCacheKinds = 0x7000,
};

struct ImagePal {
    static constexpr int kCacheListSlots = 512;
    static constexpr int kCache15Slots = 32768;
    static constexpr int kCache18Slots = 262144;
    static constexpr int16_t kSlotUnknown = -1;

    uint16_t flags;
    uint8_t reserved[2];
    uint32_t extra;
    int32_t count;
    uint8_t* entries; // count × {red, green, blue}
    int16_t* cache;   // the inverse map of the kind in flags, or null
    int32_t transparentIndex;

    uint16_t cacheKind() const { return flags & kImagePalCacheKinds; }
    // Chooses and builds the cache that suits the current entries.
    ErrorCode chooseLookup();
    // The first entry of smallest distance, never the entry at skip (-1 skips none);
    // 0 when no entry may answer.
    int nearestColor(int r, int g, int b, int skip) const;
    int nearestInList(int r, int g, int b, const int16_t* list) const;
    // Lookups through a cache of kind 0x1000 / 0x2000; pixels are working bytes B, G, R.
    int nearestCached15(const uint8_t* pixel) const;
    int nearestCached18(const uint8_t* pixel) const;
    // Through whichever cache is held, else the plain search.
    int nearest(const uint8_t* pixel) const;
};

// Bytes of a cache of the kind; 0 for any other kind.
uint64_t ImagePalCacheBytes(uint16_t kind);

ErrorCode ImagePalCreate(ImagePal** out, int count);
ErrorCode ImagePalCreateGray(ImagePal** out, int count);
ErrorCode ImagePalCreateWebSafe(ImagePal** out);
ErrorCode ImagePalCopy(ImagePal** out, const ImagePal* source);
void ImagePalFree(ImagePal** holder);
ErrorCode ImagePalSetLookup(ImagePal* palette, int kind);
void ImagePalMapRow(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int count, const ImagePal* palette);

// Frees through ImagePalFree, for owners that hold a palette in a smart pointer.
struct ImagePalDelete {
    void operator()(ImagePal* palette) const { ImagePalFree(&palette); }
};
