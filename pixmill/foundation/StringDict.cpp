/*
 * Keeps string dictionaries as a C-allocated handle around a C++ map, with an optional link to a
 * fallback dictionary. Lookups try the map first and then the link, whose standard functions call
 * back into the dictionary functions for the target, so a chain is walked recursively. Cloning
 * recurses the same way and marks the new links as owners through release, which is what lets
 * freeing tell owned chains from borrowed ones.
 */
#include "pixmill/foundation/StringDict.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"

#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <utility>

namespace {

// The record's own size must cover release before the field is read, so a shorter record is not
// read past its end.
bool HasRelease(const StringDictLink* link)
{
    return link->size >= offsetof(StringDictLink, release) + sizeof(link->release) && link->release;
}

int StandardContains(StringDictLink* link, const wchar_t* key) { return StringDictContains(link->target, key); }

const wchar_t* StandardGet(StringDictLink* link, const wchar_t* key)
{
    // The null default lets a miss travel back up the chain, so the outermost caller's default is
    // the one that applies.
    return StringDictGet(link->target, key, nullptr);
}

void StandardIterate(StringDictLink* link, StringDictVisitFn fn, void* context)
{
    // The target's own entries come first, then those behind its link. A key held at two levels is
    // visited twice.
    StringDictForEach(link->target, fn, context);
    if (link->target && link->target->link && link->target->link->iterate)
        link->target->link->iterate(link->target->link, fn, context);
}

// A clone's link owns the cloned target, so freeing the clone frees its whole chain.
void ReleaseOwnedTarget(StringDictLink* link) { StringDictFree(std::exchange(link->target, nullptr)); }

StringDictLink* StandardClone(StringDictLink* link)
{
    // This clones the target's own link too, so the whole chain is copied. The new link gets the
    // standard functions; a link with replaced ones needs its own clone function to keep them.
    StringDict* target = StringDictClone(link->target);
    if (!target)
        return nullptr;
    StringDictLink* copy = StringDictNewLink(target);
    if (!copy) {
        StringDictFree(target);
        return nullptr;
    }
    copy->release = ReleaseOwnedTarget;
    return copy;
}

} // namespace

bool StringDictLess::operator()(std::wstring_view a, std::wstring_view b) const
{
    return CuUtf16Compare(a, b, caseInsensitive) < 0;
}

StringDict* StringDictNew(int caseInsensitive)
{
    return Util::GuardValue<StringDict*>(nullptr, [&]() -> StringDict* {
        StringDict* dict = static_cast<StringDict*>(std::calloc(1, sizeof(StringDict)));
        if (!dict)
            return nullptr;
        // The flag is stored twice: the comparator orders by it, and StringDictClone reads the
        // map's copy. They must agree.
        const bool folded = caseInsensitive != 0;
        dict->map = new (std::nothrow)
            StringDictMap{folded, std::map<std::wstring, std::wstring, StringDictLess>(StringDictLess{folded})};
        if (!dict->map) {
            std::free(dict);
            return nullptr;
        }
        return dict;
    });
}

void StringDictFree(StringDict* dict)
{
    if (!dict)
        return;
    // Release runs while the record still exists because it reads the target from it. Without a
    // release the target is only borrowed and stays alive.
    if (StringDictLink* link = dict->link) {
        if (HasRelease(link))
            link->release(link);
        std::free(link);
    }
    delete dict->map;
    std::free(dict);
}

void StringDictSet(StringDict* dict, const wchar_t* key, const wchar_t* value)
{
    if (!dict || !dict->map || !key || !value)
        return;
    // Out of memory: the entry keeps its old value, as a C caller cannot be told.
    Util::GuardValue(false, [&] {
        dict->map->entries.insert_or_assign(std::wstring(key), std::wstring(value));
        return true;
    });
}

const wchar_t* StringDictGet(StringDict* dict, const wchar_t* key, const wchar_t* defaultValue)
{
    if (!dict || !key)
        return defaultValue;
    if (dict->map) {
        auto found = dict->map->entries.find(std::wstring_view(key));
        // The text belongs to the map: the pointer is good until this key is set again or the
        // dictionary is freed.
        if (found != dict->map->entries.end())
            return found->second.c_str();
    }
    if (dict->link && dict->link->get) {
        if (const wchar_t* linked = dict->link->get(dict->link, key))
            return linked;
    }
    return defaultValue;
}

int StringDictContains(StringDict* dict, const wchar_t* key)
{
    if (!dict || !key)
        return 0;
    if (dict->map && dict->map->entries.count(std::wstring_view(key)))
        return 1;
    if (dict->link && dict->link->contains)
        return dict->link->contains(dict->link, key);
    return 0;
}

int StringDictGetBool(StringDict* dict, const wchar_t* key, int defaultValue)
{
    const wchar_t* value = StringDictGet(dict, key, nullptr);
    if (!value)
        return defaultValue;
    const StringDictLess folded{true};
    // Two texts are equal when neither sorts before the other. Folding is on here whatever the
    // dictionary's mode, so "YES" matches "yes".
    auto same = [&folded, value](std::wstring_view word) { return !folded(value, word) && !folded(word, value); };
    if (same(L"true") || same(L"yes"))
        return 1;
    if (same(L"false") || same(L"no"))
        return 0;
    return CuTextToLong32(value);
}

StringDict* StringDictClone(StringDict* dict)
{
    if (!dict || !dict->map)
        return nullptr;
    StringDict* copy = StringDictNew(dict->map->caseInsensitive ? 1 : 0);
    if (!copy)
        return nullptr;
    const bool copied = Util::GuardValue(false, [&] {
        copy->map->entries = dict->map->entries;
        return true;
    });
    if (!copied) {
        StringDictFree(copy);
        return nullptr;
    }
    // A link without a clone function is dropped, leaving the copy with its own entries only.
    if (dict->link && dict->link->clone)
        copy->link = dict->link->clone(dict->link);
    return copy;
}

void StringDictForEach(StringDict* dict, StringDictVisitFn fn, void* context)
{
    if (!dict || !dict->map || !fn)
        return;
    // Visits this dictionary's entries in key order; following the link is left to the link's
    // iterate.
    for (const auto& [key, value] : dict->map->entries)
        fn(key.c_str(), value.c_str(), context);
}

StringDictLink* StringDictNewLink(StringDict* target)
{
    // Zero-filling leaves release null, which is what marks the link as borrowing.
    StringDictLink* link = static_cast<StringDictLink*>(std::calloc(1, sizeof(StringDictLink)));
    if (!link)
        return nullptr;
    link->size = sizeof(StringDictLink);
    link->target = target;
    link->contains = StandardContains;
    link->get = StandardGet;
    link->clone = StandardClone;
    link->iterate = StandardIterate;
    return link;
}
