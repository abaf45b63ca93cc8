// The pipeline suites "Pipe", "PipeCmd" and "PipeContext": registering what devices offer,
// running commands, and the parameter sets and contexts of command calls. Every slot meets
// the plug-in through the edge helpers: a thrown integer is the result, anything else 48,
// and slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/S32List.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/media/commands/FilterRegistry.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/SelectionList.h"

#include <atomic>
#include <cstring>
#include <cwchar>

// Builds three function tables for plug-ins: one registers extensions and runs commands, one works
// on parameter sets, one fills command contexts. A plug-in can make a context, have a command
// loaded, saved or executed with it, and find the error text in that same context. The slots add
// little of their own: they refuse null where a pointer is essential, forward the call, and let a
// guard turn exceptions into return values. Mutable state in this code is limited to the placement
// declarer, which is set from outside through SetPlacementDeclarer.
extern "C" int OxSDK_PipeAddFileFormat(FileFormatDescriptor* descriptor);
extern "C" int OxSDK_PipeRemoveFileFormat(FileFormatDescriptor* descriptor);

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

// Empty until SetPlacementDeclarer is called. It is atomic so that storing and loading it from
// different threads is not a data race.
std::atomic<PlacementDeclarer> placementDeclarer{nullptr};

// ---- Pipe -----------------------------------------------------------------------------

int RegisterFilter(const FilterDescriptor* filter, bool add)
{
    // Throws on a null filter, so callers must already be inside a guard. The remaining fields are
    // passed on without checks here.
    const FilterDescriptor& f = Require(filter);
    return RegisterFilterProc(f.commandFlags, f.version, f.name, f.procedure, f.declare, f.objectKind, f.filterFlags,
                              add);
}

int PipeAddFilter(const FilterDescriptor* filter)
{
    return GuardErrorCode([&] { return RegisterFilter(filter, true); });
}

int PipeRemoveFilter(const FilterDescriptor* filter)
{
    // Removal passes the whole descriptor again, not just the name, so the plug-in needs to have
    // it still at hand.
    return GuardErrorCode([&] { return RegisterFilter(filter, false); });
}

int PipeAddFileFormat(FileFormatDescriptor* format)
{
    // The descriptor goes on without a Require; a null one is left to the called function, which
    // the guard surrounds.
    return GuardErrorCode([&] { return OxSDK_PipeAddFileFormat(format); });
}

int PipeRemoveFileFormat(FileFormatDescriptor* format)
{
    return GuardErrorCode([&] { return OxSDK_PipeRemoveFileFormat(format); });
}

int PipeAddCommand(const PipeCommandDescriptor* command)
{
    // The same function adds and removes, told apart by the flag; PipeRemoveCommand passes false.
    return GuardErrorCode([&] { return RegisterPipeCommandDescriptor(&Require(command), true); });
}

int PipeRemoveCommand(const PipeCommandDescriptor* command)
{
    return GuardErrorCode([&] { return RegisterPipeCommandDescriptor(&Require(command), false); });
}

ErrorCode PipeAddErrorTable(const ErrorTableEntry* table)
{
    return GuardErrorCode([&] { return OxSDK_PipeAddErrorTable(&Require(table)); });
}

ErrorCode PipeRemoveErrorTable(const ErrorTableEntry* table)
{
    // Unlike PipeAddErrorTable, this slot does not refuse a null table itself but hands it on.
    return GuardErrorCode([&] { return OxSDK_PipeRemoveErrorTable(table); });
}

// Callback for ParseSelectionList, which knows items by index. It trusts the index to be below the
// count that PipeSelect passed along with the same NameList.
const wchar_t* NameOfItem(int64_t index, void* context) { return static_cast<const NameList*>(context)->name[index]; }

S32List* PipeSelect(const wchar_t* selection, const NameList* names)
{
    return GuardValue<S32List*>(nullptr, [&]() -> S32List* {
        // Checked before the casts below: a count above INT32_MAX could yield indices that do not
        // fit the int32_t values of the result.
        if (!selection || !names || names->count > INT32_MAX)
            return nullptr;
        // The names are not modified; the const_cast is there because the callback context is a
        // non-const void pointer.
        std::vector<int32_t> picked = ParseSelectionList(selection, static_cast<int64_t>(names->count), NameOfItem,
                                                         const_cast<NameList*>(names), nullptr);
        // Sized by the number of picks, not of names: 3 items picked out of 10 give a list made
        // for 3 values.
        S32List* list = S32ListNew(static_cast<int>(picked.size()));
        // The size is in bytes, so 3 picks copy 12. The test for an empty vector keeps a possibly
        // null data pointer away from memcpy, and a list that could not be made is returned as
        // null.
        if (list && !picked.empty())
            std::memcpy(list->values, picked.data(), picked.size() * sizeof(int32_t));
        return list;
    });
}

const SuiteHeader* PipeAddSuite(const SuiteHeader* suite)
{
    // A throw gives null here, since a pointer result has no room for an error code.
    return GuardValue<const SuiteHeader*>(nullptr, [&] { return AddSuite(suite); });
}

int PipeRemoveSuite(const SuiteHeader* suite)
{
    return GuardErrorCode([&] { return OxSDK_PipeRemoveSuite(suite); });
}

int PipeLoad(PipeContext* context)
{
    return GuardErrorCode([&] { return ExecuteLoad(0, &Require(context)); });
}

int PipeSave(PipeContext* context)
{
    return GuardErrorCode([&] { return ExecuteSave(0, &Require(context)); });
}

int PipeExecute(PipeObj** object, const wchar_t* commandLine)
{
    // The holder of the object must exist, but the object pointer inside it is not checked here.
    return GuardErrorCode([&] { return ExecuteCommandLine(&Require(object), &Require(commandLine), nullptr); });
}

int PipeExecuteContext(PipeContext* context)
{
    return GuardErrorCode([&] {
        // If the context or its parameters are null, Require throws and the guard returns that
        // code without any text being set in the context.
        PipeContext& c = Require(context);
        std::wstring message;
        // Passing the address of the target lets the command replace the object in the context, so
        // the caller should read the target again afterwards.
        int result = ExecuteCommand(&c.target, &Require(c.params), &message);
        // The error text is written when a code is returned, not when one is thrown. An empty
        // message becomes null, so that the context is not given a blank text as if the command
        // had supplied it. The command's code stays the result; what PipeContextSetErrorText
        // returns is ignored.
        if (result != kErrNone)
            PipeContextSetErrorText(&c, result, message.empty() ? nullptr : message.c_str());
        return result;
    });
}

// clang-format off
const OxSDK_PipeSuite kPipeSuite = {
    {2, {0, 0, 0}, L"Pipe"},
    PipeAddFilter,
    PipeRemoveFilter,
    PipeAddFileFormat,
    PipeRemoveFileFormat,
    PipeAddCommand,
    PipeRemoveCommand,
    PipeAddErrorTable,
    PipeRemoveErrorTable,
    PipeSelect,
    PipeAddSuite,
    PipeRemoveSuite,
    PipeLoad,
    PipeSave,
    PipeExecute,
    PipeExecuteContext,
};
// clang-format on

// ---- PipeCmd --------------------------------------------------------------------------

int CmdValidate(ParamSet* set, bool* infoRequested)
{
    return GuardErrorCode([&] {
        // A local takes the flag because the caller's pointer may be null. It is copied out after
        // validate has returned, so a throw leaves the caller's variable unchanged.
        bool info = false;
        int result = Require(set).validate(&info, nullptr);
        if (infoRequested)
            *infoRequested = info;
        return result;
    });
}

int CmdDeclareParams(ParamSet* set, const ParamTableEntry* table)
{
    // Taking the address of Require's reference adds a null check while still passing a pointer.
    return GuardErrorCode([&] { return DeclareParameters(&Require(set), table); });
}

uint8_t CmdGetBool(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return static_cast<uint8_t>(Require(set).getBool(name) ? 1 : 0); });
}

// Used for two slots of the PipeCmd table; changing its signature or result affects both.
int CmdGetInt(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return Require(set).getInt(name); });
}

double CmdGetFloat(ParamSet* set, const wchar_t* name)
{
    // The guard's code travels in the same double as the value, so a thrown 48 arrives as 48.0.
    return GuardErrorCode([&] { return Require(set).getFloat(name); });
}

double CmdGetFloatRelative(ParamSet* set, const wchar_t* name, double base)
{
    return GuardErrorCode([&] { return Require(set).getFloatRelative(name, base); });
}

double CmdGetFloatEx(ParamSet* set, const wchar_t* name, bool* present)
{
    return GuardErrorCode([&] { return Require(set).getFloat(name, present); });
}

int CmdGetIntRelative(ParamSet* set, const wchar_t* name, int base)
{
    return GuardErrorCode([&] { return Require(set).getIntRelative(name, base); });
}

int CmdGetIntEx(ParamSet* set, const wchar_t* name, bool* present)
{
    // Shares the name getInt with CmdGetInt; the extra pointer selects the overload that can
    // report presence. A throw before that report leaves the caller's flag as it was.
    return GuardErrorCode([&] { return Require(set).getInt(name, present); });
}

const wchar_t* CmdGetText(ParamSet* set, const wchar_t* name)
{
    // Null is the answer on a throw, so a caller has to test the text before using it.
    return GuardValue<const wchar_t*>(nullptr, [&] { return Require(set).getText(name); });
}

uint8_t CmdHasParam(ParamSet* set, const wchar_t* name)
{
    // The conversion to 1 or 0 fixes the successful answers; a thrown code comes back through the
    // same byte.
    return GuardErrorCode([&] { return static_cast<uint8_t>(Require(set).has(&Require(name)) ? 1 : 0); });
}

uint8_t CmdIsPercent(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return static_cast<uint8_t>(Require(set).isPercent(&Require(name)) ? 1 : 0); });
}

int CmdNew(ParamSet** out)
{
    // The caller's holder must exist; its old content is not freed by this slot.
    return GuardErrorCode([&] { return ParamSetNew(&Require(out)); });
}

int CmdDispose(ParamSet* set)
{
    // The lambda returns kErrNone because the outcome of the freeing call is not used; the guard
    // needs a value to pass back.
    return GuardErrorCode([&] {
        ParamSetFree(set);
        return kErrNone;
    });
}

int CmdCopy(ParamSet** dst, const ParamSet* src)
{
    // The destination holder is refused when null, whereas a null source is left to ParamSetCopy.
    return GuardErrorCode([&] { return ParamSetCopy(&Require(dst), src); });
}

int CmdSetText(ParamSet* set, const wchar_t* name, const wchar_t* text)
{
    return GuardErrorCode([&] { return Require(set).setText(&Require(name), text); });
}

int CmdSetBool(ParamSet* set, const wchar_t* name, int value)
{
    // The interface takes an int; comparing with 0 maps 5 to true instead of passing the number
    // on.
    return GuardErrorCode([&] { return Require(set).setBool(&Require(name), value != 0); });
}

int CmdSetFloat(ParamSet* set, const wchar_t* name, double value)
{
    return GuardErrorCode([&] { return Require(set).setFloat(&Require(name), value); });
}

int CmdSetInt(ParamSet* set, const wchar_t* name, int value)
{
    return GuardErrorCode([&] { return Require(set).setInt(&Require(name), value); });
}

int CmdSetString(ParamSet* set, const wchar_t* name, const wchar_t* text)
{
    return GuardErrorCode([&] { return Require(set).setString(&Require(name), text); });
}

int CmdRemoveParam(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return Require(set).remove(&Require(name)); });
}

int CmdAttachToObject(ParamSet* set, PipeObj* object, const wchar_t* name)
{
    // Two of the three pointers are required here. The set is forwarded as given, even when it is
    // null.
    return GuardErrorCode([&] { return ParamSetAttachToObject(set, &Require(object), &Require(name)); });
}

void* CmdGetSelf(void* p)
{
    return GuardValue<void*>(nullptr, [&] { return p; });
}

int CmdSetName(ParamSet* set, const wchar_t* name)
{
    // The length test comes first and Require guards the wcslen call. With 127 characters plus
    // terminator the field is full; at 128 the slot returns before the set is even checked, so a
    // null set with such a name gives kErrNameTooLong.
    return GuardErrorCode([&] {
        // A longer name would not fit the 128-character field; the registry refuses it too.
        if (std::wcslen(&Require(name)) >= ParamSet::kNameChars)
            return kErrNameTooLong;
        Require(set).setName(name);
        return kErrNone;
    });
}

wchar_t* CmdToText(const ParamSet* set)
{
    return GuardValue<wchar_t*>(nullptr, [&] { return Require(set).toText(); });
}

int CmdDeclareSelectionParams(ParamSet* set)
{
    return GuardErrorCode([&] { return DeclareSelectionParams(&Require(set)); });
}

int CmdDeclarePlacementParams(ParamSet* set)
{
    return GuardErrorCode([&] {
        // One load serves both the test and the call, so a concurrent SetPlacementDeclarer cannot
        // put null between them. Require sits in the branch that calls, so the missing declarer is
        // reported ahead of a null set.
        PlacementDeclarer declarer = placementDeclarer.load();
        return declarer ? declarer(&Require(set)) : kErrInterfaceNotAvailable;
    });
}

int64_t CmdGetInt64(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return Require(set).getInt64(name); });
}

int64_t CmdGetInt64Relative(ParamSet* set, const wchar_t* name, int64_t base)
{
    return GuardErrorCode([&] { return Require(set).getInt64Relative(name, base); });
}

int64_t CmdGetColor(ParamSet* set, const wchar_t* name)
{
    // The fallback is -1 and not the error code, so the caller learns that reading failed but not
    // why.
    return GuardValue<int64_t>(-1, [&] { return Require(set).getColor(name); });
}

int CmdGetRasterType(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return Require(set).getRasterType(name); });
}

const IntListValue* CmdGetIntList(ParamSet* set, const wchar_t* name)
{
    // Null covers every thrown error, including a refused set.
    return GuardValue<const IntListValue*>(nullptr, [&] { return Require(set).getIntList(name); });
}

int CmdSetInt64(ParamSet* set, const wchar_t* name, int64_t value)
{
    return GuardErrorCode([&] { return Require(set).setInt64(&Require(name), value); });
}

int CmdSetColor(ParamSet* set, const wchar_t* name, uint64_t colour)
{
    // The colour goes in unsigned, while CmdGetColor gives it back signed; a value with the top
    // bit set therefore reads as negative there.
    return GuardErrorCode([&] { return Require(set).setColor(&Require(name), colour); });
}

// clang-format off
const OxSDK_PipeCmdSuite kPipeCmdSuite = {
    {3, {0, 0, 0}, L"PipeCmd"},
    CmdValidate,
    CmdDeclareParams,
    CmdGetBool,
    CmdGetInt,
    CmdGetFloat,
    CmdGetFloatRelative,
    CmdGetFloatEx,
    CmdGetInt,
    CmdGetIntRelative,
    CmdGetIntEx,
    CmdGetText,
    CmdHasParam,
    CmdIsPercent,
    CmdNew,
    CmdDispose,
    CmdCopy,
    CmdSetText,
    CmdSetBool,
    CmdSetFloat,
    CmdSetInt,
    CmdSetString,
    CmdRemoveParam,
    CmdAttachToObject,
    CmdGetSelf,
    CmdSetName,
    CmdToText,
    CmdDeclareSelectionParams,
    CmdDeclarePlacementParams,
    CmdGetInt64,
    CmdGetInt64Relative,
    CmdGetColor,
    CmdGetRasterType,
    CmdGetIntList,
    CmdSetInt64,
    CmdSetColor,
};
// clang-format on

// ---- PipeContext ----------------------------------------------------------------------

PipeContext* ContextNew()
{
    return GuardValue<PipeContext*>(nullptr, [] {
        PipeContext* context = nullptr;
        // The returned code is dropped. Because the pointer starts as null, a creation that stores
        // nothing is seen by the caller as null.
        PipeContextCreate(&context, nullptr);
        return context;
    });
}

int ContextSetError(PipeContext* context, int code, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is what PipeContextSetErrorText returns, not the code that was passed in. The
    // lambda uses the argument list by reference, so it has to finish before va_end.
    int result = GuardErrorCode([&] {
        PipeContext& c = Require(context);
        // A null format means a code without text; it must be caught before formatting, which
        // needs a format to read.
        if (!format)
            return PipeContextSetErrorText(&c, code, nullptr);
        std::wstring message;
        // This uses up the argument list. Formatting a second time would need a va_copy made
        // beforehand.
        WStringFormatV(message, format, args);
        return PipeContextSetErrorText(&c, code, message.c_str());
    });
    // Must stay outside the guarded lambda: there, a throw or the early return would skip it.
    va_end(args);
    return result;
}

int ContextReturnBool(PipeContext* context, int value)
{
    return GuardErrorCode([&] {
        // The context is passed without a Require, and the slot answers kErrNone for a null one
        // too unless the call throws. The other slots that return a value work alike, except
        // ContextReturnString, which refuses null and passes on the call's own code.
        PipeContextReturnBool(context, value);
        return kErrNone;
    });
}

int ContextReturnInt(PipeContext* context, int value)
{
    return GuardErrorCode([&] {
        PipeContextReturnInt(context, value);
        return kErrNone;
    });
}

int ContextReturnDouble(PipeContext* context, double value)
{
    return GuardErrorCode([&] {
        PipeContextReturnDouble(context, value);
        return kErrNone;
    });
}

int ContextReturnString(PipeContext* context, const wchar_t* text)
{
    return GuardErrorCode([&] { return PipeContextReturnString(&Require(context), text); });
}

int ContextReturnPipeObj(PipeContext* context, PipeObj* object)
{
    return GuardErrorCode([&] {
        PipeContextReturnPipeObj(context, object);
        return kErrNone;
    });
}

PipeContext* ContextClone(const PipeContext* source)
{
    return GuardValue<PipeContext*>(nullptr, [&] { return PipeContextClone(source); });
}

void ContextDispose(PipeContext* context)
{
    // A plug-in gets no report of a failed disposal: the guard's value is discarded and the 0
    // serves just to give the lambda a result.
    GuardValue(0, [&] {
        PipeContextFree(context);
        return 0;
    });
}

int ContextReturnDict(PipeContext* context, StringDict* dict)
{
    return GuardErrorCode([&] {
        PipeContextReturnDict(context, dict);
        return kErrNone;
    });
}

int ContextReturnIntList(PipeContext* context, S32List* list)
{
    return GuardErrorCode([&] {
        PipeContextReturnIntList(context, list);
        return kErrNone;
    });
}

// clang-format off
const OxSDK_PipeContextSuite kPipeContextSuite = {
    {3, {0, 0, 0}, L"PipeContext"},
    ContextNew,
    ContextSetError,
    ContextReturnBool,
    ContextReturnInt,
    ContextReturnDouble,
    ContextReturnString,
    ContextReturnPipeObj,
    ContextClone,
    ContextDispose,
    ContextReturnDict,
    ContextReturnIntList,
};
// clang-format on

} // namespace

// This and the two accessors below hand out references to constant tables with static lifetime, so
// callers may keep them. The tables are filled by position and must follow the member order of
// their structs.
const OxSDK_PipeSuite& PipeSuite() { return kPipeSuite; }
const OxSDK_PipeCmdSuite& PipeCmdSuite() { return kPipeCmdSuite; }
const OxSDK_PipeContextSuite& PipeContextSuite() { return kPipeContextSuite; }

// May be called again to exchange the declarer, or with null to withdraw it; a call that has
// already loaded the old one still finishes with it.
void SetPlacementDeclarer(PlacementDeclarer declarer) { placementDeclarer.store(declarer); }
