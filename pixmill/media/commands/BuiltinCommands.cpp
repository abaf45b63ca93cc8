/*
 * Registers the media layer's pipe commands and then those of the layers above, and holds the
 * executors that log engine or object details and discard the current object. Upper layers hand in
 * registrar functions, which wait in one process-wide record until the first
 * RegisterBuiltinCommands call copies the list and runs it. From then on a new registrar runs
 * within the call that adds it. The record's mutex covers the list and the flag, and is released
 * before a registrar is called.
 */
#include "pixmill/media/commands/BuiltinCommands.h"

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Media's own rows, in registration order. Every row has its executor: the image
// operations register theirs from their own layer.
constexpr BuiltinCommandRow kMediaCommands[] = {
    {L"load", kPipeCmdIdentityA, ExecuteLoad, DeclareLoadParams},
    {L"save", kPipeCmdIdentityA, ExecuteSave, DeclareSaveParams},
    {L"discard", 0, DiscardExecute, nullptr},
    {L"info", 0, InfoExecute, InfoDeclare},
    {L"objInfo", kPipeCmdUndocumented, ObjInfoExecute, nullptr},
};

// "Object" and "Palette" are read as well, but left undeclared so they stay out of the
// usage text.
constexpr ParamTableEntry kInfoParams[] = {
    {kParamTypeBool, L"All", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Devices", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Commands", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Parameters", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Filing", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// The text goes in as an argument, not as the format, so a percent sign in a dump is logged as it
// stands.
void LogText(const std::wstring& text) { Log::Write(Log::LevelInfo, L"%ls", text.c_str()); }

// Registrars of the layers above, and whether the built-ins were registered already.
struct Registrars {
    Util::PlainMutex lock;
    std::vector<BuiltinCommandRegistrar> added GUARDED_BY(lock);
    bool registered GUARDED_BY(lock) = false;
};

// Created on first use, so a layer may add its registrar during static initialization, whatever
// the order of the source files.
Registrars& TheRegistrars()
{
    static Registrars registrars;
    return registrars;
}

} // namespace

void RegisterBuiltinCommandRows(std::span<const BuiltinCommandRow> rows)
{
    for (const BuiltinCommandRow& row : rows)
        RegisterPipeCommand(row.flags, 1, 0, row.name, row.execute, row.declare, true);
}

void RegisterBuiltinCommands()
{
    Registrars& registrars = TheRegistrars();
    std::vector<BuiltinCommandRegistrar> above;
    {
        Util::PlainLock guard(registrars.lock);
        if (registrars.registered)
            return;
        // The flag is set and the list copied under one lock: a registrar is either in this copy
        // or finds the flag set and is run by its adder, so none is lost or run twice.
        registrars.registered = true;
        above = registrars.added;
    }
    // Registrars run outside the lock, so one may add another.
    RegisterBuiltinCommandRows(kMediaCommands);
    for (BuiltinCommandRegistrar registrar : above)
        registrar();
}

void AddBuiltinCommandRegistrar(BuiltinCommandRegistrar registrar)
{
    if (!registrar)
        return;
    Registrars& registrars = TheRegistrars();
    {
        Util::PlainLock guard(registrars.lock);
        // The function pointer identifies a registrar, so a repeated one is dropped here and not
        // run again, even after the built-ins were registered.
        if (std::find(registrars.added.begin(), registrars.added.end(), registrar) != registrars.added.end())
            return;
        registrars.added.push_back(registrar);
        if (!registrars.registered)
            return;
    }
    registrar();
}

int InfoDeclare(uint16_t, PipeContext* context) { return DeclareParameters(context->params, kInfoParams); }

int InfoExecute(uint16_t, PipeContext* context)
{
    std::wstring text;
    PrintEngineInfo(text, context);
    LogText(text);
    return kErrNone;
}

int ObjInfoExecute(uint16_t, PipeContext* context)
{
    if (!context->target)
        return kErrNoMedia;
    std::wstring text;
    // The command's row has no declare function, so "Brief" is read here without being declared.
    unsigned flags = context->params->getBool(L"Brief") ? unsigned{kDumpBrief} : 0u;
    context->target->dump(text, flags, 0);
    LogText(text);
    return kErrNone;
}

// Passes the address of the context's pointer, so the discard can change what the context holds as
// its target.
int DiscardExecute(uint16_t, PipeContext* context) { return PipeObjDiscard(&context->target); }
