// The suite "PipeCmd": the parameter sets of command calls. Every slot meets the plug-in
// through the edge helpers: a thrown integer is the result, anything else 48, and slots
// without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/SelectionList.h"

#include <atomic>
#include <cwchar>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

// Fills the function table through which plug-ins create, read, write, declare and free parameter
// sets. The slots are thin adapters that forward to ParamSet or a free function, with Require
// refusing null where a pointer must be present and a guard turning exceptions into a return
// value. Slots that answer a pointer or a colour use GuardValue with a fixed fallback, the others
// GuardErrorCode. The one piece of mutable state is this atomic pointer: it starts empty, and
// SetPlacementDeclarer has to fill it before CmdDeclarePlacementParams can do its work.
std::atomic<PlacementDeclarer> placementDeclarer{nullptr};

int CmdValidate(ParamSet* set, bool* infoRequested)
{
    return GuardErrorCode([&] {
        bool info = false;
        int result = Require(set).validate(&info, nullptr);
        // The flag is handed over even when validate returns an error code. If the set is refused
        // or validate throws, control does not get here and the caller's variable keeps its old
        // value.
        if (infoRequested)
            *infoRequested = info;
        return result;
    });
}

int CmdDeclareParams(ParamSet* set, const ParamTableEntry* table)
{
    // Require yields a reference, so taking its address gives back the same pointer, now known not
    // to be null.
    return GuardErrorCode([&] { return DeclareParameters(&Require(set), table); });
}

uint8_t CmdGetBool(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return static_cast<uint8_t>(Require(set).getBool(name) ? 1 : 0); });
}

// Sits in two slots of the table, before CmdGetFloat and again after CmdGetFloatEx, so a change
// here reaches callers of both.
int CmdGetInt(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return Require(set).getInt(name); });
}

double CmdGetFloat(ParamSet* set, const wchar_t* name)
{
    // A thrown code is converted to the return type: a thrown 13 reaches the caller as 13.0.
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
    return GuardErrorCode([&] { return Require(set).getInt(name, present); });
}

const wchar_t* CmdGetText(ParamSet* set, const wchar_t* name)
{
    return GuardValue<const wchar_t*>(nullptr, [&] { return Require(set).getText(name); });
}

uint8_t CmdHasParam(ParamSet* set, const wchar_t* name)
{
    // Unlike the value getters, which pass the name on as it is, this query and CmdIsPercent
    // refuse a null name first.
    return GuardErrorCode([&] { return static_cast<uint8_t>(Require(set).has(&Require(name)) ? 1 : 0); });
}

uint8_t CmdIsPercent(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return static_cast<uint8_t>(Require(set).isPercent(&Require(name)) ? 1 : 0); });
}

int CmdNew(ParamSet** out)
{
    return GuardErrorCode([&] { return ParamSetNew(&Require(out)); });
}

int CmdDispose(ParamSet* set)
{
    // ParamSetFree gets the pointer without a Require, so null is not refused here, and the slot
    // reports kErrNone unless something is thrown.
    return GuardErrorCode([&] {
        ParamSetFree(set);
        return kErrNone;
    });
}

int CmdCopy(ParamSet** dst, const ParamSet* src)
{
    return GuardErrorCode([&] { return ParamSetCopy(&Require(dst), src); });
}

int CmdSetText(ParamSet* set, const wchar_t* name, const wchar_t* text)
{
    return GuardErrorCode([&] { return Require(set).setText(&Require(name), text); });
}

int CmdSetBool(ParamSet* set, const wchar_t* name, int value)
{
    // Any nonzero value counts as true, so 2 and -1 are stored just like 1.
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
    // The object and the name must be present; the set goes through unchecked, so how a null set
    // is treated is up to ParamSetAttachToObject.
    return GuardErrorCode([&] { return ParamSetAttachToObject(set, &Require(object), &Require(name)); });
}

void* CmdGetSelf(void* p)
{
    return GuardValue<void*>(nullptr, [&] { return p; });
}

int CmdSetName(ParamSet* set, const wchar_t* name)
{
    // The name is checked before the set. The terminator needs a place too, so 127 characters pass
    // and 128 give kErrNameTooLong, leaving the set's name as it was.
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
        // Loaded once into a local, so that the pointer tested is the pointer called even if
        // another thread stores a new one in between. With no declarer the set is not looked at,
        // and a null set also gives kErrInterfaceNotAvailable.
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
    // Failure answers -1 instead of the thrown code, since a small positive code could pass for a
    // colour.
    return GuardValue<int64_t>(-1, [&] { return Require(set).getColor(name); });
}

int CmdGetRasterType(ParamSet* set, const wchar_t* name)
{
    return GuardErrorCode([&] { return Require(set).getRasterType(name); });
}

const IntListValue* CmdGetIntList(ParamSet* set, const wchar_t* name)
{
    return GuardValue<const IntListValue*>(nullptr, [&] { return Require(set).getIntList(name); });
}

int CmdSetInt64(ParamSet* set, const wchar_t* name, int64_t value)
{
    return GuardErrorCode([&] { return Require(set).setInt64(&Require(name), value); });
}

int CmdSetColor(ParamSet* set, const wchar_t* name, uint64_t colour)
{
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

} // namespace

// The table is filled by position, so its entries must stay in the order of the struct's members;
// two slots with the same signature could be swapped without a compile error.
const OxSDK_PipeCmdSuite& PipeCmdSuite() { return kPipeCmdSuite; }

// Replaces the earlier declarer; storing null makes CmdDeclarePlacementParams answer
// kErrInterfaceNotAvailable again.
void SetPlacementDeclarer(PlacementDeclarer declarer) { placementDeclarer.store(declarer); }
