/*
 * Builds, copies and releases the record that carries one command call, and keeps its owned
 * members consistent while the command fills it. Creation allocates a zero-filled record and
 * parses the parameters into it; cloning starts from such a record and adds the source's inputs.
 * The error message and the return value are replaced by freeing the old one before the new one is
 * stored. The return type string decides ownership: it tells how a stored pointer is to be freed,
 * so type and pointer have to change together.
 */
#include "pixmill/media/commands/PipeContext.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"

#include <cstdarg>
#include <cwchar>

namespace {

// Types are compared by their text, not by address, so equal strings at different addresses match.
// A null type, as in a record without a return value, matches nothing.
bool SameType(const wchar_t* type, const wchar_t* wanted) { return type && std::wcscmp(type, wanted) == 0; }

// Owned pointers are freed by the allocator their type names: host-heap blocks, the
// dictionary's own free, or the object's virtual destructor.
void FreeReturnPointer(const wchar_t* type, void* pointer)
{
    if (!pointer)
        return;
    if (SameType(type, PIPE_RETURN_STRING) || SameType(type, PIPE_RETURN_S32LIST))
        HostHeapFree(pointer);
    else if (SameType(type, PIPE_RETURN_DICT))
        StringDictFree(static_cast<StringDict*>(pointer));
    else if (SameType(type, PIPE_RETURN_PIPEOBJ))
        DeletePipeObj(static_cast<PipeObj*>(pointer));
}

// The context owns the pointer from here on. It must not be the pointer already held, because that
// one is freed before the new one is stored. The type string is kept by address, so it has to
// outlive the context.
void SetReturnPointer(PipeContext* context, const wchar_t* type, void* pointer)
{
    PipeContextClearReturn(context);
    context->returnType = type;
    context->returnValue.pointer = pointer;
}

void ReplaceMessage(PipeContext* context, wchar_t* message)
{
    HostHeapFree(context->errorMessage);
    context->errorMessage = message;
}

} // namespace

ErrorCode PipeContextCreate(PipeContext** out, const wchar_t* parameterText)
{
    if (!out)
        return kErrParameterBad;
    *out = static_cast<PipeContext*>(HostHeapCalloc(sizeof(PipeContext)));
    if (!*out)
        return kErrInsufficientMemory;
    ErrorCode result = ParamSetFromText(&(*out)->params, parameterText ? parameterText : L"");
    if (result != kErrNone) {
        // The record was zero-filled, so its message and return type are still null here and the
        // ordinary release path can take it.
        PipeContextFree(*out);
        *out = nullptr;
        return result;
    }
    (*out)->size = sizeof(PipeContext);
    return kErrNone;
}

PipeContext* PipeContextClone(const PipeContext* source)
{
    PipeContext* context = nullptr;
    if (PipeContextCreate(&context, nullptr) != kErrNone)
        return nullptr;
    if (!source)
        return context;
    // These are plain copies, so both contexts refer to the same target afterwards; freeing the
    // clone leaves it alone because PipeContextFree does not touch these fields. The size is
    // already set by PipeContextCreate.
    context->reserved0 = source->reserved0;
    context->target = source->target;
    context->secondObject = source->secondObject;
    context->reserved1 = source->reserved1;
    context->reserved2 = source->reserved2;
    if (source->params && ParamSetCopy(&context->params, source->params) != kErrNone) {
        PipeContextFree(context);
        return nullptr;
    }
    return context;
}

void PipeContextFree(PipeContext* context)
{
    if (!context)
        return;
    ParamSetFree(context->params);
    HostHeapFree(context->errorMessage);
    PipeContextClearReturn(context);
    HostHeapFree(context);
}

int PipeContextSetError(PipeContext* context, int code, const wchar_t* format, ...)
{
    if (!format)
        return PipeContextSetErrorText(context, code, nullptr);
    std::wstring text;
    va_list args;
    va_start(args, format);
    int length = WStringFormatV(text, format, args);
    va_end(args);
    // A format that cannot be expanded still leaves its code; the message then is the
    // format itself, which is better than none.
    return PipeContextSetErrorText(context, code, length < 0 ? format : text.c_str());
}

int PipeContextSetErrorText(PipeContext* context, int code, const wchar_t* text)
{
    if (!context)
        return code;
    context->errorCode = code;
    // The copy is made before ReplaceMessage frees the old message, so the text may be the
    // context's current message.
    ReplaceMessage(context, text ? HostHeapWcsDup(text) : nullptr);
    return code;
}

void PipeContextClearReturn(PipeContext* context)
{
    if (!context)
        return;
    // The type picks the way the pointer is freed, so this has to come before both are reset. With
    // both null, a second call frees nothing.
    FreeReturnPointer(context->returnType, context->returnValue.pointer);
    context->returnType = nullptr;
    context->returnValue.pointer = nullptr;
}

void PipeContextReturnBool(PipeContext* context, int value)
{
    // Clearing accepts a null context, but the writes below do not: the setters need a real one.
    PipeContextClearReturn(context);
    context->returnType = PIPE_RETURN_BOOL;
    context->returnValue.integer = value;
}

void PipeContextReturnInt(PipeContext* context, int value)
{
    PipeContextClearReturn(context);
    context->returnType = PIPE_RETURN_INT;
    context->returnValue.integer = value;
}

void PipeContextReturnDouble(PipeContext* context, double value)
{
    PipeContextClearReturn(context);
    context->returnType = PIPE_RETURN_DOUBLE;
    context->returnValue.real = value;
}

ErrorCode PipeContextReturnString(PipeContext* context, const wchar_t* text)
{
    // Copying first means that the text may be the string currently returned, and that a failed
    // allocation leaves the previous return value in place.
    wchar_t* copy = HostHeapWcsDup(text);
    if (!copy)
        return kErrInsufficientMemory;
    SetReturnPointer(context, PIPE_RETURN_STRING, copy);
    return kErrNone;
}

void PipeContextReturnPipeObj(PipeContext* context, PipeObj* object)
{
    SetReturnPointer(context, PIPE_RETURN_PIPEOBJ, object);
}

void PipeContextReturnDict(PipeContext* context, StringDict* dict)
{
    SetReturnPointer(context, PIPE_RETURN_DICT, dict);
}

void PipeContextReturnIntList(PipeContext* context, S32List* list)
{
    SetReturnPointer(context, PIPE_RETURN_S32LIST, list);
}

const wchar_t* PipeContextReturnedString(const PipeContext* context)
{
    if (!PipeContextReturnedIs(context, PIPE_RETURN_STRING))
        return nullptr;
    return static_cast<const wchar_t*>(context->returnValue.pointer);
}

bool PipeContextReturnedIs(const PipeContext* context, const wchar_t* type)
{
    return context && SameType(context->returnType, type);
}
