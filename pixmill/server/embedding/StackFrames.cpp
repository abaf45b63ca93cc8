/*
 * Walks the stack of a paused script from depth 0 outwards and turns the frames into records the
 * host can show. CollectFrames drives the walk, takes the argument list from ArgumentsText for
 * frames that are not global code, and lets ShownSource choose the path to show. The flag bits
 * decide which parts of an argument are written; with none of the three part bits set, the
 * arguments object is not read at all. The engine's frame information lives for one loop turn
 * only, so what a record keeps is copied into it.
 */
#include "pixmill/server/embedding/StackFrames.h"

#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/server/embedding/ScriptValues.h"

#include <cwchar>

namespace {

const wchar_t kGlobalFunction[] = L":Global Initialization:";
const wchar_t kNoSource[] = L"no filename";
const wchar_t kSystemScript[] = L"sys:/executeScript.dct";
const wchar_t kSystemMount[] = L"sys:";

// With the name and value bits set, a call of f(x, y) with 3 and "a" gives x=3,y="a". The found
// flag tells a call without arguments from a frame without an arguments object, since both give an
// empty text.
std::wstring ArgumentsText(jseContext cx, const jseStackInfo& info, uint32_t flags, bool& found)
{
    found = false;
    jseVariable arguments = info.variableObject ? GetScriptMember(cx, info.variableObject, L"arguments") : nullptr;
    if (!arguments)
        return L"";
    found = true;
    std::wstring text;
    jseVariable length = GetScriptMember(cx, arguments, L"length");
    if (length && jseGetType(cx, length) == jseTypeNumber) {
        const long count = static_cast<long>(jseGetNumber(cx, length));
        const std::vector<std::wstring> names =
            (flags & kArgumentNames) ? GetParameterNames(cx, info) : std::vector<std::wstring>();
        for (long k = 0; k < count; ++k) {
            // An element the engine does not hand out is skipped while k still advances, so later
            // arguments keep their own names.
            jseVariable element = jseIndexMemberEx(cx, arguments, k, jseTypeUndefined, 0x29);
            if (!element)
                continue;
            ScriptValueDescription value;
            DescribeScriptValue(value, cx, element, (flags & kArgumentsHexadecimal) != 0);
            if (k > 0)
                text += L",";
            if (flags & kArgumentKinds)
                text += std::wstring(ScriptValueKindName(value.kind)) + L" ";
            if (flags & kArgumentNames) {
                // Arguments past the declared parameters have no name.
                text += static_cast<size_t>(k) < names.size() ? names[k] : L"";
                if (flags & kArgumentValues)
                    text += L"=" + ShownValue(value);
            } else if (flags & kArgumentValues) {
                text += ShownValue(value);
            }
            jseDestroyVariable(cx, element);
        }
    }
    if (length)
        jseDestroyVariable(cx, length);
    jseDestroyVariable(cx, arguments);
    return text;
}

// The installation's scripts keep their virtual names: no native path of the installation
// reaches the host.
bool SystemSource(const std::wstring& source) { return wcsncasecmp(source.c_str(), kSystemMount, 4) == 0; }

std::wstring ShownSource(const wchar_t* engineSource)
{
    // The placeholder becomes a sys: name first, so the next test returns it without asking the
    // file system.
    const std::wstring source = std::wcscmp(engineSource, kNoSource) == 0 ? kSystemScript : engineSource;
    if (SystemSource(source))
        return source;
    std::wstring native;
    try {
        if (VirtualFileSystem::getNativePath(source.c_str(), native, nullptr))
            return native;
    } catch (...) { // a path the file system refuses is shown as the engine names it
    }
    return engineSource;
}

} // namespace

std::vector<FrameRecord> CollectFrames(jseContext cx, uint32_t flags)
{
    std::vector<FrameRecord> frames;
    // There is no count to loop to: the first depth the engine cannot fill ends the walk.
    for (uint32_t depth = 0;; ++depth) {
        StackInfoHolder frame(cx, depth);
        if (!frame.filled())
            break;
        const jseStackInfo& info = frame.info();
        const wchar_t* function = info.functionName ? info.functionName : L"";
        const wchar_t* source = info.sourceName ? info.sourceName : kNoSource;
        const bool global = std::wcscmp(function, kGlobalFunction) == 0;
        // A skipped frame still uses up its depth. When depth 1 is left out, the second record
        // carries depth 2, so look variables up by record.depth and not by the record's index.
        if (!global && std::wcscmp(source, kNoSource) == 0)
            continue;
        FrameRecord record;
        record.global = global;
        if (global) {
            record.function = L"global";
            record.hasArguments = true;
            record.arguments = L" ";
        } else {
            record.function = function;
            if (flags & (kArgumentKinds | kArgumentNames | kArgumentValues))
                record.arguments = ArgumentsText(cx, info, flags, record.hasArguments);
        }
        record.source = ShownSource(source);
        record.line = static_cast<int32_t>(info.lineNumber);
        record.depth = static_cast<int32_t>(depth);
        frames.push_back(std::move(record));
    }
    return frames;
}
