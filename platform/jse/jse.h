// The script engine layer: the jse operations that the script runtime calls.
// Engine-neutral on purpose: nothing here names the engine underneath, so the
// rest of the system never depends on it. Every call takes the engine link
// (jseContext) first and runs on the thread that created the link.
#pragma once

#include "sdk/OxSDK_ScriptTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Engine and link.
jsebool jseInitializeEngine(void);
void jseTerminateEngine(void);
// Prepares the engine's built-in code on this thread (which must not have run scripts)
// and writes it to path: the start cache that processes read from beside the engine
// layer's file, in place of preparing it again. Written at build time; true on success.
jsebool jseWriteStartCache(const char* path);
jseContext jseInitializeExternalLink(void* linkData, const jseExternalLinkParameters* params,
                                     const wchar_t* globalObjectName);
void jseTerminateExternalLink(jseContext cx);
// Makes the calling thread's next link now, between runs (a server's worker, once its
// answer is out), so that jseInitializeExternalLink with the same global name only hands
// it over. The link is as fresh as one made then: a global of its own that no script has
// seen. The engine's collections of a thread that prepares are made here as well, not
// when a link ends.
void jsePrepareNextLink(const wchar_t* globalObjectName);
// The calling thread's engine is left to the end of the process, which returns its
// memory at once: links the thread terminates from now on finalize their objects' data
// without first collecting, and on the main thread the engine is not taken down at exit.
// For a process that runs one script and ends (the collections and the teardown were a
// tenth of a trivial run).
void jseLeaveToProcessEnd(void);
void* jseGetLinkData(jseContext cx);
const wchar_t* jseGetLastApiError(void);
// The parameters the link was made with (null for a null link).
const jseExternalLinkParameters* jseGetExternalLinkParameters(jseContext cx);
// Named data that library code keeps with the link. Setting a name again replaces the
// data, cleaning up the old; every cleanup runs when the link ends.
void* jseGetSharedData(jseContext cx, const wchar_t* name);
void jseSetSharedData(jseContext cx, const wchar_t* name, void* data, jseSharedDataCleanup cleanup);
jsebool LoadLibrary_All(jseContext cx);

// When the link's continue query is asked. A link starts unwatched: the query is never
// asked and nothing interrupts its scripts (an interrupt restarts a running regular
// expression). `seconds` >= 0 asks it that long after this call, or after the start of
// each run when no run is going on, and every 100 ms from then on: 0 for a debug hook,
// the time left to the limit for a time limit. A negative value stops the asking.
void jseSetContinueQueryDue(jseContext cx, double seconds);
// From any thread: ends the link's run at its next interrupt check, as a continue query
// answering false does, and every later run of the link at its start.
void jseRequestStop(jseContext cx);
// Whether jseRequestStop was called for the link: a native function that waits (a sleep)
// ends its wait; the script ends when it returns.
jsebool jseStopRequested(jseContext cx);

// Libraries.
jsebool jseAddLibrary(jseContext cx, const wchar_t* objectName, const jseFunctionDescription* table, void* libraryData,
                      void* init, void* term);
void* jseLibraryData(jseContext cx);
// A library's members of the global object are defined on their first lookup (rows the
// enumeration of the global shows, and names already in use, at once). Interprets the text
// right after the member memberName is defined (as jseInterpret in plain mode): at once
// when it is already, or when no library makes it.
jsebool jseInterpretWhenDefined(jseContext cx, const wchar_t* memberName, const wchar_t* sourceText);
// A global member the host makes on its first lookup (a class whose code is not loaded yet):
// define is called once, when a script or a listing of every own name of the global first
// looks the name up, and defines it (jseAddLibrary); a name it leaves undefined stays
// unknown. Like a library's rows the member is left out of enumerations. At once when the
// name is in use already or the link is debugged.
typedef jsebool (*jseLazyGlobalDefiner)(jseContext cx, const wchar_t* name, void* data);
jsebool jseAddLazyGlobal(jseContext cx, const wchar_t* name, jseLazyGlobalDefiner define, void* data);
// Calls each with the names of the global members that wait for their first lookup, in the
// order they were added; the number of names.
size_t jseWaitingGlobalNames(jseContext cx, void (*each)(const wchar_t* name, void* data), void* data);

// Interpretation: answers 1 when the text ran to its end, 0 when it failed or was stopped.
// interpretMode: jseInterpretDebug without jseInterpretPlain gives the link a debugger (once,
// for the rest of its life): the continue query is then asked before every statement, and
// during the query jseLocateSource names that statement and jseCallStackInfo describes the
// paused stack (the frame's function and a variable object whose members are the frame's
// bindings, in declaration order; changing a member changes the binding).
// During the query, jseInterpretInPausedFrame evaluates the text in the innermost paused
// frame (elsewhere it runs the text as usual) without asking the query again (stopped after jseSetEvaluationTimeLimit's
// seconds, 10 when none is set); 1 with its value, 0 when it threw, was stopped or nothing is paused.
// jseInterpretHostCode marks the text and what it includes as the host's own code (a wrapper
// that runs the user's script): a debugger neither stops in it nor counts or shows its
// frames, and in a query the watchdog asked there (or in the debugger's own code)
// jseLocateSource answers null. What the host code interprets in turn (from a library
// call) is the script's own again.
enum {
  jseInterpretDebug = 0x1,
  jseInterpretInPausedFrame = 0x8,
  jseInterpretPlain = 0x20,
  jseInterpretHostCode = 0x40
};
void jseSetEvaluationTimeLimit(jseContext cx, double seconds);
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
// flags 1: during the continue query of a debugged link, the paused frame's bindings are
// searched before the globals.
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

// Errors raised by library functions. Inside a library call the error becomes the call's
// exception when the function returns: an Error whose message is the text (texts of one
// call joined by line feeds), which a script may catch; uncaught, it is reported as the
// text at the call's position. Outside a library call, inside the continue query and
// while a report is built, the error is reported at once and ends the script.
void jseLibErrorPrintf(jseContext cx, const wchar_t* format, ...);
// Reported at once; the script ends when the library function returns and cannot catch it
// (a time-out).
void jseLibFatalErrorPrintf(jseContext cx, const wchar_t* format, ...);
void jseLibSetErrorFlag(jseContext cx);

#ifdef __cplusplus
}
#endif
