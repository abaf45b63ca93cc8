// Walks the entry names of one table in name order. The iterator borrows its table:
// the table must outlive it and must not change while it is in use.
#pragma once

#include "pixmill/foundation/props/PropertyTable.h"

#include <memory>

namespace Props {

struct PropertyIterator {
    PropertyTable* table = nullptr;
    PropertyEntryMap::const_iterator position;
};

constexpr int kIterateNoTable = 16;

// 0 and a new iterator in `out`, or 16 when the key (or the global root) names no table.
int IterateBegin(std::unique_ptr<PropertyIterator>& out, PropertyTable* table, const wchar_t* key);
// The next entry's name, or null at the end; outIsTable (when given) tells its kind.
const wchar_t* IterateNext(PropertyIterator* it, bool* outIsTable);

} // namespace Props
