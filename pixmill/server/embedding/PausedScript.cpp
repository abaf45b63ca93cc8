// The exports that read and change a script paused in the host callback: its stack, its
// variables, evaluations in its frame and the files of its Media variables.
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/server/embedding/EmbeddingMemory.h"
#include "pixmill/server/embedding/EmbeddingPaths.h"
#include "pixmill/server/embedding/HostPause.h"
#include "pixmill/server/embedding/MediaHandles.h"
#include "pixmill/server/embedding/ScriptValues.h"
#include "pixmill/server/embedding/StackFrames.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

// Bits of the flags arguments. GetVariables reads kHexadecimal and kGlobals, so 0x9 lists the
// globals with numbers in hexadecimal; EvaluateExpression reads kHexadecimal and kOnlyIntoEmpty.
enum : uint32_t {
    kHexadecimal = 0x8,
    kGlobals = 0x1,
    kOnlyIntoEmpty = 0x2,
};

// The handle is the engine variable's address as a number. It is accepted back by PausedVariable
// only after RememberVariable, so callers of this function must make that call too. Texts already
// in the record are overwritten, not freed.
void FillVariable(VariableInfo& out, const ScriptValueDescription& value, const wchar_t* name, bool editable)
{
    out.handle = reinterpret_cast<uint64_t>(value.variable);
    out.name = name ? EmbeddingText(name) : nullptr;
    out.kind = EmbeddingText(ScriptValueKindName(value.kind));
    out.value = EmbeddingText(ShownValue(value));
    out.editable = editable ? 1 : 0;
}

// Keeps its own copy of the name, so the list does not depend on the engine's text once the walk
// has moved on.
struct Listed {
    std::wstring name;
    jseVariable variable;
};

// Gathers the members before any record is made, so that GetVariables can allocate the exact
// number.
std::vector<Listed> ListMembers(jseContext cx, jseVariable object, VariableFilter filter, void* data)
{
    std::vector<Listed> listed;
    try {
        jseVariable member = nullptr;
        const wchar_t* name = nullptr;
        // The member just returned is the position from which the next one is sought; null starts
        // the walk.
        while ((member = jseGetNextMemberEx(cx, object, member, &name)) != nullptr) {
            if (!name)
                continue;
            // The filter is the caller's code and runs inside the try: if it throws, the members
            // gathered so far are still returned.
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
    // With base "it's/" and name "a" the line becomes save( name='it\'s/a.jpg' ), so the quote
    // does not end the parameter.
    for (wchar_t c : base + name + L".jpg") {
        if (c == L'\'' || c == L'\\')
            path += L'\\';
        path += c;
    }
    return L"save( name='" + path + L"' )";
}

// Names are compared exactly, case included, and entries without a name are passed over.
MediaFileEntry* FindEntry(MediaFileEntry* list, const wchar_t* name)
{
    for (MediaFileEntry* entry = list; entry; entry = entry->next)
        if (entry->name && std::wcscmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

// Brings one variable's entry up to date and saves its file only when needed. A new entry, an
// entry whose handle is no longer known, a different object or a different command count leads to
// a save; otherwise the earlier file stands. Variables that are not Media, or hold no object,
// leave the list alone.
void UpdateMediaFile(jseContext cx, jseVariable member, const wchar_t* name, const std::wstring& base,
                     MediaFileEntry** list)
{
    if (jseGetType(cx, member) != jseTypeObject || !IsScriptMediaObject(cx, member))
        return;
    const ScriptMediaData* data = ScriptMediaDataOf(cx, member);
    PipeObj* object = data ? data->heldObject : nullptr;
    // Dropping the top bit keeps the count from turning negative as int32_t: 0x80000005 becomes 5.
    // DescribeScriptValue masks the same way, and the two must agree if handles are to carry
    // comparable counts.
    const int32_t count = data ? static_cast<int32_t>(data->commandCount & 0x7fffffff) : 0;
    if (!object)
        return;
    MediaFileEntry* entry = FindEntry(*list, name);
    bool changed = true;
    if (!entry) {
        entry = static_cast<MediaFileEntry*>(EmbeddingAlloc(sizeof(MediaFileEntry)));
        entry->name = EmbeddingText(name);
        // The entry stores the native path for the host, while the save line below is given the
        // virtual one.
        entry->path = EmbeddingText(NativeWritePath(base + name + L".jpg"));
        entry->media = NewMediaHandle(object, count);
        entry->next = *list;
        *list = entry;
    } else {
        MediaHandle* handle = KnownHandle(entry->media);
        if (!handle) {
            handle = NewMediaHandle(object, count);
            entry->media = handle;
        } else {
            // Compared before the handle is brought up to date; the other way round no change
            // would ever be seen.
            changed = handle->object != object || handle->changeCount != count;
            handle->object = object;
            handle->changeCount = count;
        }
    }
    if (!changed)
        return;
    // The command gets the address of a local copy, so the handle's own pointer is not changed
    // through it.
    PipeObj* slot = object;
    RunCommandLineFor(*entry->media, &slot, SaveLine(base, name));
    // Stays set until ConvertMediaToFiles is called with depth 0 again.
    entry->updated = 1;
}

} // namespace

// Gives -1 when the engine is not paused or frame 0 cannot be described.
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

// Returns the number of records, which sit in one block; their texts are separate allocations. The
// caller's pointer is cleared first, so a result of 0 leaves it null.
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
            // CollectFrames lists the innermost frame first: of three frames, records[0] takes
            // frames[2].
            const FrameRecord& frame = frames[frames.size() - 1 - i]; // outermost first
            records[i].function = EmbeddingText(frame.function);
            // Null says that the frame has no argument list, which an empty text would not.
            records[i].arguments = frame.hasArguments ? EmbeddingText(frame.arguments) : nullptr;
            records[i].source = EmbeddingText(frame.source);
            records[i].line = frame.line;
            records[i].depth = frame.depth;
        }
        *out = records;
        return static_cast<int32_t>(frames.size());
    });
}

// Lists the members of a given variable or, for variable 0, of the frame's scope or the globals.
// When it returns 0, the caller's pointer keeps whatever it held.
int32_t GetVariables(void* engineContext, uint64_t variable, uint32_t flags, uint32_t depth, VariableInfo** out,
                     VariableFilter filter, void* data)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        jseContext cx = PausedContext(engineContext);
        if (!cx || !out)
            return 0;
        // Only handles remembered during the pause are taken; another number ends the call instead
        // of being used as a pointer.
        jseVariable given = variable ? PausedVariable(variable) : nullptr;
        if (variable && !given)
            return 0;
        // The frame is needed even when a variable is given, so depth must name an existing frame
        // in that case too.
        StackInfoHolder frame(cx, depth);
        if (!frame.filled())
            return 0;
        jseVariable object = given                ? given
                             : (flags & kGlobals) ? frame.info().globalVariables
                                                  : frame.info().variableObject;
        if (!object)
            return 0;
        // The filter applies to the globals only; locals and the members of a given variable are
        // listed in full.
        const bool filtered = !given && (flags & kGlobals);
        const std::vector<Listed> listed = ListMembers(cx, object, filtered ? filter : nullptr, data);
        if (listed.empty())
            return 0;
        auto* records = static_cast<VariableInfo*>(EmbeddingAlloc(sizeof(VariableInfo) * listed.size()));
        for (size_t i = 0; i < listed.size(); ++i) {
            // Made anew in each turn, so the media handle that a Media value creates is released
            // before the next member.
            ScriptValueDescription value;
            DescribeScriptValue(value, cx, listed[i].variable, (flags & kHexadecimal) != 0);
            FillVariable(records[i], value, listed[i].name.c_str(), value.hasValue);
            // Lets the host pass this handle to SetVariable, or back to GetVariables to list its
            // members.
            RememberVariable(listed[i].variable);
        }
        *out = records;
        return static_cast<int32_t>(listed.size());
    });
}

// Returns 1 when the value was set. A handle that is not known, or a variable that is not a
// boolean, string or number, gives 0.
int SetVariable(void* engineContext, uint64_t variable, const wchar_t* value)
{
    return Util::GuardValue(0, [&] {
        jseContext cx = PausedContext(engineContext);
        jseVariable target = cx ? PausedVariable(variable) : nullptr;
        if (!target)
            return 0;
        return SetScriptValueFromText(cx, target, value) ? 1 : 0;
    });
}

int32_t EvaluateExpression(void* engineContext, const wchar_t* expression, uint32_t flags, VariableInfo* result)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        jseContext cx = PausedContext(engineContext);
        if (!cx || !result)
            return 0;
        // With flag 0x2, a result that already has a handle is left alone and the expression is
        // not run at all.
        if ((flags & kOnlyIntoEmpty) && result->handle != 0)
            return 0;
        jseVariable returned = nullptr;
        const jsebool answer = jseInterpret(cx, nullptr, expression ? expression : L"", nullptr, 0,
                                            jseInterpretInPausedFrame, nullptr, &returned);
        // Any answer but 1 goes to the host as it came, and the result record is not touched.
        if (answer != 1)
            return answer;
        ScriptValueDescription value;
        DescribeScriptValue(value, cx, returned, (flags & kHexadecimal) != 0);
        // The outcome of an expression has no name and is marked as not editable.
        FillVariable(*result, value, nullptr, false);
        RememberVariable(returned);
        return 1;
    });
}

// Handles one frame per call. The returned stack depth tells the host how many frames there are to
// go through, and entries gathered at one depth stay in the list for the next.
int32_t ConvertMediaToFiles(void* engineContext, uint32_t depth, const wchar_t* basePath, MediaFileEntry** list)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        // Depth 0 begins a new round, so the marks of the last one are cleared, even if the call
        // then finds no paused script. Calls for deeper frames add to the marks, so a host should
        // begin with depth 0.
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
            // Entries are found by name alone, whatever the depth, so variables of the same name
            // in two frames share one entry.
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
            // Read before the entry is freed. The entry and its texts are plain allocations, while
            // the media handle has to go through Free.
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
