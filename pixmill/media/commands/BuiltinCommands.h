// The engine's built-in pipe commands. Each layer registers the commands it owns: media
// its own table (load, save, discard, info, objInfo, executed in this layer), a layer
// above through a registrar it hands over at its init, so media never names it.
#pragma once

#include "sdk/OxSDK_PipeCmd.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <span>

// One row of a layer's table of built-in commands.
struct BuiltinCommandRow {
    const wchar_t* name;
    uint32_t flags;
    PipeCommandExecute execute;
    PipeCommandDeclare declare;
};
// Registers the rows in order, each as version 1, sub-index 0: how a layer's registrar
// registers its table.
void RegisterBuiltinCommandRows(std::span<const BuiltinCommandRow> rows);

// Registers the built-in commands, version 1, sub-index 0: media's own table, then each
// added registrar in the order added. Runs once per process; later calls return at once.
void RegisterBuiltinCommands();

// A layer above media adds its built-in commands through this at its init. A registrar
// added after the built-ins were registered runs at once; adding one twice changes nothing.
using BuiltinCommandRegistrar = void (*)();
void AddBuiltinCommandRegistrar(BuiltinCommandRegistrar registrar);

// Executors and declarations of the media model's own commands.
int InfoDeclare(uint16_t subIndex, PipeContext* context);
int InfoExecute(uint16_t subIndex, PipeContext* context);
int ObjInfoExecute(uint16_t subIndex, PipeContext* context);
int DiscardExecute(uint16_t subIndex, PipeContext* context);
