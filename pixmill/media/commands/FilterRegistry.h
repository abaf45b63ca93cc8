// The filter registry: 512 slots of pixel operations, each made a pipe command whose
// executor and declaration are the registry's own pair, with the slot number as the
// command's sub-index. Devices add and remove filters through the Pipe suite.
//
// No lock: filters are registered while the engine starts and devices load, on the
// thread that does so, and only read while commands run.
#pragma once

#include "sdk/OxSDK_PipelineSuites.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t kFilterSlotCount = 512;

// add: takes the first free slot and registers the command (1 when all slots are taken,
// 13 for a null name or procedure). !add: frees the slot that holds the procedure and
// unregisters its command (0 also when none holds it). 0 otherwise.
int RegisterFilterProc(uint32_t commandFlags, uint16_t version, const wchar_t* name, FilterProc procedure,
                       FilterDeclareProc declare, uint16_t objectKind, uint16_t filterFlags, bool add);

// The command pair every filter shares.
int FilterDeclare(uint16_t subIndex, PipeContext* context);
int FilterExecute(uint16_t subIndex, PipeContext* context);

// Frees the slots (engine shut-down); the next registration makes them again.
void FreeFilterRegistry();
