/*
 * Gives scripts the Metadata class, which reads a file's Exif, IPTC or XMP data as XML text and
 * writes a copy of the file with those kinds replaced or removed. The constructor settles the path
 * and file type once and attaches them to the object; load and save depend on both. Loading and
 * encoding go through loader records found by kind and file type, while the copy is written by a
 * slot of the "metadata" suite chosen by file type. In save, WriteCopy throws on most failures and
 * SaveMetadata reports them and removes the unfinished output.
 */
#include "pixmill/script/objects/Metadata.h"

#include "pixmill/script/objects/ObjectData.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "sdk/OxSDK_MetadataSuite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

// Null when `this` carries no metadata, as after a constructor that reported an error; Load and
// SaveMetadata then return without a value.
MetadataObjectData* DataOf(jseContext cx) { return ObjectData::OfThis<MetadataObjectData>(cx); }

// The extension of a path, dot included, from its normalised form.
std::wstring ExtensionOf(const std::wstring& path, bool makeAbsolute)
{
    return CuPath(CuMakePath(path, makeAbsolute, L'/'), L'/').GetFileExtension();
}

// Empty for an empty extension. Construct takes an empty name as the sign to look at the file's
// content.
std::wstring FormatNameFor(const std::wstring& extension)
{
    std::wstring name;
    if (!extension.empty())
        FileFormatNameForExtension(extension.c_str(), name);
    return name;
}

// "HEIF" for a file whose first box is an ISO media file type naming a HEIF brand (no
// format device reads HEIF, so no extension names it); else empty.
std::wstring TypeByContent(const std::wstring& qualifiedPath)
{
    PiffHandle* handle = nullptr;
    if (VirtualFileSystem::open(&handle, qualifiedPath.c_str(), L"r") != kErrNone)
        return {};
    // In an ISO media file bytes 0 to 3 are the first box's size, 4 to 7 its type and 8 to 11 the
    // major brand, so twelve bytes settle the question. A shorter file gives the empty text.
    uint8_t head[12] = {};
    const size_t got = VirtualFileSystem::readItems(head, 1, sizeof head, handle, false, 0);
    VirtualFileSystem::close(handle);
    if (got < sizeof head || std::memcmp(head + 4, "ftyp", 4) != 0)
        return {};
    static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"};
    // Only the major brand is compared; compatible brands listed further on in the box are not
    // read.
    for (const char* brand : kBrands) {
        if (std::memcmp(head + 8, brand, 4) == 0)
            return L"HEIF";
    }
    return {};
}

// The text of an error code, or the fallback for a code that has none.
std::wstring CodeText(int code)
{
    const wchar_t* text = CuGetErrorText(static_cast<ErrorCode>(code));
    if (text && *text)
        return text;
    return WStringFormatted(L"Unknown error %ld occurred.", static_cast<long>(code));
}

// ---- Object callbacks ------------------------------------------------------------------

void FinaliseMetadata(jseContext cx, jseVariable object) { ObjectData::Release<MetadataObjectData>(cx, object); }

// Used where a script treats the object as a plain value: the path comes back as the script gave
// it, not in its qualified form.
jseVariable MetadataDefaultValue(jseContext cx, jseVariable object, int)
{
    auto* data = ObjectData::Get<MetadataObjectData>(cx, object);
    return data ? ScriptString(cx, data->filePath) : nullptr;
}

const jseObjectCallbacks kMetadataCallbacks = {
    nullptr, nullptr, nullptr, nullptr, FinaliseMetadata, MetadataDefaultValue, {}};

// ---- Constructor -------------------------------------------------------------------------

jseVariable Construct(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        auto data = std::make_unique<MetadataObjectData>();
        // Two forms are kept: filePath for messages and the default value, qualifiedPath for
        // opening the file.
        data->filePath = ScriptPathText(cx, argv[0]);
        VirtualFileSystem::qualifyPath(data->filePath.c_str(), L"read", false, data->qualifiedPath);
        if (!VirtualFileSystem::exists(data->qualifiedPath.c_str())) {
            ReportScriptError(cx, L"File %ls not found.", data->filePath.c_str());
            return nullptr;
        }
        if (argc > 1) {
            // A type named by the script is taken as it stands, without a look at the extension or
            // content.
            data->fileType = ScriptText(cx, argv[1]);
        } else {
            std::wstring extension = ExtensionOf(data->qualifiedPath, true);
            if (extension.empty()) {
                ReportScriptError(cx, L"File type must be specified for files without extensions.");
                return nullptr;
            }
            // The extension is asked first and the content only when it names no format. If
            // neither answers, the object is still made with an empty type, and a later load
            // reports that no handler was found.
            data->fileType = FormatNameFor(extension);
            if (data->fileType.empty())
                data->fileType = TypeByContent(data->qualifiedPath);
        }
        jseVariable self = jseGetCurrentThisVariable(cx);
        jseVariable className = jseMemberInternal(cx, self, L"className", jseTypeString, 0);
        jsePutString(cx, className, L"Metadata");
        jseSetAttributes(cx, className, kScriptVarAttributes);
        jseDestroyVariable(cx, className);
        // Attached last, so the error returns above leave an object without data. From here the
        // script object owns it and the finalizer frees it.
        ObjectData::Attach(cx, self, std::move(data), &kMetadataCallbacks);
        return nullptr;
    });
}

// ---- load ----------------------------------------------------------------------------------

struct ReadOutcome {
    // Carries what a loader hands back and owns it: the document and error text are freed on
    // whichever way Load returns.
    int code = 0;
    XmlDocument* document = nullptr;
    wchar_t* errorText = nullptr;
    ~ReadOutcome()
    {
        XmlDocument::Destroy(document);
        HostHeapFree(errorText);
    }
};

// For loaders that read from an open handle. A failed open passes its own error code on, so the
// script sees the file system's reason.
void ReadThroughStream(const MetadataLoaderRecord& loader, const std::wstring& path, ReadOutcome& out)
{
    PiffHandle* handle = nullptr;
    ErrorCode opened = VirtualFileSystem::open(&handle, path.c_str(), L"r");
    if (opened != kErrNone) {
        out.code = static_cast<int>(opened);
        return;
    }
    out.code = loader.read(handle, &out.document, &out.errorText);
    VirtualFileSystem::close(handle);
}

// For loaders that need a real file name. Failure to get one is reported as -1, not as the file
// system's code.
void ReadThroughNativeFile(const MetadataLoaderRecord& loader, const std::wstring& path, ReadOutcome& out)
{
    wchar_t* nativePath = nullptr;
    if (VirtualFileSystem::acquireNativeFile(&nativePath, path.c_str(), L"r") != kErrNone) {
        out.code = -1;
        return;
    }
    out.code = loader.readByPath(nativePath, &out.document, &out.errorText);
    // Pairs with the acquire above, with the same path and mode, and must come after the loader is
    // done with the file.
    VirtualFileSystem::releaseNativeFile(nativePath, path.c_str(), L"r");
}

jseVariable Load(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const MetadataObjectData* data = DataOf(cx);
        if (!data)
            return nullptr;
        std::wstring kind = ScriptText(cx, argv[0]);
        // Both the requested kind and the object's file type select the loader, so the same kind
        // can have different readers for different formats.
        const MetadataLoaderRecord* loader = MetadataLoaderFind(kind.c_str(), data->fileType.c_str());
        if (!loader) {
            ReportScriptError(cx, L"No Metadata handler of type %ls for filetype %ls found for '%ls'.", kind.c_str(),
                              data->fileType.c_str(), data->filePath.c_str());
            return nullptr;
        }
        ReadOutcome outcome;
        // A loader that offers both ways is read through the stream; the native file is only the
        // second choice.
        if (loader->read) {
            ReadThroughStream(*loader, data->qualifiedPath, outcome);
        } else if (loader->readByPath) {
            ReadThroughNativeFile(*loader, data->qualifiedPath, outcome);
        } else {
            ReportScriptError(cx, L"Metadata handler for type %ls and file %ls is invalid.", kind.c_str(),
                              data->filePath.c_str());
            return nullptr;
        }
        wchar_t* xml = nullptr;
        if (outcome.document) {
            // From here the code is that of the conversion to text, which the test below then
            // judges.
            outcome.code = static_cast<int>(outcome.document->ToText(&xml, nullptr));
            XmlDocument::Destroy(outcome.document);
            // Cleared after the destroy, because ReadOutcome's destructor would otherwise destroy
            // the document a second time.
            outcome.document = nullptr;
        }
        // Takes over the converted text, so it is freed on the error return as well as after the
        // script string has been made.
        std::unique_ptr<wchar_t, void (*)(void*)> text(xml, HostHeapFree);
        // The loader's own message is preferred; the general text for the code is used when it
        // gave none.
        if (outcome.code != 0) {
            if (outcome.errorText)
                ReportScriptError(cx, L"%ls", outcome.errorText);
            else
                ReportScriptError(cx, L"%ls", CodeText(outcome.code).c_str());
            return nullptr;
        }
        // No document and no error is a valid outcome: the script gets no value, and nothing is
        // reported.
        return text ? ScriptString(cx, text.get()) : nullptr;
    });
}

// ---- save ----------------------------------------------------------------------------------

// One kind prepared for save: the block its loader made, handed back through the loader.
struct MetadataBlock {
    // The block must go back to the loader that made it, so both are kept together.
    const MetadataLoaderRecord* loader = nullptr;
    int32_t length = 0;
    void* data = nullptr;
    std::wstring kindName;

    MetadataBlock() = default;
    // Not copyable, since two copies would hand the same block back twice.
    MetadataBlock(const MetadataBlock&) = delete;
    MetadataBlock& operator=(const MetadataBlock&) = delete;
    ~MetadataBlock()
    {
        if (data && loader && loader->freeBlock)
            loader->freeBlock(data);
    }

    // Throws Util::BaseException when the loader cannot write or the text is refused.
    void FromDocument(const wchar_t* text)
    {
        // freeBlock is required up front along with encode: without it, a finished block could not
        // be given back.
        if (!loader || !loader->encode || !loader->freeBlock)
            throw Util::BaseException(L"Writing of %ls data type not supported", kindName.c_str());
        wchar_t* errorText = nullptr;
        void* block = nullptr;
        int size = 0;
        int code = loader->encode(text, nullptr, &block, &size, &errorText);
        // Owns the loader's message, which would otherwise be lost when the throw below leaves the
        // function.
        std::unique_ptr<wchar_t, void (*)(void*)> error(errorText, HostHeapFree);
        if (code != 0) {
            std::wstring reason = error ? std::wstring(error.get()) : CodeText(code);
            throw Util::BaseException(L"Failed to create Metadata from document. %ls.", reason.c_str());
        }
        // Stored only on success, so the destructor has nothing to hand back after a refused text.
        data = block;
        length = size;
    }
};

// The text of a named parameter: none when there is no such member, the empty text for
// null; an undefined value is refused.
std::optional<std::wstring> GetStringParam(jseContext cx, jseVariable parameters, const wchar_t* name)
{
    jseVariable member = FindMemberNoCase(cx, parameters, name);
    if (!member)
        return std::nullopt;
    switch (jseGetType(cx, member)) {
    case jseTypeNull:
        // Null and a missing member differ for the caller: a null "name" passes the required test
        // in WriteCopy as empty text, while a missing one is refused.
        return std::wstring();
    case jseTypeUndefined:
        throw Util::BaseException(L"The value of parameter %ls is undefined.", name);
    default:
        return ScriptText(cx, member);
    }
}

// The files of one save: both handles are closed when it ends; Abandon also removes an
// output file it opened.
struct SaveFiles {
    PiffHandle* source = nullptr;
    PiffHandle* output = nullptr;
    std::wstring outputPath;
    bool outputOpened = false;

    SaveFiles() = default;
    SaveFiles(const SaveFiles&) = delete;
    SaveFiles& operator=(const SaveFiles&) = delete;
    ~SaveFiles() { Close(); }

    // Clearing both pointers makes a second call harmless, which matters because the destructor
    // calls this again after Abandon.
    void Close()
    {
        if (source)
            VirtualFileSystem::close(source);
        if (output)
            VirtualFileSystem::close(output);
        source = output = nullptr;
    }
    void Abandon()
    {
        // The handles are closed before the removal, so the file is not removed while still open
        // here.
        Close();
        // Only a file this save managed to open is removed; a target that could not be opened is
        // left as it was.
        if (outputOpened)
            VirtualFileSystem::remove(outputPath.c_str());
        outputOpened = false;
    }
};

// Whether the output names the source file: the same native file (links followed), or
// the same path where either has no native file.
bool SameFile(const std::wstring& source, const std::wstring& output)
{
    std::wstring sourceNative;
    std::wstring outputNative;
    if (VirtualFileSystem::getNativePath(source.c_str(), sourceNative, L"read") &&
        VirtualFileSystem::getNativePath(output.c_str(), outputNative, L"write")) {
        // With the error_code form, a target that does not exist yet yields false instead of
        // throwing, which is the usual case for a new copy.
        std::error_code error;
        return std::filesystem::equivalent(CuNativePath(sourceNative), CuNativePath(outputNative), error);
    }
    // The source is normalised with the same call that produced the output path, so the two texts
    // can be compared directly.
    return CuMakePath(source, false, L'/') == output;
}

// The suite slot for a file type; -1 for a type the device does not rewrite.
int SlotForType(const std::wstring& fileType)
{
    // Type names are compared without regard to case, as a script may have supplied the type
    // itself.
    if (CuCompareNoCase(fileType.c_str(), L"jpeg") == 0)
        return kMetadataSlotJpeg;
    if (CuCompareNoCase(fileType.c_str(), L"tiff") == 0)
        return kMetadataSlotTiff;
    if (CuCompareNoCase(fileType.c_str(), L"layerdeck") == 0)
        return kMetadataSlotLayered;
    return -1;
}

bool PutResultMember(jseContext cx, jseVariable result, const wchar_t* name, const std::wstring& value)
{
    jseVariable member = jseMemberInternal(cx, result, name, jseTypeString, 0);
    if (!member)
        return false;
    // Written with its length, so the text does not depend on a terminating zero.
    jsePutStringLength(cx, member, value.data(), value.size());
    jseDestroyVariable(cx, member);
    return true;
}

// A document that is its root element alone (`<IPTC/>`, `<Exif></Exif>`, an empty
// `x:xmpmeta`) asks for its kind to be removed from the file.
bool IsEmptyDocument(const std::wstring& text)
{
    // Without processing instructions (an xpacket wrapper) and the space around the element.
    std::wstring rest;
    for (size_t at = 0; at < text.size();) {
        // Skips from the opening mark to the end of the instruction. One that never ends makes the
        // answer false, so the text goes to the loader instead of being taken as a removal.
        if (text.compare(at, 2, L"<?") == 0) {
            const size_t end = text.find(L"?>", at);
            if (end == std::wstring::npos)
                return false;
            at = end + 2;
        } else {
            rest.push_back(text[at++]);
        }
    }
    const wchar_t* const kSpace = L" \t\r\n";
    const size_t first = rest.find_first_not_of(kSpace), last = rest.find_last_not_of(kSpace);
    if (first == std::wstring::npos || rest[first] != L'<')
        return false;
    rest = rest.substr(first, last - first + 1);
    const size_t close = rest.find(L'>');
    // A closing bracket at index 1 would mean an element without a name.
    if (close == std::wstring::npos || close < 2)
        return false;
    // A self-closed element is empty only if nothing follows it. For IPTC in that form the text
    // has 7 characters and the bracket is at index 6, so 6 + 1 equals the size.
    if (rest[close - 1] == L'/')
        return close + 1 == rest.size();
    // Takes the name without attributes. For an Exif element the first delimiter is at index 5, so
    // 5 - 1 = 4 characters are taken from index 1.
    const std::wstring name = rest.substr(1, rest.find_first_of(L" \t\r\n/>", 1) - 1);
    std::wstring tail = rest.substr(close + 1);
    // White space between the tags still counts as empty. If the tail is nothing but space, the
    // search gives npos and min limits the erase to the tail's length.
    tail.erase(0, std::min(tail.size(), tail.find_first_not_of(kSpace)));
    // Whatever stands between the tags, be it text, a child or a comment, makes the comparison
    // fail, so the document is treated as content.
    return tail == L"</" + name + L">";
}

// Steps after the parameters are read; throws texts and codes, which SaveMetadata reports.
jseVariable WriteCopy(jseContext cx, const MetadataObjectData& data, const SuiteHeader& suite,
                      jseVariable firstArgument, jseVariable result, SaveFiles& files)
{
    std::wstring sourceExtension = ExtensionOf(data.qualifiedPath, true);
    std::wstring sourceFormat = FormatNameFor(sourceExtension);

    // Named parameters win over the first positional argument, and either must be an object.
    jseVariable parameters = jseNamedParamObject(cx);
    if (!parameters)
        parameters = firstArgument;
    if (!parameters || jseGetType(cx, parameters) != jseTypeObject)
        throw Util::BaseException(L"Argument to save is not an object.");

    std::optional<std::wstring> name = GetStringParam(cx, parameters, L"name");
    // The order Exif, IPTC, XMP is shared by texts, kKinds, blocks, removed and the entries given
    // to the suite; a change in one must be made in all.
    std::optional<std::wstring> texts[kMetadataEntryCount] = {GetStringParam(cx, parameters, L"exif"),
                                                              GetStringParam(cx, parameters, L"iptc"),
                                                              GetStringParam(cx, parameters, L"xmp")};
    if (!name)
        throw Util::BaseException(L"Argument 1 to save does not contain required \"name\" parameter.");

    std::wstring qualified;
    VirtualFileSystem::qualifyPath(name->c_str(), L"write", false, qualified);
    files.outputPath = CuMakePath(qualified, false, L'/');
    std::wstring outputExtension = ExtensionOf(files.outputPath, false);
    // A name without an extension takes the source's, dot included: "copy" made from "photo.jpg"
    // becomes "copy.jpg".
    if (outputExtension.empty())
        files.outputPath += sourceExtension;

    static const wchar_t* const kKinds[kMetadataEntryCount] = {L"Exif", L"IPTC", L"XMP"};
    std::array<MetadataBlock, kMetadataEntryCount> blocks;
    bool removed[kMetadataEntryCount] = {};
    // The texts are encoded before any file is opened, so a refused document leaves an existing
    // target untouched.
    for (int i = 0; i < kMetadataEntryCount; ++i) {
        // A parameter that is absent, null or empty leaves its kind alone: no block is made and
        // its keep flag stays 1.
        if (!texts[i] || texts[i]->empty())
            continue;
        removed[i] = IsEmptyDocument(*texts[i]);
        // A removal needs no loader, so it also works for a kind that has no handler for this file
        // type.
        if (removed[i])
            continue;
        blocks[i].kindName = kKinds[i];
        blocks[i].loader = MetadataLoaderFind(kKinds[i], data.fileType.c_str());
        if (!blocks[i].loader)
            throw Util::BaseException(L"No metadata handler found for file type %ls and data type %ls.",
                                      data.fileType.c_str(), kKinds[i]);
        blocks[i].FromDocument(texts[i]->c_str());
    }

    // Formats are compared, not extensions, so different extensions of one format may be mixed. An
    // omitted extension was filled from the source and needs no test.
    if (!outputExtension.empty() && FormatNameFor(outputExtension) != sourceFormat)
        throw Util::BaseException(L"Input and output file types may not be different for metadata merge.");

    // The copy replaces its target at close and a failed save removes it: written over its
    // own source, either would change or lose the source.
    if (SameFile(data.qualifiedPath, files.outputPath))
        throw kErrFileAlreadyExists;
    // The handles live in the caller's SaveFiles, so the throws below need no cleanup here.
    if (ErrorCode code = VirtualFileSystem::open(&files.source, data.qualifiedPath.c_str(), L"r"))
        throw code;
    if (int32_t code = VirtualFileSystem::makeParentDirs(files.outputPath.c_str()))
        throw static_cast<ErrorCode>(code);
    if (ErrorCode code = VirtualFileSystem::open(&files.output, files.outputPath.c_str(), L"w"))
        throw code;
    // Set only after the open succeeded; from now on a failure removes the output file.
    files.outputOpened = true;

    // An entry has three states: data present gives the new block, no data with keep 1 leaves the
    // kind as it is, and no data with keep 0 asks for its removal.
    MetadataSaveEntry entries[kMetadataEntryCount] = {};
    for (int i = 0; i < kMetadataEntryCount; ++i) {
        entries[i].data = blocks[i].data;
        entries[i].length = blocks[i].data ? blocks[i].length : 0;
        entries[i].keep = removed[i] ? 0 : 1;
    }
    int slotIndex = SlotForType(data.fileType);
    auto slot =
        slotIndex < 0 ? nullptr : reinterpret_cast<OxSDK_MetadataRewriteProc>(OXSDK_SUITE_SLOT(&suite, slotIndex));
    // Covers both a type without a slot number and a suite that leaves the slot empty. The output
    // is already open by now, so the throw also leads to its removal.
    if (!slot)
        throw Util::BaseException(L"Metadata save is not supported for file type %ls", data.fileType.c_str());

    wchar_t* errorText = nullptr;
    int code = slot(files.source, files.output, entries, &errorText);
    std::unique_ptr<wchar_t, void (*)(void*)> error(errorText, HostHeapFree);
    // This path reports and returns instead of throwing, so it must remove the output and destroy
    // the result itself; SaveMetadata does that only for exceptions.
    if (code != 0) {
        ReportScriptError(cx, L"%ls", error ? error.get() : CodeText(code).c_str());
        files.Abandon();
        jseDestroyVariable(cx, result);
        return nullptr;
    }

    std::wstring mimeType;
    FileFormatMimeType(data.fileType.c_str(), mimeType);
    // A type without a known MIME type is no error; the result then simply lacks that member.
    if (!mimeType.empty() && !PutResultMember(cx, result, L"mimeType", mimeType)) {
        ReportScriptError(cx, L"Could not create mime type member.");
        return nullptr;
    }
    // The script learns the final path this way, including an extension that was added above.
    if (!PutResultMember(cx, result, L"path", files.outputPath)) {
        ReportScriptError(cx, L"Could not create path member.");
        return nullptr;
    }
    return result;
}

jseVariable SaveMetadata(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        jseVariable result = jseCreateVariable(cx, jseTypeObject);
        const MetadataObjectData* data = DataOf(cx);
        if (!data) {
            jseDestroyVariable(cx, result);
            return nullptr;
        }
        const SuiteHeader* suite = OxSDK_MainGetSuite(L"metadata");
        if (!suite) {
            ReportScriptError(cx, L"save is not supported because Metadata.pdv is not installed.");
            jseDestroyVariable(cx, result);
            return nullptr;
        }
        // Declared outside the try block so that the handlers' shared cleanup can still abandon
        // the files. After success its destructor closes them before the script gets the result.
        SaveFiles files;
        try {
            return WriteCopy(cx, *data, *suite, argv[0], result, files);
        } catch (const Util::BaseException& e) {
            ReportScriptError(cx, L"%ls", e.GetMessageText());
        } catch (ErrorCode code) {
            // Error codes thrown by WriteCopy carry no message, so their text is looked up here.
            ReportScriptError(cx, L"%ls", CodeText(static_cast<int>(code)).c_str());
        }
        // Reached only after an exception: the output is removed and the unused result released
        // before returning without a value.
        files.Abandon();
        jseDestroyVariable(cx, result);
        return nullptr;
    });
}

// clang-format off
const jseFunctionDescription kMetadataTable[] = {
    ScriptClassRow(L"_VL_Metadata", Construct, 1, -1),
    ScriptMethodRow(L"load", Load, 1, -1),
    ScriptMethodRow(L"save", SaveMetadata, 1, -1),
    ScriptMethodRow(L"_VL_save", SaveMetadata, 1, -1),
    kScriptTableEnd,
};
// clang-format on

} // namespace

int AddMetadataLibrary(jseContext link, ScriptContext* context)
{
    // A table that could not be added ends the setup with its code, as there would be no
    // constructor to alias.
    if (int code = AddScriptTable(link, nullptr, kMetadataTable, context))
        return code;
    // Scripts write Metadata: the same constructor under that name. Left writable, so a
    // system script may put a wrapper of its own there.
    jseVariable global = jseGlobalObjectEx(link);
    // Looked up without creating, so a missing class is reported instead of being aliased as an
    // undefined value.
    jseVariable constructor = jseMemberInternal(link, global, L"_VL_Metadata", jseTypeUndefined, jseDontCreateMember);
    if (!constructor)
        return kErrParameterBad;
    jseVariable alias = jseMemberInternal(link, global, L"Metadata", jseTypeUndefined, 0);
    jseAssign(link, alias, constructor);
    // Hidden from enumeration only; a read-only attribute here would stop scripts from replacing
    // the name.
    jseSetAttributes(link, alias, jseDontEnum);
    jseDestroyVariable(link, alias);
    jseDestroyVariable(link, constructor);
    return 0;
}
