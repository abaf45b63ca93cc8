// The small functions through which the script runtime and every script object raise
// script errors and make objects of global script classes, and the guard every script
// function's body runs in.
#pragma once

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "platform/jse/jse.h"

#include <string>

#include <utility>

// Formats the printf-style wide format and raises the text as a script error; the text
// is handed on as a "%ls" argument, so it is never read as a format again. Raised inside
// a script function, it becomes that call's exception: an Error whose message is the text,
// which try/catch sees and which, uncaught, is reported as the text.
void ReportScriptError(jseContext cx, const wchar_t* format, ...);

// The same text, reported at once and ending the run: no script can catch it (the run's
// time-out).
void ReportFatalScriptError(jseContext cx, const wchar_t* format, ...);

// Calls the global function of that name (a class such as "Array", "File" or
// "HttpResponse" is constructed) with the stack's arguments; a null stack is an empty
// one. The stack is destroyed in every case. True with *out a new variable holding the
// result; false with *out null when there is no such function or the call failed.
bool CallGlobalFunction(jseContext cx, const wchar_t* name, jseStack stack, jseVariable* out);

// A new empty Array in *out (through the global "Array" with the length 0).
bool NewEmptyArray(jseContext cx, jseVariable* out);

// The first member of the object whose name equals name without regard to case (A-Z
// folded), in the engine's member order; null when none.
jseVariable FindMemberNoCase(jseContext cx, jseVariable object, const wchar_t* name);

// Small value helpers every script object uses. A text keeps its length (an embedded null
// stays); a missing text is empty.
inline jseVariable ScriptString(jseContext cx, const std::wstring& text)
{
    jseVariable result = jseCreateVariable(cx, jseTypeString);
    jsePutStringLength(cx, result, text.data(), text.size());
    return result;
}

inline jseVariable ScriptNull(jseContext cx) { return jseCreateVariable(cx, jseTypeNull); }

inline jseVariable ScriptNumber(jseContext cx, double value)
{
    jseVariable result = jseCreateVariable(cx, jseTypeNumber);
    jsePutNumber(cx, result, value);
    return result;
}

inline jseVariable ScriptBoolean(jseContext cx, bool value)
{
    jseVariable result = jseCreateVariable(cx, jseTypeBoolean);
    jsePutBoolean(cx, result, value ? 1 : 0);
    return result;
}

inline std::wstring ScriptText(jseContext cx, jseVariable var)
{
    size_t length = 0;
    const wchar_t* text = jseGetStringDatum(cx, var, nullptr, &length);
    return text ? std::wstring(text, length) : std::wstring();
}

// A script text that names a file: a NUL inside would end the name early and so name
// another file, so such a text is refused as an illegal path.
inline std::wstring ScriptPathText(jseContext cx, jseVariable var)
{
    std::wstring text = ScriptText(cx, var);
    if (text.find(L'\0') != std::wstring::npos)
        throw Util::BaseException(L"Illegal path: %ls", text.c_str());
    return text;
}

// Runs a script function's body: a Util::BaseException becomes a script error with its
// text and the function gives no value; anything else gives no value as well. Every
// script function of the engine runs its body through this.
template <class Body>
jseVariable ScriptFunctionBody(jseContext cx, Body&& body) noexcept
{
    return Util::GuardValue<jseVariable>(nullptr, [&]() -> jseVariable {
        try {
            return std::forward<Body>(body)();
        } catch (const Util::BaseException& e) {
            ReportScriptError(cx, L"%ls", e.GetMessageText());
            return nullptr;
        }
    });
}
