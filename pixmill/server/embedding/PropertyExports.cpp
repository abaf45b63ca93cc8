// The embedding interface's small exports: properties, path conversions, the readable
// extensions and the pipe commands' documentation.
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/UserFile.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/CommandDocument.h"
#include "pixmill/media/formats/FileFormatConfig.h"
#include "pixmill/server/embedding/EmbeddingMemory.h"
#include "pixmill/server/embedding/EmbeddingPaths.h"

namespace {

constexpr uint16_t kWriteFailed = 0xffff;

// Returns 0 when the table was written. An entry that holds a plain value has no sub-table and
// counts as missing.
uint16_t WriteTable(const wchar_t* name)
{
    Props::PropertyEntry* entry = Props::Lookup(nullptr, name, nullptr);
    Props::PropertyTable* table = entry ? entry->SubTable() : nullptr;
    if (!table)
        return kWriteFailed; // a missing table counts as a failed write
    return Props::WriteUserFile(table) == 0 ? 0 : kWriteFailed;
}

} // namespace

// Qualifies the path for writing first, then asks for the native form of the result. Callers get
// an empty text for a path that has none, never an exception from the lookup; ConvertMediaToFiles
// puts that text into the entry as it is.
std::wstring NativeWritePath(const std::wstring& virtualPath)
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

// A null key, properties not yet loaded, an unknown key and an entry without a value all give the
// empty text, so the host cannot tell a missing property from an empty one. Null is left for an
// exception.
wchar_t* GetProperty(const wchar_t* key)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        const Props::PropertyEntry* entry = key && Props::GlobalRoot() ? Props::Lookup(nullptr, key, nullptr) : nullptr;
        const Props::PropertyValue* record = entry ? entry->Record() : nullptr;
        return EmbeddingText(record && record->value ? *record->value : std::wstring());
    });
}

// The result is 0 whatever happens, so a host that must know whether the change took has to read
// the property back.
int32_t SetProperty(const wchar_t* key, const wchar_t* value)
{
    Util::GuardValue(0, [&] {
        if (!key || !Props::GlobalRoot())
            return 0;
        // A null value is stored as the empty text. The entry is looked up only afterwards,
        // because a new key has none before this call.
        Props::SetValue(nullptr, key, value ? value : L"", true, false);
        // The host's change is the user's: WriteProperties writes it to the "_user" file.
        if (Props::PropertyEntry* entry = Props::Lookup(nullptr, key, nullptr))
            entry->userModified = 1;
        return 0;
    });
    return 0;
}

// Writes "local" before "global". If the first fails, its error is returned and the second is not
// attempted, so after a failure the global changes may still be unwritten.
uint16_t WriteProperties(void)
{
    return Util::GuardValue<uint16_t>(kWriteFailed, [] {
        const uint16_t local = WriteTable(L"local");
        return local != 0 ? local : WriteTable(L"global");
    });
}

// Null stands for a null argument, a path without a native form or an exception; the text is
// otherwise a new allocation for the host.
wchar_t* ConvertVirtualToFullPath(const wchar_t* virtualPath)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        std::wstring native;
        if (!virtualPath || !VirtualFileSystem::getNativePath(virtualPath, native, nullptr))
            return nullptr;
        return EmbeddingText(native);
    });
}

// A nonzero executableOnly is passed on to limit which virtual paths may answer. Null again means
// that there is no match.
wchar_t* ConvertFullPathToVirtual(const wchar_t* nativePath, int executableOnly)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        std::wstring virtualPath;
        if (!nativePath || !VirtualFileSystem::nativeToVirtualPath(nativePath, virtualPath, executableOnly != 0))
            return nullptr;
        return EmbeddingText(virtualPath);
    });
}

wchar_t* GetExtensions(void)
{
    return Util::GuardValue<wchar_t*>(nullptr, [] {
        std::wstring extensions;
        ListReadableExtensions(extensions);
        return EmbeddingText(extensions);
    });
}

// Gives the same list as GetExtensions, so a change there shows in both exports.
wchar_t* GetImageExtensions(void) { return GetExtensions(); }

wchar_t* GetFunctionHelpXML(void)
{
    return Util::GuardValue<wchar_t*>(nullptr, []() -> wchar_t* {
        std::wstring document;
        // A nonzero result means that the document could not be built; whatever text it left is
        // dropped and the host gets null.
        if (BuildCommandDocument(document, true) != 0)
            return nullptr;
        return EmbeddingText(document);
    });
}
