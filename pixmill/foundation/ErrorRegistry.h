// Texts of error codes: the engine's own table (class 0) and the tables devices register.
#pragma once

#include "sdk/OxSDK_Errors.h"

// The text of a code; never null. A code without a text reads as
// "Unknown error - Class: %x Code:%x" from a per-thread buffer that the next such lookup overwrites.
const wchar_t* CuGetErrorText(ErrorCode code);

// Registers a device's table and answers its class base (class << 16); the same table twice gets the same class.
ErrorCode OxSDK_PipeAddErrorTable(const ErrorTableEntry* table);

// Frees the table's class; later classes keep their numbers. Always 0.
ErrorCode OxSDK_PipeRemoveErrorTable(const ErrorTableEntry* table);
