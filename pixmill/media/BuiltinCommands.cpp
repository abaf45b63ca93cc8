/*
 * Holds the table of built-in pipe commands and the callbacks of info, objInfo and discard.
 * RegisterBuiltinCommands walks the table once per process and passes each row that has an
 * executor to the command registry. When such a command runs, its callback gets the pipe context,
 * reads its parameters and target there, and returns an error code. The two info commands build
 * their text in a local string and write it to the log.
 */
#include "pixmill/media/BuiltinCommands.h"

#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/LoadSaveCommands.h"
#include "pixmill/media/ParamSet.h"
#include "pixmill/media/ParamTable.h"
#include "pixmill/media/PipeCommandRegistry.h"
#include "pixmill/media/PipeObj.h"

#include <iterator>
#include <mutex>
#include <string>

namespace {

// One row of the table. A null execute keeps the row from being registered; a null declare is
// allowed beside a real executor, as for discard and objInfo, which then declare no parameters.
struct BuiltinCommand {
    const wchar_t* name;
    uint32_t flags;
    PipeCommandExecute execute;
    PipeCommandDeclare declare;
};

// Short names keep each row on one line. They are bits and can be joined, as in kCmyk | kUndoc.
constexpr uint32_t kIdA = kPipeCmdIdentityA;
constexpr uint32_t kIdB = kPipeCmdIdentityB;
constexpr uint32_t kCmyk = kPipeCmdRefusesCmyk;
constexpr uint32_t kUndoc = kPipeCmdUndocumented;

// Registration order. A row without an executor belongs to an operation that is not
// part of this build yet and is skipped whole, so no command is ever half registered.
constexpr BuiltinCommand kBuiltinCommands[] = {
    {L"load", kIdA, ExecuteLoad, DeclareLoadParams},
    {L"save", kIdA, ExecuteSave, DeclareSaveParams},
    {L"adjustHsb", kCmyk, nullptr, nullptr},
    {L"adjustRgb", kCmyk, nullptr, nullptr},
    {L"blur", 0, nullptr, nullptr},
    {L"collapse", 0, nullptr, nullptr},
    {L"colorize", kCmyk, nullptr, nullptr},
    {L"composite", kIdB, nullptr, nullptr},
    {L"contour", kCmyk | kUndoc, nullptr, nullptr},
    {L"convert", 0, nullptr, nullptr},
    {L"convolve", kCmyk, nullptr, nullptr},
    {L"crop", kIdB, nullptr, nullptr},
    {L"diff", kUndoc, nullptr, nullptr},
    {L"discard", 0, DiscardExecute, nullptr},
    {L"dropShadow", 0, nullptr, nullptr},
    {L"dropShadowEff", kUndoc, nullptr, nullptr},
    {L"equal", kUndoc, nullptr, nullptr},
    {L"equalize", kCmyk, nullptr, nullptr},
    {L"exportChannel", 0, nullptr, nullptr},
    {L"exportGun", kUndoc, nullptr, nullptr},       // exportChannel's callbacks
    {L"fixAlpha", kCmyk | kUndoc, nullptr, nullptr},
    {L"flip", 0, nullptr, nullptr},
    {L"frameAdd", 0, nullptr, nullptr},
    {L"getPixel", 0, nullptr, nullptr},
    {L"getPixelTransparency", 0, nullptr, nullptr}, // getPixel's declaration
    {L"getPopularColor", kCmyk, nullptr, nullptr},
    {L"getAverageColor", 0, nullptr, nullptr},
    {L"glow", 0, nullptr, nullptr},
    {L"gradient", kCmyk, nullptr, nullptr},
    {L"importChannel", 0, nullptr, nullptr},
    {L"importGun", kUndoc, nullptr, nullptr},       // importChannel's callbacks
    {L"info", 0, InfoExecute, InfoDeclare},
    {L"levels", kUndoc, nullptr, nullptr},
    {L"makeCanvas", 0, nullptr, nullptr},
    {L"objInfo", kUndoc, ObjInfoExecute, nullptr},
    {L"quadWarp", 0, nullptr, nullptr},
    {L"reduce", kCmyk, nullptr, nullptr},
    {L"rotate", 0, nullptr, nullptr},
    {L"rotate3d", 0, nullptr, nullptr},
    {L"scale", kIdA, nullptr, nullptr},
    {L"selection", 0, nullptr, nullptr},
    {L"setColor", 0, nullptr, nullptr},
    {L"setPixel", 0, nullptr, nullptr},
    {L"setResolution", 0, nullptr, nullptr},
    {L"setTimebase", 0, nullptr, nullptr},
    {L"setTrack", kUndoc, nullptr, nullptr},
    {L"zoom", kIdB, nullptr, nullptr},
};
// Counts all rows, including those without an executor, so adding or removing a command means
// changing this number too.
static_assert(std::size(kBuiltinCommands) == 47, "every built-in command has its row");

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

// The text goes in as an argument and not as the format, so a percent sign inside it is printed as
// it is.
void LogText(const std::wstring& text)
{
    Log::Write(Log::LevelInfo, L"%ls", text.c_str());
}

// Goes through the rows in table order, so a command's place in the table decides when it is
// registered. Version 1 and sub-index 0 are the same for all.
void RegisterTable()
{
    for (const BuiltinCommand& command : kBuiltinCommands) {
        if (command.execute)
            RegisterPipeCommand(command.flags, 1, 0, command.name, command.execute, command.declare, true);
    }
}

} // namespace

void RegisterBuiltinCommands()
{
    // If several threads arrive together, one fills the registry and the others wait until it is
    // done. Should the registration throw, the flag stays unset and the next call tries again.
    static std::once_flag registered;
    std::call_once(registered, RegisterTable);
}

int InfoDeclare(uint16_t, PipeContext* context)
{
    return DeclareParameters(context->params, kInfoParams);
}

// Needs no target: the report is about the engine, and the context is only passed on to the
// printer. The result is always kErrNone.
int InfoExecute(uint16_t, PipeContext* context)
{
    std::wstring text;
    PrintEngineInfo(text, context);
    LogText(text);
    return kErrNone;
}

// Dumps the current target to the log. Without a target it returns kErrNoMedia before any
// parameter is read.
int ObjInfoExecute(uint16_t, PipeContext* context)
{
    if (!context->target)
        return kErrNoMedia;
    std::wstring text;
    // "Brief" is read although the command's row has no declarer. The braces turn the constant
    // into unsigned, so both branches have the same type.
    unsigned flags = context->params->getBool(L"Brief") ? unsigned{kDumpBrief} : 0u;
    context->target->dump(text, flags, 0);
    LogText(text);
    return kErrNone;
}

// Passes the address of the context's own pointer, so the discard can change what the context
// holds, and returns its result unchanged.
int DiscardExecute(uint16_t, PipeContext* context)
{
    return PipeObjDiscard(&context->target);
}
