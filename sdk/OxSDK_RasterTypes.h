// Raster types as plug-ins see them: the constant record that describes one pixel
// layout. Plug-ins read these records through pointers the engine hands out, so the
// field order and offsets below are fixed.
#pragma once

#include "sdk/OxSDK_Base.h"

typedef int32_t RasterType;
typedef int32_t ColorModel;

// Type numbers. -2 is what the fallback record answers for an unknown type.
OXSDK_CONSTANT(RasterType, kRasterTypeUnknown, -2);
OXSDK_CONSTANT(RasterType, kRasterTypeRGB24, 1);
OXSDK_CONSTANT(RasterType, kRasterTypeRGBA32, 2);
OXSDK_CONSTANT(RasterType, kRasterTypeCMYK32, 3);
OXSDK_CONSTANT(RasterType, kRasterTypeCMYKA40, 4);
OXSDK_CONSTANT(RasterType, kRasterTypePal8, 5);
OXSDK_CONSTANT(RasterType, kRasterTypeGray8, 6);
OXSDK_CONSTANT(RasterType, kRasterTypeRGB15, 7);
OXSDK_CONSTANT(RasterType, kRasterTypeRGB16, 8);
OXSDK_CONSTANT(RasterType, kRasterTypeRGBA16, 9);
OXSDK_CONSTANT(RasterType, kRasterTypeRGB18, 10);
OXSDK_CONSTANT(RasterType, kRasterTypeAlpha8, 11);
OXSDK_CONSTANT(RasterType, kRasterTypeHLS24, 12);
OXSDK_CONSTANT(RasterType, kRasterTypeHSV24, 13);
OXSDK_CONSTANT(RasterType, kRasterTypeSentinel, 14);

OXSDK_CONSTANT(ColorModel, kColorModelNone, 0);
OXSDK_CONSTANT(ColorModel, kColorModelRGB, 1);
OXSDK_CONSTANT(ColorModel, kColorModelCMYK, 2);
OXSDK_CONSTANT(ColorModel, kColorModelGray, 3);
OXSDK_CONSTANT(ColorModel, kColorModelAlpha, 4);

typedef struct RasterTypeInfo {
    RasterType type;       // -2 in the fallback record
    int32_t bits;          // 8 for whole-byte samples, bits per pixel for the packed types
    int32_t bytesPerPixel; // sets the row stride, not bits
    int32_t samplesPerPixel;
    ColorModel colorModel;
    int32_t reserved;         // keeps the masks 8-byte aligned on every compiler
    uint64_t colorMask;       // pixel bits that carry colour
    uint64_t alphaMask;       // pixel bits that carry alpha
    RasterType workingType;   // where the pixel converters meet
    int32_t alphaByte;        // index of the alpha byte, -1 when alpha is not a whole byte
    RasterType alphaVariant;  // same family with alpha, -2 when none
    RasterType opaqueVariant; // same family without alpha, -2 when none
    int32_t samplePositions[8];
    const wchar_t* names[4]; // up to three names, then null
} RasterTypeInfo;

static_assert(sizeof(RasterTypeInfo) == 120, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, colorMask) == 24, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, workingType) == 40, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, samplePositions) == 56, "plug-ins read this record by offset");
static_assert(offsetof(RasterTypeInfo, names) == 88, "plug-ins read this record by offset");
