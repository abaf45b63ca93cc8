// The suite "Properties": the property store as plug-ins read and change it. Every slot
// meets the plug-in through the edge helpers, so no exception leaves; slots without a code
// answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyIterator.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/devicehost/DeviceLoader.h"

#include <memory>

namespace {

using Util::GuardValue;

// The SDK type is only an opaque face of the store's own table, so the cast changes no address.
// Null stays null and is left to TableOrGlobalRoot.
Props::PropertyTable* AsTable(OxSDK_PropertyTable* table) { return reinterpret_cast<Props::PropertyTable*>(table); }

// The value record of a key, or null (absent, a table, or no store).
Props::PropertyValue* ValueRecord(OxSDK_PropertyTable* table, const wchar_t* key)
{
    // The resolved table can still be null, so it is tested together with the key before the
    // lookup.
    Props::PropertyTable* resolved = Props::TableOrGlobalRoot(AsTable(table));
    if (!resolved || !key)
        return nullptr;
    Props::PropertyEntry* entry = Props::Lookup(resolved, key, nullptr);
    return entry ? entry->Record() : nullptr;
}

// The store that the changing slots work on; the slot's own text when there is none.
Props::PropertyTable* RequireStore(OxSDK_PropertyTable* table, const wchar_t* operation)
{
    Props::PropertyTable* resolved = Props::TableOrGlobalRoot(AsTable(table));
    // Throwing spares each changing slot its own test. The exception ends in the guard of the
    // calling slot, so the plug-in sees no result, only that nothing was changed.
    if (!resolved)
        throw Util::BaseException(L"No properties dictionary for %ls", operation);
    return resolved;
}

// A missing store, a null key and an exception all give the empty string, so the caller cannot
// tell them from an empty value.
const wchar_t* PropertiesGetString(OxSDK_PropertyTable* table, const wchar_t* key)
{
    return GuardValue<const wchar_t*>(L"", [&] {
        Props::PropertyTable* resolved = Props::TableOrGlobalRoot(AsTable(table));
        return resolved && key ? Props::GetString(resolved, key) : L"";
    });
}

// Answers null, not the empty string, when there is no value record, which covers a key that holds
// a table.
const wchar_t* PropertiesGetHelp(OxSDK_PropertyTable* table, const wchar_t* key)
{
    return GuardValue<const wchar_t*>(nullptr, [&] {
        Props::PropertyValue* record = ValueRecord(table, key);
        return record ? Props::TextOrNull(record->help) : nullptr;
    });
}

// Works like PropertiesGetHelp, but on the record's type text.
const wchar_t* PropertiesGetType(OxSDK_PropertyTable* table, const wchar_t* key)
{
    return GuardValue<const wchar_t*>(nullptr, [&] {
        Props::PropertyValue* record = ValueRecord(table, key);
        return record ? Props::TextOrNull(record->type) : nullptr;
    });
}

int PropertiesGetInt(OxSDK_PropertyTable* table, const wchar_t* key, int defaultValue)
{
    // The default serves three ends: the answer for a null key, the answer after an exception, and
    // the value passed on to GetInt. The table goes on unresolved here.
    return GuardValue(defaultValue,
                      [&] { return key ? Props::GetInt(AsTable(table), key, defaultValue) : defaultValue; });
}

double PropertiesGetDouble(OxSDK_PropertyTable* table, const wchar_t* key, double defaultValue)
{
    // Same handling of the default as in PropertiesGetInt.
    return GuardValue(defaultValue,
                      [&] { return key ? Props::GetDouble(AsTable(table), key, defaultValue) : defaultValue; });
}

int PropertiesGetBool(OxSDK_PropertyTable* table, const wchar_t* key, int defaultValue)
{
    // True is -1 in this slot. A default of 5 therefore comes back as -1 for a null key or after
    // an exception, not as 5.
    int fallback = defaultValue ? -1 : 0;
    return GuardValue(fallback,
                      [&] { return key ? Props::GetBool(AsTable(table), key, defaultValue != 0) : fallback; });
}

// The result can be passed as the table argument of the other slots to go one level down. A key
// that is absent gives null.
OxSDK_PropertyTable* PropertiesGetTable(OxSDK_PropertyTable* table, const wchar_t* key)
{
    return GuardValue<OxSDK_PropertyTable*>(nullptr, [&]() -> OxSDK_PropertyTable* {
        Props::PropertyTable* resolved = Props::TableOrGlobalRoot(AsTable(table));
        if (!resolved || !key)
            return nullptr;
        Props::PropertyEntry* entry = Props::Lookup(resolved, key, nullptr);
        return entry ? reinterpret_cast<OxSDK_PropertyTable*>(entry->SubTable()) : nullptr;
    });
}

int PropertiesIterateBegin(OxSDK_PropertyIterator** out, OxSDK_PropertyTable* table, const wchar_t* key)
{
    return Util::GuardErrorCode([&]() -> int {
        if (!out)
            return kErrParameterBad;
        *out = nullptr;
        // Holds the iterator until the outcome is known. On a nonzero result or an exception it is
        // destroyed here and *out stays null.
        std::unique_ptr<Props::PropertyIterator> iterator;
        int result = Props::IterateBegin(iterator, AsTable(table), key);
        // From release() on the plug-in owns the iterator and has to give it back through
        // PropertiesIterateEnd.
        if (result == 0)
            *out = reinterpret_cast<OxSDK_PropertyIterator*>(iterator.release());
        return result;
    });
}

Props::PropertyIterator* AsIterator(OxSDK_PropertyIterator* iterator)
{
    return reinterpret_cast<Props::PropertyIterator*>(iterator);
}

// For a null iterator isTable is not written, so the caller should read it only after a non-null
// answer.
const wchar_t* PropertiesIterateNext(OxSDK_PropertyIterator* iterator, bool* isTable)
{
    return GuardValue<const wchar_t*>(
        nullptr, [&] { return iterator ? Props::IterateNext(AsIterator(iterator), isTable) : nullptr; });
}

void PropertiesIterateEnd(OxSDK_PropertyIterator* iterator)
{
    GuardValue(0, [&] {
        // The cast must come before the delete, so that the destructor of the real iterator type
        // runs. Null is allowed and does nothing.
        delete AsIterator(iterator);
        return 0;
    });
}

void PropertiesForceValue(OxSDK_PropertyTable* table, const wchar_t* key, const wchar_t* value)
{
    // Noted outside the guard and before the store is looked up, so the note is made even if the
    // change then fails.
    NoteDeviceEffect(L"a property");
    GuardValue(0, [&] {
        // The slot has no result, so a failure in RequireStore or SetValue is not reported to the
        // plug-in. Key and value go on unchecked.
        Props::SetValue(RequireStore(table, L"ForcePropertyValue"), key, value, true, true);
        return 0;
    });
}

void PropertiesDeleteValue(OxSDK_PropertyTable* table, const wchar_t* key)
{
    NoteDeviceEffect(L"a property");
    GuardValue(0, [&] {
        // The operation name only feeds the message that RequireStore throws when there is no
        // store.
        Props::DeleteKey(RequireStore(table, L"DeletePropertyValue"), key);
        return 0;
    });
}

// clang-format off
const OxSDK_PropertiesSuite kPropertiesSuite = {
    {3, {0, 0, 0}, L"Properties"},
    PropertiesGetString,
    PropertiesGetHelp,
    PropertiesGetType,
    PropertiesGetInt,
    PropertiesGetDouble,
    PropertiesGetBool,
    PropertiesGetTable,
    PropertiesIterateBegin,
    PropertiesIterateNext,
    PropertiesIterateEnd,
    PropertiesForceValue,
    PropertiesDeleteValue,
};
// clang-format on

} // namespace

// The slot table is filled by position, so a slot that is added or moved must have the same place
// in the SDK structure.
const OxSDK_PropertiesSuite& PropertiesSuite() { return kPropertiesSuite; }
