#include "pixmill/foundation/props/StringDictView.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/props/PropertyTable.h"

namespace Props {
namespace {

// The link record followed by the table it answers from. Its target stays null, so
// code that expects a dictionary there never takes the table for one; the record's
// size says it has no release field, and StringDictFree frees the whole block.
struct ViewLink {
    StringDictLink link;
    PropertyTable* table;
};

PropertyTable* TableOf(StringDictLink* link) { return reinterpret_cast<ViewLink*>(link)->table; }

const wchar_t* ViewGet(StringDictLink* link, const wchar_t* key)
{
    PropertyTable* table = TableOf(link);
    PropertyEntry* entry = table ? Lookup(table, key, nullptr) : nullptr;
    PropertyValue* record = entry ? entry->Record() : nullptr;
    return record ? TextOrNull(record->value) : nullptr;
}

int ViewContains(StringDictLink* link, const wchar_t* key) { return ViewGet(link, key) ? 1 : 0; }

StringDictLink* ViewClone(StringDictLink*) { return nullptr; }

void ViewIterate(StringDictLink* link, StringDictVisitFn fn, void* context)
{
    PropertyTable* table = TableOf(link);
    if (!table || !fn)
        return;
    for (const auto& [name, entry] : table->entries)
        if (PropertyValue* record = entry.Record())
            fn(name.c_str(), record->value ? record->value->c_str() : L"", context);
}

} // namespace

StringDict* NewStringDictView(PropertyTable* table)
{
    StringDict* view = StringDictNew(0);
    if (!view)
        return nullptr;
    auto* record = static_cast<ViewLink*>(HostHeapCalloc(sizeof(ViewLink)));
    if (!record) {
        StringDictFree(view);
        return nullptr;
    }
    record->link.size = STRING_DICT_LINK_BASE_SIZE;
    record->link.contains = ViewContains;
    record->link.get = ViewGet;
    record->link.clone = ViewClone;
    record->link.iterate = ViewIterate;
    record->table = table;
    view->link = &record->link;
    return view;
}

} // namespace Props
