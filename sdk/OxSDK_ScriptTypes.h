// The types of the script engine layer, shared by the engine, the script runtime and
// every plug-in or script extension that reaches the engine through its host table
// (OxSDK_ScriptHost.h). Declarations only: including this links nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct jseContext_* jseContext;
typedef struct _seAPIVar* jseVariable;
typedef struct jseStack_* jseStack;
typedef int jsebool;

// Value types (jseGetType, jseCreateVariable).
typedef enum jseDataType {
    jseTypeUndefined = 0,
    jseTypeNull = 1,
    jseTypeBoolean = 2,
    jseTypeObject = 3,
    jseTypeString = 4,
    jseTypeNumber = 5,
    jseTypeBuffer = 6
} jseDataType;

// Conversion targets (jseCreateConvertedVariable).
typedef enum jseConversionTarget {
    jseToPrimitive = 0,
    jseToBoolean = 1,
    jseToUint16 = 2,
    jseToNumber = 3,
    jseToInteger = 4,
    jseToInt32 = 5,
    jseToUint32 = 6,
    jseToString = 7,
    jseToObject = 8,
    jseToBuffer = 9
} jseConversionTarget;

// Member attributes (jseSetAttributes; the variable attributes of a function row).
enum { jseReadOnly = 0x1, jseDontEnum = 0x2, jseDontDelete = 0x4 };

// Member lookup flags (jseMemberInternal, jseIndexMemberEx, jseFindVariable).
enum {
    jseCreateVar = 0x01,        // the caller destroys the handle (every handle may be destroyed)
    jseDontCreateMember = 0x08, // find only: a missing member answers null
    jseDontSearchPrototype = 0x10,
    jseCheckHasProperty = 0x20 // find through the prototype chain
};

// jseCallFunctionEx flags.
enum { jseFuncConstruct = 0x01, jseFuncTrapErrors = 0x02 };

// Function attributes of a function-description row.
enum {
    jseFuncClass = 0x61,   // the class and its constructor
    jseFuncStatic = 0x62,  // a function of the class (a global function without a class)
    jseFuncMethod = 0x63,  // a method of the class's objects
    jseFuncConstant = 0x06 // a number constant; the row points at a double
};

typedef jseVariable (*jseLibraryFunction)(jseContext cx, unsigned argc, jseVariable* argv);

#pragma pack(push, 1)
// One row of a function-description table; a row whose name and action are null ends it.
typedef struct jseFunctionDescription {
    const wchar_t* name;
    union {
        jseLibraryFunction function;
        const double* constant;
    } action;
    int8_t minArgs;          // signed
    int8_t maxArgs;          // -1: any number
    uint8_t varAttributes;   // jseReadOnly | jseDontEnum | jseDontDelete
    uint16_t funcAttributes; // jseFuncClass ...
} jseFunctionDescription;
#pragma pack(pop)

// Source record handed to the source loader; the loader owns `text` and `loaderData`.
typedef struct jseSourceRecord {
    wchar_t* text;       // current line, without its line end
    const wchar_t* name; // the path found by the file finder
    unsigned lineNumber; // 1-based number of the current line
    void* loaderData;
} jseSourceRecord;

enum { jseSourceOpen = 1, jseSourceNextLine = 2, jseSourceClose = 3 };

typedef void (*jseErrorPrinter)(jseContext cx, const wchar_t* message);
// bufferLength counts characters without the terminating null (the buffer holds one more).
// A finder that answers false may leave a text in the buffer saying where it looked; the
// engine adds it to its "Could not find include file" and "Could not find link library"
// messages. A link answered true with an empty buffer needs nothing loaded.
typedef jsebool (*jseFileFinder)(jseContext cx, const wchar_t* name, wchar_t* buffer, unsigned bufferLength,
                                 jsebool linkFlag);
typedef jsebool (*jseSourceLoader)(jseContext cx, jseSourceRecord* source, int operation);
typedef jsebool (*jseContinueQuery)(jseContext cx);
typedef jsebool (*jseResourceText)(jseContext cx, int number, wchar_t* buffer, unsigned bufferLength);
// Names the present version of a source file the finder found (for a file: its modification
// and change times, size and file number), so the engine can reuse what it compiled from
// unchanged sources; answers false when the file cannot be examined. The host counts the
// call as a read of the file. Without one nothing compiled is reused.
typedef jsebool (*jseSourceStamp)(jseContext cx, const wchar_t* path, uint64_t stamp[4]);

typedef struct jseExternalLinkParameters {
    jseErrorPrinter printError;
    jseFileFinder findFile;
    jseSourceLoader loadSource;
    void* reserved;
    jseContinueQuery mayIContinue;
    jseResourceText getResourceText;
    jseSourceStamp stampSource;
    void* future[3];
} jseExternalLinkParameters;

// Object callbacks; the finaliser is called once when the engine destroys the object
// (at the latest when the link ends), with a variable that answers jseGetObjectData only.
typedef struct jseObjectCallbacks {
    void* get;
    void* put;
    void* canPut;
    void* hasProperty;
    void (*finalize)(jseContext cx, jseVariable object);
    // Default-value conversion: hint is jseTypeString, jseTypeNumber or 0. Answers a new
    // variable holding a primitive, or null for the ordinary conversion.
    jseVariable (*defaultValue)(jseContext cx, jseVariable object, int hint);
    void* future[2];
} jseObjectCallbacks;

typedef void (*jseSharedDataCleanup)(void* data);

// Stack information of one frame (80 bytes); zero it before jseCallStackInfo.
typedef struct jseStackInfo {
    jseVariable function;        // null until the debugger support exists
    const wchar_t* functionName; // ":Global Initialization:" for global code
    const wchar_t* sourceName;
    uint32_t lineNumber;
    uint32_t reserved1;
    jseVariable variableObject; // local variables; null until the debugger support exists
    jseVariable globalVariables;
    uint32_t stackDepth; // number of frames of the whole stack
    uint32_t reserved2;
    void* engineData;
    void* reserved3[2];
} jseStackInfo;

#ifdef __cplusplus
}
#endif
