// Every field of the plug-in records and a sample of the constants, listed once and
// measured by the C compiler and by the C++ compiler, so a test can hold one side
// against the other.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FXF.h"
#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_HuekeeperSuite.h"
#include "sdk/OxSDK_Lists.h"
#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/OxSDK_Params.h"
#include "sdk/OxSDK_PipeCmd.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/OxSDK_PipeIter.h"
#include "sdk/OxSDK_PipeObj.h"
#include "sdk/OxSDK_Raster.h"
#include "sdk/OxSDK_RasterTypes.h"
#include "sdk/OxSDK_ScriptHost.h"

#ifdef __cplusplus
extern "C" {
#endif

// One row of a measure list. The name is the key for pairing a row from one compiler with its
// counterpart from the other, and it comes from a string literal made by the macros below, so
// nobody frees it. A loop over a list has to test the name for null before using the row, because
// the null name marks the end and no count is stored.
typedef struct SdkMeasure {
    const char* name;
    // One signed, wide type serves all three kinds of row, so the two sides compare with a plain
    // == whatever type the offset, size or constant had before the cast. A negative constant keeps
    // its sign.
    long long value; // an offset, a size or a constant
} SdkMeasure;

// One line a record: X(record, field) for each field it lists.
// The tables keep one record per line.
// clang-format off
#define SDK_RECORD_FIELDS(X) \
    X(ErrorTableEntry, code) X(ErrorTableEntry, text) \
    X(PackbitsState, count) X(PackbitsState, pending) \
    X(FXFInfo, size) X(FXFInfo, raster) X(FXFInfo, extra) X(FXFInfo, row) X(FXFInfo, x0) X(FXFInfo, y1) X(FXFInfo, regionWidth) X(FXFInfo, direction) X(FXFInfo, rowBytes) X(FXFInfo, gap) X(FXFInfo, stateFlags) X(FXFInfo, littleEndian) X(FXFInfo, planarMode) \
    X(FileFormatDescriptor, version) X(FileFormatDescriptor, flags) X(FileFormatDescriptor, name) X(FileFormatDescriptor, id) X(FileFormatDescriptor, extensions) X(FileFormatDescriptor, read) X(FileFormatDescriptor, declare) X(FileFormatDescriptor, probePath) X(FileFormatDescriptor, mimeType) X(FileFormatDescriptor, info) X(FileFormatDescriptor, infoPath) \
    X(PiffHandle, handleKind) X(PiffHandle, byteOrder) X(PiffHandle, pushedBack) X(PiffHandle, nativeState) X(PiffHandle, position) X(PiffHandle, length) X(PiffHandle, readHook) X(PiffHandle, writeHook) X(PiffHandle, kind) X(PiffHandle, kindPrivate) X(PiffHandle, callProperties) X(PiffHandle, path) X(PiffHandle, modeCode) \
    X(FileSystemKind, version) X(FileSystemKind, name) X(FileSystemKind, altName) X(FileSystemKind, initialize) X(FileSystemKind, read) X(FileSystemKind, acquireNativeFile) X(FileSystemKind, walk) X(FileSystemKind, getPathPart) X(FileSystemKind, prepareMount) X(FileSystemKind, releaseLock) \
    X(S32List, count) X(S32List, values) \
    X(StringDict, map) X(StringDict, link) \
    X(StringDictLink, target) X(StringDictLink, contains) X(StringDictLink, get) X(StringDictLink, clone) X(StringDictLink, iterate) X(StringDictLink, release) \
    X(MetadataLoaderRecord, version) X(MetadataLoaderRecord, formatName) X(MetadataLoaderRecord, kind) X(MetadataLoaderRecord, read) X(MetadataLoaderRecord, readByPath) X(MetadataLoaderRecord, encode) X(MetadataLoaderRecord, freeBlock) \
    X(ParamEnumItem, value) X(ParamEnumItem, name) \
    X(ParamTableEntry, name) X(ParamTableEntry, defaultValue) X(ParamTableEntry, maximum) X(ParamTableEntry, enumList) X(ParamTableEntry, hint) X(ParamTableEntry, flags) \
    X(IntListValue, count) X(IntListValue, values) \
    X(PipeCommandDescriptor, version) X(PipeCommandDescriptor, subIndex) X(PipeCommandDescriptor, flags) X(PipeCommandDescriptor, name) X(PipeCommandDescriptor, execute) X(PipeCommandDescriptor, declare) \
    X(PipeContext, target) X(PipeContext, secondObject) X(PipeContext, params) X(PipeContext, errorCode) X(PipeContext, errorMessage) X(PipeContext, returnType) X(PipeContext, returnValue) X(PipeContext, reserved2) \
    X(RasterInfo, rasterType) X(RasterInfo, left) X(RasterInfo, bottom) X(RasterInfo, xDpi) X(RasterInfo, backColor) X(RasterInfo, foreColor) X(RasterInfo, palette) X(RasterInfo, handleX) X(RasterInfo, blend) X(RasterInfo, opacity) X(RasterInfo, typeInfo) X(RasterInfo, rowBytes) \
    X(RasterTypeInfo, bits) X(RasterTypeInfo, colorModel) X(RasterTypeInfo, colorMask) X(RasterTypeInfo, alphaMask) X(RasterTypeInfo, workingType) X(RasterTypeInfo, opaqueVariant) X(RasterTypeInfo, samplePositions) X(RasterTypeInfo, names) \
    X(ScriptHostTable, version) X(ScriptHostTable, jseGetLinkData) X(ScriptHostTable, jseAddLibrary) X(ScriptHostTable, jseGetNumber) X(ScriptHostTable, jseLibErrorPrintf) X(ScriptHostTable, reserved) \
    X(jseFunctionDescription, action) X(jseFunctionDescription, minArgs) X(jseFunctionDescription, funcAttributes) \
    X(jseObjectCallbacks, finalize) X(jseObjectCallbacks, defaultValue) \
    X(ProfileList, count) X(ProfileList, paths)

// The records whose total size is measured. It names each record of the field table, plus
// PipeReturnValue and jseExternalLinkParameters, which are compared by size alone. Size catches
// what offsets miss: if one compiler saw an extra pointer after the last listed field, the listed
// offsets would still agree, but sizeof would grow. A record added to the field table needs its
// own entry here too. Each entry must be a name that C accepts as a type without the struct
// keyword, since it goes straight into sizeof.
#define SDK_RECORDS(X)                                                                          \
    X(ErrorTableEntry) X(PackbitsState) X(FXFInfo) X(FileFormatDescriptor) X(PiffHandle)        \
    X(FileSystemKind) X(S32List) X(StringDict) X(StringDictLink) X(MetadataLoaderRecord)        \
    X(ParamEnumItem) X(ParamTableEntry) X(IntListValue) X(PipeCommandDescriptor)                \
    X(PipeReturnValue) X(PipeContext) X(RasterInfo) X(RasterTypeInfo) X(ScriptHostTable)        \
    X(jseFunctionDescription) X(jseObjectCallbacks) X(jseExternalLinkParameters)        \
    X(ProfileList)

// Each entry must convert to an integer in both languages. The list is a sample, so a constant
// left out of it is not compared, and a new one is covered only once it is added here. The
// backslash must end every line but the last, or the macro stops early and the remaining entries
// become stray code.
#define SDK_CONSTANTS(X)                                                                        \
    X(kErrNone) X(kErrParameterBad) X(kErrUnknownException) X(kErrOther)                        \
    X(kRasterTypeUnknown) X(kRasterTypeHSV24) X(kColorModelAlpha)                               \
    X(kParamTypeInt64) X(kParamFlagUndocumented) X(kPipeCmdIdentityB)                           \
    X(kPipeIterReverse) X(kPipeObjTrack) X(kPipeObjIterationMark)                               \
    X(FileFormatKeepsAlpha) X(FileFormatAllFrames) X(FileFormatScoreCertain)                                        \
    X(kColorSpaceHSV) X(kProfileClassNamedColor)
// clang-format on

#define SDK_MEASURE_FIELD(record, field) {#record "." #field, (long long)offsetof(record, field)},
// Meant to be passed as X, as in SDK_RECORDS(SDK_MEASURE_RECORD). For S32List it gives the row
// {"sizeof S32List", ...}, the two adjacent literals joining into one; the prefix keeps it apart
// from field rows such as "S32List.count". The trailing comma lets expansions follow one another
// inside a single array initializer, with the null-name row after them.
#define SDK_MEASURE_RECORD(record) {"sizeof " #record, (long long)sizeof(record)},
// The # operator takes the argument as spelled, so the row is labelled "kErrNone" even if that
// name is itself a macro, while the second use is evaluated. The inner parentheses make the cast
// cover a whole expression: without them, a macro expanding to 1 << 4 would have only its 1 cast.
// The cast also evens out a language difference, as an enumerator has type int in C but its
// enumeration's type in C++.
#define SDK_MEASURE_CONSTANT(name) {#name, (long long)(name)},

// The C compiler's measures, each list ending at a null name.
extern const SdkMeasure kSdkMeasuresC[];

#ifdef __cplusplus
} // extern "C"
#endif
