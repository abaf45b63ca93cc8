// Texts of error codes: the engine's own table (class 0) and the tables devices register.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <vector>

// The text of a code; never null. A code without a text reads as
// "Unknown error - Class: %x Code:%x" from a per-thread buffer that the next such lookup overwrites.
const wchar_t* CuGetErrorText(ErrorCode code);

// Registers a device's table and answers its class base (class << 16); the same table twice gets the same class.
ErrorCode OxSDK_PipeAddErrorTable(const ErrorTableEntry* table);

// Frees the table's class; later classes keep their numbers. Always 0.
ErrorCode OxSDK_PipeRemoveErrorTable(const ErrorTableEntry* table);

// The command-line runner's devices loaded at first use: a class is kept at start for each
// table such a device registers, in load order, so the classes are those a load of every
// device at start gives. A kept class reads as unknown until filled.
ErrorCode ReserveErrorClass();
// The classes the next registrations take, in order (those of the device loading late);
// an empty list ends that.
void FillReservedErrorClasses(const std::vector<ErrorCode>& classes);
