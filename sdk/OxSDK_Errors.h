// Error codes as they cross the plug-in boundary: class in the high 16 bits,
// number within the class in the low 16 bits, 0 for success.
#pragma once

#include <cstdint>

typedef uint32_t ErrorCode;

// One row of an error table; a row with a null text ends the table.
// Only the low 16 bits of the code take part in a lookup.
typedef struct ErrorTableEntry {
    uint64_t code;
    const wchar_t* text;
} ErrorTableEntry;

static_assert(sizeof(ErrorTableEntry) == 16, "devices hand over static arrays of these rows");

// Plain constants, not enumerators: `throw kErrParameterBad` must throw an ErrorCode so
// the boundary handlers, which catch integers, return it as itself.
inline constexpr ErrorCode kErrNone = 0;
inline constexpr ErrorCode kErrInsufficientMemory = 1;
inline constexpr ErrorCode kErrFileNotFound = 2;
inline constexpr ErrorCode kErrCantOpenFile = 3;
inline constexpr ErrorCode kErrFileTooShort = 4;
inline constexpr ErrorCode kErrDiskFull = 5;
inline constexpr ErrorCode kErrFileMangled = 6;
inline constexpr ErrorCode kErrFileTypeWrong = 7;
inline constexpr ErrorCode kErrUnsupportedFeatures = 8;
inline constexpr ErrorCode kErrFilenameNotSpecified = 9;
inline constexpr ErrorCode kErrNoFormatFound = 10;
inline constexpr ErrorCode kErrFramesDifferentSize = 11;
inline constexpr ErrorCode kErrColorMapTooBig = 12;
inline constexpr ErrorCode kErrParameterBad = 13;
inline constexpr ErrorCode kErrParameterMissing = 14;
inline constexpr ErrorCode kErrWrongRasterType = 15;
inline constexpr ErrorCode kErrObjectNotFound = 16;
inline constexpr ErrorCode kErrCommandNotFound = 17;
inline constexpr ErrorCode kErrNotPiff = 18;
inline constexpr ErrorCode kErrPiffHunkNotFound = 19;
inline constexpr ErrorCode kErrFileFunctionNotSupported = 20;
inline constexpr ErrorCode kErrNoMedia = 21;
inline constexpr ErrorCode kErrDifferentTypes = 22;
inline constexpr ErrorCode kErrDifferentDimensions = 23;
inline constexpr ErrorCode kErrDifferentPalettes = 24;
inline constexpr ErrorCode kErrDifferentContents = 25;
inline constexpr ErrorCode kErrObjectTaken = 26;
inline constexpr ErrorCode kErrSelectionMismatch = 27;
inline constexpr ErrorCode kErrNoSuchGun = 28;
inline constexpr ErrorCode kErrInterfaceNotAvailable = 29;
inline constexpr ErrorCode kErrNewerInterfacePresent = 30;
inline constexpr ErrorCode kErrCannotUseTubes = 31;
inline constexpr ErrorCode kErrCannotBeUsedInTubes = 32;
inline constexpr ErrorCode kErrTubeNotFound = 33;
inline constexpr ErrorCode kErrParametersClash = 34;
inline constexpr ErrorCode kErrFileAlreadyExists = 35;
inline constexpr ErrorCode kErrParameterTooBig = 36;
inline constexpr ErrorCode kErrNameTooLong = 37;
inline constexpr ErrorCode kErrTooManyParameters = 38;
inline constexpr ErrorCode kErrAdjustmentLayer = 39;
inline constexpr ErrorCode kErrNoFileSystem = 41;
inline constexpr ErrorCode kErrDotDotInPath = 42;
inline constexpr ErrorCode kErrWrongObjectType = 43;
inline constexpr ErrorCode kErrSegmentOutOfBounds = 44;
inline constexpr ErrorCode kErrNotAscii = 45;
inline constexpr ErrorCode kErrBadCast = 46;
inline constexpr ErrorCode kErrParameterNameMissing = 47;
inline constexpr ErrorCode kErrUnknownException = 48;
inline constexpr ErrorCode kErrStructureTooSmall = 49;
inline constexpr ErrorCode kErrReadOnlyFileSystem = 50;
inline constexpr ErrorCode kErrUndefinedFileSystem = 51;
inline constexpr ErrorCode kErrMixedColorSpaces = 52;
inline constexpr ErrorCode kErrCmykUnsupported = 53;
inline constexpr ErrorCode kErrNoColorManagement = 54;
inline constexpr ErrorCode kErrXmlNoOpenNode = 55;
inline constexpr ErrorCode kErrXmlNodeWithoutName = 56;
inline constexpr ErrorCode kErrXmlIllegalName = 57;
inline constexpr ErrorCode kErrXmlNoSuchNode = 58;
inline constexpr ErrorCode kErrXmlParse = 59;
inline constexpr ErrorCode kErrXmlInvalidFormat = 60;
inline constexpr ErrorCode kErrAmbiguousFormat = 61;
inline constexpr ErrorCode kErrRenameAcrossFileSystems = 62;
inline constexpr ErrorCode kErrLockRetry = 63;
inline constexpr ErrorCode kErrLockTimeout = 64;
inline constexpr ErrorCode kErrServiceUnavailable = 65;
inline constexpr ErrorCode kErrUnknownCompression = 66;
inline constexpr ErrorCode kErrDeleteFailed = 67;
inline constexpr ErrorCode kErrBadProperty = 68;
inline constexpr ErrorCode kErrOther = 69;
