// The property tree as bytes, for workers that receive the server's store instead of
// reading files. Little-endian throughout:
//   table: readOnly (1 byte), count (8 bytes), count entries
//   entry: name (counted text), kind (4 bytes: 0 value, 1 table), mark (1 byte, 0),
//          then the value's counted text (empty without one) or the sub-table
// Only names, kinds, nesting, values and readOnly flags travel; help texts, user marks
// and table names do not. The blob comes from another process: every count is checked
// against the bytes left, nesting is bounded, and a cut or hostile blob is refused
// without reading past its end.
#pragma once

#include <memory>

namespace Util {
class Stream;
class MemStream;
} // namespace Util

namespace Props {

struct PropertyTable;

// Deeper tables than this below the root are refused when reading (a key of that many
// levels could not be set).
inline constexpr size_t kMaxTransferDepth = 64;

// The global store's root into out: 0, -1 without a store (or on a logged exception),
// or the thrown code (logged "Failed to serialize properties (%ld)").
int SerializeTo(Util::Stream* out);
// One table, iteratively. Raises "Unknown table entry type (%d)" for another kind.
void SerializeTable(const PropertyTable* table, Util::Stream* out);

// A new table from the stream. Raises Util::BaseException "Unknown table entry type
// (%d)", and the integer kErrFileTooShort for a blob that ends early or announces more
// than it holds, kErrFileMangled for one nested too deep.
std::shared_ptr<PropertyTable> ReadTable(Util::Stream* in);

// Makes a store from the blob the global store, when there is none yet (else 0 and
// nothing is read): 0 on success; -1 (logged) for a refused blob, whose store is not
// kept; the code of a thrown integer that escapes (logged).
int LoadFromStream(Util::MemStream* in);

} // namespace Props
