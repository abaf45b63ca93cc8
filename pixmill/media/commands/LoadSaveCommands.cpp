#include "pixmill/media/commands/LoadSaveCommands.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/vfs/PathMessage.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/Track.h"
#include "sdk/OxSDK_Errors.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vfs = VirtualFileSystem;

namespace {

constexpr ParamTableEntry kLoadParams[] = {
    {kParamTypeText, L"!Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Type", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Detect", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"LoadMetadata", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

constexpr ParamTableEntry kSaveParams[] = {
    {kParamTypeText, L"!Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Type", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"AddExt", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Collapse", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"SaveMetadata", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Paths on these schemes are remote: a failed save never removes them.
constexpr const wchar_t* kRemoteSchemes[] = {L"https:", L"http:", L"ftp:", L"pftp:"};

constexpr const wchar_t* kCmykRefusal = L"The specified file format does not support saving CMYK images";

std::wstring Text(const ParamSet& params, const wchar_t* name)
{
    const wchar_t* text = params.getText(name);
    return text ? std::wstring(text) : std::wstring();
}

// The last dot of the path and what follows, when no separator follows it.
std::wstring NameExtension(const std::wstring& name) { return CuPath(name).GetFileExtension(); }

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    std::wstring_view head(prefix);
    return text.size() >= head.size() && CuCompareNoCase(text.substr(0, head.size()).c_str(), prefix) == 0;
}

bool IsRemotePath(const std::wstring& path)
{
    for (const wchar_t* scheme : kRemoteSchemes) {
        if (StartsWithNoCase(path, scheme))
            return true;
    }
    return false;
}

bool HasAlphaSample(RasterType type) { return type == kRasterTypeRGBA16 || RasterTypeInfoByIndex(type).alphaByte >= 0; }

Raster* FirstRaster(PipeObj* object) { return static_cast<Raster*>(PipeObjFindByType(object, kPipeObjRaster)); }

// Validates the context's parameters after a format declared its own; the failure's
// message is kept in the context.
int ValidateAfterDeclare(PipeContext* context)
{
    std::wstring message;
    int result = context->params->validate(nullptr, &message);
    if (result != kErrNone)
        PipeContextSetErrorText(context, result, message.c_str());
    return result;
}

int DeclareFormat(const FileFormatDescriptor& format, PipeContext* context, bool reading)
{
    if (!format.declare)
        return kErrNone;
    int result = format.declare(context, reading);
    return result != kErrNone ? result : ValidateAfterDeclare(context);
}

// ---------------------------------------------------------------------------------
// Calls on a file: through a stream the engine opens, else through a native file.

template <class StreamCall>
int WithStream(const wchar_t* path, const wchar_t* mode, StreamCall call, bool closeCounts)
{
    PiffHandle* file = nullptr;
    int result = vfs::open(&file, path, mode);
    if (result != kErrNone)
        return result;
    result = call(file);
    int closed = vfs::close(file);
    return closeCounts && result == kErrNone ? closed : result;
}

template <class NativeCall>
int WithNativeFile(const wchar_t* path, const wchar_t* mode, NativeCall call, bool releaseCounts)
{
    wchar_t* nativePath = nullptr;
    int result = vfs::acquireNativeFile(&nativePath, path, mode);
    if (result != kErrNone)
        return result;
    result = call(nativePath);
    int released = vfs::releaseNativeFile(nativePath, path, mode);
    return releaseCounts && result == kErrNone ? released : result;
}

// ---------------------------------------------------------------------------------
// Metadata after a load

// The code's own text when the error table has one.
const wchar_t* KnownErrorText(int code)
{
    const wchar_t* text = CuGetErrorText(code);
    return std::wstring_view(text).starts_with(L"Unknown error - ") ? nullptr : text;
}

int CallMetadataLoader(const MetadataLoaderRecord& loader, const wchar_t* name, XmlDocument** document,
                       wchar_t** errorText)
{
    if (loader.read)
        return WithStream(
            name, L"rb", [&](PiffHandle* file) { return loader.read(file, document, errorText); }, false);
    return WithNativeFile(
        name, L"r", [&](const wchar_t* nativePath) { return loader.readByPath(nativePath, document, errorText); },
        false);
}

void ReportMetadataFailure(PipeContext* context, const wchar_t* kind, int code, wchar_t* errorText)
{
    if (errorText) {
        PipeContextSetError(context, -1, L"Metadata load for type %ls failed because %ls", kind, errorText);
        HostHeapFree(errorText);
    } else if (const wchar_t* known = KnownErrorText(code)) {
        PipeContextSetError(context, -1, L"Metadata load for type %ls failed because %ls", kind, known);
    } else {
        PipeContextSetError(context, -1, L"Metadata load for type %ls failed. Error is %d", kind, code);
    }
}

void AttachMetadata(PipeContext* context, const wchar_t* kind, XmlDocument* document)
{
    wchar_t* text = nullptr;
    int code = document->ToText(&text, nullptr);
    if (code != kErrNone) {
        Log::Write(Log::LevelSevere, L"Failed to recover metadata string for type %ls. Error is %d", kind, code);
        return;
    }
    if (text && context->target)
        PipeObjSetTextAttachment(context->target, kind, text);
    HostHeapFree(text);
}

void LoadOneKind(PipeContext* context, const std::wstring& kind, const MetadataLoaderRecord& loader,
                 const wchar_t* name)
{
    if (!loader.read && !loader.readByPath) {
        PipeContextSetError(context, -1, L"Metadata load for type %ls failed because handler is not valid",
                            kind.c_str());
        return;
    }
    XmlDocument* document = nullptr;
    wchar_t* errorText = nullptr;
    int code = CallMetadataLoader(loader, name, &document, &errorText);
    if (code != kErrNone) {
        XmlDocument::Destroy(document);
        ReportMetadataFailure(context, kind.c_str(), code, errorText);
        return;
    }
    HostHeapFree(errorText);
    if (document)
        AttachMetadata(context, kind.c_str(), document);
    XmlDocument::Destroy(document);
}

// ---------------------------------------------------------------------------------
// Choosing formats for loading

bool Readable(const FileFormatDescriptor& format)
{
    return !(format.flags & FileFormatNoRead) && FileFormatCanRead(format);
}

// The name pass (with a Type), then the extension pass from the start of the table.
// The formats themselves, not their slots: a format's read may load a device late, which
// moves the slots after it.
std::vector<const FileFormatDescriptor*> LoadCandidates(const std::wstring& type, const std::wstring& extension)
{
    if (!type.empty())
        FileFormatDemandType(type.c_str());
    FileFormatDemandExtension(extension.c_str());
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    std::vector<const FileFormatDescriptor*> chosen;
    if (!type.empty()) {
        for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
            if (Readable(*format) && format->name && CuCompareNoCase(format->name, type.c_str()) == 0)
                chosen.push_back(format);
        }
    }
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (Readable(*format) && ExtensionListContains(extension.c_str(), format->extensions))
            chosen.push_back(format);
    }
    return chosen;
}

bool SoftRefusal(int code) { return code == kErrUnsupportedFeatures || code == kErrUnknownCompression; }

// ---------------------------------------------------------------------------------
// Saving

// A working copy of the save's context: its own target and parameters.
struct WorkingCopyDelete {
    void operator()(PipeContext* copy) const
    {
        DeletePipeObj(copy->target);
        copy->target = nullptr;
        PipeContextFree(copy);
    }
};
using WorkingCopy = std::unique_ptr<PipeContext, WorkingCopyDelete>;

// A copy of the context with a clone of its target; null when memory is short.
WorkingCopy CloneWithTarget(PipeContext* context)
{
    WorkingCopy copy(PipeContextClone(context));
    if (!copy)
        return nullptr;
    copy->target = nullptr;
    PipeObj* clone = nullptr;
    int result = Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        clone = context->target->clone(0);
        return clone ? kErrNone : kErrInsufficientMemory;
    });
    if (result != kErrNone)
        return nullptr;
    copy->target = clone;
    return copy;
}

// Runs a command found by name in the registry on the copy, keeping the copy's parameter
// name. A command that is not registered answers the registry's code for it.
int RunCommandByName(PipeContext* copy, const wchar_t* command)
{
    ParamSet& params = *copy->params;
    std::wstring ownName = params.name();
    params.setName(command);
    // The save's declarations are not the command's: it declares its own.
    params.declarations().clear();
    std::wstring message;
    int result = ExecuteCommand(&copy->target, &params, &message);
    params.setName(ownName.c_str());
    if (result != kErrNone)
        PipeContextSetErrorText(copy, result, message.empty() ? nullptr : message.c_str());
    return result;
}

// The copy whose raster is composited onto an opaque background.
WorkingCopy FlattenForSave(PipeContext* context, const Raster& firstRaster)
{
    WorkingCopy copy = CloneWithTarget(context);
    if (!copy)
        return nullptr;
    ParamSet& params = *copy->params;
    std::optional<ParamValue> name;
    if (const ParamValue* value = params.find(L"Name"))
        name = *value;
    params.remove(L"Name");
    params.setColor(L"Color", firstRaster.colorModel() == kColorModelRGB ? 0xFFFFFF : 0);
    params.setString(L"Blend", L"Under");
    RunCommandByName(copy.get(), L"composite");
    params.remove(L"Blend");
    params.remove(L"Color");
    if (name)
        params.store(L"Name", *name);
    return copy;
}

class SaveWalk {
public:
    SaveWalk(PipeContext* context, std::wstring path) : m_context(context), m_path(std::move(path))
    {
        m_firstRaster = FirstRaster(context->target);
    }

    // A result ends the walk; none goes on with the next format.
    std::optional<int> tryFormat(const FileFormatDescriptor& format, bool addExt, bool collapse);
    // After a walk that found no format to take the picture: the last writer's refusal
    // (its code, with its message or one naming the format), else 10 "No format found".
    int noFormatResult();

private:
    int chooseObject(const FileFormatDescriptor& format, bool collapse, PipeContext** writer);
    bool existedBefore() const;
    int write(const FileFormatDescriptor& format, PipeContext* writer);

    PipeContext* m_context;
    std::wstring m_path;
    Raster* m_firstRaster = nullptr;
    WorkingCopy m_collapsed;
    WorkingCopy m_flattened;
    std::wstring m_refusedBy; // the last format whose writer refused the picture
    std::wstring m_refusal;   // its message, when it gave one
};

// The frames (counted from 1) that the save's selection picks in the track, in the order
// the writers meet them; every frame when no selection is named.
std::vector<int> SelectedFrames(PipeContext* context, Track& track)
{
    std::vector<int> frames;
    if (!HasSelectionParam(context->params)) {
        for (int number = 1; number <= track.frameCount(); ++number)
            frames.push_back(number);
        return frames;
    }
    PipeIter* raw = nullptr;
    if (PipeIterCreate(&raw, context->target, context->params, 0, kPipeObjRaster) != kErrNone)
        return frames;
    PipeIterPtr iter(raw);
    for (;;) {
        PipeObj* object = nullptr;
        iter->next(&object, nullptr, nullptr);
        if (!object)
            return frames;
        // A frame may hold layers: the frame is the ancestor whose parent is the track.
        while (object && object->parent != &track)
            object = object->parent;
        const int number = object ? track.indexOf(object) + 1 : 0;
        if (number > 0 && std::find(frames.begin(), frames.end(), number) == frames.end())
            frames.push_back(number);
    }
}

// "3", "2-4", "2, 5-6": frame numbers with runs joined.
std::wstring FrameList(const std::vector<int>& numbers)
{
    std::wstring text;
    for (size_t at = 0; at < numbers.size();) {
        size_t end = at;
        while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1)
            ++end;
        if (!text.empty())
            text += L", ";
        text += std::to_wstring(numbers[at]);
        if (end > at)
            text += L"-" + std::to_wstring(numbers[end]);
        at = end + 1;
    }
    return text;
}

// A format that holds one picture gets the first frame the save picks (the track's first
// without a selection); the other picked frames are named as left out.
void WarnOfFramesLeftOut(const FileFormatDescriptor& format, PipeContext* context)
{
    if (format.flags & FileFormatAllFrames)
        return;
    auto* track = static_cast<Track*>(PipeObjFindByType(context->target, kPipeObjTrack));
    const int frames = track ? track->frameCount() : 0;
    if (frames < 2)
        return;
    const std::vector<int> picked = SelectedFrames(context, *track);
    if (picked.size() < 2)
        return;
    const std::vector<int> leftOut(picked.begin() + 1, picked.end());
    const std::wstring named = (leftOut.size() == 1 ? L"frame " : L"frames ") + FrameList(leftOut) +
                               (leftOut.size() == 1 ? L" was" : L" were");
    Log::Warning(L"Only frame %d of %d was saved: %ls holds one frame; %ls left out", picked.front(), frames,
                 format.name ? format.name : L"the format", named.c_str());
}

bool RefusesCmyk(const FileFormatDescriptor& format, const Raster* firstRaster)
{
    return firstRaster && firstRaster->colorModel() == kColorModelCMYK && !(format.flags & FileFormatCmykSave);
}

std::optional<int> SaveWalk::tryFormat(const FileFormatDescriptor& format, bool addExt, bool collapse)
{
    if (RefusesCmyk(format, m_firstRaster))
        return PipeContextSetErrorText(m_context, -1, kCmykRefusal);
    if (addExt)
        m_path += FileFormatFirstExtension(format);
    int result = DeclareFormat(format, m_context, false);
    if (result != kErrNone)
        return result;
    PipeContext* writer = m_context;
    result = chooseObject(format, collapse, &writer);
    if (result != kErrNone)
        return result;
    // Stream writers go through a temporary file that a failure throws away; a file a
    // writer wrote by native path is removed here when it was not there before.
    bool existed = format.write ? true : existedBefore();
    result = write(format, writer);
    if (result == kErrNone) {
        WarnOfFramesLeftOut(format, m_context);
        return result;
    }
    if (!existed)
        vfs::remove(m_path.c_str());
    if (result == kErrUnsupportedFeatures) {
        m_refusedBy = format.name ? format.name : L"";
        m_refusal = writer->errorMessage ? writer->errorMessage : L"";
        return std::nullopt;
    }
    if (writer != m_context)
        PipeContextSetErrorText(m_context, writer->errorCode, writer->errorMessage);
    return result;
}

// The object to write: the target, or a working copy collapsed or flattened for a format
// that cannot store layers or alpha. A copy that the command failed to make fails the
// save with the command's code and message.
int SaveWalk::chooseObject(const FileFormatDescriptor& format, bool collapse, PipeContext** writer)
{
    if (!collapse)
        return kErrNone;
    WorkingCopy* copy = nullptr;
    if (m_context->target->type == kPipeObjMedia) {
        if (CuCompareNoCase(FileFormatFirstExtension(format).c_str(), L".psd") == 0)
            return kErrNone;
        if (!m_collapsed)
            m_collapsed.reset(CollapseForSave(m_context, m_firstRaster, format.flags));
        copy = &m_collapsed;
    } else {
        bool flatten = !(format.flags & FileFormatKeepsAlpha) && m_firstRaster &&
                       HasAlphaSample(m_firstRaster->rasterType) && (m_context->target->flags & kPipeObjFlattenAlpha);
        if (!flatten)
            return kErrNone;
        if (!m_flattened)
            m_flattened = FlattenForSave(m_context, *m_firstRaster);
        copy = &m_flattened;
    }
    if (!*copy)
        return kErrInsufficientMemory;
    if ((*copy)->errorCode != kErrNone)
        return PipeContextSetErrorText(m_context, (*copy)->errorCode, (*copy)->errorMessage);
    *writer = copy->get();
    return kErrNone;
}

// Whether the file the save writes was there before. The write goes through the "write"
// mount, so that is where the file is looked for: a file found only on another mount
// must not make a failed save leave, or remove, the wrong file.
bool SaveWalk::existedBefore() const
{
    if (IsRemotePath(m_path))
        return true;
    std::wstring qualified;
    vfs::qualifyPath(m_path.c_str(), L"write", false, qualified);
    return vfs::exists(qualified.c_str());
}

int SaveWalk::noFormatResult()
{
    if (m_refusedBy.empty() && m_refusal.empty())
        return kErrNoFormatFound;
    if (!m_refusal.empty())
        return PipeContextSetErrorText(m_context, kErrUnsupportedFeatures, m_refusal.c_str());
    return PipeContextSetError(m_context, kErrUnsupportedFeatures, L"The %ls writer refused the picture: %ls (%d)",
                               m_refusedBy.c_str(), CuGetErrorText(kErrUnsupportedFeatures),
                               static_cast<int>(kErrUnsupportedFeatures));
}

// "w" writes a temporary file beside the target that replaces it only when the writer
// succeeds; a writer that fails or refuses leaves the old file, or no file, as it was.
int SaveWalk::write(const FileFormatDescriptor& format, PipeContext* writer)
{
    if (format.write) {
        PiffHandle* file = nullptr;
        int result = vfs::open(&file, m_path.c_str(), L"wb");
        if (result != kErrNone)
            return PipeContextSetError(m_context, result, L"Cannot write %ls: %ls", m_path.c_str(),
                                       vfs::errorTextForPath(static_cast<ErrorCode>(result), m_path.c_str()));
        result = format.write(writer, file);
        if (result != kErrNone) {
            vfs::abandon(file);
            return result;
        }
        return vfs::close(file);
    }
    return WithNativeFile(
        m_path.c_str(), L"w+", [&](const wchar_t* nativePath) { return format.writePath(writer, nativePath); }, true);
}

bool Writable(const FileFormatDescriptor& format)
{
    return !(format.flags & FileFormatNoWrite) && FileFormatCanWrite(format);
}

bool ChosenForSave(const FileFormatDescriptor& format, const std::wstring& type, const std::wstring& extension)
{
    if (!type.empty())
        return FileFormatMatchesType(format, type.c_str());
    return ExtensionListContains(extension.c_str(), format.extensions);
}

} // namespace

// ---------------------------------------------------------------------------------
// Declarations

void FileFormatDeclareParams(PipeContext* context, bool reading)
{
    std::wstring type = Text(*context->params, L"Type");
    if (type.empty())
        return;
    FileFormatDemandType(type.c_str());
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (format->declare && FileFormatMatchesType(*format, type.c_str()))
            format->declare(context, reading);
    }
}

std::set<std::wstring, CuNoCaseLess> FileFormatParameterNames()
{
    std::set<std::wstring, CuNoCaseLess> names;
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.at(index); ++index) {
        if (!format->declare)
            continue;
        for (bool reading : {true, false}) {
            PipeContext* raw = nullptr;
            if (PipeContextCreate(&raw, nullptr) != kErrNone)
                continue;
            PipeContextPtr context(raw);
            format->declare(context.get(), reading);
            for (const ParamTableEntry* row : context->params->declarations())
                names.insert(ParamDeclaredName(row));
        }
    }
    return names;
}

int DeclareLoadParams(uint16_t, PipeContext* context)
{
    int result = DeclareParameters(context->params, kLoadParams);
    if (result != kErrNone)
        return result;
    FileFormatDeclareParams(context, true);
    return kErrNone;
}

int DeclareSaveParams(uint16_t, PipeContext* context)
{
    int result = DeclareParameters(context->params, kSaveParams);
    if (result != kErrNone)
        return result;
    FileFormatDeclareParams(context, false);
    return kErrNone;
}

// ---------------------------------------------------------------------------------
// Load

int ExecuteLoad(uint16_t, PipeContext* context) { return LoadIntoContext(context, LoadWithFormat, nullptr); }

namespace {

// "Alias (.als), BMP (.bmp,.dib) ...": the formats that read (or write) files.
std::wstring FormatsThat(bool reading)
{
    std::wstring list;
    std::set<std::wstring, CuNoCaseLess> seen;
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.at(index); ++index) {
        const bool usable = reading ? !(format->flags & FileFormatNoRead) : Writable(*format);
        if (!usable || !format->name || !seen.insert(format->name).second)
            continue;
        if (!list.empty())
            list += L", ";
        list += format->name;
        if (format->extensions && *format->extensions)
            list += std::wstring(L" (") + format->extensions + L")";
    }
    return list.empty() ? L"none" : list;
}

// The messages of a failed load or save name the file by its qualified virtual path and
// its mount, and which formats there are, never a native folder.
int PathFailure(PipeContext* context, int code, const std::wstring& name, bool writing)
{
    if (context->errorMessage)
        return code; // the format said why
    const wchar_t* specifier = writing ? L"write" : L"read";
    const std::wstring shown = vfs::messagePath(name.c_str(), specifier);
    if (code == kErrFileNotFound)
        return PipeContextSetError(context, code, L"%ls: %ls (mount %ls has no such file)", CuGetErrorText(code),
                                   shown.c_str(), vfs::messageMount(name.c_str(), specifier).c_str());
    // A save's Type alone picks its format: when one was given, the Type is what found none.
    const std::wstring type = writing ? Text(*context->params, L"Type") : std::wstring();
    if (code == kErrNoFormatFound && !type.empty())
        return PipeContextSetError(context, code,
                                   L"%ls: %ls (Type \"%ls\" names no format that writes files; "
                                   L"formats that write files: %ls)",
                                   CuGetErrorText(code), shown.c_str(), type.c_str(), FormatsThat(false).c_str());
    if (code == kErrNoFormatFound)
        return PipeContextSetError(context, code, L"%ls: %ls (formats that %ls files: %ls)", CuGetErrorText(code),
                                   shown.c_str(), writing ? L"write" : L"read", FormatsThat(!writing).c_str());
    if (code == kErrNone || code == kErrNoMedia)
        return code;
    // A link that leads out of the mount is refused with the code of a climbing path; the
    // message says which it was.
    return PipeContextSetError(context, code, L"%ls: %ls",
                               vfs::errorTextForPath(static_cast<ErrorCode>(code), name.c_str()), shown.c_str());
}

// Refuses a path that leads above its mount's root, names no mount or, to write, a
// read-only one, with a message naming the path and its mount.
int RefusedPath(PipeContext* context, const std::wstring& name, bool writing)
{
    std::wstring message;
    const int code = vfs::checkPathForUse(name.c_str(), writing, message);
    return code == kErrNone ? kErrNone : PipeContextSetErrorText(context, code, message.c_str());
}

int LoadCandidates(PipeContext* context, LoadOperation operation, void* extra);

} // namespace

int LoadIntoContext(PipeContext* context, LoadOperation operation, void* extra)
{
    const std::wstring name = Text(*context->params, L"Name");
    if (int refused = RefusedPath(context, name, false))
        return refused;
    return PathFailure(context, LoadCandidates(context, operation, extra), name, false);
}

namespace {

int LoadCandidates(PipeContext* context, LoadOperation operation, void* extra)
{
    const ParamSet& params = *context->params;
    std::wstring name = Text(params, L"Name");
    std::wstring type = Text(params, L"Type");
    bool detect = params.getBool(L"Detect");
    std::wstring extension = type.empty() ? NameExtension(name) : L"." + type;

    int remembered = kErrNone;
    int leftOut = -1;
    if (!extension.empty()) {
        for (const FileFormatDescriptor* candidate : LoadCandidates(type, extension)) {
            const int index = FileFormatRegistry::instance().indexOf(candidate);
            if (index < 0)
                continue;
            int result = operation(context, name.c_str(), index, extra);
            if (result == kErrNone)
                return result;
            if (SoftRefusal(result)) {
                remembered = result;
                continue;
            }
            DeletePipeObj(context->target);
            context->target = nullptr;
            if (!detect || (result != kErrFileMangled && result != kErrFileTypeWrong))
                return result;
            leftOut = FileFormatRegistry::instance().indexOf(candidate);
            break;
        }
    }
    int code = remembered != kErrNone ? remembered : kErrNoFormatFound;
    if (!vfs::exists(name.c_str()))
        return kErrFileNotFound;
    if (!detect)
        return code;
    int best = FileFormatDetect(context, name.c_str(), leftOut);
    return best < 0 ? code : operation(context, name.c_str(), best, extra);
}

} // namespace

int LoadWithFormat(PipeContext* context, const wchar_t* name, int formatIndex, void*)
{
    const FileFormatDescriptor* format = FileFormatRegistry::instance().present(static_cast<size_t>(formatIndex));
    if (!format)
        return kErrNoFormatFound;
    int result = DeclareFormat(*format, context, true);
    if (result != kErrNone)
        return result;
    if (format->read)
        result = WithStream(
            name, L"rb", [&](PiffHandle* file) { return format->read(context, file); }, false);
    else
        result = WithNativeFile(
            name, L"r", [&](const wchar_t* nativePath) { return format->readPath(context, nativePath); }, false);
    if (result == kErrNone)
        LoadFormatMetadata(format, name, context);
    return result;
}

int FileInfoWithFormat(PipeContext* context, const wchar_t* name, int formatIndex, void* extra)
{
    const FileFormatDescriptor* format = FileFormatRegistry::instance().present(static_cast<size_t>(formatIndex));
    auto* out = static_cast<StringDict*>(extra);
    if (!format || !out)
        return kErrNoFormatFound;
    FileFormatInfoFn info = FileFormatInfoOf(*format);
    FileFormatInfoPathFn infoPath = FileFormatInfoPathOf(*format);
    if (!info && !infoPath)
        return kErrUnsupportedFeatures;
    int result;
    if (info)
        result = WithStream(
            name, L"rb", [&](PiffHandle* file) { return info(context, file, out); }, false);
    else
        result = WithNativeFile(
            name, L"r", [&](const wchar_t* nativePath) { return infoPath(context, nativePath, out); }, false);
    if (result == kErrNone)
        StringDictSet(out, L"Type", format->name ? format->name : L"");
    else
        out->map->entries.clear();
    return result;
}

void LoadFormatMetadata(const FileFormatDescriptor* format, const wchar_t* name, PipeContext* context)
{
    if (!format || !format->name || !context->params->getBool(L"LoadMetadata"))
        return;
    std::vector<std::pair<std::wstring, MetadataLoaderRecord*>> loaders;
    for (size_t index = 0; index < MetadataLoaderKindCount(); ++index) {
        const wchar_t* kind = MetadataLoaderKindAt(index);
        if (MetadataLoaderRecord* loader = MetadataLoaderFind(kind, format->name))
            loaders.emplace_back(kind, loader);
    }
    for (const auto& [kind, loader] : loaders)
        LoadOneKind(context, kind, *loader, name);
}

// ---------------------------------------------------------------------------------
// Save

namespace {
int SaveWithFormat(uint16_t subIndex, PipeContext* context);
} // namespace

int ExecuteSave(uint16_t subIndex, PipeContext* context)
{
    const std::wstring path = Text(*context->params, L"Name");
    if (int refused = RefusedPath(context, path, true))
        return refused;
    return PathFailure(context, SaveWithFormat(subIndex, context), path, true);
}

namespace {

int SaveWithFormat(uint16_t, PipeContext* context)
{
    const ParamSet& params = *context->params;
    std::wstring path = Text(params, L"Name");
    std::wstring type = Text(params, L"Type");
    bool addExt = params.getBool(L"AddExt");
    bool collapse = params.getBool(L"Collapse");
    if (!context->target)
        return kErrNoMedia;
    std::wstring extension = NameExtension(path);
    if (type.empty() && extension.empty())
        return kErrNoFormatFound;

    if (!type.empty())
        FileFormatDemandType(type.c_str());
    else
        FileFormatDemandExtension(extension.c_str());
    SaveWalk walk(context, path);
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (!Writable(*format) || !ChosenForSave(*format, type, extension))
            continue;
        if (std::optional<int> result = walk.tryFormat(*format, addExt, collapse))
            return *result;
    }
    return walk.noFormatResult();
}

} // namespace

PipeContext* CollapseForSave(PipeContext* context, Raster* firstRaster, uint16_t formatFlags)
{
    WorkingCopy copy = CloneWithTarget(context);
    if (!copy || copy->target->type != kPipeObjMedia)
        return copy.release();
    bool likePs = !(formatFlags & FileFormatKeepsAlpha);
    if (!likePs) {
        bool rTypePresent = false;
        int rType = copy->params->getRasterType(L"RType", &rTypePresent);
        if (firstRaster && !(firstRaster->flags & kPipeObjHidden) && !HasAlphaSample(firstRaster->rasterType) &&
            !(context->target->flags & kPipeObjFlattenAlpha))
            likePs = true;
        else if (rTypePresent)
            likePs = !HasAlphaSample(rType);
    }
    copy->params->setBool(L"LikePS", likePs);
    RunCommandByName(copy.get(), L"collapse");
    copy->params->remove(L"LikePS");
    return copy.release();
}
