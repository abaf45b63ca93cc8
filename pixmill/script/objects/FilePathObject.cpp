/*
 * Gives scripts an object that holds one qualified virtual file system path and answers questions
 * about its parts. The constructor qualifies the script's text once and attaches the result to the
 * object. The getters and the two path-changing methods then find that record through the current
 * this variable and let the virtual file system split or join the path, so no separator rules live
 * here. Getters return new strings, while the changing methods overwrite the stored path, which
 * later calls then see.
 */
#include "pixmill/script/objects/FilePathObject.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/objects/ObjectData.h"

#include <memory>

std::wstring MakeFileSpec(const wchar_t* path)
{
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(path, L"read", false, qualified);
    return qualified;
}

// Clears the result first, so a false return leaves it empty; FileSpecGetter relies on this and
// ignores the return value. The component matters for kFileSpecAppended, and the other callers
// here pass null.
bool FileSpecPathPart(const std::wstring& qualified, FileSpecPart part, const wchar_t* component, std::wstring& out)
{
    out.clear();
    wchar_t* text = nullptr;
    const ErrorCode code = VirtualFileSystem::getPathPart(part, &text, qualified.c_str(), component);
    // Takes ownership before the check below, so the host heap text is freed on both return paths;
    // a null pointer is never passed to the deleter.
    std::unique_ptr<wchar_t, void (*)(void*)> holder(text, HostHeapFree);
    if (code != kErrNone || !text)
        return false;
    out = text;
    return true;
}

namespace {

// What a FileSpec object holds.
struct FileSpecData {
    std::wstring qualified;
};

// Points into the object's own record, so the result must not be kept beyond the object's life.
// Null means this carries no FileSpec data, which callers must check.
std::wstring* QualifiedPathOf(jseContext cx)
{
    FileSpecData* data = ObjectData::Get<FileSpecData>(cx, jseGetCurrentThisVariable(cx));
    return data ? &data->qualified : nullptr;
}

void FinalizeFileSpec(jseContext cx, jseVariable object) { ObjectData::Release<FileSpecData>(cx, object); }

const jseObjectCallbacks kFileSpecCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeFileSpec, nullptr, {}};

jseVariable NewText(jseContext cx, const std::wstring& text)
{
    // The length is passed explicitly, so the text is not cut at an embedded zero character.
    jseVariable result = jseCreateVariable(cx, jseTypeString);
    jsePutStringLength(cx, result, text.data(), text.size());
    return result;
}

jseVariable FileSpecConstruct(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const std::wstring path = ScriptPathText(cx, argv[0]);
        jseVariable self = jseGetCurrentThisVariable(cx);
        // The record is filled before it is attached, so an exception while qualifying frees it
        // and leaves the object without half-made data.
        auto data = std::make_unique<FileSpecData>();
        data->qualified = MakeFileSpec(path.c_str());
        ObjectData::Attach(cx, self, std::move(data), &kFileSpecCallbacks);
        return nullptr;
    });
}

// A getter: the part as a new string, empty when no file system takes the path.
template <FileSpecPart part>
jseVariable FileSpecGetter(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        std::wstring text;
        if (const std::wstring* qualified = QualifiedPathOf(cx))
            FileSpecPathPart(*qualified, part, nullptr, text);
        return NewText(cx, text);
    });
}

// The qualified path becomes the part; it stays when no file system takes it.
void ReplaceSpec(jseContext cx, FileSpecPart part, const wchar_t* component)
{
    std::wstring* qualified = QualifiedPathOf(cx);
    // A separate string is needed because FileSpecPathPart clears its output before reading its
    // input: passing the stored path as both would wipe it, and a refusal could not leave it
    // unchanged.
    std::wstring changed;
    if (qualified && FileSpecPathPart(*qualified, part, component, changed))
        *qualified = std::move(changed);
}

jseVariable FileSpecAppendPathComponent(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const std::wstring component = ScriptPathText(cx, argv[0]);
        // An empty component leaves the stored path as it is, without asking the file system.
        if (!component.empty())
            ReplaceSpec(cx, kFileSpecAppended, component.c_str());
        return nullptr;
    });
}

jseVariable FileSpecRemoveLastPathComponent(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ReplaceSpec(cx, kFileSpecWithoutLast, nullptr);
        return nullptr;
    });
}

jseVariable FileSpecGetSpec(jseContext cx, unsigned, jseVariable*)
{
    // Returns the stored text directly, including changes made by earlier append or remove calls.
    const std::wstring* qualified = QualifiedPathOf(cx);
    return NewText(cx, qualified ? *qualified : std::wstring());
}

// clang-format off
const jseFunctionDescription kFileSpecTable[] = {
    ScriptClassRow(L"FileSpec",                 FileSpecConstruct,                          1, 1),
    ScriptMethodRow(L"getFileName",             FileSpecGetter<kFileSpecFileName>,          0, 0),
    ScriptMethodRow(L"getFileNameNoExt",        FileSpecGetter<kFileSpecFileNameNoExt>,     0, 0),
    ScriptMethodRow(L"getFileExtension",        FileSpecGetter<kFileSpecExtension>,         0, 0),
    ScriptMethodRow(L"getPath",                 FileSpecGetter<kFileSpecPath>,              0, 0),
    ScriptMethodRow(L"getPathNoExt",            FileSpecGetter<kFileSpecPathNoExt>,         0, -1),
    ScriptMethodRow(L"getParentPath",           FileSpecGetter<kFileSpecParentPath>,        0, 0),
    ScriptMethodRow(L"appendPathComponent",     FileSpecAppendPathComponent,                1, 1),
    ScriptMethodRow(L"removeLastPathComponent", FileSpecRemoveLastPathComponent,            0, 0),
    ScriptMethodRow(L"getSpec",                 FileSpecGetSpec,                            0, 0),
    kScriptTableEnd,
};
// clang-format on

int AddFileSpecLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kFileSpecTable, context);
}

} // namespace

const ScriptLibraryDescriptor kFileSpecLibrary = {24, 1, 0, L"FileSpec", AddFileSpecLibrary};
