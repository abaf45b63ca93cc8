/*
 * Resolves dotted keys against a tree of shared tables and does the lookups, changes, copies and
 * merges on it. A key is walked part by part to the table that holds its last part; lookup and
 * deletion stop at a missing part, while insertion creates it. SetValue looks first, applies its
 * replace and read-only rules, and only then inserts or swaps in a new record.
 */
#include "pixmill/foundation/props/PropertyTable.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/SecretKeys.h"

#include <cwchar>
#include <string_view>
#include <vector>

namespace Props {
namespace {

// Length 0 means the name runs to its terminator. InsertPath relies on this for a key such as
// "a.", whose last part starts at the terminator and so comes out empty.
std::wstring_view NamePart(const wchar_t* name, size_t length)
{
    return length == 0 ? std::wstring_view(name) : std::wstring_view(name, length);
}

// Walks the inner parts of a dotted key. Returns the table that holds the last part
// (null when an inner part is missing or not a table) and leaves `rest` on that part.
PropertyTable* WalkToLastPart(PropertyTable* table, std::wstring_view& rest)
{
    for (size_t dot = rest.find(L'.'); table && dot != std::wstring_view::npos; dot = rest.find(L'.')) {
        // For "a.b.c" this finds "a", then "b" inside it, and leaves "c" in rest. A value met on
        // the way gives null through SubTable, just like a missing name.
        auto it = table->entries.find(rest.substr(0, dot));
        table = it == table->entries.end() ? nullptr : it->second.SubTable();
        rest.remove_prefix(dot + 1);
    }
    return table;
}

// Where a dotted key's final entry lives: its table and position (holder null, or
// position at the end, when it does not exist).
struct KeyPlace {
    PropertyTable* holder = nullptr;
    PropertyEntryMap::iterator position;
    bool Found() const { return holder && position != holder->entries.end(); }
};

KeyPlace Place(PropertyTable* table, const wchar_t* key)
{
    KeyPlace place;
    table = TableOrGlobalRoot(table);
    if (!table || !key)
        return place;
    std::wstring_view rest(key);
    place.holder = WalkToLastPart(table, rest);
    if (place.holder)
        place.position = place.holder->entries.find(rest);
    return place;
}

void RequireObject(const PropertyEntry& entry)
{
    if (!entry.HasObject())
        throw Exception(L"Invalid Property type");
}

PropertyTable* RequireTable(PropertyTable* table)
{
    PropertyTable* resolved = TableOrGlobalRoot(table);
    if (!resolved)
        throw Util::BaseException(L"No properties dictionary for SetPropertyValue");
    return resolved;
}

bool SameText(const std::optional<std::wstring>& text, const wchar_t* value)
{
    if (!text || !value)
        return !text && !value;
    return *text == value;
}

} // namespace

PropertyEntry PropertyEntry::MakeValue(std::shared_ptr<PropertyValue> record, uint8_t userModified)
{
    PropertyEntry entry;
    entry.kind = kEntryValue;
    entry.value = std::move(record);
    entry.userModified = userModified;
    return entry;
}

PropertyEntry PropertyEntry::MakeTable(std::shared_ptr<PropertyTable> table)
{
    PropertyEntry entry;
    entry.kind = kEntryTable;
    entry.table = std::move(table);
    return entry;
}

// The name is one level and is not split at dots. The returned pointer leads into the map and
// holds until that entry is erased.
PropertyEntry* FindChild(PropertyTable* table, const wchar_t* name, size_t length)
{
    table = TableOrGlobalRoot(table);
    if (!table || !name)
        return nullptr;
    auto it = table->entries.find(NamePart(name, length));
    return it == table->entries.end() ? nullptr : &it->second;
}

PropertyEntry* Lookup(PropertyTable* table, const wchar_t* key, bool* outReadOnly)
{
    KeyPlace place = Place(table, key);
    // The flag comes from the table that would hold the last part, even when the entry is missing.
    // If that table is not reached the caller's variable stays untouched, so it must be
    // initialised.
    if (place.holder && outReadOnly)
        *outReadOnly = place.holder->readOnly != 0;
    return place.Found() ? &place.position->second : nullptr;
}

void InsertEntry(PropertyTable* table, const wchar_t* name, size_t length, const PropertyEntry& entry)
{
    RequireObject(entry);
    table = RequireTable(table);
    std::wstring_view part = NamePart(name, length);
    if (table->entries.find(part) == table->entries.end())
        table->entries.emplace(std::wstring(part), entry);
}

PropertyTable::~PropertyTable()
{
    std::vector<std::shared_ptr<PropertyTable>> pending;
    // Moving the pointer out leaves the entry empty, so destroying the map later does not descend
    // into that table. Tables with other holders stay in place and merely lose one reference.
    auto takeSole = [&pending](PropertyEntryMap& entries) {
        for (auto& [name, entry] : entries) {
            if (entry.table && entry.table.use_count() == 1)
                pending.push_back(std::move(entry.table));
        }
    };
    takeSole(entries);
    while (!pending.empty()) {
        std::shared_ptr<PropertyTable> table = std::move(pending.back());
        pending.pop_back();
        takeSole(table->entries);
    }
}

size_t KeyDepth(std::wstring_view key)
{
    size_t depth = 1;
    for (wchar_t c : key)
        depth += c == L'.' ? 1 : 0;
    return depth;
}

void InsertPath(PropertyTable* table, const wchar_t* key, const PropertyEntry& entry)
{
    RequireObject(entry);
    table = RequireTable(table);
    // Checked before anything is created, so a refused key leaves the tree as it was. 63 dots make
    // 64 levels and pass; 64 dots do not.
    if (KeyDepth(key) > kMaxKeyDepth)
        throw Exception(L"Property key deeper than %d levels refused", static_cast<int>(kMaxKeyDepth));
    std::wstring_view rest(key);
    for (size_t dot = rest.find(L'.'); dot != std::wstring_view::npos; dot = rest.find(L'.')) {
        std::wstring_view part = rest.substr(0, dot);
        auto it = table->entries.find(part);
        if (it == table->entries.end())
            it = table->entries.emplace(std::wstring(part), PropertyEntry::MakeTable(std::make_shared<PropertyTable>()))
                     .first;
        table = it->second.SubTable();
        // Tables created in this loop start empty, so a value can only be met before the first
        // creation, and this refusal leaves the tree unchanged.
        if (!table)
            throw Exception(L"Attempt to change Value to Table");
        rest.remove_prefix(dot + 1);
    }
    InsertEntry(table, rest.data(), rest.size(), entry);
}

void SetValue(PropertyTable* table, const wchar_t* key, const wchar_t* value, bool replace, bool force)
{
    table = RequireTable(table);
    bool readOnly = false;
    PropertyEntry* existing = Lookup(table, key, &readOnly);
    if (!existing) {
        if (replace && !force)
            throw Exception(L"Attempt to replace non-existant key %ls", key);
        auto record = std::make_shared<PropertyValue>();
        record->value = DupText(value, 0);
        InsertPath(table, key, PropertyEntry::MakeValue(std::move(record)));
        return;
    }
    // An existing key needs replace or force, and a read-only holder needs force; a table is
    // refused below even with force, since its whole subtree would be lost.
    if (!replace && !force)
        throw Exception(L"Attempt to overwrite existing key %ls", key);
    if (readOnly && !force)
        throw Exception(L"Attempt to replace read only key %ls", key);
    PropertyValue* old = existing->Record();
    if (!old)
        throw Exception(L"Attempt to replace Table %ls with value %ls", key, ShownValue(key, value ? value : L""));
    // Setting the same text changes nothing, not even the userModified mark.
    if (SameText(old->value, value))
        return;
    // A new record, not an edit: copies of this table share the old one and keep it.
    auto record = std::make_shared<PropertyValue>(CopyValue(*old));
    record->value = DupText(value, 0);
    existing->value = std::move(record);
    existing->userModified = 0;
}

bool DeleteKey(PropertyTable* table, const wchar_t* key)
{
    KeyPlace place = Place(table, key);
    if (!place.Found())
        return false;
    // Erasing a table entry drops what lies below it unless another holder shares that table.
    // Parent tables stay, even when now empty.
    place.holder->entries.erase(place.position);
    return true;
}

// Only the top level is new: adding or removing an entry here leaves the source alone, but a
// change inside a sub-table shows in both.
std::shared_ptr<PropertyTable> CopyTable(const PropertyTable* source)
{
    auto copy = std::make_shared<PropertyTable>();
    copy->readOnly = source->readOnly;
    copy->name = source->name;
    for (const auto& [name, entry] : source->entries) {
        RequireObject(entry);
        copy->entries.emplace(name, entry);
    }
    return copy;
}

// Gives every level its own table, recursing once per level. The value records stay shared, which
// works as long as changes replace a record, as SetValue does, and do not edit it.
std::shared_ptr<PropertyTable> CloneTable(const PropertyTable* source)
{
    auto clone = CopyTable(source);
    for (auto& [name, entry] : clone->entries)
        if (entry.IsTable())
            entry.table = CloneTable(entry.table.get());
    return clone;
}

// The target wins on a conflict, also for value against table: target a=1 merged with source a=2,
// b=3 ends as a=1, b=3. A table missing from the target is taken by reference, so both trees then
// share it.
void MergeMissing(PropertyTable* target, const PropertyTable* source)
{
    for (const auto& [name, entry] : source->entries) {
        auto it = target->entries.find(name);
        if (it == target->entries.end()) {
            RequireObject(entry);
            target->entries.emplace(name, entry);
        } else if (it->second.SubTable() && entry.SubTable()) {
            MergeMissing(it->second.SubTable(), entry.SubTable());
        }
    }
}

void WalkTree(const PropertyTable* table, int depth, const TreeVisitor& visit)
{
    struct Frame {
        const PropertyTable* table;
        PropertyEntryMap::const_iterator next;
        int level;
    };
    std::vector<Frame> stack{{table, table->entries.begin(), depth}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.table->entries.end()) {
            stack.pop_back();
            continue;
        }
        // The iterator moves on before the visit, so the frame resumes behind this entry once the
        // child is finished. The push below may move the frames, so top is not used after it.
        const auto& [name, entry] = *top.next++;
        const int level = top.level;
        if (const PropertyTable* child = visit(name, entry, level))
            stack.push_back({child, child->entries.begin(), level + 1});
    }
}

std::optional<std::wstring> DupText(const wchar_t* text, size_t length)
{
    if (!text)
        return std::nullopt;
    return length == 0 ? std::wstring(text) : std::wstring(text, length);
}

PropertyValue CopyValue(const PropertyValue& source)
{
    // std::optional copies are deep already; the function keeps the name callers know.
    return source;
}

} // namespace Props
