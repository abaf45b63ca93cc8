// The record every pipe command receives: the object it works on, its parameters,
// the error it leaves and a typed return value. Plug-ins read and write it by offset,
// so the layout is fixed.
#pragma once

#include "sdk/OxSDK_Base.h"

OXSDK_OPAQUE(PipeObj);
OXSDK_OPAQUE(ParamSet);

// The texts of the return-value types. Compared by content, so a plug-in may store its
// own copy of one of these texts.
#define PIPE_RETURN_BOOL L"bool"
#define PIPE_RETURN_INT L"int"
#define PIPE_RETURN_DOUBLE L"double"
#define PIPE_RETURN_STRING L"string"
#define PIPE_RETURN_PIPEOBJ L"pipeObj"
#define PIPE_RETURN_DICT L"dict"
#define PIPE_RETURN_S32LIST L"s32list"

typedef union PipeReturnValue {
    int32_t integer; // "bool" and "int"
    double real;     // "double"
    void* pointer;   // owned: host-heap wide text ("string"), PipeObj ("pipeObj"),
                     // StringDict ("dict"), host-heap S32List ("s32list")
} PipeReturnValue;

typedef struct PipeContext {
    uint32_t size;         // 80
    uint32_t reserved0;    // kept by clones
    PipeObj* target;       // the command may replace or delete it; the caller reads it back
    PipeObj* secondObject; // borrowed; null unless the caller set one
    uint64_t reserved1;    // kept by clones
    ParamSet* params;      // owned
    int32_t errorCode;     // 0 when none
    int32_t padding;
    wchar_t* errorMessage;     // owned, from the host heap; null when none
    const wchar_t* returnType; // one of the PIPE_RETURN_ texts; null when no value is set
    PipeReturnValue returnValue;
    uint64_t reserved2; // kept by clones
} PipeContext;

static_assert(sizeof(PipeContext) == 80, "plug-ins read this record by offset");
static_assert(offsetof(PipeContext, target) == 8, "plug-ins read this record by offset");
static_assert(offsetof(PipeContext, params) == 32, "plug-ins read this record by offset");
static_assert(offsetof(PipeContext, errorCode) == 40, "plug-ins read this record by offset");
static_assert(offsetof(PipeContext, errorMessage) == 48, "plug-ins read this record by offset");
static_assert(offsetof(PipeContext, returnType) == 56, "plug-ins read this record by offset");
static_assert(offsetof(PipeContext, returnValue) == 64, "plug-ins read this record by offset");
