/*
 * Reads property values as text and converts them on request. The numeric and boolean forms go
 * through GetString, so the caller's default applies just when the text is empty, not when it
 * fails to convert.
 */
#include "pixmill/foundation/props/PropertyAccessors.h"

#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/props/PropertyTable.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace Props {

// The pointer leads into the stored text, so copy it before changing that key.
const wchar_t* GetString(PropertyTable* table, const wchar_t* key)
{
    PropertyEntry* entry = Lookup(table, key, nullptr);
    PropertyValue* record = entry ? entry->Record() : nullptr;
    return record && record->value ? record->value->c_str() : L"";
}

int GetInt(PropertyTable* table, const wchar_t* key, int defaultValue)
{
    const wchar_t* text = GetString(table, key);
    if (*text == L'\0')
        return defaultValue;
    return CuTextToLong32(text);
}

double GetDouble(PropertyTable* table, const wchar_t* key, double defaultValue)
{
    const wchar_t* text = GetString(table, key);
    if (*text == L'\0')
        return defaultValue;
    // Text that doesn't start with a number gives 0, not the default.
    return std::wcstod(text, nullptr);
}

int GetBool(PropertyTable* table, const wchar_t* key, bool defaultValue)
{
    const wchar_t* text = GetString(table, key);
    if (*text == L'\0')
        return defaultValue ? -1 : 0;
    // Other text, such as "1" or "yes", reads as false even when the default is true.
    return CuCompareNoCase(text, L"true") == 0 ? -1 : 0;
}

} // namespace Props
