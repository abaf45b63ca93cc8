// The service suites "Properties", "Util", "Log" and "Modules": the engine's general
// services for plug-ins. Every slot meets the plug-in through the edge helpers, so no
// exception leaves; slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/S32List.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/StringList.h"
#include "pixmill/foundation/log/LogBroadcaster.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyIterator.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

namespace {

using Util::GuardValue;

// ---- Properties -----------------------------------------------------------------------

Props::PropertyTable* AsTable(OxSDK_PropertyTable* table) { return reinterpret_cast<Props::PropertyTable*>(table); }

// The value record of a key, or null (absent, a table, or no store).
Props::PropertyValue* ValueRecord(OxSDK_PropertyTable* table, const wchar_t* key)
{
    // A null table is passed on as it is, because the helper picks the store to use. Only a null
    // result from it, or a null key, ends the search before the lookup.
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
    // The throw is how a changing slot stops early. Both callers run this inside GuardValue, so
    // without a store the force or delete is dropped and the plug-in, whose slot returns void,
    // gets no result to test.
    if (!resolved)
        throw Util::BaseException(L"No properties dictionary for %ls", operation);
    return resolved;
}

// A missing store, a null key and a caught exception all give the empty string. PropertiesGetHelp
// and PropertiesGetType answer null in these cases, so callers must not test the three slots
// alike. The pointer from Props::GetString is handed on without a copy.
const wchar_t* PropertiesGetString(OxSDK_PropertyTable* table, const wchar_t* key)
{
    return GuardValue<const wchar_t*>(L"", [&] {
        Props::PropertyTable* resolved = Props::TableOrGlobalRoot(AsTable(table));
        return resolved && key ? Props::GetString(resolved, key) : L"";
    });
}

const wchar_t* PropertiesGetHelp(OxSDK_PropertyTable* table, const wchar_t* key)
{
    // The result type is spelled out because nullptr alone would not tell the template which
    // pointer type to return.
    return GuardValue<const wchar_t*>(nullptr, [&] {
        Props::PropertyValue* record = ValueRecord(table, key);
        return record ? Props::TextOrNull(record->help) : nullptr;
    });
}

const wchar_t* PropertiesGetType(OxSDK_PropertyTable* table, const wchar_t* key)
{
    return GuardValue<const wchar_t*>(nullptr, [&] {
        Props::PropertyValue* record = ValueRecord(table, key);
        return record ? Props::TextOrNull(record->type) : nullptr;
    });
}

// The default serves three times: as the answer for a null key, as the answer after an exception,
// and as the argument that Props::GetInt receives. The table goes down unresolved, null included,
// so the accessor has to deal with a null table.
int PropertiesGetInt(OxSDK_PropertyTable* table, const wchar_t* key, int defaultValue)
{
    return GuardValue(defaultValue,
                      [&] { return key ? Props::GetInt(AsTable(table), key, defaultValue) : defaultValue; });
}

double PropertiesGetDouble(OxSDK_PropertyTable* table, const wchar_t* key, double defaultValue)
{
    return GuardValue(defaultValue,
                      [&] { return key ? Props::GetDouble(AsTable(table), key, defaultValue) : defaultValue; });
}

int PropertiesGetBool(OxSDK_PropertyTable* table, const wchar_t* key, int defaultValue)
{
    // The default is brought to -1 or 0 before use. With a null key, a defaultValue of 5 returns
    // -1 and not 5, so plug-ins should test for non-zero and never compare with 1.
    int fallback = defaultValue ? -1 : 0;
    return GuardValue(fallback,
                      [&] { return key ? Props::GetBool(AsTable(table), key, defaultValue != 0) : fallback; });
}

OxSDK_PropertyTable* PropertiesGetTable(OxSDK_PropertyTable* table, const wchar_t* key)
{
    // The lambda names its return type because its two returns, a plain nullptr and a conditional
    // pointer, would otherwise deduce different types and not compile.
    return GuardValue<OxSDK_PropertyTable*>(nullptr, [&]() -> OxSDK_PropertyTable* {
        Props::PropertyTable* resolved = Props::TableOrGlobalRoot(AsTable(table));
        if (!resolved || !key)
            return nullptr;
        Props::PropertyEntry* entry = Props::Lookup(resolved, key, nullptr);
        return entry ? reinterpret_cast<OxSDK_PropertyTable*>(entry->SubTable()) : nullptr;
    });
}

// Starts a walk that PropertiesIterateNext advances and PropertiesIterateEnd closes. Unlike the
// getters it reports an error code. The out pointer is cleared before any work, so after a failure
// the caller holds null and not an old handle.
int PropertiesIterateBegin(OxSDK_PropertyIterator** out, OxSDK_PropertyTable* table, const wchar_t* key)
{
    return Util::GuardErrorCode([&]() -> int {
        if (!out)
            return kErrParameterBad;
        *out = nullptr;
        std::unique_ptr<Props::PropertyIterator> iterator;
        int result = Props::IterateBegin(iterator, AsTable(table), key);
        // Ownership moves to the plug-in only on result 0. On any other result, or on an
        // exception, the unique_ptr still owns the iterator and destroys it.
        if (result == 0)
            *out = reinterpret_cast<OxSDK_PropertyIterator*>(iterator.release());
        return result;
    });
}

Props::PropertyIterator* AsIterator(OxSDK_PropertyIterator* iterator)
{
    return reinterpret_cast<Props::PropertyIterator*>(iterator);
}

// A null iterator gives null at once and leaves isTable unwritten, so read the flag only after a
// non-null name has come back.
const wchar_t* PropertiesIterateNext(OxSDK_PropertyIterator* iterator, bool* isTable)
{
    return GuardValue<const wchar_t*>(
        nullptr, [&] { return iterator ? Props::IterateNext(AsIterator(iterator), isTable) : nullptr; });
}

void PropertiesIterateEnd(OxSDK_PropertyIterator* iterator)
{
    // GuardValue needs a value to return, so the void slots hand it a dummy 0 that nobody reads.
    GuardValue(0, [&] {
        // This deletes what PropertiesIterateBegin released. A null iterator is harmless, since
        // delete ignores it, so a walk that never began may be ended too.
        delete AsIterator(iterator);
        return 0;
    });
}

void PropertiesForceValue(OxSDK_PropertyTable* table, const wchar_t* key, const wchar_t* value)
{
    GuardValue(0, [&] {
        Props::SetValue(RequireStore(table, L"ForcePropertyValue"), key, value, true, true);
        return 0;
    });
}

void PropertiesDeleteValue(OxSDK_PropertyTable* table, const wchar_t* key)
{
    GuardValue(0, [&] {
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

// ---- Util -----------------------------------------------------------------------------

void* UtilMalloc(size_t n)
{
    // The block belongs to the host heap, so a plug-in must give it back through UtilFree or
    // UtilFreeAndNull and not through its own runtime's free.
    return GuardValue<void*>(nullptr, [&] { return HostHeapMalloc(n); });
}

void* UtilCalloc(size_t n)
{
    return GuardValue<void*>(nullptr, [&] { return HostHeapCalloc(n); });
}

// Takes the address of the caller's pointer, so that a block that moves can be stored back. A null
// address and an exception both answer 1; otherwise the heap's own result is passed on.
int UtilRealloc(void** block, size_t n)
{
    return GuardValue(1, [&] { return block ? HostHeapRealloc(block, n) : 1; });
}

// The suite table holds this function twice, the second time right after UtilCopyS32List. A change
// here therefore changes both slots.
void UtilFree(void* block)
{
    GuardValue(0, [&] {
        HostHeapFree(block);
        return 0;
    });
}

void UtilFreeAndNull(void** block)
{
    GuardValue(0, [&] {
        HostHeapFreeAndNull(block);
        return 0;
    });
}

void UtilLogV(int level, const wchar_t* format, va_list args)
{
    if (!format)
        return;
    va_list copy;
    // The work is done on a copy, which leaves the caller's argument list unread. The null format
    // is turned away before this point, so each va_copy meets exactly one va_end.
    va_copy(copy, args);
    GuardValue(0, [&] {
        // The counted pointer lives as long as the if statement and so holds the logger through
        // WriteV. With no global logger the message is dropped.
        if (CountedPtr<Log::Logger> logger = Log::GetGlobalLogger())
            logger->WriteV(level, format, copy);
        return 0;
    });
    // This stands outside the guard so that it also runs after WriteV has thrown; inside the
    // lambda an exception would skip it.
    va_end(copy);
}

// Null stands for a key that is not there. UtilDictionaryGetInt and UtilDictionaryGetDouble depend
// on this to choose between parsing and their default, so keep the third argument of StringDictGet
// null.
const wchar_t* UtilDictionaryFind(StringDict* dict, const wchar_t* key)
{
    return GuardValue<const wchar_t*>(nullptr,
                                      [&] { return dict && key ? StringDictGet(dict, key, nullptr) : nullptr; });
}

wchar_t* UtilStrDup(const wchar_t* text)
{
    return GuardValue<wchar_t*>(nullptr, [&] { return HostHeapWcsDup(text); });
}

size_t UtilStringListCount(const StringList* list)
{
    return GuardValue<size_t>(0, [&] { return StringListCount(list); });
}

const wchar_t* UtilStringListGet(const StringList* list, size_t index)
{
    return GuardValue<const wchar_t*>(nullptr, [&] { return StringListGet(list, index); });
}

StringDict* UtilNewDictionary(int caseInsensitive)
{
    return GuardValue<StringDict*>(nullptr, [&] { return StringDictNew(caseInsensitive); });
}

void UtilFreeDictionary(StringDict* dict)
{
    GuardValue(0, [&] {
        StringDictFree(dict);
        return 0;
    });
}

void UtilDictionarySet(StringDict* dict, const wchar_t* key, const wchar_t* value)
{
    GuardValue(0, [&] {
        if (dict && key)
            StringDictSet(dict, key, value);
        return 0;
    });
}

// The formatted text is a temporary that lasts until the nested call returns. Since %d writes
// plain decimal without leading zeros, UtilDictionaryGetInt reads the same number back: -5 is
// stored as "-5".
void UtilDictionarySetInt(StringDict* dict, const wchar_t* key, int value)
{
    UtilDictionarySet(dict, key, WStringFormatted(L"%d", value).c_str());
}

void UtilDictionarySetDouble(StringDict* dict, const wchar_t* key, double value)
{
    UtilDictionarySet(dict, key, WStringFormatted(L"%g", value).c_str());
}

StringDict* UtilCloneDictionary(StringDict* dict)
{
    return GuardValue<StringDict*>(nullptr, [&] { return dict ? StringDictClone(dict) : nullptr; });
}

S32List* UtilNewS32List(int count)
{
    return GuardValue<S32List*>(nullptr, [&] { return S32ListNew(count); });
}

S32List* UtilCopyS32List(const S32List* list)
{
    return GuardValue<S32List*>(nullptr, [&] { return CuS32ListCopy(list); });
}

int UtilDictionaryContains(StringDict* dict, const wchar_t* key)
{
    return GuardValue(0, [&] { return dict && key ? StringDictContains(dict, key) : 0; });
}

const wchar_t* UtilDictionaryGet(StringDict* dict, const wchar_t* key, const wchar_t* defaultValue)
{
    return GuardValue<const wchar_t*>(
        defaultValue, [&] { return dict && key ? StringDictGet(dict, key, defaultValue) : defaultValue; });
}

// The default is returned unchanged, unlike in PropertiesGetBool, where it is first turned into -1
// or 0.
int UtilDictionaryGetBool(StringDict* dict, const wchar_t* key, int defaultValue)
{
    return GuardValue(defaultValue,
                      [&] { return dict && key ? StringDictGetBool(dict, key, defaultValue) : defaultValue; });
}

void UtilDictionarySetBool(StringDict* dict, const wchar_t* key, int value)
{
    UtilDictionarySet(dict, key, value ? L"1" : L"0");
}

int UtilDictionaryGetInt(StringDict* dict, const wchar_t* key, int defaultValue)
{
    const wchar_t* text = UtilDictionaryFind(dict, key);
    // Base 0 lets the text choose its base: "0x10" gives 16, "010" gives 8 and "12abc" gives 12.
    // The default covers an absent key only; a present text without a number, such as "abc", gives
    // 0.
    return text ? static_cast<int>(std::wcstol(text, nullptr, 0)) : defaultValue;
}

double UtilDictionaryGetDouble(StringDict* dict, const wchar_t* key, double defaultValue)
{
    const wchar_t* text = UtilDictionaryFind(dict, key);
    return text ? std::wcstod(text, nullptr) : defaultValue;
}

// Writes one message straight to a named file in the log folder, without the global logger that
// UtilLogV uses. The sink is a local object, so it is built and destroyed again on every call.
void UtilLogToFileV(const wchar_t* fileName, int level, const wchar_t* format, va_list args)
{
    if (!fileName || !format)
        return;
    va_list copy;
    va_copy(copy, args);
    GuardValue(0, [&] {
        const wchar_t* folder = Props::GetString(nullptr, L"paths.GlobalLogFilePath");
        std::wstring path = CuMakePath(folder, true, L'/');
        // The empty test must come first, because back() on an empty string is undefined. A slash
        // is added only where none ends the path: "/logs" and "/logs/" both lead to "/logs/a.log"
        // for the name "a.log".
        if (path.empty() || path.back() != L'/')
            path += L'/';
        path += fileName;
        std::wstring text;
        // The text is formatted before the sink is built, so if formatting throws, no sink is
        // created.
        WStringFormatV(text, format, copy);
        Log::LogFile sink(path.c_str(), Log::RolloverNone);
        sink.Write(level, L"", text.c_str());
        return 0;
    });
    va_end(copy);
}

// clang-format off
const OxSDK_UtilSuite kUtilSuite = {
    {3, {0, 0, 0}, L"Util"},
    UtilMalloc,
    UtilCalloc,
    UtilRealloc,
    UtilFree,
    UtilFreeAndNull,
    UtilLogV,
    UtilDictionaryFind,
    UtilStrDup,
    UtilStringListCount,
    UtilStringListGet,
    UtilNewDictionary,
    UtilFreeDictionary,
    UtilDictionarySet,
    UtilDictionarySetInt,
    UtilDictionarySetDouble,
    UtilCloneDictionary,
    UtilNewS32List,
    UtilCopyS32List,
    UtilFree,
    UtilDictionaryContains,
    UtilDictionaryGet,
    UtilDictionaryGetBool,
    UtilDictionarySetBool,
    UtilDictionaryGetInt,
    UtilDictionaryGetDouble,
    UtilLogToFileV,
};
// clang-format on

// ---- Log ------------------------------------------------------------------------------

Log::LogBroadcaster* AsBroadcaster(OxSDK_LogBroadcaster* capture)
{
    return reinterpret_cast<Log::LogBroadcaster*>(capture);
}

// The broadcaster's sink at index (0 the buffer, 1 the previous sink), or empty.
CountedPtr<Log::LogSink> CaptureSink(OxSDK_LogBroadcaster* capture, size_t index)
{
    if (!capture)
        return {};
    // The list is held in a local variable, and the counted pointer returned from it is a copy, so
    // the sink stays held after the list is gone. An index past the end gives an empty pointer,
    // not an error.
    std::vector<CountedPtr<Log::LogSink>> sinks = AsBroadcaster(capture)->GetSinks();
    return index < sinks.size() ? sinks[index] : CountedPtr<Log::LogSink>();
}

OxSDK_LogBroadcaster* LogCaptureToBuffer(int bufferOn, int passOn)
{
    return GuardValue<OxSDK_LogBroadcaster*>(nullptr, [&] {
        return reinterpret_cast<OxSDK_LogBroadcaster*>(Log::CaptureToBuffer(bufferOn != 0, passOn != 0));
    });
}

const wchar_t* LogGetBufferText(OxSDK_LogBroadcaster* capture)
{
    return GuardValue<const wchar_t*>(L"", [&] {
        // The cast gives null both for an empty pointer and for a sink of another type, and either
        // case ends in the empty string. The counted pointer is a temporary that ends with this
        // statement, so the capture must keep holding its buffer while the text is in use.
        auto* buffer = dynamic_cast<Log::LogBuffer*>(CaptureSink(capture, 0).get());
        return buffer ? buffer->GetTextPointer() : L"";
    });
}

void LogClearBuffer(OxSDK_LogBroadcaster* capture)
{
    GuardValue(0, [&] {
        if (auto* buffer = dynamic_cast<Log::LogBuffer*>(CaptureSink(capture, 0).get()))
            buffer->ClearText();
        return 0;
    });
}

// Shared worker of the two switches below. A null capture or an index without a sink makes the
// call do nothing.
void LogEnableSink(OxSDK_LogBroadcaster* capture, size_t index, int on)
{
    GuardValue(0, [&] {
        if (CountedPtr<Log::LogSink> sink = CaptureSink(capture, index))
            sink->SetEnabled(on != 0);
        return 0;
    });
}

void LogEnableBuffer(OxSDK_LogBroadcaster* capture, int on) { LogEnableSink(capture, 0, on); }
// Index 1 exists only when the capture has a second sink; with one sink this call has no effect.
void LogEnablePass(OxSDK_LogBroadcaster* capture, int on) { LogEnableSink(capture, 1, on); }

// clang-format off
const OxSDK_LogSuite kLogSuite = {
    {3, {0, 0, 0}, L"Log"},
    LogCaptureToBuffer,
    LogGetBufferText,
    LogClearBuffer,
    LogEnableBuffer,
    LogEnablePass,
};
// clang-format on

// ---- Modules --------------------------------------------------------------------------

void ModulesAddListener(OxSDK_NotificationCallback callback, uint64_t eventCode, void* listenerContext)
{
    GuardValue(0, [&] {
        if (callback)
            NotificationRegistry::Engine().AddListener(callback, eventCode, listenerContext, false);
        return 0;
    });
}

// Passes event code 0 and the flag true, where ModulesAddListener passes the caller's code and
// false. The plug-in therefore cannot narrow this kind of listener to one event.
void ModulesAddCrossModuleListener(OxSDK_NotificationCallback callback, void* listenerContext)
{
    GuardValue(0, [&] {
        if (callback)
            NotificationRegistry::Engine().AddListener(callback, 0, listenerContext, true);
        return 0;
    });
}

// Fills two neighbouring slots of the table, so both kinds of listener are removed by the same
// call. Only the callback is given, neither event code nor context.
void ModulesRemoveListener(OxSDK_NotificationCallback callback)
{
    GuardValue(0, [&] {
        NotificationRegistry::Engine().RemoveListener(callback);
        return 0;
    });
}

void ModulesBroadcast(uint64_t eventCode, void* data1, void* data2, int crossModule)
{
    GuardValue(0, [&] {
        // The event is a temporary made for this call, and it carries data1 and data2 as bare
        // pointers, so the caller keeps ownership of what they point to.
        NotificationRegistry::Engine().Broadcast(NotificationEvent{eventCode, data1, data2}, crossModule != 0);
        return 0;
    });
}

// The engine's side of HostGlobals: the counted copies in the record's layout, so that
// holding the record keeps the objects alive.
struct HostGlobalsHolder {
    CountedPtr<Props::PropertyTable> properties; // no counted property dictionary yet
    CountedPtr<Log::Logger> logger;
    void* fileSystems = nullptr;
};

// This checks the size only. The order of the fields must be kept in step by hand, because
// ModulesGetHostGlobals reinterprets the holder as HostGlobals.
static_assert(sizeof(HostGlobalsHolder) == sizeof(HostGlobals), "HostGlobals mirrors the engine's holder");

HostGlobals* ModulesGetHostGlobals()
{
    return GuardValue<HostGlobals*>(nullptr, [] {
        // The static is set up once, on the first call, even when threads race, and later calls
        // return the same record. If the set-up throws, the guard answers null and the next call
        // tries again.
        static HostGlobalsHolder* holder = [] {
            auto* made = new HostGlobalsHolder; // never freed: plug-ins keep the pointer
            // The logger is taken at the first call only, so a global logger that is replaced
            // later does not show up in this record.
            made->logger = Log::GetGlobalLogger();
            return made;
        }();
        return reinterpret_cast<HostGlobals*>(holder);
    });
}

// clang-format off
const OxSDK_ModulesSuite kModulesSuite = {
    {3, {0, 0, 0}, L"Modules"},
    ModulesAddListener,
    ModulesAddCrossModuleListener,
    ModulesRemoveListener,
    ModulesRemoveListener,
    ModulesBroadcast,
    nullptr,
    ModulesGetHostGlobals,
};
// clang-format on

} // namespace

// The accessors return references to constants with static lifetime. Callers may keep the address,
// which matters because the suite registry stores pointers and no copies.
const OxSDK_UtilSuite& UtilSuite() { return kUtilSuite; }
const OxSDK_LogSuite& LogSuite() { return kLogSuite; }
const OxSDK_PropertiesSuite& PropertiesSuite() { return kPropertiesSuite; }
const OxSDK_ModulesSuite& ModulesSuite() { return kModulesSuite; }
