// Where a null table argument leads: the root table of the process-wide property
// store. The store registers a source once it exists; until then (and whenever the
// store has no root) there is no global root and reads behave as for missing keys.
#pragma once

namespace Props {

struct PropertyTable;

using GlobalRootSource = PropertyTable* (*)();

void SetGlobalRootSource(GlobalRootSource source); // null removes it
PropertyTable* GlobalRoot();                       // null without store or root
inline PropertyTable* TableOrGlobalRoot(PropertyTable* table) { return table ? table : GlobalRoot(); }

} // namespace Props
