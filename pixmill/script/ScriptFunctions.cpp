#include "pixmill/script/ScriptFunctions.h"

#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Find only, through the prototype chain.
constexpr unsigned kFindGlobalMember = jseDontCreateMember | jseCheckHasProperty;
// Construct the class and keep its failure to ourselves.
constexpr unsigned kConstructTrapped = jseFuncConstruct | jseFuncTrapErrors;
// What a report shows of a text too long to format whole.
constexpr size_t kCutReportChars = 16384;

} // namespace

namespace {

std::wstring FormatReport(const wchar_t* format, va_list args)
{
    std::wstring text;
    va_list again;
    va_copy(again, args);
    int length = format ? WStringFormatV(text, format, args) : -1;
    if (length < 0 && format) {
        // Too long to format whole (a script's text of many megabytes): the report shows
        // its start, never the bare format.
        std::vector<wchar_t> room(kCutReportChars, L'\0');
        std::vswprintf(room.data(), room.size(), format, again);
        text.assign(room.data(), ::wcsnlen(room.data(), room.size() - 1));
        text += L"...";
    }
    va_end(again);
    return text;
}

} // namespace

void ReportScriptError(jseContext cx, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatReport(format, args);
    va_end(args);
    jseLibErrorPrintf(cx, L"%ls", text.c_str());
}

void ReportFatalScriptError(jseContext cx, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatReport(format, args);
    va_end(args);
    jseLibFatalErrorPrintf(cx, L"%ls", text.c_str());
}

bool CallGlobalFunction(jseContext cx, const wchar_t* name, jseStack stack, jseVariable* out)
{
    *out = nullptr;
    if (!stack)
        stack = jseCreateStack(cx);
    bool called = false;
    jseVariable global = jseGlobalObjectEx(cx);
    jseVariable member = name ? jseMemberInternal(cx, global, name, jseTypeUndefined, kFindGlobalMember) : nullptr;
    if (member) {
        jseVariable result = nullptr;
        if (jseCallFunctionEx(cx, member, stack, &result, nullptr, kConstructTrapped) && result) {
            *out = jseCreateSiblingVariable(cx, result);
            called = *out != nullptr;
        }
        jseDestroyVariable(cx, member);
    }
    jseDestroyStack(cx, stack);
    return called;
}

bool NewEmptyArray(jseContext cx, jseVariable* out)
{
    jseStack stack = jseCreateStack(cx);
    jseVariable length = jseCreateVariable(cx, jseTypeNumber);
    jsePutLong(cx, length, 0);
    jsePush(cx, stack, length, 1);
    return CallGlobalFunction(cx, L"Array", stack, out);
}

jseVariable FindMemberNoCase(jseContext cx, jseVariable object, const wchar_t* name)
{
    if (!name)
        return nullptr;
    const wchar_t* memberName = nullptr;
    for (jseVariable m = jseGetNextMemberEx(cx, object, nullptr, &memberName); m;
         m = jseGetNextMemberEx(cx, object, m, &memberName)) {
        if (memberName && CuCompareNoCase(memberName, name) == 0)
            return m;
    }
    return nullptr;
}
