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

// "scheme://user:password@host" shows "user:********@host": a script error reaches the
// script, its output and ScriptErrors.log, none of which may learn a password.
void MaskUrlPasswords(std::wstring& text)
{
    for (size_t scheme = text.find(L"://"); scheme != std::wstring::npos; scheme = text.find(L"://", scheme + 3)) {
        const size_t start = scheme + 3;
        const size_t end = text.find_first_of(L"/?# \t\r\n'\"", start);
        const size_t at = text.rfind(L'@', end == std::wstring::npos ? std::wstring::npos : end - 1);
        if (at == std::wstring::npos || at < start)
            continue;
        const size_t colon = text.find(L':', start);
        if (colon == std::wstring::npos || colon > at || text.compare(colon + 1, at - colon - 1, L"********") == 0)
            continue;
        text.replace(colon + 1, at - colon - 1, L"********");
    }
}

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
    MaskUrlPasswords(text);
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
