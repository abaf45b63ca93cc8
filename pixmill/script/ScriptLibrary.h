// Script libraries: the objects and functions scripts see. A library registers once per
// process under its name; every run adds every registered library to its link, in name order.
#pragma once

#include "platform/jse/jse.h"
#include "sdk/OxSDK_EngineSuites.h"

#include <cstdint>
#include <vector>

// 0 when registered; 13 for a null descriptor, name or add function; 26 when a library of
// that name is registered with a version not lower (the registered one stays).
int AddScriptLibrary(const ScriptLibraryDescriptor* descriptor);

// The registered libraries in the order runs add them (names compared unit by unit).
std::vector<const ScriptLibraryDescriptor*> RegisteredScriptLibraries();
// Changes with every library registered: a link that got the libraries of another
// generation lacks one.
uint64_t ScriptLibraryGeneration();

// The engine's own libraries (static data), ended by a descriptor whose size is 0.
const ScriptLibraryDescriptor* BuiltinScriptLibraries();
// Registers every built-in library (the runners' and workers' start-up); the first
// non-zero code of AddScriptLibrary, else 0. Registering them again answers 26.
int RegisterBuiltinScriptLibraries();

// ---- Function-description rows ------------------------------------------------------
// Every row of the system carries the variable attributes 7; maxArgs -1 takes any number.

inline constexpr uint8_t kScriptVarAttributes = jseReadOnly | jseDontEnum | jseDontDelete;

// The class and its constructor: the first row of an object's table.
constexpr jseFunctionDescription ScriptClassRow(const wchar_t* name, jseLibraryFunction function, int8_t minArgs,
                                                int8_t maxArgs)
{
    return {name, {function}, minArgs, maxArgs, kScriptVarAttributes, jseFuncClass};
}
// A function of the class; a plain global function in a table without class.
constexpr jseFunctionDescription ScriptFunctionRow(const wchar_t* name, jseLibraryFunction function, int8_t minArgs,
                                                   int8_t maxArgs)
{
    return {name, {function}, minArgs, maxArgs, kScriptVarAttributes, jseFuncStatic};
}
// A method of the class's objects.
constexpr jseFunctionDescription ScriptMethodRow(const wchar_t* name, jseLibraryFunction function, int8_t minArgs,
                                                 int8_t maxArgs)
{
    return {name, {function}, minArgs, maxArgs, kScriptVarAttributes, jseFuncMethod};
}
// A number constant; value must outlive every run.
inline jseFunctionDescription ScriptConstantRow(const wchar_t* name, const double* value)
{
    jseFunctionDescription row{};
    row.name = name;
    row.action.constant = value;
    row.varAttributes = kScriptVarAttributes;
    row.funcAttributes = jseFuncConstant;
    return row;
}
// Ends a table.
inline constexpr jseFunctionDescription kScriptTableEnd{nullptr, {nullptr}, 0, 0, 0, 0};

// Hands a table to the run's link with the library data: 0, or 13 when the engine
// refuses it. objectName null adds global classes and functions.
int AddScriptTable(jseContext link, const wchar_t* objectName, const jseFunctionDescription* table, void* libraryData);
