// String-to-string dictionaries that cross the plug-in boundary (the record is in
// sdk/OxSDK_Lists.h). Keys are ordered by StringDictLess; a dictionary can fall back to
// another through a StringDictLink.
#pragma once

#include "sdk/OxSDK_Lists.h"

#include <map>
#include <string>
#include <string_view>

// Key order: both keys are compared as UTF-16 code units, as unsigned numbers, a prefix
// first. A case-insensitive dictionary folds A-Z to a-z before comparing; the fold does
// not follow the process locale, so the order of a live map can never change under it.
struct StringDictLess {
    bool caseInsensitive = false;
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const;
};

struct StringDictMap {
    bool caseInsensitive;
    std::map<std::wstring, std::wstring, StringDictLess> entries;
};

StringDict* StringDictNew(int caseInsensitive);
// Frees the entries, the map, the link record and the handle. A link made by
// StringDictClone owns the clone of the fallback chain it points at, and that is freed
// too (through the link's release); a link from StringDictNewLink only borrows.
void StringDictFree(StringDict* dict);
void StringDictSet(StringDict* dict, const wchar_t* key, const wchar_t* value);
const wchar_t* StringDictGet(StringDict* dict, const wchar_t* key, const wchar_t* defaultValue);
int StringDictContains(StringDict* dict, const wchar_t* key);
int StringDictGetBool(StringDict* dict, const wchar_t* key, int defaultValue);
StringDict* StringDictClone(StringDict* dict);
void StringDictForEach(StringDict* dict, StringDictVisitFn fn, void* context);

// A standard link (size sizeof(StringDictLink), no release) that borrows target. Callers
// that need other operations make one here and replace the function pointers.
StringDictLink* StringDictNewLink(StringDict* target);
