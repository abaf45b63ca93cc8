// The "_user" modifications file of a property table: the values a companion file set
// (user-modified), written back so the next start reads them again.
#pragma once

namespace Props {

struct PropertyTable;

// Writes the table's user-modified values to its name + "_user", readable and
// writable by the owner only (such files may hold passwords). 0 on success and for a
// read-only table (nothing written); -1 when the table is null or unnamed, or when
// writing fails (logged).
int WriteUserFile(PropertyTable* table);

} // namespace Props
