// Parameter declarations: merging a command's tables into a set, checking supplied
// values against them, and the usage text. ParamSet::validate, printUsage,
// findDeclaration and declaredDefault are implemented here too.
#pragma once

#include "pixmill/media/model/ParamSet.h"
#include "sdk/OxSDK_Params.h"

#include <string>

// The declared name without the leading "!" that marks a required parameter.
const wchar_t* ParamDeclaredName(const ParamTableEntry* entry);
bool ParamIsRequired(const ParamTableEntry* entry);

// Merges a table (ended by a row of type 0) into the set's sorted declarations; a row
// whose name is already declared replaces that declaration. 0, or 47 at the first row
// without a name (the rows before it stay merged).
int DeclareParameters(ParamSet* set, const ParamTableEntry* table);

// Checks one supplied value against its declaration and converts it to the declared
// type: 0, or 13 with the reason in message (when given).
int ValidateParamValue(ParamValue* value, const ParamTableEntry* declaration, std::wstring* message);
