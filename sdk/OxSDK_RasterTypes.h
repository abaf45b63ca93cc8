// Raster types as plug-ins see them: the constant record that describes one pixel
// layout. Plug-ins read these records through pointers the engine hands out, so the
// field order and offsets below are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t RasterType;
typedef int32_t ColorModel;

// Type numbers. -2 is what the fallback record answers for an unknown type.
inline constexpr RasterType kRasterTypeUnknown = -2;
inline constexpr RasterType kRasterTypeRGB24 = 1;
inline constexpr RasterType kRasterTypeRGBA32 = 2;
inline constexpr RasterType kRasterTypeCMYK32 = 3;
inline constexpr RasterType kRasterTypeCMYKA40 = 4;
inline constexpr RasterType kRasterTypePal8 = 5;
inline constexpr RasterType kRasterTypeGray8 = 6;
inline constexpr RasterType kRasterTypeRGB15 = 7;
inline constexpr RasterType kRasterTypeRGB16 = 8;
inline constexpr RasterType kRasterTypeRGBA16 = 9;
inline constexpr RasterType kRasterTypeRGB18 = 10;
inline constexpr RasterType kRasterTypeAlpha8 = 11;
inline constexpr RasterType kRasterTypeHLS24 = 12;
inline constexpr RasterType kRasterTypeHSV24 = 13;
inline constexpr RasterType kRasterTypeSentinel = 14;

inline constexpr ColorModel kColorModelNone = 0;
inline constexpr ColorModel kColorModelRGB = 1;
inline constexpr ColorModel kColorModelCMYK = 2;
inline constexpr ColorModel kColorModelGray = 3;
inline constexpr ColorModel kColorModelAlpha = 4;

typedef struct RasterTypeInfo {
    RasterType type;             // -2 in the fallback record
    int32_t bits;                // 8 for whole-byte samples, bits per pixel for the packed types
    int32_t bytesPerPixel;       // sets the row stride, not bits
    int32_t samplesPerPixel;
    ColorModel colorModel;
    int32_t reserved;            // keeps the masks 8-byte aligned on every compiler
    uint64_t colorMask;          // pixel bits that carry colour
    uint64_t alphaMask;          // pixel bits that carry alpha
    RasterType workingType;      // where the pixel converters meet
    int32_t alphaByte;           // index of the alpha byte, -1 when alpha is not a whole byte
    RasterType alphaVariant;     // same family with alpha, -2 when none
    RasterType opaqueVariant;    // same family without alpha, -2 when none
    int32_t samplePositions[8];
    const wchar_t* names[4];     // up to three names, then null
} RasterTypeInfo;

static_assert(sizeof(RasterTypeInfo) == 120, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, colorMask) == 24, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, workingType) == 40, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, samplePositions) == 56, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, names) == 88, "plug-ins read this record by offset");
