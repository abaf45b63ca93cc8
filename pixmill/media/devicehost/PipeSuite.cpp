// The suite "Pipe": registering what devices offer (filters, formats, commands, error
// tables, suites) and loading, saving and running commands. Every slot meets the plug-in
// through the edge helpers: a thrown integer is the result, anything else 48, and slots
// without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/S32List.h"
#include "pixmill/media/commands/FilterRegistry.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/media/model/SelectionList.h"

#include <cstring>
#include <string>
#include <vector>

// Fills the function table with which plug-ins register and remove filters, formats, commands,
// error tables and suites, and load, save or run commands. The slots hand the work to the
// registries and command functions inside a guard. Several slots first call NoteDeviceEffect or
// NoteDeviceName, ahead of the guarded work, so the note is made whether or not that work
// succeeds. These two functions are declared here with C linkage and called by the file format
// slots.
extern "C" int OxSDK_PipeAddFileFormat(FileFormatDescriptor* descriptor);
extern "C" int OxSDK_PipeRemoveFileFormat(FileFormatDescriptor* descriptor);

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

int RegisterFilter(const FilterDescriptor* filter, bool add)
{
    // A null filter makes Require throw, so this helper must be called from inside a guard, as
    // both slots do. Adding and removing pass the same descriptor fields and differ in the last
    // argument.
    const FilterDescriptor& f = Require(filter);
    return RegisterFilterProc(f.commandFlags, f.version, f.name, f.procedure, f.declare, f.objectKind, f.filterFlags,
                              add);
}

int PipeAddFilter(const FilterDescriptor* filter)
{
    NoteDeviceEffect(L"a filter");
    return GuardErrorCode([&] { return RegisterFilter(filter, true); });
}

int PipeRemoveFilter(const FilterDescriptor* filter)
{
    return GuardErrorCode([&] { return RegisterFilter(filter, false); });
}

int PipeAddFileFormat(FileFormatDescriptor* format)
{
    return GuardErrorCode([&] { return OxSDK_PipeAddFileFormat(format); });
}

int PipeRemoveFileFormat(FileFormatDescriptor* format)
{
    return GuardErrorCode([&] { return OxSDK_PipeRemoveFileFormat(format); });
}

int PipeAddCommand(const PipeCommandDescriptor* command)
{
    return GuardErrorCode([&] { return RegisterPipeCommandDescriptor(&Require(command), true); });
}

int PipeRemoveCommand(const PipeCommandDescriptor* command)
{
    return GuardErrorCode([&] { return RegisterPipeCommandDescriptor(&Require(command), false); });
}

ErrorCode PipeAddErrorTable(const ErrorTableEntry* table)
{
    NoteDeviceName(L"e:", false); // its class is kept at start when it loads late
    return GuardErrorCode([&] { return OxSDK_PipeAddErrorTable(&Require(table)); });
}

ErrorCode PipeRemoveErrorTable(const ErrorTableEntry* table)
{
    return GuardErrorCode([&] { return OxSDK_PipeRemoveErrorTable(table); });
}

// The context is the NameList that PipeSelect passed in. The index is not checked here, so it has
// to lie below the count given to ParseSelectionList.
const wchar_t* NameOfItem(int64_t index, void* context) { return static_cast<const NameList*>(context)->name[index]; }

S32List* PipeSelect(const wchar_t* selection, const NameList* names)
{
    return GuardValue<S32List*>(nullptr, [&]() -> S32List* {
        // The picked indices are 32-bit, so a longer list of names is answered with null before
        // any parsing.
        if (!selection || !names || names->count > INT32_MAX)
            return nullptr;
        // The callback's context is a plain void pointer, hence the const_cast; NameOfItem casts
        // back to const and writes nothing.
        std::vector<int32_t> picked = ParseSelectionList(selection, static_cast<int64_t>(names->count), NameOfItem,
                                                         const_cast<NameList*>(names), nullptr);
        S32List* list = S32ListNew(static_cast<int>(picked.size()));
        // An empty vector may have a null data pointer, which memcpy must not get even for zero
        // bytes. A selection that picks nothing therefore gives a list made for 0 values, while
        // null means failure.
        if (list && !picked.empty())
            std::memcpy(list->values, picked.data(), picked.size() * sizeof(int32_t));
        return list;
    });
}

const SuiteHeader* PipeAddSuite(const SuiteHeader* suite)
{
    NoteDeviceEffect(L"a suite");
    // AddSuite's own answer is returned, and null if it throws.
    return GuardValue<const SuiteHeader*>(nullptr, [&] { return AddSuite(suite); });
}

int PipeRemoveSuite(const SuiteHeader* suite)
{
    return GuardErrorCode([&] { return OxSDK_PipeRemoveSuite(suite); });
}

int PipeLoad(PipeContext* context)
{
    NoteDeviceEffect(L"a load");
    return GuardErrorCode([&] { return ExecuteLoad(0, &Require(context)); });
}

int PipeSave(PipeContext* context)
{
    NoteDeviceEffect(L"a save");
    return GuardErrorCode([&] { return ExecuteSave(0, &Require(context)); });
}

int PipeExecute(PipeObj** object, const wchar_t* commandLine)
{
    NoteDeviceEffect(L"a command");
    return GuardErrorCode([&] { return ExecuteCommandLine(&Require(object), &Require(commandLine), nullptr); });
}

int PipeExecuteContext(PipeContext* context)
{
    NoteDeviceEffect(L"a command");
    return GuardErrorCode([&] {
        PipeContext& c = Require(context);
        std::wstring message;
        // The command gets the address of the context's target, so an object it puts there stays
        // in the context after the call. A context without parameters is refused by Require before
        // the command runs.
        int result = ExecuteCommand(&c.target, &Require(c.params), &message, &c.secondObject);
        // A returned error is also recorded in the context, with null instead of an empty text. A
        // thrown one skips this step and shows up in the slot's result alone.
        if (result != kErrNone)
            PipeContextSetErrorText(&c, result, message.empty() ? nullptr : message.c_str());
        return result;
    });
}

// clang-format off
const OxSDK_PipeSuite kPipeSuite = {
    {3, {0, 0, 0}, L"Pipe"},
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

} // namespace

// Entries are matched to the struct's members by position, and the add and remove slots come in
// pairs of equal signature, so a swapped pair would still compile.
const OxSDK_PipeSuite& PipeSuite() { return kPipeSuite; }
