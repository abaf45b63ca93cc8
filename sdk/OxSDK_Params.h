// Parameter declaration rows and the integer-list value, as pipe commands of the
// engine and of plug-ins describe and read their parameters.
#pragma once

#include "sdk/OxSDK_Base.h"

// Type of a declared parameter (the type field of ParamTableEntry).
OXSDK_CONSTANT(uint64_t, kParamTypeEnd, 0); // ends a table
OXSDK_CONSTANT(uint64_t, kParamTypeBool, 1);
OXSDK_CONSTANT(uint64_t, kParamTypeHintText, 2); // text with a hint for the usage text
OXSDK_CONSTANT(uint64_t, kParamTypeFloat, 3);
OXSDK_CONSTANT(uint64_t, kParamTypeIntList, 4);
OXSDK_CONSTANT(uint64_t, kParamTypeInt, 5);
OXSDK_CONSTANT(uint64_t, kParamTypeEnum, 6);
OXSDK_CONSTANT(uint64_t, kParamTypeText, 7);
OXSDK_CONSTANT(uint64_t, kParamTypeColor, 8);
OXSDK_CONSTANT(uint64_t, kParamTypeRasterType, 9);
OXSDK_CONSTANT(uint64_t, kParamTypeInt64, 10);
typedef uint64_t ParamType;

// Flags of a declared parameter.
OXSDK_CONSTANT(uint64_t, kParamFlagPercentAllowed, 0x1); // "50%" is accepted and read relative to a base
OXSDK_CONSTANT(uint64_t, kParamFlagUndocumented, 0x2);   // left out of the command documentation

// One item of an enumeration's selection list; the list ends at a null name.
// Only the low 32 bits of the value are used.
typedef struct ParamEnumItem {
    int64_t value;
    const wchar_t* name;
} ParamEnumItem;

// One row of a parameter table; a table ends at a row whose type is 0. A leading "!"
// in the name marks the parameter required and is not part of the name. Tables are
// static data and must outlive every set that declares them.
typedef struct ParamTableEntry {
    uint64_t type; // ParamType
    const wchar_t* name;
    double defaultValue;
    double minimum;
    double maximum;                // minimum == maximum: no range
    const ParamEnumItem* enumList; // type 6 only
    const wchar_t* hint;           // type 2 only
    uint64_t flags;
} ParamTableEntry;

static_assert(sizeof(ParamTableEntry) == 64, "ParamTableEntry is 64 bytes");
static_assert(sizeof(ParamEnumItem) == 16, "ParamEnumItem is 16 bytes");

// A validated integer list: count values in one block of the host heap, owned by its
// parameter value. Plug-ins only read it.
typedef struct IntListValue {
    int32_t count;
    int32_t values[1]; // count values follow from here (at least one slot is allocated)
} IntListValue;
