// The property store's in-memory tree: tables of named entries, each entry a value
// record or a sub-table held through a shared reference, so copies of a table share
// what lies below them and the last holder frees it.
#pragma once

#include "pixmill/foundation/StringDict.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Props {

struct PropertyTable;

// Each text may be absent; an absent value reads as the empty text.
struct PropertyValue {
    std::optional<std::wstring> value;
    std::optional<std::wstring> help;
    std::optional<std::wstring> label;
    std::optional<std::wstring> type;
};

enum : uint32_t { kEntryValue = 0, kEntryTable = 1 };

struct PropertyEntry {
    uint32_t kind = kEntryValue;
    std::shared_ptr<PropertyValue> value; // kind 0
    std::shared_ptr<PropertyTable> table; // kind 1
    uint8_t userModified = 0;             // set from a "_user"/"_vazud" companion

    static PropertyEntry MakeValue(std::shared_ptr<PropertyValue> record, uint8_t userModified = 0);
    static PropertyEntry MakeTable(std::shared_ptr<PropertyTable> table);

    bool IsTable() const { return kind == kEntryTable; }
    // The object of the entry's own kind, or null.
    PropertyValue* Record() const { return kind == kEntryValue ? value.get() : nullptr; }
    PropertyTable* SubTable() const { return kind == kEntryTable ? table.get() : nullptr; }
    bool HasObject() const { return Record() != nullptr || SubTable() != nullptr; }
};

// Entry names order by their UTF-16 code units (case-sensitive), the order every
// other installation and the serialised trees workers receive use.
using PropertyEntryMap = std::map<std::wstring, PropertyEntry, StringDictLess>;

struct PropertyTable {
    PropertyTable() = default;
    PropertyTable(const PropertyTable&) = default;
    PropertyTable& operator=(const PropertyTable&) = default;
    PropertyTable(PropertyTable&&) = default;
    PropertyTable& operator=(PropertyTable&&) = default;
    // Frees the sub-tables it alone holds one level at a time, so a deep tree costs no
    // stack.
    ~PropertyTable();

    uint8_t readOnly = 0;
    std::wstring name; // the property file the table came from; names its "_user" file
    PropertyEntryMap entries;
};

// Keys of more levels than this are refused: each level is a table.
inline constexpr size_t kMaxKeyDepth = 64;
// The number of dotted levels of a key ("a.b" has 2).
size_t KeyDepth(std::wstring_view key);

// The lookup and change operations below treat a null table as the global root.

PropertyEntry* FindChild(PropertyTable* table, const wchar_t* name, size_t length);
PropertyEntry* Lookup(PropertyTable* table, const wchar_t* key, bool* outReadOnly);
void SetValue(PropertyTable* table, const wchar_t* key, const wchar_t* value, bool replace, bool force);
bool DeleteKey(PropertyTable* table, const wchar_t* key);
void InsertPath(PropertyTable* table, const wchar_t* key, const PropertyEntry& entry);
void InsertEntry(PropertyTable* table, const wchar_t* name, size_t length, const PropertyEntry& entry);

std::shared_ptr<PropertyTable> CopyTable(const PropertyTable* source);
std::shared_ptr<PropertyTable> CloneTable(const PropertyTable* source);
void MergeMissing(PropertyTable* target, const PropertyTable* source);

// Visits every entry below table depth first in table order, without recursion (a deep
// tree costs heap, not stack): visit(name, entry, level) answers the sub-table to enter
// next, or null. The entries of table itself are at level depth.
using TreeVisitor =
    std::function<const PropertyTable*(const std::wstring& name, const PropertyEntry& entry, int level)>;
void WalkTree(const PropertyTable* table, int depth, const TreeVisitor& visit);

// A copy of length characters (0 = up to the terminator); absent for null.
std::optional<std::wstring> DupText(const wchar_t* text, size_t length);
PropertyValue CopyValue(const PropertyValue& source);

// The text of an optional as the C interfaces hand it out: null when absent.
inline const wchar_t* TextOrNull(const std::optional<std::wstring>& text) { return text ? text->c_str() : nullptr; }

} // namespace Props
