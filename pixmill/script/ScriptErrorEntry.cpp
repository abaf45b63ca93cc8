#include "pixmill/script/ScriptErrorEntry.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/script/EngineLifecycle.h"

namespace {

// Two spaces before the first character of the text and of every line after a line feed;
// empty lines stay empty.
std::wstring Indented(const std::wstring& text)
{
    std::wstring out;
    bool lineStart = true;
    for (wchar_t c : text) {
        if (lineStart && c != L'\n')
            out += L"  ";
        out += c;
        lineStart = c == L'\n';
    }
    return out;
}

bool LoggingOn()
{
    const wchar_t* value = Props::GetString(nullptr, L"global.ScriptErrorLogging");
    return !value || !*value || CuCompareNoCase(value, L"true") == 0;
}

} // namespace

std::wstring ScriptErrorEntry(const std::tm& t, const std::wstring& hostName, const std::wstring& url,
                              const std::wstring& text)
{
    std::wstring entry;
    WStringFormat(entry, L"%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    entry += L" ***** " + hostName + L" reported an error *****\n\n";
    if (!url.empty())
        entry += L"  VRL: " + url + L"\n\n";
    entry += Indented(text);
    size_t feeds = 0;
    while (feeds < entry.size() && entry[entry.size() - 1 - feeds] == L'\n')
        ++feeds;
    if (feeds == 0)
        entry += L"\n\n";
    else if (feeds == 1)
        entry += L"\n";
    return entry;
}

bool WriteScriptErrorEntry(const std::wstring& url, const std::wstring& text)
{
    if (text.empty() || !LoggingOn())
        return true;
    try {
        const wchar_t* host = Props::GetString(nullptr, L"local.RenderhostHostName");
        std::wstring entry = ScriptErrorEntry(Log::CurrentLocalTime(), host ? host : L"", url, text);
        // The log file ends every record with a line feed of its own.
        entry.pop_back();
        if (CountedPtr<Log::Logger> log = ScriptErrorsLog())
            log->WriteText(Log::LevelError, entry.c_str());
        return true;
    } catch (const Util::BaseException& e) {
        Log::Write(Log::LevelSevere, L"%ls",
                   (std::wstring(L"Could not write script errors because ") + e.GetMessageText()).c_str());
        return false;
    }
}
