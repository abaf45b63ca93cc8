// The exports that read and change a script paused in the host callback: its stack, its
// variables, evaluations in its frame and the files of its Media variables.
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/server/embedding/EmbeddingMemory.h"
#include "pixmill/server/embedding/HostPause.h"
#include "pixmill/server/embedding/MediaHandles.h"
#include "pixmill/server/embedding/ScriptValues.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

const wchar_t kGlobalFunction[] = L":Global Initialization:";
const wchar_t kNoSource[] = L"no filename";
const wchar_t kSystemScript[] = L"sys:/executeScript.dct";

enum : uint32_t {
    kArgumentKinds = 0x1,
    kArgumentNames = 0x2,
    kArgumentValues = 0x4,
    kHexadecimal = 0x8,
    kGlobals = 0x1,
    kOnlyIntoEmpty = 0x2,
};

struct FrameRecord {
    std::wstring function;
    bool hasArguments = false;
    std::wstring arguments;
    std::wstring source;
    int32_t line = 0;
    int32_t depth = 0;
};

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
            jseVariable element = jseIndexMemberEx(cx, arguments, k, jseTypeUndefined, 0x29);
            if (!element)
                continue;
            ScriptValueDescription value;
            DescribeScriptValue(value, cx, element, (flags & kHexadecimal) != 0);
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

std::wstring ShownSource(const wchar_t* engineSource)
{
    const std::wstring source = std::wcscmp(engineSource, kNoSource) == 0 ? kSystemScript : engineSource;
    std::wstring native;
    try {
        if (VirtualFileSystem::getNativePath(source.c_str(), native, nullptr))
            return native;
    } catch (...) { // a path the file system refuses is shown as the engine names it
    }
    return engineSource;
}

// Frame records, innermost first; frames without source are left out.
std::vector<FrameRecord> CollectFrames(jseContext cx, uint32_t flags)
{
    std::vector<FrameRecord> frames;
    for (uint32_t depth = 0;; ++depth) {
        StackInfoHolder frame(cx, depth);
        if (!frame.filled())
            break;
        const jseStackInfo& info = frame.info();
        const wchar_t* function = info.functionName ? info.functionName : L"";
        const wchar_t* source = info.sourceName ? info.sourceName : kNoSource;
        const bool global = std::wcscmp(function, kGlobalFunction) == 0;
        if (!global && std::wcscmp(source, kNoSource) == 0)
            continue;
        FrameRecord record;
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

void FillVariable(VariableInfo& out, const ScriptValueDescription& value, const wchar_t* name, bool editable)
{
    out.handle = reinterpret_cast<uint64_t>(value.variable);
    out.name = name ? EmbeddingText(name) : nullptr;
    out.kind = EmbeddingText(ScriptValueKindName(value.kind));
    out.value = EmbeddingText(ShownValue(value));
    out.editable = editable ? 1 : 0;
}

struct Listed {
    std::wstring name;
    jseVariable variable;
};

std::vector<Listed> ListMembers(jseContext cx, jseVariable object, VariableFilter filter, void* data)
{
    std::vector<Listed> listed;
    try {
        jseVariable member = nullptr;
        const wchar_t* name = nullptr;
        while ((member = jseGetNextMemberEx(cx, object, member, &name)) != nullptr) {
            if (!name)
                continue;
            if (filter && !filter(name, data))
                continue;
            listed.push_back({name, member});
        }
    } catch (...) {
        Log::Debug(L"GetVariables exception!");
    }
    return listed;
}

// The save line of a Media variable's file; ' and \ are escaped, so the base path adds
// no parameter.
std::wstring SaveLine(const std::wstring& base, const std::wstring& name)
{
    std::wstring path;
    for (wchar_t c : base + name + L".jpg") {
        if (c == L'\'' || c == L'\\')
            path += L'\\';
        path += c;
    }
    return L"save( name='" + path + L"' )";
}

std::wstring NativeFilePath(const std::wstring& virtualPath)
{
    std::wstring qualified;
    std::wstring native;
    try {
        VirtualFileSystem::qualifyPath(virtualPath.c_str(), L"write", false, qualified);
        if (VirtualFileSystem::getNativePath(qualified.c_str(), native, L"write"))
            return native;
    } catch (...) { // an illegal path has no native form
    }
    Log::Warning(L"No file system for native path %ls", virtualPath.c_str());
    return L"";
}

MediaFileEntry* FindEntry(MediaFileEntry* list, const wchar_t* name)
{
    for (MediaFileEntry* entry = list; entry; entry = entry->next)
        if (entry->name && std::wcscmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

void UpdateMediaFile(jseContext cx, jseVariable member, const wchar_t* name, const std::wstring& base,
                     MediaFileEntry** list)
{
    if (jseGetType(cx, member) != jseTypeObject || !IsScriptMediaObject(cx, member))
        return;
    const ScriptMediaData* data = ScriptMediaDataOf(cx, member);
    PipeObj* object = data ? data->heldObject : nullptr;
    const int32_t count = data ? static_cast<int32_t>(data->commandCount & 0x7fffffff) : 0;
    if (!object)
        return;
    MediaFileEntry* entry = FindEntry(*list, name);
    bool changed = true;
    if (!entry) {
        entry = static_cast<MediaFileEntry*>(EmbeddingAlloc(sizeof(MediaFileEntry)));
        entry->name = EmbeddingText(name);
        entry->path = EmbeddingText(NativeFilePath(base + name + L".jpg"));
        entry->media = NewMediaHandle(object, count);
        entry->next = *list;
        *list = entry;
    } else {
        MediaHandle* handle = KnownHandle(entry->media);
        if (!handle) {
            handle = NewMediaHandle(object, count);
            entry->media = handle;
        } else {
            changed = handle->object != object || handle->changeCount != count;
            handle->object = object;
            handle->changeCount = count;
        }
    }
    if (!changed)
        return;
    PipeObj* slot = object;
    RunCommandLineFor(*entry->media, &slot, SaveLine(base, name));
    entry->updated = 1;
}

} // namespace

int32_t GetStackFrameDepth(void* engineContext)
{
    return Util::GuardValue<int32_t>(-1, [&]() -> int32_t {
        jseContext cx = PausedContext(engineContext);
        if (!cx)
            return -1;
        StackInfoHolder frame(cx, 0);
        return frame.filled() ? static_cast<int32_t>(frame.info().stackDepth) : -1;
    });
}

int32_t GetStackFrames(void* engineContext, uint32_t flags, StackFrameInfo** out)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        if (out)
            *out = nullptr;
        jseContext cx = PausedContext(engineContext);
        if (!cx || !out)
            return 0;
        const std::vector<FrameRecord> frames = CollectFrames(cx, flags);
        if (frames.empty())
            return 0;
        auto* records = static_cast<StackFrameInfo*>(EmbeddingAlloc(sizeof(StackFrameInfo) * frames.size()));
        for (size_t i = 0; i < frames.size(); ++i) {
            const FrameRecord& frame = frames[frames.size() - 1 - i]; // outermost first
            records[i].function = EmbeddingText(frame.function);
            records[i].arguments = frame.hasArguments ? EmbeddingText(frame.arguments) : nullptr;
            records[i].source = EmbeddingText(frame.source);
            records[i].line = frame.line;
            records[i].depth = frame.depth;
        }
        *out = records;
        return static_cast<int32_t>(frames.size());
    });
}

int32_t GetVariables(void* engineContext, uint64_t variable, uint32_t flags, uint32_t depth, VariableInfo** out,
                     VariableFilter filter, void* data)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        jseContext cx = PausedContext(engineContext);
        if (!cx || !out)
            return 0;
        jseVariable given = variable ? PausedVariable(variable) : nullptr;
        if (variable && !given)
            return 0;
        StackInfoHolder frame(cx, depth);
        if (!frame.filled())
            return 0;
        jseVariable object = given                ? given
                             : (flags & kGlobals) ? frame.info().globalVariables
                                                  : frame.info().variableObject;
        if (!object)
            return 0;
        const bool filtered = !given && (flags & kGlobals);
        const std::vector<Listed> listed = ListMembers(cx, object, filtered ? filter : nullptr, data);
        if (listed.empty())
            return 0;
        auto* records = static_cast<VariableInfo*>(EmbeddingAlloc(sizeof(VariableInfo) * listed.size()));
        for (size_t i = 0; i < listed.size(); ++i) {
            ScriptValueDescription value;
            DescribeScriptValue(value, cx, listed[i].variable, (flags & kHexadecimal) != 0);
            FillVariable(records[i], value, listed[i].name.c_str(), value.hasValue);
            RememberVariable(listed[i].variable);
        }
        *out = records;
        return static_cast<int32_t>(listed.size());
    });
}

int SetVariable(void* engineContext, uint64_t variable, const wchar_t* value)
{
    return Util::GuardValue(0, [&] {
        jseContext cx = PausedContext(engineContext);
        jseVariable target = cx ? PausedVariable(variable) : nullptr;
        if (!target)
            return 0;
        const wchar_t* text = value ? value : L"";
        switch (jseGetType(cx, target)) {
        case jseTypeBoolean:
            jsePutBoolean(cx, target, ::wcscasecmp(text, L"true") == 0);
            return 1;
        case jseTypeString:
            jsePutString(cx, target, text);
            return 1;
        case jseTypeNumber:
            jsePutNumber(cx, target, static_cast<int32_t>(std::wcstol(text, nullptr, 0)));
            return 1;
        default:
            return 0;
        }
    });
}

int32_t EvaluateExpression(void* engineContext, const wchar_t* expression, uint32_t flags, VariableInfo* result)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        jseContext cx = PausedContext(engineContext);
        if (!cx || !result)
            return 0;
        if ((flags & kOnlyIntoEmpty) && result->handle != 0)
            return 0;
        jseVariable returned = nullptr;
        const jsebool answer = jseInterpret(cx, nullptr, expression ? expression : L"", nullptr, 0,
                                            jseInterpretInPausedFrame, nullptr, &returned);
        if (answer != 1)
            return answer;
        ScriptValueDescription value;
        DescribeScriptValue(value, cx, returned, (flags & kHexadecimal) != 0);
        FillVariable(*result, value, nullptr, false);
        RememberVariable(returned);
        return 1;
    });
}

int32_t ConvertMediaToFiles(void* engineContext, uint32_t depth, const wchar_t* basePath, MediaFileEntry** list)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        if (depth == 0 && list)
            for (MediaFileEntry* entry = *list; entry; entry = entry->next)
                entry->updated = 0;
        jseContext cx = PausedContext(engineContext);
        if (!cx || !list)
            return 0;
        StackInfoHolder frame(cx, depth);
        if (!frame.filled())
            return 0;
        const std::wstring base = basePath ? basePath : L"";
        jseVariable locals = frame.info().variableObject;
        try {
            jseVariable member = nullptr;
            const wchar_t* name = nullptr;
            while (locals && (member = jseGetNextMemberEx(cx, locals, member, &name)) != nullptr)
                if (name)
                    UpdateMediaFile(cx, member, name, base, list);
        } catch (...) {
            Log::Debug(L"GetVariables exception!");
        }
        return static_cast<int32_t>(frame.info().stackDepth);
    });
}

void FreeMediaList(MediaFileEntry** list)
{
    Util::GuardValue(0, [&] {
        if (!list)
            return 0;
        for (MediaFileEntry* entry = *list; entry;) {
            MediaFileEntry* next = entry->next;
            std::free(entry->name);
            std::free(entry->path);
            Free(entry->media);
            std::free(entry);
            entry = next;
        }
        *list = nullptr;
        return 0;
    });
}
