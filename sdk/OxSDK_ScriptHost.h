// The engine's table of operations, for code that must not link the engine: device
// plug-ins that add script classes and script extensions (.xdv) loaded by #link. The
// link's first word points to a word that points to the table, so such code reaches it
// from any jseContext it is handed. The order of the members is fixed: new operations
// take reserved words, never the place of an existing one.
#pragma once

#include "sdk/OxSDK_ScriptTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The size follows from the layout on a 64-bit platform: 8 bytes for size and version, then 61
// operations and 41 reserved words of 8 bytes each, so 8 + 102 * 8 = 824. Turning a reserved word
// into an operation keeps the sum.
enum { jseHostTableSize = 824, jseHostTableVersion = 440 };

typedef struct ScriptHostTable {
    uint32_t size;    // jseHostTableSize
    uint32_t version; // jseHostTableVersion

    // Link.
    void* (*jseGetLinkData)(jseContext cx);
    // The record holds the callbacks of the link: error printing, finding and loading source, the
    // continue query, resource texts and source stamps.
    const jseExternalLinkParameters* (*jseGetExternalLinkParameters)(jseContext cx);
    void* (*jseGetSharedData)(jseContext cx, const wchar_t* name);
    // The cleanup receives only the data pointer, without a context, so whatever it needs to
    // release the data must be reachable from the data itself.
    void (*jseSetSharedData)(jseContext cx, const wchar_t* name, void* data, jseSharedDataCleanup cleanup);
    // No row count is passed: the table ends at the row whose name and action are both null, so a
    // table without that row would be read past its end.
    jsebool (*jseAddLibrary)(jseContext cx, const wchar_t* objectName, const jseFunctionDescription* table,
                             void* libraryData, void* init, void* term);
    void* (*jseLibraryData)(jseContext cx);
    jsebool (*jseInterpret)(jseContext cx, const wchar_t* fileName, const wchar_t* sourceText, const void* preTokenized,
                            unsigned newContextSettings, unsigned interpretMode, void* localVariables,
                            jseVariable* returnVar);

    // Values.
    jseVariable (*jseCreateVariable)(jseContext cx, jseDataType type);
    jseVariable (*jseCreateLongVariable)(jseContext cx, long value);
    jseVariable (*jseCreateSiblingVariable)(jseContext cx, jseVariable var);
    jseVariable (*jseCreateFunctionTextVariable)(jseContext cx, jseVariable function);
    // The target is a jseConversionTarget, not a jseDataType. The two enums number their members
    // differently: 4 is a string as a type but an integer as a target.
    jseVariable (*jseCreateConvertedVariable)(jseContext cx, jseVariable var, jseConversionTarget target);
    void (*jseDestroyVariable)(jseContext cx, jseVariable var);
    jseDataType (*jseGetType)(jseContext cx, jseVariable var);
    void (*jsePutString)(jseContext cx, jseVariable var, const wchar_t* text);
    void (*jsePutStringLength)(jseContext cx, jseVariable var, const wchar_t* text, size_t length);
    void (*jsePutLong)(jseContext cx, jseVariable var, long value);
    void (*jsePutNumber)(jseContext cx, jseVariable var, double value);
    void (*jsePutBoolean)(jseContext cx, jseVariable var, jsebool value);
    void (*jsePutBuffer)(jseContext cx, jseVariable var, const void* data, size_t length);
    // The Datum readers take a member name beside the variable; the plain readers further down
    // take the variable alone.
    const wchar_t* (*jseGetStringDatum)(jseContext cx, jseVariable var, const wchar_t* memberName, size_t* length);
    uint32_t (*jseGetUint32Datum)(jseContext cx, jseVariable var, const wchar_t* memberName);
    int32_t (*jseGetInt32Datum)(jseContext cx, jseVariable var, const wchar_t* memberName);
    // long is 64 bits wide on 64-bit Linux, so this result can be wider than that of the two
    // fixed-width readers above.
    long (*jseGetIntegerDatum)(jseContext cx, jseVariable var, const wchar_t* memberName);
    jsebool (*jseGetBooleanDatum)(jseContext cx, jseVariable var, const wchar_t* memberName);
    const wchar_t* (*jseGetString)(jseContext cx, jseVariable var, size_t* length);
    long (*jseGetLong)(jseContext cx, jseVariable var);
    double (*jseGetNumber)(jseContext cx, jseVariable var);
    jsebool (*jseGetBoolean)(jseContext cx, jseVariable var);
    const void* (*jseGetBuffer)(jseContext cx, jseVariable var, size_t* length);
    void (*jseAssign)(jseContext cx, jseVariable dest, jseVariable src);
    jseVariable (*jseFindVariable)(jseContext cx, const wchar_t* name, unsigned flags);
    size_t (*jseGetArrayLength)(jseContext cx, jseVariable var);
    void (*jseSetArrayLength)(jseContext cx, jseVariable var, size_t length);

    // Objects.
    jseVariable (*jseMemberInternal)(jseContext cx, jseVariable object, const wchar_t* name, jseDataType type,
                                     unsigned flags);
    jseVariable (*jseIndexMemberEx)(jseContext cx, jseVariable object, long index, jseDataType type, unsigned flags);
    jseVariable (*jseGetNextMemberEx)(jseContext cx, jseVariable object, jseVariable prev, const wchar_t** name);
    void (*jseDeleteMember)(jseContext cx, jseVariable object, const wchar_t* name);
    void (*jseSetAttributes)(jseContext cx, jseVariable member, unsigned attributes);
    unsigned (*jseGetAttributes)(jseContext cx, jseVariable member);
    void (*jseSetObjectData)(jseContext cx, jseVariable object, void* data);
    void* (*jseGetObjectData)(jseContext cx, jseVariable object);
    // The finaliser in this record runs once, when the engine destroys the object or at the latest
    // when the link ends. Its variable answers jseGetObjectData only, so cleanup must work from
    // that pointer and not read members.
    void (*jseSetObjectCallbacks)(jseContext cx, jseVariable object, const jseObjectCallbacks* callbacks);
    void (*jseSetObjectMemory)(jseContext cx, jseVariable object, size_t bytes);
    jseVariable (*jseGlobalObjectEx)(jseContext cx);
    jseVariable (*jseGetCurrentThisVariable)(jseContext cx);
    jseVariable (*jseNamedParamObject)(jseContext cx);
    void (*jseGarbageCollect)(jseContext cx, int action);

    // Calls.
    jseStack (*jseCreateStack)(jseContext cx);
    void (*jsePush)(jseContext cx, jseStack stack, jseVariable var, jsebool deleteWhenFinished);
    void (*jseDestroyStack)(jseContext cx, jseStack stack);
    // The flags are jseFuncConstruct and jseFuncTrapErrors, not the member lookup flags; both sets
    // use the value 0x01, so the compiler cannot tell a mix-up.
    jsebool (*jseCallFunctionEx)(jseContext cx, jseVariable function, jseStack stack, jseVariable* returnVar,
                                 jseVariable thisVar, unsigned flags);
    jseVariable (*jseGetFunction)(jseContext cx, jseVariable object, const wchar_t* name, jsebool errorIfNotFound);
    jsebool (*jseIsFunction)(jseContext cx, jseVariable var);
    jsebool (*jseIsLibraryFunction)(jseContext cx, jseVariable var);
    const wchar_t* (*jseCurrentFunctionName)(jseContext cx);

    // Debugging and errors.
    jsebool (*jseCallStackInfo)(jseContext cx, jseStackInfo* info, unsigned depth);
    void (*jseFreeStackInfo)(jseContext cx, jseStackInfo* info);
    const wchar_t* (*jseLocateSource)(jseContext cx, unsigned* lineNumber);
    // The format is interpreted as in printf, so text from elsewhere belongs in an argument, not
    // in the format, where a percent sign in it would consume arguments that were not passed.
    void (*jseLibErrorPrintf)(jseContext cx, const wchar_t* format, ...);
    void (*jseLibSetErrorFlag)(jseContext cx);

    // A new operation takes the first of these words and the count drops by one, which leaves the
    // offsets of all earlier members and the total size as they are.
    void* reserved[41];
} ScriptHostTable;

#ifdef __cplusplus
// Checked in C++ builds only. It catches a member added or removed without adjusting the reserved
// words, but not two members swapped, because the size stays the same.
static_assert(sizeof(ScriptHostTable) == jseHostTableSize, "the table's size is part of the extension interface");
#endif

// The table behind a link: its first word leads to a word that points to the table.
static inline const ScriptHostTable* jseHostTableOf(jseContext cx)
{
    // The cast treats the opaque link as a pointer to its first word. The first dereference reads
    // that word, the second reads the table's address from the word it leads to. Only a null link
    // is checked, and it gives a null table; callers must test for that before using an operation.
    return cx ? **(const ScriptHostTable* const* const*)cx : (const ScriptHostTable*)0;
}

#ifdef __cplusplus
}
#endif
