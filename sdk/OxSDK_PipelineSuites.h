// The pipeline suites: "Pipe" (registering filters, formats, commands, error tables and
// suites; load, save and execute), "PipeCmd" (parameter sets) and "PipeContext" (the
// context record of a command call). Each record is the suite's slot table in slot
// order; callers test the version before a slot (the comment names the slots that need
// version 3).
#pragma once

#include "OxSDK_Errors.h"
#include "OxSDK_FileFormat.h"
#include "OxSDK_Lists.h"
#include "OxSDK_Params.h"
#include "OxSDK_PipeCmd.h"
#include "OxSDK_PipeContext.h"
#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// A filter: a pixel operation that becomes a pipe command (Pipe slots 0 and 1).
typedef int (*FilterProc)(PipeContext* context);
typedef int (*FilterDeclareProc)(PipeContext* context);

typedef struct FilterDescriptor {
    uint32_t size; // not read
    uint16_t version;
    uint16_t filterFlags; // bits 0-1: how the destination is prepared
    uint16_t objectKind;  // the pipe object type the filter works on (2 = Raster)
    uint16_t padding;
    uint32_t commandFlags;
    const wchar_t* name;
    FilterProc procedure;
    FilterDeclareProc declare; // may be null
} FilterDescriptor;

static_assert(sizeof(FilterDescriptor) == 40, "plug-ins fill this record by offset");
static_assert(offsetof(FilterDescriptor, objectKind) == 8, "plug-ins fill this record by offset");
static_assert(offsetof(FilterDescriptor, commandFlags) == 12, "plug-ins fill this record by offset");
static_assert(offsetof(FilterDescriptor, name) == 16, "plug-ins fill this record by offset");

// The names of the items a selection text picks among (Pipe slot 8).
typedef struct NameList {
    uint64_t count;
    const wchar_t* name[];
} NameList;

// ---- "Pipe", version 3, 15 slots; from version 3 ExecuteContext passes secondObject ----
// on to the command and reads it back (collapse draws into a raster given there).
typedef struct OxSDK_PipeSuite {
    SuiteHeader header;
    int (*AddFilter)(const FilterDescriptor* filter); // 1 when every filter slot is taken
    int (*RemoveFilter)(const FilterDescriptor* filter);
    int (*AddFileFormat)(FileFormatDescriptor* format);
    int (*RemoveFileFormat)(FileFormatDescriptor* format);
    int (*AddCommand)(const PipeCommandDescriptor* command);
    int (*RemoveCommand)(const PipeCommandDescriptor* command);
    ErrorCode (*AddErrorTable)(const ErrorTableEntry* table); // the table's class base
    ErrorCode (*RemoveErrorTable)(const ErrorTableEntry* table);
    S32List* (*Select)(const wchar_t* selection, const NameList* names); // new, host heap
    const SuiteHeader* (*AddSuite)(const SuiteHeader* suite);            // always null
    int (*RemoveSuite)(const SuiteHeader* suite);
    int (*Load)(PipeContext* context);
    int (*Save)(PipeContext* context);
    int (*Execute)(PipeObj** object, const wchar_t* commandLine);
    int (*ExecuteContext)(PipeContext* context);
} OxSDK_PipeSuite;

static_assert(sizeof(OxSDK_PipeSuite) == 16 + 15 * 8, "Pipe has 15 slots");

// ---- "PipeCmd", version 3, 35 slots; slots 28 to 34 need version 3 ---------------------
typedef struct OxSDK_PipeCmdSuite {
    SuiteHeader header;
    int (*Validate)(ParamSet* set, bool* infoRequested);
    int (*DeclareParams)(ParamSet* set, const ParamTableEntry* table);
    uint8_t (*GetBool)(ParamSet* set, const wchar_t* name);
    int (*GetInt)(ParamSet* set, const wchar_t* name);
    double (*GetFloat)(ParamSet* set, const wchar_t* name);
    double (*GetFloatRelative)(ParamSet* set, const wchar_t* name, double base);
    double (*GetFloatEx)(ParamSet* set, const wchar_t* name, bool* present);
    int (*GetInt2)(ParamSet* set, const wchar_t* name); // the same function as GetInt
    int (*GetIntRelative)(ParamSet* set, const wchar_t* name, int base);
    int (*GetIntEx)(ParamSet* set, const wchar_t* name, bool* present);
    const wchar_t* (*GetText)(ParamSet* set, const wchar_t* name);
    uint8_t (*HasParam)(ParamSet* set, const wchar_t* name);
    uint8_t (*IsPercent)(ParamSet* set, const wchar_t* name);
    int (*New)(ParamSet** out);
    int (*Dispose)(ParamSet* set);
    int (*Copy)(ParamSet** dst, const ParamSet* src);
    int (*SetText)(ParamSet* set, const wchar_t* name, const wchar_t* text);
    int (*SetBool)(ParamSet* set, const wchar_t* name, int value);
    int (*SetFloat)(ParamSet* set, const wchar_t* name, double value);
    int (*SetInt)(ParamSet* set, const wchar_t* name, int value);
    int (*SetString)(ParamSet* set, const wchar_t* name, const wchar_t* text);
    int (*RemoveParam)(ParamSet* set, const wchar_t* name);
    int (*AttachToObject)(ParamSet* set, PipeObj* object, const wchar_t* name);
    void* (*GetSelf)(void* p);
    int (*SetName)(ParamSet* set, const wchar_t* name);
    wchar_t* (*ToText)(const ParamSet* set); // new, host heap
    int (*DeclareSelectionParams)(ParamSet* set);
    int (*DeclarePlacementParams)(ParamSet* set);
    int64_t (*GetInt64)(ParamSet* set, const wchar_t* name);
    int64_t (*GetInt64Relative)(ParamSet* set, const wchar_t* name, int64_t base);
    int64_t (*GetColor)(ParamSet* set, const wchar_t* name);
    int (*GetRasterType)(ParamSet* set, const wchar_t* name);
    const IntListValue* (*GetIntList)(ParamSet* set, const wchar_t* name);
    int (*SetInt64)(ParamSet* set, const wchar_t* name, int64_t value);
    int (*SetColor)(ParamSet* set, const wchar_t* name, uint64_t colour);
} OxSDK_PipeCmdSuite;

static_assert(sizeof(OxSDK_PipeCmdSuite) == 16 + 35 * 8, "PipeCmd has 35 slots");

// ---- "PipeContext", version 3, 11 slots; slots 9 and 10 need version 3 ------------------
typedef struct OxSDK_PipeContextSuite {
    SuiteHeader header;
    PipeContext* (*New)(void);
    int (*SetError)(PipeContext* context, int code, const wchar_t* format, ...);
    int (*ReturnBool)(PipeContext* context, int value);
    int (*ReturnInt)(PipeContext* context, int value);
    int (*ReturnDouble)(PipeContext* context, double value);
    int (*ReturnString)(PipeContext* context, const wchar_t* text);
    int (*ReturnPipeObj)(PipeContext* context, PipeObj* object);
    PipeContext* (*Clone)(const PipeContext* source);
    void (*Dispose)(PipeContext* context);
    int (*ReturnDict)(PipeContext* context, StringDict* dict);
    int (*ReturnIntList)(PipeContext* context, S32List* list);
} OxSDK_PipeContextSuite;

static_assert(sizeof(OxSDK_PipeContextSuite) == 16 + 11 * 8, "PipeContext has 11 slots");

#ifdef __cplusplus
}
#endif
