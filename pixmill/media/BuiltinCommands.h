// The engine's built-in pipe commands: one table of names, flags and callbacks, and the
// commands that the media model executes itself ("info", "objInfo", "discard").
#pragma once

#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

// Registers every built-in command whose executor exists, version 1, sub-index 0.
// Runs once per process; later calls return at once.
void RegisterBuiltinCommands();

// Executors and declarations of the media model's own commands.
int InfoDeclare(uint16_t subIndex, PipeContext* context);
int InfoExecute(uint16_t subIndex, PipeContext* context);
int ObjInfoExecute(uint16_t subIndex, PipeContext* context);
int DiscardExecute(uint16_t subIndex, PipeContext* context);
