// The script engine layer: the jse operations that the script runtime calls.
// Engine-neutral on purpose: nothing here names the engine underneath, so the
// rest of the system never depends on it. Every call takes the engine link
// (jseContext) first and runs on the thread that created the link.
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
  jseCreateVar = 0x01,         // the caller destroys the handle (every handle may be destroyed)
  jseDontCreateMember = 0x08,  // find only: a missing member answers null
  jseDontSearchPrototype = 0x10,
  jseCheckHasProperty = 0x20  // find through the prototype chain
};

// jseCallFunctionEx flags.
enum { jseFuncConstruct = 0x01, jseFuncTrapErrors = 0x02 };

// Function attributes of a function-description row.
enum {
  jseFuncClass = 0x61,    // the class and its constructor
  jseFuncStatic = 0x62,   // a function of the class (a global function without a class)
  jseFuncMethod = 0x63,   // a method of the class's objects
  jseFuncConstant = 0x06  // a number constant; the row points at a double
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
  int8_t minArgs;           // signed
  int8_t maxArgs;           // -1: any number
  uint8_t varAttributes;    // jseReadOnly | jseDontEnum | jseDontDelete
  uint16_t funcAttributes;  // jseFuncClass ...
} jseFunctionDescription;
#pragma pack(pop)

// Source record handed to the source loader; the loader owns `text` and `loaderData`.
typedef struct jseSourceRecord {
  wchar_t* text;        // current line, without its line end
  const wchar_t* name;  // the path found by the file finder
  unsigned lineNumber;  // 1-based number of the current line
  void* loaderData;
} jseSourceRecord;

enum { jseSourceOpen = 1, jseSourceNextLine = 2, jseSourceClose = 3 };

typedef void (*jseErrorPrinter)(jseContext cx, const wchar_t* message);
// bufferLength counts characters without the terminating null (the buffer holds one more).
typedef jsebool (*jseFileFinder)(jseContext cx, const wchar_t* name, wchar_t* buffer, unsigned bufferLength,
                                 jsebool linkFlag);
typedef jsebool (*jseSourceLoader)(jseContext cx, jseSourceRecord* source, int operation);
typedef jsebool (*jseContinueQuery)(jseContext cx);
typedef jsebool (*jseResourceText)(jseContext cx, int number, wchar_t* buffer, unsigned bufferLength);

typedef struct jseExternalLinkParameters {
  jseErrorPrinter printError;
  jseFileFinder findFile;
  jseSourceLoader loadSource;
  void* reserved;
  jseContinueQuery mayIContinue;
  jseResourceText getResourceText;
  void* future[4];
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

// Stack information of one frame (80 bytes); zero it before jseCallStackInfo.
typedef struct jseStackInfo {
  jseVariable function;         // null until the debugger support exists
  const wchar_t* functionName;  // ":Global Initialization:" for global code
  const wchar_t* sourceName;
  uint32_t lineNumber;
  uint32_t reserved1;
  jseVariable variableObject;  // local variables; null until the debugger support exists
  jseVariable globalVariables;
  uint32_t stackDepth;  // number of frames of the whole stack
  uint32_t reserved2;
  void* engineData;
  void* reserved3[2];
} jseStackInfo;

// Engine and link.
jsebool jseInitializeEngine(void);
void jseTerminateEngine(void);
jseContext jseInitializeExternalLink(void* linkData, const jseExternalLinkParameters* params,
                                     const wchar_t* globalObjectName);
void jseTerminateExternalLink(jseContext cx);
void* jseGetLinkData(jseContext cx);
const wchar_t* jseGetLastApiError(void);
jsebool LoadLibrary_All(jseContext cx);

// When the link's continue query is asked. A link starts unwatched: the query is never
// asked and nothing interrupts its scripts (an interrupt restarts a running regular
// expression). `seconds` >= 0 asks it that long after this call, or after the start of
// each run when no run is going on, and every 100 ms from then on: 0 for a debug hook,
// the time left to the limit for a time limit. A negative value stops the asking.
void jseSetContinueQueryDue(jseContext cx, double seconds);

// Libraries.
jsebool jseAddLibrary(jseContext cx, const wchar_t* objectName, const jseFunctionDescription* table, void* libraryData,
                      void* init, void* term);
void* jseLibraryData(jseContext cx);

// Interpretation: answers 1 when the text ran to its end, 0 when it failed or was stopped.
jsebool jseInterpret(jseContext cx, const wchar_t* fileName, const wchar_t* sourceText, const void* preTokenized,
                     unsigned newContextSettings, unsigned interpretMode, void* localVariables, jseVariable* returnVar);

// Values. Every handle belongs to the running library call (or to the link outside
// one) and is released when that call returns; jseDestroyVariable releases it earlier.
jseVariable jseCreateVariable(jseContext cx, jseDataType type);
jseVariable jseCreateLongVariable(jseContext cx, long value);
jseVariable jseCreateSiblingVariable(jseContext cx, jseVariable var);
jseVariable jseCreateFunctionTextVariable(jseContext cx, jseVariable function);
jseVariable jseCreateConvertedVariable(jseContext cx, jseVariable var, jseConversionTarget target);
void jseDestroyVariable(jseContext cx, jseVariable var);
jseDataType jseGetType(jseContext cx, jseVariable var);
void jsePutString(jseContext cx, jseVariable var, const wchar_t* text);
void jsePutStringLength(jseContext cx, jseVariable var, const wchar_t* text, size_t length);
void jsePutLong(jseContext cx, jseVariable var, long value);
void jsePutNumber(jseContext cx, jseVariable var, double value);
void jsePutBoolean(jseContext cx, jseVariable var, jsebool value);
void jsePutBuffer(jseContext cx, jseVariable var, const void* data, size_t length);
// With conversion; memberName null reads the variable itself. Texts stay valid until the
// variable is released or read again.
const wchar_t* jseGetStringDatum(jseContext cx, jseVariable var, const wchar_t* memberName, size_t* length);
uint32_t jseGetUint32Datum(jseContext cx, jseVariable var, const wchar_t* memberName);
int32_t jseGetInt32Datum(jseContext cx, jseVariable var, const wchar_t* memberName);
long jseGetIntegerDatum(jseContext cx, jseVariable var, const wchar_t* memberName);
jsebool jseGetBooleanDatum(jseContext cx, jseVariable var, const wchar_t* memberName);
// Without conversion: a value of another type reads as empty, 0, NaN or false.
const wchar_t* jseGetString(jseContext cx, jseVariable var, size_t* length);
long jseGetLong(jseContext cx, jseVariable var);
double jseGetNumber(jseContext cx, jseVariable var);
jsebool jseGetBoolean(jseContext cx, jseVariable var);
const void* jseGetBuffer(jseContext cx, jseVariable var, size_t* length);
void jseAssign(jseContext cx, jseVariable dest, jseVariable src);
jseVariable jseFindVariable(jseContext cx, const wchar_t* name, unsigned flags);
size_t jseGetArrayLength(jseContext cx, jseVariable var);
void jseSetArrayLength(jseContext cx, jseVariable var, size_t length);

// Objects; an object variable of null stands for the global object.
jseVariable jseMemberInternal(jseContext cx, jseVariable object, const wchar_t* name, jseDataType type, unsigned flags);
jseVariable jseIndexMemberEx(jseContext cx, jseVariable object, long index, jseDataType type, unsigned flags);
// Walks the enumerable members in the engine's order (integer keys ascending, then
// names in insertion order); prev null starts the walk, null answers its end.
jseVariable jseGetNextMemberEx(jseContext cx, jseVariable object, jseVariable prev, const wchar_t** name);
void jseDeleteMember(jseContext cx, jseVariable object, const wchar_t* name);
void jseSetAttributes(jseContext cx, jseVariable member, unsigned attributes);
unsigned jseGetAttributes(jseContext cx, jseVariable member);
void jseSetObjectData(jseContext cx, jseVariable object, void* data);
void* jseGetObjectData(jseContext cx, jseVariable object);
void jseSetObjectCallbacks(jseContext cx, jseVariable object, const jseObjectCallbacks* callbacks);
// Tells the collector how many bytes of native memory the object's data holds (0: none),
// so that such objects are collected while a script runs. Set it again when the data
// grows or shrinks; it is given back when the object is finalised.
void jseSetObjectMemory(jseContext cx, jseVariable object, size_t bytes);
jseVariable jseGlobalObjectEx(jseContext cx);
jseVariable jseGetCurrentThisVariable(jseContext cx);
jseVariable jseNamedParamObject(jseContext cx);
void jseGarbageCollect(jseContext cx, int action);

// Calls.
jseStack jseCreateStack(jseContext cx);
void jsePush(jseContext cx, jseStack stack, jseVariable var, jsebool deleteWhenFinished);
void jseDestroyStack(jseContext cx, jseStack stack);
jsebool jseCallFunctionEx(jseContext cx, jseVariable function, jseStack stack, jseVariable* returnVar,
                          jseVariable thisVar, unsigned flags);
jseVariable jseGetFunction(jseContext cx, jseVariable object, const wchar_t* name, jsebool errorIfNotFound);
jsebool jseIsFunction(jseContext cx, jseVariable var);
jsebool jseIsLibraryFunction(jseContext cx, jseVariable var);
const wchar_t* jseCurrentFunctionName(jseContext cx);

// Debugging.
jsebool jseCallStackInfo(jseContext cx, jseStackInfo* info, unsigned depth);
void jseFreeStackInfo(jseContext cx, jseStackInfo* info);
const wchar_t* jseLocateSource(jseContext cx, unsigned* lineNumber);

// Errors raised by library functions: reported at once, and the script ends when the
// library function returns; scripts cannot catch them.
void jseLibErrorPrintf(jseContext cx, const wchar_t* format, ...);
void jseLibSetErrorFlag(jseContext cx);

#ifdef __cplusplus
}
#endif
