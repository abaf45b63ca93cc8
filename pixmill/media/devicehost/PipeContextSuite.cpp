// The suite "PipeContext": the context record of a command call, its error and its result.
// Every slot meets the plug-in through the edge helpers: a thrown integer is the result,
// anything else 48, and slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/media/commands/PipeContext.h"

#include <cstdarg>
#include <string>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

// Fills the function table with which plug-ins create, clone and free a command's context and put
// an error or a result into it. The slots forward to the PipeContext functions inside a guard, so
// no exception from those calls crosses into the plug-in. Creating and cloning answer null on a
// throw. The slots that store a result mostly wrap calls whose outcome is not looked at, and then
// report kErrNone unless something was thrown.
PipeContext* ContextNew()
{
    return GuardValue<PipeContext*>(nullptr, [] {
        PipeContext* context = nullptr;
        PipeContextCreate(&context, nullptr);
        return context;
    });
}

int ContextSetError(PipeContext* context, int code, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = GuardErrorCode([&] {
        PipeContext& c = Require(context);
        // Without a format the code is set with no text, and the variable arguments are not read.
        if (!format)
            return PipeContextSetErrorText(&c, code, nullptr);
        std::wstring message;
        WStringFormatV(message, format, args);
        return PipeContextSetErrorText(&c, code, message.c_str());
    });
    // The guard has already turned any exception into a result, so va_end is reached on every
    // path, as va_start requires.
    va_end(args);
    return result;
}

int ContextReturnBool(PipeContext* context, int value)
{
    return GuardErrorCode([&] {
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
    // The slot returns nothing, so the 0 is a dummy that gives GuardValue a type; a throw while
    // freeing is swallowed.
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

// The struct is filled by position: a new entry has to go where the struct declares its member, or
// later slots shift.
const OxSDK_PipeContextSuite& PipeContextSuite() { return kPipeContextSuite; }
