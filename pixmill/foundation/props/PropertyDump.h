// The text listing of the property tree: "name=value" for values and "name:" before a
// table's lines, each line indented one tab per level. Values of secret keys (see
// SecretKeys.h) are shown as "********".
#pragma once

#include <string>

namespace Util {
class StreamBuffer;
}

namespace Props {

struct PropertyTable;

// The global store's root; nothing without a store or root. Flushes after each entry.
void Dump(Util::StreamBuffer* out);
// One table and everything below it, its own lines at depth tabs.
void DumpTable(const PropertyTable* table, Util::StreamBuffer* out, int depth);

// The dump of a tree as text (null: the global root), for listings and logs.
std::wstring DumpText(const PropertyTable* table);

// The listing programs print: the dump of the global store on standard output.
void PrintPropertiesList();

} // namespace Props
