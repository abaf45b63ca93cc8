// Error codes as they cross the plug-in boundary: class in the high 16 bits,
// number within the class in the low 16 bits, 0 for success.
#pragma once

#include "sdk/OxSDK_Base.h"

typedef uint32_t ErrorCode;

// One row of an error table; a row with a null text ends the table.
// Only the low 16 bits of the code take part in a lookup.
typedef struct ErrorTableEntry {
    uint64_t code;
    const wchar_t* text;
} ErrorTableEntry;

static_assert(sizeof(ErrorTableEntry) == 16, "devices hand over static arrays of these rows");

// Typed constants, not enumerators: `throw kErrParameterBad` must throw an ErrorCode so
// the boundary handlers, which catch integers, return it as itself.
OXSDK_CONSTANT(ErrorCode, kErrNone, 0);
OXSDK_CONSTANT(ErrorCode, kErrInsufficientMemory, 1);
OXSDK_CONSTANT(ErrorCode, kErrFileNotFound, 2);
OXSDK_CONSTANT(ErrorCode, kErrCantOpenFile, 3);
OXSDK_CONSTANT(ErrorCode, kErrFileTooShort, 4);
OXSDK_CONSTANT(ErrorCode, kErrDiskFull, 5);
OXSDK_CONSTANT(ErrorCode, kErrFileMangled, 6);
OXSDK_CONSTANT(ErrorCode, kErrFileTypeWrong, 7);
OXSDK_CONSTANT(ErrorCode, kErrUnsupportedFeatures, 8);
OXSDK_CONSTANT(ErrorCode, kErrFilenameNotSpecified, 9);
OXSDK_CONSTANT(ErrorCode, kErrNoFormatFound, 10);
OXSDK_CONSTANT(ErrorCode, kErrFramesDifferentSize, 11);
OXSDK_CONSTANT(ErrorCode, kErrColorMapTooBig, 12);
OXSDK_CONSTANT(ErrorCode, kErrParameterBad, 13);
OXSDK_CONSTANT(ErrorCode, kErrParameterMissing, 14);
OXSDK_CONSTANT(ErrorCode, kErrWrongRasterType, 15);
OXSDK_CONSTANT(ErrorCode, kErrObjectNotFound, 16);
OXSDK_CONSTANT(ErrorCode, kErrCommandNotFound, 17);
OXSDK_CONSTANT(ErrorCode, kErrNotPiff, 18);
OXSDK_CONSTANT(ErrorCode, kErrPiffHunkNotFound, 19);
OXSDK_CONSTANT(ErrorCode, kErrFileFunctionNotSupported, 20);
OXSDK_CONSTANT(ErrorCode, kErrNoMedia, 21);
OXSDK_CONSTANT(ErrorCode, kErrDifferentTypes, 22);
OXSDK_CONSTANT(ErrorCode, kErrDifferentDimensions, 23);
OXSDK_CONSTANT(ErrorCode, kErrDifferentPalettes, 24);
OXSDK_CONSTANT(ErrorCode, kErrDifferentContents, 25);
OXSDK_CONSTANT(ErrorCode, kErrObjectTaken, 26);
OXSDK_CONSTANT(ErrorCode, kErrSelectionMismatch, 27);
OXSDK_CONSTANT(ErrorCode, kErrNoSuchGun, 28);
OXSDK_CONSTANT(ErrorCode, kErrInterfaceNotAvailable, 29);
OXSDK_CONSTANT(ErrorCode, kErrNewerInterfacePresent, 30);
OXSDK_CONSTANT(ErrorCode, kErrCannotUseTubes, 31);
OXSDK_CONSTANT(ErrorCode, kErrCannotBeUsedInTubes, 32);
OXSDK_CONSTANT(ErrorCode, kErrTubeNotFound, 33);
OXSDK_CONSTANT(ErrorCode, kErrParametersClash, 34);
OXSDK_CONSTANT(ErrorCode, kErrFileAlreadyExists, 35);
OXSDK_CONSTANT(ErrorCode, kErrParameterTooBig, 36);
OXSDK_CONSTANT(ErrorCode, kErrNameTooLong, 37);
OXSDK_CONSTANT(ErrorCode, kErrTooManyParameters, 38);
OXSDK_CONSTANT(ErrorCode, kErrAdjustmentLayer, 39);
OXSDK_CONSTANT(ErrorCode, kErrNoFileSystem, 41);
OXSDK_CONSTANT(ErrorCode, kErrDotDotInPath, 42);
OXSDK_CONSTANT(ErrorCode, kErrWrongObjectType, 43);
OXSDK_CONSTANT(ErrorCode, kErrSegmentOutOfBounds, 44);
OXSDK_CONSTANT(ErrorCode, kErrNotAscii, 45);
OXSDK_CONSTANT(ErrorCode, kErrBadCast, 46);
OXSDK_CONSTANT(ErrorCode, kErrParameterNameMissing, 47);
OXSDK_CONSTANT(ErrorCode, kErrUnknownException, 48);
OXSDK_CONSTANT(ErrorCode, kErrStructureTooSmall, 49);
OXSDK_CONSTANT(ErrorCode, kErrReadOnlyFileSystem, 50);
OXSDK_CONSTANT(ErrorCode, kErrUndefinedFileSystem, 51);
OXSDK_CONSTANT(ErrorCode, kErrMixedColorSpaces, 52);
OXSDK_CONSTANT(ErrorCode, kErrCmykUnsupported, 53);
OXSDK_CONSTANT(ErrorCode, kErrNoColorManagement, 54);
OXSDK_CONSTANT(ErrorCode, kErrXmlNoOpenNode, 55);
OXSDK_CONSTANT(ErrorCode, kErrXmlNodeWithoutName, 56);
OXSDK_CONSTANT(ErrorCode, kErrXmlIllegalName, 57);
OXSDK_CONSTANT(ErrorCode, kErrXmlNoSuchNode, 58);
OXSDK_CONSTANT(ErrorCode, kErrXmlParse, 59);
OXSDK_CONSTANT(ErrorCode, kErrXmlInvalidFormat, 60);
OXSDK_CONSTANT(ErrorCode, kErrAmbiguousFormat, 61);
OXSDK_CONSTANT(ErrorCode, kErrRenameAcrossFileSystems, 62);
OXSDK_CONSTANT(ErrorCode, kErrLockRetry, 63);
OXSDK_CONSTANT(ErrorCode, kErrLockTimeout, 64);
OXSDK_CONSTANT(ErrorCode, kErrServiceUnavailable, 65);
OXSDK_CONSTANT(ErrorCode, kErrUnknownCompression, 66);
OXSDK_CONSTANT(ErrorCode, kErrDeleteFailed, 67);
OXSDK_CONSTANT(ErrorCode, kErrBadProperty, 68);
OXSDK_CONSTANT(ErrorCode, kErrOther, 69);
// Resource limits the operator sets: a raster larger than global.MaxRasterPixels, a raster
// that would take the process past local.MaxRasterMemory, work past the run's time limit.
OXSDK_CONSTANT(ErrorCode, kErrRasterPixelLimit, 70);
OXSDK_CONSTANT(ErrorCode, kErrRasterMemoryLimit, 71);
OXSDK_CONSTANT(ErrorCode, kErrTimeLimit, 72);
