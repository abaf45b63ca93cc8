// Typed reads of property values. None of them raises: a missing key, a table or a
// value without text reads as the empty text, and the numeric forms then give the
// caller's default.
#pragma once

namespace Props {

struct PropertyTable;

const wchar_t* GetString(PropertyTable* table, const wchar_t* key);
int GetInt(PropertyTable* table, const wchar_t* key, int defaultValue);
double GetDouble(PropertyTable* table, const wchar_t* key, double defaultValue);
// -1 (all bits set) for true, 0 for false; only "true" in any case is true.
int GetBool(PropertyTable* table, const wchar_t* key, bool defaultValue);

} // namespace Props
