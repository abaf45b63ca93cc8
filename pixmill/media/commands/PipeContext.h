// Creating, filling and freeing the context record of one pipe command call. The record
// (sdk/OxSDK_PipeContext.h) owns its parameter set, error message and return value;
// the target and the second object belong to the caller.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_Lists.h"
#include "sdk/OxSDK_PipeContext.h"

#include <memory>
#include <utility>

// A zero-filled record whose parameters are parsed from the text (null gives an empty
// set): 0, 1 when memory is short, or the parser's code. *out is null on failure.
ErrorCode PipeContextCreate(PipeContext** out, const wchar_t* parameterText);

// A new context with the source's target, second object, reserved words and a copy of
// its parameters, never its error or return value; a null source gives an empty
// context. Null when memory is short.
PipeContext* PipeContextClone(const PipeContext* source);

// Frees the parameter set, message, return value and record; null is ignored.
void PipeContextFree(PipeContext* context);

struct PipeContextDelete {
    void operator()(PipeContext* context) const { PipeContextFree(context); }
};
using PipeContextPtr = std::unique_ptr<PipeContext, PipeContextDelete>;

// Hands the object a command left in the context's target to receive(object) when it goes,
// also when the command throws: by then the command may have replaced or deleted the
// object it was given, so only the context knows what the caller holds. The context's
// target is cleared afterwards.
template <class Receive>
class PipeTargetHandBack {
public:
    PipeTargetHandBack(PipeContext* context, Receive receive) : m_context(context), m_receive(std::move(receive)) {}
    ~PipeTargetHandBack()
    {
        m_receive(m_context->target);
        m_context->target = nullptr;
    }
    PipeTargetHandBack(const PipeTargetHandBack&) = delete;
    PipeTargetHandBack& operator=(const PipeTargetHandBack&) = delete;

private:
    PipeContext* m_context;
    Receive m_receive;
};

// Stores the code and a message formatted printf-style (null format deletes the
// message); answers the code.
int PipeContextSetError(PipeContext* context, int code, const wchar_t* format, ...);
// The same with a ready text, stored as it is (a "%" in it stays a "%").
int PipeContextSetErrorText(PipeContext* context, int code, const wchar_t* text);

// Frees an owned return value by its type and leaves no value set.
void PipeContextClearReturn(PipeContext* context);
// Each setter clears the previous value first.
void PipeContextReturnBool(PipeContext* context, int value);
void PipeContextReturnInt(PipeContext* context, int value);
void PipeContextReturnDouble(PipeContext* context, double value);
ErrorCode PipeContextReturnString(PipeContext* context, const wchar_t* text); // a copy
void PipeContextReturnPipeObj(PipeContext* context, PipeObj* object);         // taken over
void PipeContextReturnDict(PipeContext* context, StringDict* dict);           // taken over
void PipeContextReturnIntList(PipeContext* context, S32List* list);           // taken over, host heap

// The return value read back: null or false when no value of that type is set.
const wchar_t* PipeContextReturnedString(const PipeContext* context);
bool PipeContextReturnedIs(const PipeContext* context, const wchar_t* type);
