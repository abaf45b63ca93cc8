/*
 * Steps through the names in one table: IterateBegin picks the table and the starting position,
 * then repeated IterateNext calls return one name each until null.
 */
#include "pixmill/foundation/props/PropertyIterator.h"

#include "pixmill/foundation/props/GlobalRoot.h"

namespace Props {

int IterateBegin(std::unique_ptr<PropertyIterator>& out, PropertyTable* table, const wchar_t* key)
{
    table = TableOrGlobalRoot(table);
    if (table && key && *key) {
        PropertyEntry* entry = Lookup(table, key, nullptr);
        table = entry ? entry->SubTable() : nullptr;
    }
    // On failure out is left as it was.
    if (!table)
        return kIterateNoTable;
    out = std::make_unique<PropertyIterator>();
    out->table = table;
    out->position = table->entries.begin();
    return 0;
}

const wchar_t* IterateNext(PropertyIterator* it, bool* outIsTable)
{
    if (!it || !it->table || it->position == it->table->entries.end())
        return nullptr;
    // Moves on before returning; the name points into the table's own key.
    const auto& [name, entry] = *it->position++;
    if (outIsTable)
        *outIsTable = entry.kind == kEntryTable;
    return name.c_str();
}

} // namespace Props
