#include "pixmill/script/ScriptErrorPrinter.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/commands/CommandDocument.h"
#include "pixmill/script/ScriptContext.h"

#include <algorithm>
#include <cwchar>
#include <string_view>
#include <utility>

namespace {

constexpr std::wstring_view kGlobalCode = L":Global Initialization:";

bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The opening of the header line; false when the failure gets no header at all.
bool HeaderOpening(std::wstring_view function, std::wstring& opening)
{
    // Nested interpretations report the inner script's own position already.
    if (function == L"loadScript" || function == L"callUserFunction")
        return false;
    if (function.empty()) {
        opening = L"An exception was thrown near line ";
    } else if (StartsWith(function, kGlobalCode)) {
        opening = L"An exception was thrown in global code near line ";
    } else {
        opening = L"An exception was thrown in " + std::wstring(function) + L"() near line ";
    }
    return true;
}

void AppendHeader(std::wstring& report, const wchar_t* source, unsigned line, const wchar_t* function)
{
    if (!source || !*source || StartsWith(source, L"no filename"))
        return;
    std::wstring opening;
    if (!HeaderOpening(function ? function : L"", opening))
        return;
    report += opening + std::to_wstring(line) + L" of script \"" + source + L"\":\n";
}

void AppendBody(std::wstring& report, std::wstring_view message)
{
    bool first = true;
    while (!message.empty()) {
        size_t end = message.find(L'\n');
        bool ended = end != std::wstring_view::npos;
        std::wstring_view line = message.substr(0, ended ? end : message.size());
        message.remove_prefix(ended ? end + 1 : message.size());
        bool wasFirst = std::exchange(first, false);
        if (StartsWith(line, L"Error near "))
            continue;
        if (wasFirst) {
            if (StartsWith(line, L"Error: "))
                line.remove_prefix(7);
            else if (StartsWith(line, L"Error "))
                line.remove_prefix(6);
        }
        for (wchar_t c : line) {
            if (c != L'\r')
                report += c;
        }
        if (ended)
            report += L'\n';
    }
}

void HandOver(ScriptContext* context, const std::wstring& report)
{
    if (context) {
        context->lastErrorText = report;
        const std::wstring passedOn = std::exchange(context->passedOnReport, std::wstring());
        if (!passedOn.empty() && report.find(passedOn) != std::wstring::npos)
            return; // shown once already, where it happened
        if (!context->printHandlers.empty()) {
            for (const ScriptPrintHandler& h : context->printHandlers) {
                if (h.handler)
                    h.handler(report.c_str(), h.hookData);
            }
            return;
        }
    }
    Log::Severe(L"%ls\n", report.c_str());
}

std::wstring MediaMemberMessage(const std::wstring& message, const ScriptContext* context, const std::wstring& source,
                                unsigned line)
{
    // The engine's text for a call of a missing member: "TypeError: m.name is not a function".
    static const std::wstring opening = L"TypeError: ", ending = L" is not a function";
    if (!context || context->lastMediaMiss.name.empty() || message.compare(0, opening.size(), opening) != 0)
        return message;
    const size_t lineEnd = std::min(message.find(L'\n'), message.size());
    const std::wstring first = message.substr(0, lineEnd);
    const std::wstring& name = context->lastMediaMiss.name;
    const std::wstring called = L"." + name + ending;
    if (first.size() < opening.size() + called.size() ||
        first.compare(first.size() - called.size(), called.size(), called) != 0)
        return message;
    // The miss must be the one on the failing line, not an earlier test of the same name.
    if (context->lastMediaMiss.source != source || context->lastMediaMiss.line != line)
        return message;
    return UndefinedMediaMemberMessage(name) + message.substr(lineEnd);
}

} // namespace

std::wstring FormatScriptErrorReport(const wchar_t* source, unsigned line, const wchar_t* function,
                                     const wchar_t* message)
{
    std::wstring report;
    AppendHeader(report, source, line, function);
    AppendBody(report, message ? message : L"");
    return report;
}

void ScriptErrorPrinter(jseContext cx, const wchar_t* message)
{
    std::wstring report;
    Util::GuardValue<int>(0, [&] {
        try {
            unsigned line = 0;
            const wchar_t* located = jseLocateSource(cx, &line);
            std::wstring source = located ? located : L"";
            const wchar_t* function = jseCurrentFunctionName(cx);
            const std::wstring text = MediaMemberMessage(message ? message : L"", ScriptContextOf(cx), source, line);
            report = FormatScriptErrorReport(source.c_str(), line, function, text.c_str());
            HandOver(ScriptContextOf(cx), report);
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Exception in Ductus error callback: %ls\nError was: %ls", e.GetMessageText(), report.c_str());
        }
        return 0;
    });
}
