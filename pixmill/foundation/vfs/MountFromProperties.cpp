// Mounts described by the property store: each top-level table's "filesystem" and
// "virtualfilesystem" sub-tables.
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/StringDictView.h"

#include <memory>

namespace VirtualFileSystem {

namespace {

using DictPtr = std::unique_ptr<StringDict, void (*)(StringDict*)>;

// The deleter is StringDictFree, so the view is freed when the caller's DictPtr leaves scope,
// which is after the mount call that was given it.
DictPtr ViewOf(Props::PropertyTable* table) { return DictPtr(Props::NewStringDictView(table), StringDictFree); }

// Never returns null: an entry with no record or no value gives empty text. Otherwise the pointer
// belongs to the value held by the entry, so it must be used before that value changes.
const wchar_t* ValueText(const Props::PropertyEntry& entry)
{
    Props::PropertyValue* record = entry.Record();
    return record && record->value ? record->value->c_str() : L"";
}

// One entry below filesystem.<kind>: a table mounts with its properties (under its
// "specifier" when set), a value mounts under its name with the value as extra text.
void MountEntry(FileSystemKind* kind, const std::wstring& name, const Props::PropertyEntry& entry)
{
    Log::Info(L"Found default file system property %ls", name.c_str());
    if (Props::PropertyTable* table = entry.SubTable()) {
        DictPtr view = ViewOf(table);
        const wchar_t* specifier = StringDictGet(view.get(), L"specifier", nullptr);
        mount(kind, specifier ? specifier : name.c_str(), view.get(), nullptr);
    } else {
        mount(kind, name.c_str(), nullptr, ValueText(entry));
    }
}

// A table that cannot be used is logged and skipped, so one bad kind does not keep the kinds after
// it from being mounted.
void MountKindTable(const std::wstring& kindName, const Props::PropertyEntry& entry)
{
    if (!entry.IsTable()) {
        Log::Error(L"No properties found for filesystem %ls", kindName.c_str());
        return;
    }
    FileSystemKind* kind = findKindByAltName(kindName.c_str());
    if (!kind) {
        // The remote file-system device may simply not be loaded.
        if (kindName != L"farshare")
            Log::Error(L"No file system implementation found matching %ls", kindName.c_str());
        return;
    }
    Log::Info(L"Found file system properties for %ls", kindName.c_str());
    Props::PropertyTable* table = entry.SubTable();
    // IsTable can hold while there is still no table to walk, so the pointer is checked before its
    // entries are read.
    if (!table) {
        Log::Error(L"No properties defined for file system %ls", kindName.c_str());
        return;
    }
    for (const auto& [name, child] : table->entries)
        MountEntry(kind, name, child);
}

// Unlike MountEntry, this does not look for a "specifier" property: the entry's own name is what
// gets mounted, even when its table has such a key.
void MountVirtualEntry(FileSystemKind* kind, const std::wstring& name, const Props::PropertyEntry& entry)
{
    if (Props::PropertyTable* table = entry.SubTable()) {
        DictPtr view = ViewOf(table);
        mount(kind, name.c_str(), view.get(), nullptr);
    } else {
        mount(kind, name.c_str(), nullptr, ValueText(entry));
    }
}

// Gives null both when the name is absent and when it holds something other than a table, so
// callers need one check for the two cases.
Props::PropertyTable* SubTableOf(Props::PropertyTable* table, const wchar_t* name)
{
    auto found = table->entries.find(std::wstring_view(name));
    return found == table->entries.end() ? nullptr : found->second.SubTable();
}

// Looks exactly two levels down: the name is searched inside each top-level table, not at the root
// itself. If two top-level tables both hold a "filesystem" table, visit runs twice, once for each.
template <class Visit>
void ForEachTopLevelSubTable(Props::PropertyTable* root, const wchar_t* name, Visit visit)
{
    for (const auto& [topName, top] : root->entries) {
        if (Props::PropertyTable* topTable = top.SubTable()) {
            if (Props::PropertyTable* sub = SubTableOf(topTable, name))
                visit(*sub);
        }
    }
}

} // namespace

// The registry is set up first because the kinds are looked up in it below. Without a property
// root nothing is mounted, and that is not reported as an error.
void mountFromProperties()
{
    initRegistry();
    Props::PropertyTable* root = Props::GlobalRoot();
    if (!root)
        return;
    ForEachTopLevelSubTable(root, L"filesystem", [](Props::PropertyTable& table) {
        for (const auto& [kindName, entry] : table.entries)
            MountKindTable(kindName, entry);
    });
    // Every virtual entry uses this one kind, so it is looked up once. When it is not registered,
    // the virtual tables are skipped without a log line, while the mounts made above stay.
    FileSystemKind* virtualKind = findKind(L"VirtualNative");
    if (!virtualKind)
        return;
    ForEachTopLevelSubTable(root, L"virtualfilesystem", [virtualKind](Props::PropertyTable& table) {
        for (const auto& [name, entry] : table.entries)
            MountVirtualEntry(virtualKind, name, entry);
    });
}

} // namespace VirtualFileSystem
