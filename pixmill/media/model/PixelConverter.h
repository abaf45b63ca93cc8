// Per-type pixel converters into and out of the two working forms (32-bit BGRA and
// 40-bit CMYKA), their registry, and row conversion built on them.
#pragma once

#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

struct ImagePal;

// Converts one pixel. key, when given, points to a source-type pixel value that marks
// transparency; palette is the raster's (Pal-8).
typedef void (*PixelConverter)(void* dst, const void* src, const void* key, const ImagePal* palette);

// Marks a type that already is a working form; never called.
inline PixelConverter IdentityConverter() { return reinterpret_cast<PixelConverter>(~uintptr_t(0)); }
inline bool IsIdentityConverter(PixelConverter converter) { return converter == IdentityConverter(); }

struct PixelConverterPair {
    PixelConverter toWorking;
    PixelConverter fromWorking;
};

// Registry keys besides the plain types: the pair to use when the other side of a
// conversion is in the CMYK model, or in another model.
inline constexpr uint32_t kConverterKeyCmykSide = 0x1000;
inline constexpr uint32_t kConverterKeyOtherSide = 0x2000;

// The pair for a type; variant is the colour model of the other side (0: plain).
const PixelConverterPair* FindPixelConverter(RasterType type, ColorModel variant);
PixelConverter FindFromWorkingConverter(RasterType type, ColorModel variant);
void InitPixelConverters();

// Converts count pixels through the working form; row loops run without a call per pixel.
void ConvertPixels(PixelConverter fromWorking, PixelConverter toWorking, void* dst, int dstStep, const void* src,
                   int srcStep, int count, const void* key, const ImagePal* palette);

// The packed keys of a colour, as the RGB-15 and RGB-18 converters write them.
inline uint32_t PackRGB15(uint32_t r, uint32_t g, uint32_t b) { return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3); }
inline uint32_t PackRGB18(uint32_t r, uint32_t g, uint32_t b) { return ((r >> 2) << 12) | ((g >> 2) << 6) | (b >> 2); }
