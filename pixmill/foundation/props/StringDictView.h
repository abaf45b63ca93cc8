// A property table seen as a StringDict: an empty case-sensitive dictionary whose
// fallback link answers from the table. The virtual file system hands such views to
// file-system kinds as a mount's properties.
#pragma once

#include "sdk/OxSDK_Lists.h"

namespace Props {

struct PropertyTable;

// get and contains resolve dotted keys through the table; iterate visits only the
// table's own values (sub-tables skipped); a clone of the view has no fallback. The
// view borrows the table, which must outlive it. Freed with StringDictFree.
StringDict* NewStringDictView(PropertyTable* table);

} // namespace Props
