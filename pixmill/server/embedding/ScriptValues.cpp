/*
 * Turns the engine's variables into kinds and texts a host can show, writes texts back into
 * variables, and finds variables by dotted path. A description is filled by DescribeScriptValue
 * and then shown through ShownValue and ScriptValueKindName, and it owns the media handle it may
 * have made. Path lookups go through the walk from member to member, which starts at a frame's
 * variable object, a found variable or the globals. Frame details are held by StackInfoHolder,
 * whose info may be read only after filled() says so.
 */
#include "pixmill/server/embedding/ScriptValues.h"

#include "pixmill/Exports.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/server/embedding/MediaHandles.h"

#include <cmath>
#include <cstdlib>
#include <cwchar>

namespace {

constexpr unsigned kMemberFlags = 0x29; // a handle of its own, found only, never made

// Hexadecimal shows the low 32 bits of the whole part: -1 gives 0xffffffff, 4294967297.5 gives
// 0x1, and infinities and NaN give 0x0. Otherwise 1.5 gives 1.500000.
std::wstring NumberText(double value, bool hexadecimal)
{
    wchar_t text[512];
    if (hexadecimal) {
        const double whole = std::isfinite(value) ? std::trunc(value) : 0;
        // fmod brings the value within 32 bits of zero first, since casting a double too large for
        // int64_t is undefined.
        const auto bits = static_cast<uint32_t>(static_cast<int64_t>(std::fmod(whole, 4294967296.0)));
        std::swprintf(text, 512, L"0x%lx", static_cast<unsigned long>(bits));
    } else {
        // The largest double has 309 digits before the point, so 512 characters are enough for any
        // value.
        std::swprintf(text, 512, L"%f", value);
    }
    return text;
}

} // namespace

ScriptValueDescription::~ScriptValueDescription() { Free(mediaHandle); }

// May be called again on the same description: each field is reset here except the media handle,
// which stays until another Media value replaces it or the description ends. A null variable gives
// the undefined kind with an empty text, while an undefined variable shows "<undefined>".
ScriptValueDescription& DescribeScriptValue(ScriptValueDescription& out, jseContext cx, jseVariable variable,
                                            bool hexadecimal)
{
    out.variable = variable;
    out.valueText.clear();
    out.kind = kValueUndefined;
    out.hasValue = false;
    if (!variable)
        return out;
    switch (jseGetType(cx, variable)) {
    case jseTypeUndefined:
        out.valueText = L"<undefined>";
        break;
    case jseTypeNull:
        out.kind = kValueNull;
        out.valueText = L"<null>";
        break;
    case jseTypeBoolean:
        out.kind = kValueBoolean;
        out.valueText = jseGetBoolean(cx, variable) ? L"true" : L"false";
        break;
    case jseTypeNumber:
        out.kind = kValueNumber;
        out.valueText = NumberText(jseGetNumber(cx, variable), hexadecimal);
        break;
    case jseTypeString: {
        size_t length = 0;
        const wchar_t* text = jseGetString(cx, variable, &length);
        out.kind = kValueString;
        // Taken by length, so a zero character inside the string does not cut it short.
        out.valueText.assign(text ? text : L"", text ? length : 0);
        break;
    }
    case jseTypeObject:
        if (IsScriptMediaObject(cx, variable)) {
            out.kind = kValueMedia;
            out.valueText = L"<Media>";
            const ScriptMediaData* data = ScriptMediaDataOf(cx, variable);
            // The handle from an earlier call is released before its pointer is overwritten.
            Free(out.mediaHandle);
            out.mediaHandle = NewMediaHandle(data ? data->heldObject : nullptr,
                                             data ? static_cast<int32_t>(data->commandCount & 0x7fffffff) : 0);
        } else {
            out.kind = kValueObject;
            out.valueText = L"<object>";
        }
        break;
    default:
        break;
    }
    // These are the kinds SetScriptValueFromText can write, and GetVariables reports them as
    // editable; the two lists must stay in step.
    out.hasValue = out.kind == kValueBoolean || out.kind == kValueNumber || out.kind == kValueString;
    return out;
}

const wchar_t* ScriptValueKindName(int32_t kind)
{
    switch (kind) {
    case kValueUndefined:
        return L"undefined";
    case kValueNull:
        return L"null";
    case kValueBoolean:
        return L"boolean";
    case kValueNumber:
        return L"number";
    case kValueString:
        return L"string";
    case kValueObject:
        return L"object";
    case kValueMedia:
        return L"media";
    default:
        return L"unknown";
    }
}

// The quotes keep the string "<null>" apart from a null value. Quotes inside the string are not
// escaped.
std::wstring ShownValue(const ScriptValueDescription& description)
{
    return description.kind == kValueString ? L"\"" + description.valueText + L"\"" : description.valueText;
}

// The variable keeps its type and the text is read to suit it, so "true" put into a string stays
// text. Null counts as empty text. False means that nothing was changed.
bool SetScriptValueFromText(jseContext cx, jseVariable target, const wchar_t* text)
{
    const wchar_t* value = text ? text : L"";
    switch (jseGetType(cx, target)) {
    case jseTypeBoolean:
        // Case does not matter, and any text other than "true" stores false.
        jsePutBoolean(cx, target, ::wcscasecmp(value, L"true") == 0);
        return true;
    case jseTypeString:
        jsePutString(cx, target, value);
        return true;
    case jseTypeNumber:
        // Base 0 takes the prefix into account: "0x1F" stores 31 and "010" stores 8. Reading stops
        // at the first character that does not fit, so "12.7" stores 12 and "abc" stores 0.
        jsePutNumber(cx, target, static_cast<int32_t>(std::wcstol(value, nullptr, 0)));
        return true;
    default:
        return false;
    }
}

// A null object stands for the globals. A missing member gives null and is not created.
jseVariable GetScriptMember(jseContext cx, jseVariable object, const wchar_t* name)
{
    return jseMemberInternal(cx, object, name, jseTypeUndefined, kMemberFlags);
}

// Follows names such as "a.b" from start, where null means the globals. An empty path returns
// start itself, so callers must be ready to get their own variable back.
jseVariable WalkMemberPath(jseContext cx, jseVariable start, const wchar_t* path)
{
    jseVariable current = start;
    const wchar_t* at = path ? path : L"";
    for (;;) {
        // Runs of dots count as one, so "..a..b" leads to the same place as "a.b".
        while (*at == L'.')
            ++at;
        if (!*at)
            return current;
        if (current && jseGetType(cx, current) != jseTypeObject)
            return nullptr;
        const wchar_t* end = std::wcschr(at, L'.');
        const std::wstring name = end ? std::wstring(at, end) : std::wstring(at);
        jseVariable member = GetScriptMember(cx, current, name.c_str());
        // A handle from an earlier step is given up once the next member has been fetched from it;
        // start belongs to the caller and is kept.
        if (current && current != start)
            jseDestroyVariable(cx, current);
        if (!member)
            return nullptr;
        current = member;
        // Lands on the dot after the name or on the end of the path, and the top of the loop deals
        // with either.
        at += name.size();
    }
}

jseVariable FindScriptVariable(jseContext cx, uint32_t depth, const wchar_t* path)
{
    if (!path)
        return nullptr;
    // A path of dots alone would make the walk return the scope object itself, so it is turned
    // down here.
    while (*path == L'.')
        ++path;
    if (!*path)
        return nullptr;
    if (depth == 0) {
        const wchar_t* end = std::wcschr(path, L'.');
        const std::wstring first = end ? std::wstring(path, end) : std::wstring(path);
        // In frame 0 the engine resolves the first name by its own rules and only the rest is
        // walked: "a.b" finds a, then walks ".b". A miss here is final.
        jseVariable found = jseFindVariable(cx, first.c_str(), 1);
        return found ? WalkMemberPath(cx, found, path + first.size()) : nullptr;
    }
    {
        // In deeper frames the frame's variables come first and the globals are tried on a miss.
        // The block releases the frame's info before that second walk.
        StackInfoHolder frame(cx, depth);
        if (frame.filled() && frame.info().variableObject) {
            if (jseVariable found = WalkMemberPath(cx, frame.info().variableObject, path);
                found && found != frame.info().variableObject)
                return found;
        }
    }
    return WalkMemberPath(cx, nullptr, path); // the globals
}

StackInfoHolder::StackInfoHolder(jseContext cx, uint32_t depth) : cx_(cx)
{
    // A null context is never passed to the engine; the holder simply stays unfilled, and then the
    // destructor has nothing to free.
    filled_ = cx && jseCallStackInfo(cx, &info_, depth);
}

StackInfoHolder::~StackInfoHolder()
{
    if (filled_)
        jseFreeStackInfo(cx_, &info_);
}

// Reads the names out of the function's source text, between the first "(" and the next ")".
// "function f(a, b )" gives a and b; a function without text gives none.
std::vector<std::wstring> GetParameterNames(jseContext cx, const jseStackInfo& info)
{
    std::vector<std::wstring> names;
    if (!info.function)
        return names;
    jseVariable text = jseCreateFunctionTextVariable(cx, info.function);
    if (!text)
        return names;
    size_t length = 0;
    const wchar_t* chars = jseGetString(cx, text, &length);
    // Copied because the characters belong to the text variable, which is destroyed next.
    const std::wstring source(chars ? chars : L"", chars ? length : 0);
    jseDestroyVariable(cx, text);
    const size_t open = source.find(L'(');
    const size_t close = open == std::wstring::npos ? open : source.find(L')', open);
    if (close == std::wstring::npos)
        return names;
    const std::wstring list = source.substr(open + 1, close - open - 1);
    size_t start = 0;
    while (start <= list.size()) {
        // The last name has no comma after it, so the list's end stands in. In "a, b" the first
        // turn ends at 1, the second runs from 2 to 4 and finds b at 3, and start then becomes 5
        // and ends the loop.
        const size_t comma = std::min(list.find(L',', start), list.size());
        // Blanks around a name are the source's layout, not the name.
        const size_t first = list.find_first_not_of(L" \t\r\n", start);
        const size_t last = list.find_last_not_of(L" \t\r\n", comma == 0 ? 0 : comma - 1);
        // Drops empty pieces: for "a,,b" the first non-blank character after the first comma lies
        // beyond the second, so that piece adds no name.
        if (first < comma && last != std::wstring::npos && last >= first)
            names.push_back(list.substr(first, last - first + 1));
        start = comma + 1;
    }
    return names;
}
