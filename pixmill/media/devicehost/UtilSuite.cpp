// The suite "Util": host-heap memory, logging, string lists, dictionaries and integer
// lists for plug-ins. Every slot meets the plug-in through the edge helpers, so no
// exception leaves; slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/S32List.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/StringList.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"

#include <cstdarg>
#include <cwchar>
#include <string>

namespace {

using Util::GuardValue;

void* UtilMalloc(size_t n)
{
    return GuardValue<void*>(nullptr, [&] { return HostHeapMalloc(n); });
}

// Like the block from UtilMalloc, this one is host-heap memory and must return through UtilFree or
// UtilFreeAndNull. An exception from the heap reaches the plug-in as null.
void* UtilCalloc(size_t n)
{
    return GuardValue<void*>(nullptr, [&] { return HostHeapCalloc(n); });
}

int UtilRealloc(void** block, size_t n)
{
    // A null address answers 1 without touching the heap, the same value that stands for an
    // exception, so the caller cannot tell these two apart.
    return GuardValue(1, [&] { return block ? HostHeapRealloc(block, n) : 1; });
}

// Serves two entries of the suite table, the general one and the one that follows UtilCopyS32List,
// so both must go on suiting the same host-heap free.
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
    // This return has to stay ahead of va_copy; a return between va_copy and va_end would leave
    // the copy open.
    if (!format)
        return;
    va_list copy;
    va_copy(copy, args);
    GuardValue(0, [&] {
        // The logger is fetched anew for each message and held by the counted pointer until the
        // write is done, so a change of the global logger takes effect with the next message.
        if (CountedPtr<Log::Logger> logger = Log::GetGlobalLogger())
            logger->WriteV(level, format, copy);
        return 0;
    });
    // The copy is closed in the same function that made it, as the language demands, and after the
    // guard, so a throwing write does not skip it.
    va_end(copy);
}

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

// The common way in for the typed setters below, which turn their value into text first. A null
// dictionary or key is ignored here, so the setters do not test for it themselves.
void UtilDictionarySet(StringDict* dict, const wchar_t* key, const wchar_t* value)
{
    GuardValue(0, [&] {
        if (dict && key)
            StringDictSet(dict, key, value);
        return 0;
    });
}

void UtilDictionarySetInt(StringDict* dict, const wchar_t* key, int value)
{
    UtilDictionarySet(dict, key, WStringFormatted(L"%d", value).c_str());
}

void UtilDictionarySetDouble(StringDict* dict, const wchar_t* key, double value)
{
    // Six significant digits survive %g: 0.123456789 is stored as "0.123457". A caller that needs
    // the exact value has to format it and use UtilDictionarySet.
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

// The caller's own default pointer comes back when the dictionary or key is null or the lookup
// throws, so it must stay valid as long as the result is used.
const wchar_t* UtilDictionaryGet(StringDict* dict, const wchar_t* key, const wchar_t* defaultValue)
{
    return GuardValue<const wchar_t*>(
        defaultValue, [&] { return dict && key ? StringDictGet(dict, key, defaultValue) : defaultValue; });
}

int UtilDictionaryGetBool(StringDict* dict, const wchar_t* key, int defaultValue)
{
    return GuardValue(defaultValue,
                      [&] { return dict && key ? StringDictGetBool(dict, key, defaultValue) : defaultValue; });
}

void UtilDictionarySetBool(StringDict* dict, const wchar_t* key, int value)
{
    // Any non-zero value is stored as "1", so 7 is read back as 1 by UtilDictionaryGetInt.
    UtilDictionarySet(dict, key, value ? L"1" : L"0");
}

int UtilDictionaryGetInt(StringDict* dict, const wchar_t* key, int defaultValue)
{
    const wchar_t* text = UtilDictionaryFind(dict, key);
    // The number's prefix sets the base, so "0x1F" gives 31 and "017" gives 15. Text that does not
    // start with a number gives 0 and not the default, which is kept for a key that was not found.
    return text ? static_cast<int>(std::wcstol(text, nullptr, 0)) : defaultValue;
}

double UtilDictionaryGetDouble(StringDict* dict, const wchar_t* key, double defaultValue)
{
    const wchar_t* text = UtilDictionaryFind(dict, key);
    // Parsing stops at the first character that does not fit: "2.5mm" gives 2.5 and "mm" gives 0
    // in the usual C locale. The default is used only when the lookup returned null.
    return text ? std::wcstod(text, nullptr) : defaultValue;
}

void UtilLogToFileV(const wchar_t* fileName, int level, const wchar_t* format, va_list args)
{
    if (!fileName || !format)
        return;
    va_list copy;
    va_copy(copy, args);
    GuardValue(0, [&] {
        // The null table leaves the choice of store to the accessor, so the folder comes from the
        // engine's settings and not from the plug-in. It is read on every call, so a changed
        // setting counts from the next message.
        const wchar_t* folder = Props::GetString(nullptr, L"paths.GlobalLogFilePath");
        std::wstring path = CuMakePath(folder, true, L'/');
        // Ensures one separator before the name is added. The order of the two tests matters,
        // since back() needs a string that is not empty.
        if (path.empty() || path.back() != L'/')
            path += L'/';
        path += fileName;
        std::wstring text;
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

} // namespace

const OxSDK_UtilSuite& UtilSuite() { return kUtilSuite; }
